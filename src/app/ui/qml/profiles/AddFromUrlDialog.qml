import QtQuick
import QtQuick.Controls
import Norvane

// Asks for a subscription URL and imports it. An address that cannot be fetched is refused under the
// field, with the text kept for correcting. While the import runs the field and both buttons are
// disabled and OK shows a ring; a failure is shown as an error dialog and this dialog stays open.
Dialog {
    id: dialog
    objectName: "addUrlDialog"

    property bool busy: false
    property string problem: ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    Overlay.modal: Scrim {}
    width: Math.min(parent ? parent.width - 48 : 440, 440)
    title: qsTrId("profiles.inputUrl")
    closePolicy: busy ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside

    function submit() {
        if (busy)
            return
        problem = Profiles.urlProblem(field.text)
        if (problem !== "")
            return
        // Busy before the import starts: a failure found before any download reports back at once.
        busy = true
        if (!Profiles.importUrl(field.text, dialog))
            busy = false
    }

    Column {
        width: dialog.availableWidth
        spacing: 8

        TextField {
            id: field
            objectName: "urlField"
            width: parent.width
            enabled: !dialog.busy
            placeholderText: qsTrId("profiles.pleaseInput")
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            selectByMouse: true
            onAccepted: dialog.submit()
            onTextEdited: dialog.problem = ""
        }
        Label {
            objectName: "urlProblem"
            width: parent.width
            visible: dialog.problem !== ""
            text: dialog.problem
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.error
            font.pixelSize: 12
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "cancelButton"
            font.capitalization: Font.MixedCase
            flat: true
            enabled: !dialog.busy
            text: qsTrId("dialogs.cancel")
            onClicked: dialog.close()
        }
        Button {
            id: okButton
            objectName: "okButton"
            font.capitalization: Font.MixedCase
            highlighted: true
            enabled: !dialog.busy
            text: qsTrId("dialogs.confirm")
            contentItem: okContent

            Item {
                id: okContent
                implicitWidth: Math.max(okText.implicitWidth, 20)
                implicitHeight: okText.implicitHeight
                Label {
                    id: okText
                    anchors.centerIn: parent
                    visible: !dialog.busy
                    text: okButton.text
                    font: okButton.font
                    color: okButton.enabled ? Theme.onPrimary : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)
                }
                ProgressRing {
                    objectName: "busyRing"
                    anchors.centerIn: parent
                    visible: dialog.busy
                    size: 16
                }
            }
            onClicked: dialog.submit()
        }
    }

    function importFinished(who, ok) {
        if (who !== dialog)
            return
        if (ok)
            dialog.close()
        dialog.busy = false
    }
    Component.onCompleted: Profiles.importFinished.connect(dialog.importFinished)
    Component.onDestruction: Profiles.importFinished.disconnect(dialog.importFinished)

    onAboutToShow: {
        busy = false
        problem = ""
        field.text = ""
    }
    onOpened: field.forceActiveFocus()
}
