import QtQuick
import Norvane

// The two values of a traffic card, upload and download: one above the other while the card is
// narrower than 200 units, side by side as badges from 200 units up.
Item {
    id: pair

    // The width of the card itself decides the form.
    property real cardWidth: width
    property string upText
    property string downText
    readonly property bool wide: cardWidth >= 200
    readonly property color upColor: "#FF5722"
    readonly property color downColor: "#2196F3"

    Column {
        objectName: "statRows"
        visible: !pair.wide
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        spacing: 6
        StatRow { width: parent.width; icon: "arrowUp"; text: pair.upText; tint: pair.upColor }
        StatRow { width: parent.width; icon: "arrowDown"; text: pair.downText; tint: pair.downColor }
    }

    Row {
        objectName: "statBadges"
        visible: pair.wide
        anchors.fill: parent
        spacing: 8
        StatBadge {
            width: (pair.width - parent.spacing) / 2
            height: parent.height
            icon: "arrowUp"
            text: pair.upText
            tint: pair.upColor
        }
        StatBadge {
            width: (pair.width - parent.spacing) / 2
            height: parent.height
            icon: "arrowDown"
            text: pair.downText
            tint: pair.downColor
        }
    }
}
