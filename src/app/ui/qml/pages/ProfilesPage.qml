import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Norvane

// The Profiles screen: the profiles as cards (two columns on a wide screen), with selection,
// adding from a file or a URL, updating a subscription, editing and removing. Selecting a profile
// only records the choice; activating it is the app state's business.
Page {
    id: page
    objectName: "profilesPage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar { title: qsTrId("profiles.title") }

    property bool addShown: true
    property real lastOffset: 0

    // Hides the add button while the list scrolls down and shows it again when it scrolls up;
    // slow scrolling (5 units or less between two steps) changes nothing.
    function onScroll(offset) {
        const delta = offset - lastOffset
        if (delta > 5 && addShown) {
            addShown = false
            lastOffset = offset
            return
        }
        if (delta < -5 && !addShown)
            addShown = true
        lastOffset = offset
    }

    // The ages on the cards ("5 minutes ago") are worked out again when the screen opens and then
    // every tick.
    Timer {
        objectName: "ageTimer"
        interval: Profiles.tickInterval
        repeat: true
        running: true
        onTriggered: Profiles.refreshAges()
    }
    Component.onCompleted: Profiles.refreshAges()
    // A branch that was hidden for a while shows current ages at once, not at the next tick.
    onVisibleChanged: if (visible) Profiles.refreshAges()

    EmptyState {
        objectName: "profilesEmpty"
        visible: Profiles.count === 0
        anchors.centerIn: parent
        icon: "cloud"
        title: qsTrId("profiles.empty")
        subtitle: qsTrId("profiles.emptyHint")
    }

    Flickable {
        id: list
        objectName: "profileList"
        visible: Profiles.count > 0
        anchors.fill: parent
        contentWidth: width
        // Room below the last card for the add button.
        contentHeight: cards.implicitHeight + 16 + 88
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        onContentYChanged: page.onScroll(contentY)

        Masonry {
            id: cards
            objectName: "profileCards"
            x: 16
            y: 16
            width: list.width - 32
            // Two columns when the screen is wider than 400 units.
            columns: list.width > 400 ? 2 : 1
            columnSpacing: 20
            rowSpacing: 20

            Repeater {
                model: Profiles
                ProfileCard {
                    onEditRequested: file => editDialog.openFor(file)
                    onRemoveRequested: (file, name) => confirmDelete.openFor(file, name)
                    onUpdateRequested: file => Profiles.update(file, page)
                    onReimportRequested: file => page.pickReimport(file)
                }
            }
        }
    }

    AnimatedFab {
        objectName: "addFab"
        shown: page.addShown
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: addButton.implicitWidth
        height: addButton.implicitHeight

        ActionFab {
            id: addButton
            objectName: "addButton"
            iconName: "add"
            tip: qsTrId("profiles.add")
            onClicked: addOptions.open()
        }
    }

    OptionListDialog {
        id: addOptions
        objectName: "addOptions"
        title: qsTrId("profiles.addSubscription")
        entries: [qsTrId("profiles.fromFile"), qsTrId("profiles.fromUrl")]
        onChosen: index => index === 0 ? fileDialog.open() : urlDialog.open()
    }

    FileDialog {
        id: fileDialog
        objectName: "fileDialog"
        fileMode: FileDialog.OpenFile
        nameFilters: ["*.yaml *.yml *.json *.txt"]
        onAccepted: page.addFromFile(selectedFile)
    }

    // A file picked for an existing file profile replaces its content.
    property string reimportTarget
    function pickReimport(file) {
        reimportTarget = file
        reimportDialog.open()
    }
    FileDialog {
        id: reimportDialog
        objectName: "reimportDialog"
        fileMode: FileDialog.OpenFile
        nameFilters: ["*.yaml *.yml *.json *.txt"]
        onAccepted: page.reimportPicked(selectedFile)
    }

    function reimportPicked(url) {
        Profiles.reimportFile(reimportTarget, url.toString(), page)
    }

    // A picked file becomes a profile named after it.
    function addFromFile(url) {
        Profiles.addFromFile(url.toString(), page)
    }

    AddFromUrlDialog { id: urlDialog }
    EditProfileDialog { id: editDialog; page: page }
    ConfirmDeleteDialog { id: confirmDelete }
}
