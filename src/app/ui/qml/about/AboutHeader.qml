import QtQuick
import QtQuick.Controls
import Norvane

// The logo above the product's name. Eighteen taps within six seconds of the first one shake it.
Item {
    id: header
    objectName: "aboutHeader"

    required property AboutController controller

    implicitHeight: 152
    width: parent ? parent.width : implicitWidth

    ShakeBuilder {
        id: shaker
        anchors.centerIn: parent
        width: 160
        height: 112

        Column {
            anchors.centerIn: parent
            spacing: 12
            SvgImage {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 64
                height: 64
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

        TapHandler {
            objectName: "logoTap"
            onTapped: header.controller.logoTap()
        }
        NumberAnimation on progress {
            id: shake
            running: false
            from: 0
            to: 1
            duration: 600
        }
    }

    Connections {
        target: header.controller
        function onShake() { shake.restart() }
    }
}
