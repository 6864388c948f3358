import QtQuick
import QtQuick.Controls
import Norvane

// The Proxies screen (groups, members, latency tests) fills this page in its own work.
Page {
    objectName: "proxiesPage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar { title: qsTrId("proxies.title") }

    EmptyState {
        anchors.centerIn: parent
        icon: "swap"
        title: qsTrId("proxies.empty")
        subtitle: qsTrId("proxies.emptyHint")
    }
}
