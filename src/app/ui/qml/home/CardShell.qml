import QtQuick
import QtQuick.Controls
import Norvane

// The frame of a Home card: a rounded card of fixed height with a header row (icon and title) and
// the card's content filling the rest.
Rectangle {
    id: card

    property string icon
    property string title
    default property alias content: body.data
    // A card that opens a view of its own: pressable with the mouse and the keyboard.
    property bool clickable: false
    signal activated()

    activeFocusOnTab: clickable
    Accessible.role: clickable ? Accessible.Button : Accessible.Grouping
    Accessible.name: title
    Keys.onReturnPressed: if (clickable) activated()
    Keys.onSpacePressed: if (clickable) activated()
    FocusRing { radius: 14 }

    MouseArea {
        id: cardArea
        objectName: "cardArea"
        anchors.fill: parent
        enabled: card.clickable
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.activated()
    }
    Rectangle {
        anchors.fill: parent
        radius: card.radius
        color: Theme.onSurface
        opacity: !card.clickable ? 0 : cardArea.pressed ? 0.08 : cardArea.containsMouse ? 0.04 : 0
    }

    implicitHeight: 124
    height: implicitHeight
    radius: 12
    color: Theme.surfaceContainerLow
    border.width: 1
    border.color: Qt.rgba(Theme.outlineVariant.r, Theme.outlineVariant.g, Theme.outlineVariant.b, 0.6)

    Row {
        id: header
        objectName: "cardHeader"
        x: 14
        y: 12
        width: parent.width - 28
        spacing: 8
        ScreenIcon {
            id: headerIcon
            anchors.verticalCenter: parent.verticalCenter
            name: card.icon
            size: 20
            color: Theme.primary
        }
        Label {
            anchors.verticalCenter: parent.verticalCenter
            width: header.width - headerIcon.width - header.spacing
            text: card.title
            elide: Text.ElideRight
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: Theme.onSurface
        }
    }

    Item {
        id: body
        anchors.top: header.bottom
        anchors.topMargin: 10
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.bottomMargin: 12
    }
}
