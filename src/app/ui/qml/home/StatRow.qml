import QtQuick
import QtQuick.Controls
import Norvane

// A read-out of a narrow card: the icon at the left, the text right-aligned and cut short when it
// does not fit.
Item {
    id: row

    property string icon
    property string text
    property color tint

    implicitHeight: 22

    ScreenIcon {
        id: rowIcon
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        name: row.icon
        size: 16
        color: row.tint
    }
    Label {
        objectName: "statText"
        anchors.left: rowIcon.right
        anchors.leftMargin: 6
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignRight
        elide: Text.ElideRight
        text: row.text
        font.pixelSize: 14
        font.weight: Font.DemiBold
        // Large figures shrink a little before they are cut short.
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 11
        color: row.tint
    }
}
