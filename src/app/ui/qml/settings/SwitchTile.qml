import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// A settings row with a title, a fixed explanation and a switch; a tap anywhere on the row flips it.
ItemDelegate {
    id: tile

    property string title
    property string subtitle
    Accessible.name: title
    Accessible.description: subtitle
    property bool on: false
    // Shown but not changeable when false.
    property bool switchEnabled: true
    signal flipped(bool on)

    width: parent ? parent.width : implicitWidth
    padding: 16
    topPadding: 10
    bottomPadding: 10
    enabled: switchEnabled

    onClicked: tile.flipped(!tile.on)

    contentItem: RowLayout {
        spacing: 16
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: tile.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 16
                color: Theme.onSurface
                opacity: tile.switchEnabled ? 1 : 0.6
            }
            Label {
                Layout.fillWidth: true
                text: tile.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: Theme.onSurfaceVariant
                opacity: tile.switchEnabled ? 1 : 0.6
            }
        }
        Switch {
            objectName: "switch"
            Accessible.name: tile.title
            checked: tile.on
            enabled: tile.switchEnabled
            // The row decides; the switch only shows the value it is given.
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => tile.on)
                tile.flipped(wanted)
            }
        }
    }
}
