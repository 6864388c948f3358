import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// The start-up or connection error, as a full-width strip above the Home cards: the message as
// selectable text, a button that copies it and one that dismisses it.
Rectangle {
    id: banner
    objectName: "initErrorBanner"

    property string message

    implicitHeight: row.implicitHeight + 24
    color: Theme.errorContainer

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 12

        Icon {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 8
            name: "errorOutline"
            size: 20
            color: Theme.error
        }
        TextEdit {
            objectName: "initErrorText"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            text: banner.message
            color: Theme.onErrorContainer
            selectionColor: Theme.primaryContainer
            selectedTextColor: Theme.onPrimaryContainer
            font.pixelSize: 14
        }
        ToolButton {
            objectName: "copyInitError"
            Accessible.name: ToolTip.text
            FocusRing { radius: width / 2; inset: 0 }
            Layout.alignment: Qt.AlignTop
            ToolTip.visible: hovered
            ToolTip.delay: 500
            ToolTip.text: { Ui.localeRevision; return qsTrId("home.copy") }
            contentItem: Item {
                implicitWidth: 20
                implicitHeight: 20
                ScreenIcon { anchors.centerIn: parent; name: "copy"; size: 20; color: Theme.onErrorContainer }
            }
            onClicked: Dialogs.copyToClipboard(banner.message)
        }
        ToolButton {
            objectName: "closeInitError"
            Accessible.name: ToolTip.text
            FocusRing { radius: width / 2; inset: 0 }
            Layout.alignment: Qt.AlignTop
            ToolTip.visible: hovered
            ToolTip.delay: 500
            ToolTip.text: { Ui.localeRevision; return qsTrId("common.close") }
            contentItem: Item {
                implicitWidth: 20
                implicitHeight: 20
                ScreenIcon { anchors.centerIn: parent; name: "close"; size: 20; color: Theme.onErrorContainer }
            }
            onClicked: Home.clearInitError()
        }
    }
}
