import QtQuick
import QtQuick.Controls
import Norvane

// A small icon button of a profile card, with a tooltip; a ring replaces the icon while busy.
ToolButton {
    id: action

    property string iconName
    property string tip
    property bool busy: false

    implicitWidth: 36
    implicitHeight: 36
    padding: 6

    Accessible.name: tip
    FocusRing { radius: width / 2; inset: 0 }

    ToolTip.visible: hovered
    ToolTip.delay: 500
    ToolTip.text: tip

    contentItem: Item {
        implicitWidth: 20
        implicitHeight: 20
        ScreenIcon {
            anchors.centerIn: parent
            visible: !action.busy
            name: action.iconName
            size: 20
            color: action.enabled ? Theme.onSurfaceVariant : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)
        }
        ProgressRing {
            objectName: "busyRing"
            anchors.centerIn: parent
            visible: action.busy
            size: 16
        }
    }
}
