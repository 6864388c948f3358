import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// A single-field text editor. "OK" (or Enter) confirms: a validator, when given, may answer a message,
// which stays under the field and keeps the dialog open; otherwise the text goes out exactly as typed.
Dialog {
    id: dialog
    objectName: "settingsEditDialog"

    property string description
    property string text
    property bool numeric: false
    // Text to message ("" when valid); null: no check.
    property var validator: null
    property string errorText: ""
    signal confirmed(string text)

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    Overlay.modal: Scrim {}
    width: Math.min(parent ? parent.width - 48 : 420, 420)

    function confirm() {
        if (dialog.validator) {
            const message = dialog.validator(field.text)
            if (message && message.length > 0) {
                dialog.errorText = message
                return
            }
        }
        const value = field.text
        dialog.close()
        dialog.confirmed(value)
    }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: 12
        Label {
            Layout.fillWidth: true
            visible: dialog.description.length > 0
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignLeft
            text: dialog.description
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
        }
        TextField {
            id: field
            objectName: "editField"
            Layout.fillWidth: true
            text: dialog.text
            selectByMouse: true
            inputMethodHints: dialog.numeric ? Qt.ImhDigitsOnly : Qt.ImhNone
            focus: true
            onAccepted: dialog.confirm()
        }
        Label {
            objectName: "editError"
            Layout.fillWidth: true
            Layout.minimumHeight: 16
            text: dialog.errorText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: Theme.error
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "cancelButton"
            font.capitalization: Font.MixedCase
            flat: true
            text: qsTrId("dialogs.cancel")
            onClicked: dialog.close()
        }
        Button {
            objectName: "okButton"
            font.capitalization: Font.MixedCase
            highlighted: true
            text: qsTrId("dialogs.confirm")
            onClicked: dialog.confirm()
        }
    }

    onOpened: field.forceActiveFocus()
    onClosed: destroy()
}
