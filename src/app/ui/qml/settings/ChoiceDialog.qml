pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Norvane

// A simple dialog with one row per option; the current value's row is drawn as selected. Choosing a
// row closes the dialog and reports the option when it differs from the current value.
Dialog {
    id: dialog
    objectName: "settingsChoiceDialog"

    property string description
    property var options: []
    property string current
    // The label of each option, in the same order (the option itself where there is none).
    property var labels: []
    signal chosen(string value)

    // A row was chosen: close, and report it unless it is the current value.
    function choose(value) {
        dialog.close()
        if (value !== dialog.current)
            dialog.chosen(value)
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    Overlay.modal: Scrim {}
    width: Math.min(parent ? parent.width - 48 : 360, 360)
    padding: 0
    topPadding: 8
    bottomPadding: 12

    Column {
        width: dialog.availableWidth
        spacing: 4
        Label {
            width: parent.width
            leftPadding: 24
            rightPadding: 24
            bottomPadding: 8
            visible: dialog.description.length > 0
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: dialog.description
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
        }
        Repeater {
            model: dialog.options
            ItemDelegate {
                id: row
                required property string modelData
                required property int index
                objectName: "option_" + modelData
                width: parent.width
                leftPadding: 24
                highlighted: modelData === dialog.current
                text: dialog.labels[row.index] ?? row.modelData
                font.pixelSize: 15
                onClicked: dialog.choose(row.modelData)
            }
        }
    }

    onClosed: destroy()
}
