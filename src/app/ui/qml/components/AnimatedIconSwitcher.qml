import QtQuick
import Norvane

// Shows `onIcon` while `isOn`, else `offIcon`. A change of the flag cross-fades the two, the
// incoming icon growing from half size with a slight overshoot (the outgoing one shrinking as it
// fades); a change of the icons alone does not animate.
Item {
    id: root

    property bool isOn: false
    property string onIcon
    property string offIcon
    property real size: 24
    property color color: "black"

    implicitWidth: size
    implicitHeight: size

    component Face: Icon {
        required property bool forOn
        readonly property bool current: root.isOn === forOn
        anchors.centerIn: parent
        size: root.size
        color: root.color
        opacity: current ? 1 : 0
        scale: current ? 1 : 0.5
        Behavior on opacity { NumberAnimation { duration: 250 } }
        Behavior on scale { NumberAnimation { duration: 250; easing.type: Easing.OutBack } }
    }

    Face { forOn: true; name: root.onIcon; objectName: "onFace" }
    Face { forOn: false; name: root.offIcon; objectName: "offFace" }
}
