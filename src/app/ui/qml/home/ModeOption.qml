import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// One outbound mode on the Outbound Mode card: its icon, its name and, when it is the mode in use,
// a check mark at the right end.
AbstractButton {
    id: option

    property string mode
    property bool selected: false

    readonly property string iconName: {
        switch (mode) {
        case "rule": return "rule"
        case "global": return "globe"
        case "direct": return "phoneLink"
        }
        return "forkRight"
    }
    readonly property color disabledColor: Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)
    readonly property color iconColor: !enabled ? disabledColor : selected ? Theme.primary : Theme.onSurfaceVariant
    readonly property color labelColor: !enabled ? disabledColor : selected ? Theme.primary : Theme.onSurface

    hoverEnabled: true
    Accessible.name: { Ui.localeRevision; return Ui.modeLabel(option.mode) }
    Accessible.role: Accessible.RadioButton
    Accessible.checked: selected
    FocusRing { radius: 14 }
    leftPadding: 12
    rightPadding: 12

    background: OptionBackground {
        selected: option.selected
        hovered: option.hovered && option.enabled
        pressed: option.pressed
    }

    contentItem: RowLayout {
        spacing: 12
        ScreenIcon {
            name: option.iconName
            size: 24
            color: option.iconColor
        }
        Label {
            objectName: "modeLabel"
            Layout.fillWidth: true
            text: { Ui.localeRevision; return Ui.modeLabel(option.mode) }
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 14
            font.weight: option.selected ? Font.DemiBold : Font.Normal
            color: option.labelColor
        }
        ScreenIcon {
            objectName: "checkMark"
            visible: option.selected
            name: "check"
            size: 20
            color: option.iconColor
        }
    }
}
