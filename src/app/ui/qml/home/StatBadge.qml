import QtQuick
import QtQuick.Controls
import Norvane

// A read-out of a wide card: a small box tinted with the value's colour, the icon above the text.
Rectangle {
    id: badge

    property string icon
    property string text
    property color tint

    radius: 10
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.1)

    Column {
        anchors.centerIn: parent
        width: parent.width - 12
        spacing: 4
        ScreenIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: badge.icon
            size: 18
            color: badge.tint
        }
        Label {
            objectName: "statText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: badge.text
            font.pixelSize: 14
            font.weight: Font.DemiBold
            // Large figures shrink a little before they are cut short.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 11
            color: badge.tint
        }
    }
}
