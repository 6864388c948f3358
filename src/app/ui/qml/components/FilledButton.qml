import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Norvane

// The emphasised button of a dialog or page: filled with the primary colour, its label in the colour
// made to be read on it (Material's own highlighted button keeps white text, unreadable on the light
// primary of the dark theme).
Button {
    font.capitalization: Font.MixedCase
    Material.background: Theme.primary
    Material.foreground: Theme.onPrimary
}
