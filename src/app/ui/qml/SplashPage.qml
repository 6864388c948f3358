import QtQuick
import Norvane

// Shown while the app starts: the logo on a plain background that follows the desktop's brightness.
Rectangle {
    objectName: "splashPage"
    color: Theme.systemDark ? "#1C1B1F" : "#FFFFFF"

    SvgImage {
        anchors.centerIn: parent
        width: 120
        height: 120
        source: "qrc:/assets/logo.svg"
    }
}
