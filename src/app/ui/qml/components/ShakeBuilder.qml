import QtQuick
import Norvane

// Wobbles its content about the centre while `progress` runs from 0 to 1; the caller owns the
// animation that drives `progress` (and so decides when to shake).
Item {
    id: root

    property real progress: 0
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height

    Item {
        id: holder
        anchors.fill: parent
        transformOrigin: Item.Center
        rotation: Ui.shakeAngle(root.progress) * 180 / Math.PI
    }
}
