import QtQuick
import QtQuick.Controls
import Norvane

// The Settings screen (core and app settings, theme, language) fills this page in its own work;
// its last tile, which opens About, is already here.
Page {
    objectName: "settingsPage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar { title: qsTrId("settings.title") }

    ListView {
        anchors.fill: parent
        model: 1
        delegate: Column {
            width: ListView.view.width
            Label {
                leftPadding: 16
                topPadding: 16
                bottomPadding: 4
                text: qsTrId("settings.sectionOther")
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.primary
            }
            ListTile {
                objectName: "aboutTile"
                width: parent.width
                title: qsTrId("settings.about")
                subtitle: qsTrId("settings.aboutDesc")
                chevron: true
                onClicked: Router.push("/settings/about")
            }
        }
    }
}
