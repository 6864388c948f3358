import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// A row of the About screen: title, optional second line, and something on the right (an icon or a
// spinner). `busy` ignores taps while an operation runs.
ItemDelegate {
    id: tile

    property string title
    property string subtitle
    Accessible.name: title
    Accessible.description: subtitle
    property bool busy: false
    default property alias trailing: trailingHolder.data

    width: parent ? parent.width : implicitWidth
    padding: 16
    topPadding: 12
    bottomPadding: 12
    hoverEnabled: !busy

    contentItem: content

    RowLayout {
        id: content
        spacing: 16
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: tile.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 16
                color: Theme.onSurface
            }
            Label {
                Layout.fillWidth: true
                visible: tile.subtitle.length > 0
                text: tile.subtitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 14
                color: Theme.onSurfaceVariant
            }
        }
        Item {
            id: trailingHolder
            implicitWidth: 24
            implicitHeight: 24
        }
    }
}
