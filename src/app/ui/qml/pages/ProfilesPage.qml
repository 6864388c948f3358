import QtQuick
import QtQuick.Controls
import Norvane

// The Profiles screen (cards, import, update, edit) fills this page in its own work.
Page {
    objectName: "profilesPage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar { title: qsTrId("profiles.title") }

    EmptyState {
        anchors.centerIn: parent
        icon: "cloud"
        title: qsTrId("profiles.empty")
        subtitle: qsTrId("profiles.emptyHint")
    }
}
