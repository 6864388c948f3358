import QtQuick
import QtQuick.Controls
import Norvane

// The bar at the top of every screen: the title in the middle, the core's state at the right edge,
// a back arrow at the left on screens opened from another one. Dragging the bar moves the window.
Rectangle {
    id: bar

    property string title
    property bool showBack: false
    signal back()

    implicitHeight: 56
    color: Theme.surface

    DragHandler {
        target: null
        onActiveChanged: if (active) WindowManager.startDragging()
    }

    ToolButton {
        id: backButton
        objectName: "backButton"
        Accessible.name: qsTrId("common.back")
        FocusRing { radius: width / 2; inset: 0 }
        visible: bar.showBack
        anchors.left: parent.left
        anchors.leftMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        contentItem: Item {
            implicitWidth: 24
            implicitHeight: 24
            Icon { anchors.centerIn: parent; name: "arrowBack"; size: 24; color: Theme.onSurface }
        }
        onClicked: bar.back()
    }

    Label {
        objectName: "appBarTitle"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 2 * 64)
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
        text: bar.title
        font.pixelSize: 22
        color: Theme.onSurface
    }

    KernelStateIcon {
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
    }
}
