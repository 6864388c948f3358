import QtQuick
import QtQuick.Controls
import Norvane

// Asks before a profile is removed; only "Delete" removes it.
Dialog {
    id: dialog
    objectName: "confirmDeleteDialog"

    property string file
    property string name

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    Overlay.modal: Scrim {}
    width: Math.min(parent ? parent.width - 48 : 400, 400)
    title: qsTrId("profiles.confirmDelete")

    function openFor(profileFile, profileName) {
        file = profileFile
        name = profileName
        open()
    }

    Label {
        objectName: "confirmText"
        width: dialog.availableWidth
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: { Ui.localeRevision; return Ui.tr("profiles.confirmDeleteMessage", { name: Ui.shown(dialog.name) }) }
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
            objectName: "deleteButton"
            font.capitalization: Font.MixedCase
            flat: true
            text: qsTrId("dialogs.delete")
            contentItem: Label {
                text: qsTrId("dialogs.delete")
                font.capitalization: Font.MixedCase
                font.pixelSize: 14
                font.weight: Font.Medium
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                color: Theme.error
            }
            onClicked: {
                dialog.close()
                Profiles.remove(dialog.file)
            }
        }
    }
}
