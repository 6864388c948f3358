import QtQuick
import QtQuick.Controls
import Norvane

// What the router shows for a location that names no screen; the only way on is back to Home.
Rectangle {
    objectName: "errorPage"
    color: Theme.surface

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 16

        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "errorOutline"
            size: 48
            color: Theme.error
        }
        TextEdit {
            objectName: "errorText"
            width: parent.width
            horizontalAlignment: TextEdit.AlignHCenter
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            // The prefix is the same in both languages.
            text: "页面未找到: " + Router.errorLocation
            color: Theme.onSurface
            font.pixelSize: 16
        }
        FilledButton {
            objectName: "homeButton"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTrId("nav.home")
            onClicked: Router.go("/home")
        }
    }
}
