import QtQuick
import QtQuick.Layouts
import Norvane

// The frame of the main window: the navigation rail on the left, the current branch's screen
// filling the rest. Each branch keeps its own screens while another is shown.
Item {
    id: shell
    objectName: "desktopShell"

    RowLayout {
        anchors.fill: parent
        spacing: 0

        NavigationRail {
            Layout.fillHeight: true
        }

        StackLayout {
            id: branches
            objectName: "branches"
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: Router.currentBranch

            BranchView { branch: 0 }
            BranchView { branch: 1 }
            BranchView { branch: 2 }
            BranchView { branch: 3 }
        }
    }
}
