import QtQuick
import QtQuick.Controls
import Norvane

// "Error" with the message as selectable text; "Copy" copies the whole message and closes, "OK"
// closes. Reports its closing to the dialog service that opened it.
Dialog {
    id: dialog
    objectName: "errorDialog"

    property int requestId: -1
    property string message

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    Overlay.modal: Scrim {}
    width: Math.min(parent ? parent.width - 48 : 480, 480)
    title: qsTrId("dialogs.error")

    ScrollView {
        width: dialog.availableWidth
        height: Math.min(messageText.implicitHeight, 320)
        implicitHeight: height
        contentWidth: availableWidth
        TextEdit {
            id: messageText
            objectName: "errorMessage"
            width: dialog.availableWidth
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            text: dialog.message
            color: Theme.onSurface
            selectionColor: Theme.primaryContainer
            selectedTextColor: Theme.onPrimaryContainer
            font.pixelSize: 14
        }
    }

    footer: DialogButtonBox {
        Button {
            font.capitalization: Font.MixedCase
            objectName: "copyButton"
            flat: true
            text: qsTrId("dialogs.copy")
            onClicked: {
                Dialogs.copyToClipboard(dialog.message)
                dialog.close()
            }
        }
        FilledButton {
            objectName: "okButton"
            text: qsTrId("dialogs.confirm")
            onClicked: dialog.close()
        }
    }

    onClosed: {
        Dialogs.finish(requestId, 0)
        destroy()
    }
}
