import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// Edits a profile's name and, for a subscription, its URL and update interval. An emptied name
// keeps the old one; a subscription needs a URL (OK does nothing while it is blank); an interval
// that is not a whole number is stored as 0. A changed URL is downloaded and checked first.
Dialog {
    id: dialog
    objectName: "editDialog"

    property string file
    property bool subscription: false
    // The screen that reports a failed download.
    property Item page

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    Overlay.modal: Scrim {}
    width: Math.min(parent ? parent.width - 48 : 460, 460)
    title: qsTrId("profiles.edit")

    function openFor(profileFile) {
        const p = Profiles.profile(profileFile)
        file = profileFile
        subscription = p.subscription === true
        nameField.text = p.name || ""
        urlField.text = p.url || ""
        intervalField.text = p.interval || ""
        open()
    }

    function submit() {
        if (Profiles.submitEdit(file, nameField.text, urlField.text, intervalField.text, page))
            close()
    }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: 6

        Label {
            text: qsTrId("profiles.name")
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
        }
        TextField {
            id: nameField
            objectName: "nameField"
            Layout.fillWidth: true
            selectByMouse: true
        }

        Label {
            visible: dialog.subscription
            Layout.topMargin: 8
            text: "URL"
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
        }
        RowLayout {
            visible: dialog.subscription
            Layout.fillWidth: true
            spacing: 4
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(urlField.implicitHeight, 120)
                TextArea {
                    id: urlField
                    objectName: "urlField"
                    wrapMode: TextEdit.WrapAnywhere
                    textFormat: TextEdit.PlainText
                    selectByMouse: true
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                }
            }
            ToolButton {
                objectName: "copyUrl"
                Accessible.name: ToolTip.text
                FocusRing { radius: width / 2; inset: 0 }
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: qsTrId("profiles.copy")
                contentItem: Item {
                    implicitWidth: 20
                    implicitHeight: 20
                    ScreenIcon { anchors.centerIn: parent; name: "copy"; size: 20; color: Theme.onSurfaceVariant }
                }
                onClicked: Dialogs.copyToClipboard(urlField.text)
            }
        }

        Label {
            visible: dialog.subscription
            Layout.topMargin: 8
            text: qsTrId("profiles.updateIntervalHours")
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
        }
        TextField {
            id: intervalField
            objectName: "intervalField"
            visible: dialog.subscription
            Layout.fillWidth: true
            inputMethodHints: Qt.ImhDigitsOnly
            selectByMouse: true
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
            onClicked: dialog.submit()
        }
    }
}
