import QtQuick
import QtQuick.Controls
import Norvane

// One member of a group: its tag (bold in the primary colour when it is the group's choice), the
// member the automatic group behind it uses or its type, and its delay. Tags come from outside
// and are shown as plain text.
Rectangle {
    id: tile

    required property int index
    required property string tag
    required property string subtitle
    required property real delay
    required property bool selected
    required property bool testing
    property string groupTag
    signal activated(string tag)

    height: 60
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: tag
    Accessible.selected: selected
    Keys.onReturnPressed: tile.activated(tile.tag)
    Keys.onEnterPressed: tile.activated(tile.tag)
    Keys.onSpacePressed: tile.activated(tile.tag)
    FocusRing { inset: -2; radius: 6 }
    color: selected ? Qt.rgba(Theme.primaryContainer.r, Theme.primaryContainer.g, Theme.primaryContainer.b, 0.5) : "transparent"

    Rectangle {
        anchors.fill: parent
        color: Theme.onSurface
        opacity: area.pressed ? 0.1 : area.containsMouse ? 0.05 : 0
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: tile.activated(tile.tag)
    }

    Column {
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: latency.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Label {
            objectName: "memberTitle"
            width: parent.width
            text: Ui.shown(tile.tag)
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 15
            font.weight: tile.selected ? Font.Bold : Font.Normal
            color: tile.selected ? Theme.primary : Theme.onSurface
        }
        Label {
            objectName: "memberSubtitle"
            width: parent.width
            text: tile.subtitle
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
        }
    }

    LatencyLabel {
        id: latency
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        tag: tile.tag
        delay: tile.delay
        testing: tile.testing
    }
}
