import QtQuick

// Holds a floating button that fades and slides away when not `shown`: it sinks by twice its own
// height, and takes no clicks while hidden.
Item {
    id: root

    property bool shown: true
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    enabled: shown

    Item {
        id: holder
        width: root.width
        height: root.height
        opacity: root.shown ? 1 : 0
        transform: Translate {
            y: root.shown ? 0 : root.height * 2
            Behavior on y { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
        }
        Behavior on opacity { NumberAnimation { duration: 200 } }
    }
}
