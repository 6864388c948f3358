import QtQuick
import Norvane

// The look shared by the option buttons of the mode cards: rounded, no border line, the primary
// container colour at half strength behind the chosen option.
Rectangle {
    property bool selected: false
    property bool hovered: false
    property bool pressed: false

    radius: 12
    color: selected ? Qt.rgba(Theme.primaryContainer.r, Theme.primaryContainer.g, Theme.primaryContainer.b, 0.5) : "transparent"

    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: Theme.onSurface
        opacity: parent.pressed ? 0.1 : parent.hovered ? 0.06 : 0
    }
}
