import QtQuick
import Norvane

// The shade behind a modal dialog. Always a darkening (the style's own dim colour is light in the
// dark theme, and two stacked dialogs would wash the page out); a dialog opened over another one
// darkens the page a little further.
Rectangle {
    objectName: "scrim"
    color: Qt.rgba(Theme.scrim.r, Theme.scrim.g, Theme.scrim.b, Theme.dark ? 0.5 : 0.32)
}
