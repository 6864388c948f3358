pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Norvane

// A question with a few answers, the last one emphasised; reports the chosen index, or -1 when the
// dialog was dismissed, to the dialog service that opened it.
Dialog {
    id: dialog
    objectName: "askDialog"

    property int requestId: -1
    property string text
    property var buttons: []
    property int chosen: -1

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    Overlay.modal: Scrim {}
    width: Math.min(parent ? parent.width - 48 : 420, 420)

    Label {
        width: dialog.availableWidth
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: dialog.text
    }

    footer: DialogButtonBox {
        Repeater {
            model: dialog.buttons
            Button {
                required property int index
                required property string modelData
                readonly property bool emphasised: index === dialog.buttons.length - 1
                font.capitalization: Font.MixedCase
                flat: !emphasised
                Material.background: emphasised ? Theme.primary : "transparent"
                Material.foreground: emphasised ? Theme.onPrimary : Theme.primary
                text: modelData
                onClicked: {
                    dialog.chosen = index
                    dialog.close()
                }
            }
        }
    }

    onClosed: {
        Dialogs.finish(requestId, chosen)
        destroy()
    }
}
