import QtQuick
import Norvane

// Shows `iconOn` while `isOn`, else `iconOff`. A change of the flag cross-fades the two, the
// incoming icon growing from half size with a slight overshoot (the outgoing one shrinking as it
// fades); a change of the icons alone does not animate.
Item {
    id: root

    property bool isOn: false
    property string iconOn
    property string iconOff
    property real size: 24
    property color color: "black"

    implicitWidth: size
    implicitHeight: size

    component Face: Icon {
        required property bool forOn
        property bool shownOn
        readonly property bool current: shownOn === forOn
        anchors.centerIn: parent
        opacity: current ? 1 : 0
        scale: current ? 1 : 0.5
        Behavior on opacity { NumberAnimation { duration: 250 } }
        Behavior on scale { NumberAnimation { duration: 250; easing.type: Easing.OutBack } }
    }

    Face { forOn: true; shownOn: root.isOn; name: root.iconOn; size: root.size; color: root.color; objectName: "onFace" }
    Face { forOn: false; shownOn: root.isOn; name: root.iconOff; size: root.size; color: root.color; objectName: "offFace" }
}
