import QtQuick

// Shows its children stacked when expanded and nothing when collapsed; the height change animates
// over 300 ms (emphasised ease-in-out), anchored at the top and clipped.
Item {
    id: expand

    property bool expanded: false
    property alias duration: heightAnimation.duration
    default property alias content: column.data

    width: parent ? parent.width : implicitWidth
    implicitHeight: expanded ? column.implicitHeight : 0
    height: implicitHeight
    clip: true

    Behavior on height {
        NumberAnimation {
            id: heightAnimation
            duration: 300
            easing.type: Easing.InOutCubic
        }
    }

    Column {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
    }
}
