import QtQuick
import QtQuick.Controls
import Norvane

// One proxy method on the Proxy Mode card: an icon above its label.
AbstractButton {
    id: option

    property string iconName
    property bool selected: false

    hoverEnabled: true
    padding: 6

    background: OptionBackground {
        selected: option.selected
        hovered: option.hovered
        pressed: option.pressed
    }

    contentItem: Column {
        spacing: 4
        ScreenIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: option.iconName
            size: 28
            color: option.selected ? Theme.primary : Theme.onSurfaceVariant
        }
        Label {
            objectName: "optionLabel"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: option.text
            elide: Text.ElideRight
            font.pixelSize: 13
            font.weight: option.selected ? Font.DemiBold : Font.Normal
            color: option.selected ? Theme.primary : Theme.onSurface
        }
    }
}
