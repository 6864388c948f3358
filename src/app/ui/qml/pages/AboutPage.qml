import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Norvane

// The About screen: logo and name, the version with its release check, the project's pages, the
// core's version, the log export and the removal of the elevated core. Everything starts afresh each
// time the screen opens.
Page {
    id: page
    objectName: "aboutPage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar {
        title: qsTrId("about.title")
        showBack: true
        onBack: Router.pop()
    }

    AboutController {
        id: about
        objectName: "aboutController"
        // The dialog opens in a folder that exists (the documents folder, made when missing, else
        // home), with the dated name filled in and the log filter chosen.
        onSaveRequested: name => {
            const folder = about.exportFolderUrl()
            saveDialog.currentFolder = folder
            saveDialog.selectedFile = folder + "/" + name
            saveDialog.selectedNameFilter.index = 0
            saveDialog.open()
        }
    }

    FileDialog {
        id: saveDialog
        objectName: "saveLogDialog"
        fileMode: FileDialog.SaveFile
        acceptLabel: qsTrId("about.save")
        defaultSuffix: "log"
        nameFilters: [qsTrId("about.logFiles"), qsTrId("about.allFiles")]
        onAccepted: about.saveChosen(selectedFile)
        onRejected: about.saveCancelled()
    }

    Component.onCompleted: about.loadKernelVersion()

    Flickable {
        id: list
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            width: list.width

            AboutHeader { controller: about; width: column.width }

            CheckUpdateTile { controller: about; width: column.width }

            AboutTile {
                objectName: "tileWebsite"
                width: column.width
                title: qsTrId("about.officialWebsite")
                subtitle: about.website
                onClicked: about.openUrl(about.website)
                AboutIcon { anchors.centerIn: parent; name: "openInNew"; size: 22; color: Theme.onSurfaceVariant }
            }
            AboutTile {
                objectName: "tileSource"
                width: column.width
                title: qsTrId("about.sourceRepo")
                subtitle: about.sourceRepository
                onClicked: about.openUrl(about.sourceRepository)
                AboutIcon { anchors.centerIn: parent; name: "openInNew"; size: 22; color: Theme.onSurfaceVariant }
            }
            AboutTile {
                objectName: "tileKernelVersion"
                width: column.width
                title: qsTrId("about.kernelVersion")
                subtitle: about.kernelVersion.length > 0 ? about.kernelVersion : qsTrId("about.loading")
                onClicked: about.openUrl(about.coreRepository)
                AboutIcon { anchors.centerIn: parent; name: "openInNew"; size: 22; color: Theme.onSurfaceVariant }
            }
            AboutTile {
                objectName: "tileExportLog"
                width: column.width
                title: qsTrId("about.exportLog")
                busy: about.exporting
                onClicked: if (!busy) about.exportLog()
                BusyIndicator {
                    anchors.centerIn: parent
                    visible: about.exporting
                    running: visible
                    width: 20
                    height: 20
                    padding: 0
                }
                AboutIcon { anchors.centerIn: parent; visible: !about.exporting; name: "download"; size: 22; color: Theme.onSurfaceVariant }
            }
            AboutTile {
                objectName: "tileRemoveElevation"
                width: column.width
                title: qsTrId("about.removeElevation")
                subtitle: qsTrId("about.removeElevationMacDesc")
                busy: about.uninstalling
                onClicked: if (!busy) about.uninstall()
                BusyIndicator {
                    anchors.centerIn: parent
                    visible: about.uninstalling
                    running: visible
                    width: 20
                    height: 20
                    padding: 0
                }
                AboutIcon { anchors.centerIn: parent; visible: !about.uninstalling; name: "delete"; size: 22; color: Theme.onSurfaceVariant }
            }
        }
    }
}
