import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// A row of a settings-style list: a title, an optional second line and an optional chevron.
ItemDelegate {
    id: tile

    property string title
    property string subtitle
    property bool chevron: false

    width: ListView.view ? ListView.view.width : implicitWidth
    Accessible.name: title
    Accessible.description: subtitle
    padding: 16
    topPadding: 12
    bottomPadding: 12

    contentItem: RowLayout {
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
        Icon {
            visible: tile.chevron
            name: "chevronRight"
            size: 20
            color: Theme.onSurfaceVariant
        }
    }
}
