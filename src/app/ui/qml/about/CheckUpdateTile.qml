import QtQuick
import QtQuick.Controls
import Norvane

// The version tile: the app's version, and on the right the state of the last release check. A tap
// starts a check, except while one runs.
AboutTile {
    id: tile
    objectName: "tileVersion"

    required property AboutController controller

    title: qsTrId("about.version")
    subtitle: controller.currentVersion
    busy: controller.checkState === "checking"
    onClicked: if (!busy) controller.check()

    BusyIndicator {
        objectName: "checkSpinner"
        anchors.centerIn: parent
        visible: tile.controller.checkState === "checking"
        running: visible
        width: 20
        height: 20
        padding: 0
    }
    AboutIcon {
        objectName: "checkIcon"
        anchors.centerIn: parent
        visible: tile.controller.checkState !== "checking"
        size: 22
        name: {
            switch (tile.controller.checkState) {
            case "upToDate": return "checkCircle"
            case "hasUpdate": return "systemUpdate"
            case "failed": return "errorOutline"
            }
            return "refresh"
        }
        color: {
            switch (tile.controller.checkState) {
            case "upToDate": return "#4CAF50"
            case "hasUpdate": return "#2196F3"
            case "failed": return "#F44336"
            }
            return Theme.onSurfaceVariant
        }
    }
}
