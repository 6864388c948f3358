import QtQuick
import QtQuick.Controls
import Norvane

// The keyboard-focus sign of the app's own controls: a ring in the primary colour around the
// control that Tab reached. Controls that take focus without a `visualFocus` of their own (tiles,
// cards) show it whenever they hold active focus, which only the keyboard gives them.
Rectangle {
    id: ring
    objectName: "focusRing"

    property Item target: parent
    property real inset: 2

    x: -inset
    y: -inset
    width: target ? target.width + 2 * inset : 0
    height: target ? target.height + 2 * inset : 0
    z: 100
    radius: 10
    color: "transparent"
    border.width: 2
    border.color: Theme.primary
    visible: {
        const control = ring.target as Control
        return control ? control.visualFocus : ring.target !== null && ring.target.activeFocus
    }
}
