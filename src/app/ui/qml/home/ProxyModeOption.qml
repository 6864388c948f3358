import QtQuick
import QtQuick.Controls
import Norvane

// One proxy method on the Proxy Mode card: an icon above its label.
AbstractButton {
    id: option

    property string iconName
    property bool selected: false

    hoverEnabled: true
    Accessible.name: text
    Accessible.role: Accessible.RadioButton
    Accessible.checked: selected
    FocusRing { radius: 14 }
    topPadding: 6
    bottomPadding: 6
    leftPadding: 2
    rightPadding: 2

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
            // A long label takes a second line on a narrow card rather than losing its end.
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            font.pixelSize: 13
            font.weight: option.selected ? Font.DemiBold : Font.Normal
            color: option.selected ? Theme.primary : Theme.onSurface
        }
    }
}
