import QtQuick
import QtQuick.Controls
import Norvane

// What an empty list shows instead: a large icon, a title and a hint, centred.
Column {
    id: root

    required property string icon
    required property string title
    required property string subtitle

    spacing: 0
    width: Math.min(parent ? parent.width - 48 : 320, 360)

    Icon {
        anchors.horizontalCenter: parent.horizontalCenter
        name: root.icon
        size: 64
        color: Theme.outlineVariant
    }
    Item { width: 1; height: 16 }
    Label {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: root.title
        font.pixelSize: 16
        font.weight: Font.Medium
        color: Theme.onSurfaceVariant
    }
    Item { width: 1; height: 8 }
    Label {
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: root.subtitle
        font.pixelSize: 12
        color: Theme.outline
    }
}
