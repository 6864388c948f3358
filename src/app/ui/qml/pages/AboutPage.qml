import QtQuick
import QtQuick.Controls
import Norvane

// The About screen (versions, release check, log export) fills this page in its own work; for now
// it shows the product's name and logo, which wobble when tapped.
Page {
    id: page
    objectName: "aboutPage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar {
        title: qsTrId("about.title")
        showBack: true
        onBack: Router.pop()
    }

    ShakeBuilder {
        id: header
        anchors.horizontalCenter: parent.horizontalCenter
        y: 32
        width: 160
        height: 112

        Column {
            anchors.centerIn: parent
            spacing: 12
            Image {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 64
                height: 64
                sourceSize: Qt.size(128, 128)
                source: "qrc:/assets/logo.svg"
            }
            Label {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Norvane"
                font.pixelSize: 16
                font.weight: Font.Medium
                color: Theme.onSurface
            }
        }

        TapHandler { onTapped: shake.restart() }
        NumberAnimation on progress {
            id: shake
            running: false
            from: 0
            to: 1
            duration: 650
        }
    }
}
