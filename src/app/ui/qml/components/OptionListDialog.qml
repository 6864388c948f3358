pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// A simple dialog: a title and a list of entries, the current one (if any) marked. Choosing an entry
// closes the dialog and reports its index.
Dialog {
    id: dialog

    // The entries' texts, shown as plain text (they may be names from outside).
    property var entries: []
    property int currentIndex: -1
    signal chosen(int index)

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    Overlay.modal: Scrim {}
    width: Math.min(parent ? parent.width - 48 : 360, 360)
    padding: 0
    topPadding: 8
    bottomPadding: 8

    // One entry; the dialog's current index marks it.
    component Entry: ItemDelegate {
        id: entry
        required property int index
        required property string modelData
        property int currentIndex: -1
        objectName: "choice" + index
        width: ListView.view.width
        leftPadding: 24
        rightPadding: 24
        highlighted: index === currentIndex
        contentItem: RowLayout {
            spacing: 12
            Label {
                Layout.fillWidth: true
                text: entry.modelData
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 16
                font.weight: entry.highlighted ? Font.DemiBold : Font.Normal
                color: entry.highlighted ? Theme.primary : Theme.onSurface
            }
            ScreenIcon {
                visible: entry.highlighted
                name: "check"
                size: 20
                color: Theme.primary
            }
        }
    }

    contentItem: ListView {
        objectName: "choiceList"
        implicitHeight: Math.min(contentHeight, dialog.parent ? dialog.parent.height * 0.6 : 480)
        clip: true
        model: dialog.entries
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        delegate: Entry {
            currentIndex: dialog.currentIndex
            onClicked: {
                dialog.close()
                dialog.chosen(index)
            }
        }
    }
}
