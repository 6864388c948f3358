pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// The Proxies screen: one tab per group the running core reports, the members of the chosen tab
// with their delays, and floating buttons to sort the members and to test the whole group. Group
// and member names come from the profile and are shown as plain text.
Page {
    id: page
    objectName: "proxiesPage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar { title: qsTrId("proxies.title") }

    // The tabs. Taken over from the core's report only when its tags differ, so that the reports
    // that follow every test and selection leave the tabs and the chosen tab alone.
    property var tags: []
    property bool buttonsShown: true
    readonly property int currentIndex: tabBar.currentIndex

    // The list of one tab. Only the chosen tab's list holds its group's members (and their rows).
    component TabList: MemberList {
        required property string modelData
        required property int index
        property bool chosen: false
        objectName: "memberList"
        groupTag: chosen ? modelData : ""
    }

    function sameTags(a, b) {
        if (a.length !== b.length)
            return false
        for (let i = 0; i < a.length; ++i) {
            if (a[i] !== b[i])
                return false
        }
        return true
    }

    function takeTags() {
        // A copy: the property's list would follow later reports by itself.
        const next = Array.from(Proxies.groupTags)
        if (sameTags(next, tags))
            return
        // The chosen tab survives when it still exists; otherwise the first tab is chosen.
        const previous = tags.length > 0 ? tabBar.currentIndex : 0
        tags = next
        tabBar.currentIndex = previous < next.length ? previous : 0
    }

    // The members' tap: choose the member, or explain why an automatic group cannot be changed.
    function activateMember(groupTag, member) {
        if (!Proxies.select(groupTag, member))
            MessageBar.replace(qsTrId("proxies.autoGroupHint"))
    }

    function onScrolled(delta) {
        if (delta > 5 && buttonsShown)
            buttonsShown = false
        else if (delta < -5 && !buttonsShown)
            buttonsShown = true
    }

    Component.onCompleted: tags = Array.from(Proxies.groupTags)
    Connections {
        target: Proxies
        function onGroupTagsChanged() { takeTagsSoon.restart() }
    }
    // A burst of changes is taken once.
    Timer {
        id: takeTagsSoon
        interval: 0
        onTriggered: page.takeTags()
    }

    EmptyState {
        objectName: "proxiesEmpty"
        visible: page.tags.length === 0
        anchors.centerIn: parent
        icon: "swap"
        title: qsTrId("proxies.empty")
        subtitle: qsTrId("proxies.emptyHint")
    }

    ColumnLayout {
        visible: page.tags.length > 0
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            spacing: 0

            // The bar takes the room the expand button leaves and no more: it never sets its own
            // width from its tabs, scrolls them inside itself (drag, or the wheel in either
            // direction) and clips them, so a scrolled tab cannot slide under the button or over
            // the navigation rail.
            Item {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.preferredWidth: 0
                implicitHeight: tabBar.implicitHeight
                clip: true

                TabBar {
                    id: tabBar
                    objectName: "groupTabs"
                    anchors.fill: parent
                    clip: true
                    background: Rectangle { color: Theme.surface }

                    // The style keeps the chosen tab inside a range of the bar, which would pull the
                    // tabs back after every wheel step; the chosen tab is brought into view here instead.
                    Component.onCompleted: (contentItem as ListView).highlightRangeMode = ListView.NoHighlightRange
                    onCurrentIndexChanged: (contentItem as ListView).positionViewAtIndex(currentIndex, ListView.Contain)

                    // Moves the tabs by a wheel step; vertical wheels (most mice) scroll sideways.
                    function scrollBy(delta) {
                        const list = contentItem as ListView
                        const start = list.originX
                        const end = Math.max(start, start + list.contentWidth - list.width)
                        list.contentX = Math.max(start, Math.min(end, list.contentX - delta))
                    }

                    Repeater {
                        model: page.tags
                        TabButton {
                            id: tab
                            required property string modelData
                            required property int index
                            objectName: "tab" + index
                            width: Math.min(implicitWidth, 280)
                            text: Ui.shown(modelData)
                            contentItem: Label {
                                text: tab.text
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                font.pixelSize: 14
                                font.weight: Font.Medium
                                color: tab.checked ? Theme.primary : Theme.onSurfaceVariant
                            }
                        }
                    }
                }

                // Above the tabs, for the wheel only: presses and drags go through to the tabs.
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.NoButton
                    onWheel: wheel => {
                        const delta = Math.abs(wheel.angleDelta.x) > Math.abs(wheel.angleDelta.y) ? wheel.angleDelta.x : wheel.angleDelta.y
                        tabBar.scrollBy(delta / 2)
                    }
                }
            }

            ToolButton {
                objectName: "expandGroups"
                Accessible.name: qsTrId("proxies.expandGroups")
                FocusRing { radius: width / 2; inset: 0 }
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: qsTrId("proxies.expandGroups")
                contentItem: Item {
                    implicitWidth: 24
                    implicitHeight: 24
                    ScreenIcon { anchors.centerIn: parent; name: "unfold"; size: 24; color: Theme.onSurfaceVariant }
                }
                onClicked: groupDialog.open()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.outlineVariant
        }

        StackLayout {
            id: lists
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabBar.currentIndex

            Repeater {
                model: page.tags
                TabList {
                    id: tabList
                    chosen: index === page.currentIndex
                    onScrolled: delta => page.onScrolled(delta)
                    onMemberActivated: tag => page.activateMember(tabList.modelData, tag)
                }
            }
        }
    }

    AnimatedFab {
        objectName: "proxiesFabs"
        shown: page.buttonsShown
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: fabs.implicitWidth
        height: fabs.implicitHeight

        Row {
            id: fabs
            spacing: 12
            ActionFab {
                objectName: "sortButton"
                iconName: "sort"
                text: qsTrId("proxies.sort")
                onClicked: sortDialog.open()
            }
            ActionFab {
                objectName: "speedTestButton"
                iconName: "speed"
                text: qsTrId("proxies.speedTest")
                busy: Proxies.groupTesting
                enabled: !Proxies.groupTesting && page.tags.length > 0
                onClicked: Proxies.testGroup(tabBar.currentIndex)
            }
        }
    }

    OptionListDialog {
        id: sortDialog
        objectName: "sortDialog"
        title: qsTrId("proxies.sortTitle")
        entries: [qsTrId("proxies.sortDefault"), qsTrId("proxies.sortByName"), qsTrId("proxies.sortByDelay")]
        currentIndex: Proxies.sortType
        onChosen: index => Proxies.sortType = index
    }

    OptionListDialog {
        id: groupDialog
        objectName: "groupDialog"
        title: qsTrId("proxies.selectGroup")
        entries: page.tags
        currentIndex: tabBar.currentIndex
        onChosen: index => tabBar.setCurrentIndex(index)
    }
}
