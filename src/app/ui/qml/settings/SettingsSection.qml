import QtQuick
import QtQuick.Controls
import Norvane

// A section header of the Settings screen: the title in the primary colour, with room above it.
Label {
    property bool first: false

    leftPadding: 16
    topPadding: first ? 8 : 24
    bottomPadding: 4
    textFormat: Text.PlainText
    font.pixelSize: 13
    font.weight: Font.DemiBold
    color: Theme.primary
}
