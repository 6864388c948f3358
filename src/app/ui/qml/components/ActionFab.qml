import QtQuick
import QtQuick.Controls
import Norvane

// A floating action button: an icon, optionally with a label (the extended form), or a small ring
// while its action runs. A disabled button is drawn in the muted surface colours.
AbstractButton {
    id: fab

    property string iconName
    property bool busy: false
    property string tip

    readonly property color fillColor: enabled ? Theme.primaryContainer : Theme.surfaceContainerHighest
    readonly property color inkColor: enabled ? Theme.onPrimaryContainer : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)

    implicitHeight: 56
    implicitWidth: text.length > 0 ? leftPadding + 24 + 8 + label.implicitWidth + rightPadding : 56
    leftPadding: text.length > 0 ? 16 : 16
    rightPadding: text.length > 0 ? 20 : 16
    hoverEnabled: true

    Accessible.name: text.length > 0 ? text : tip
    FocusRing { radius: 18 }

    ToolTip.visible: tip.length > 0 && hovered
    ToolTip.delay: 500
    ToolTip.text: tip

    background: Rectangle {
        radius: 16
        color: fab.fillColor
        border.width: fab.enabled ? 0 : 1
        border.color: Theme.outlineVariant
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: fab.inkColor
            opacity: fab.pressed ? 0.12 : fab.hovered && fab.enabled ? 0.08 : 0
        }
    }

    contentItem: content

    Item {
        id: content
        Item {
            id: glyph
            width: 24
            height: 24
            anchors.verticalCenter: parent.verticalCenter
            x: fab.text.length > 0 ? 0 : (parent.width - width) / 2
            ScreenIcon {
                anchors.centerIn: parent
                visible: !fab.busy
                name: fab.iconName
                size: 24
                color: fab.inkColor
            }
            ProgressRing {
                objectName: "busyRing"
                anchors.centerIn: parent
                visible: fab.busy
                size: 20
                color: fab.inkColor
            }
        }
        Label {
            id: label
            visible: fab.text.length > 0
            anchors.left: glyph.right
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: fab.text
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: fab.inkColor
        }
    }
}
