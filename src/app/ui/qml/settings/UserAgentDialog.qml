pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// The user-agent picker: a field with the current user agent (empty while the built-in one is in
// use) and chips that fill it in; nothing is stored until "OK" (or Enter).
Dialog {
    id: dialog
    objectName: "userAgentDialog"

    property string text
    signal confirmed(string text)

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    Overlay.modal: Scrim {}
    width: Math.min(parent ? parent.width - 48 : 460, 460)
    title: qsTrId("settings.subUaDialogTitle")

    function confirm() {
        const value = field.text
        dialog.close()
        dialog.confirmed(value)
    }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: 12
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: qsTrId("settings.subUaDialogDesc")
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
        }
        TextField {
            id: field
            objectName: "uaField"
            Layout.fillWidth: true
            text: dialog.text
            placeholderText: qsTrId("settings.inputUa")
            selectByMouse: true
            onAccepted: dialog.confirm()
        }
        Flow {
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: [{ label: qsTrId("settings.defaultValue"), value: SettingsModel.defaultUserAgent },
                        ...Array.from(SettingsModel.userAgentPresets).map(p => ({ label: p, value: p }))]
                Button {
                    required property var modelData
                    required property int index
                    objectName: "uaChip" + index
                    flat: false
                    font.capitalization: Font.MixedCase
                    font.pixelSize: 12
                    topInset: 0
                    bottomInset: 0
                    implicitHeight: 30
                    leftPadding: 10
                    rightPadding: 10
                    text: modelData.label
                    onClicked: field.text = modelData.value
                }
            }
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
