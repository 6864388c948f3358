import QtQuick
import QtQuick.Controls
import Norvane

// The rail of the shell: the logo (drag it to move the window, double-click it to maximise or
// restore), then one destination per branch with its icon and label.
Rectangle {
    id: rail
    objectName: "navigationRail"

    implicitWidth: 80
    color: Theme.surfaceContainer

    // The destinations in branch order. Labels are looked up in the current language when shown,
    // so a change of language re-labels the rail without rebuilding it.
    readonly property var navItems: [
        { path: "/home", label: "nav.home", icon: "home" },
        { path: "/proxies", label: "nav.proxies", icon: "cloud" },
        { path: "/profiles", label: "nav.profiles", icon: "code" },
        { path: "/settings", label: "nav.settings", icon: "settings" }
    ]

    Column {
        anchors.top: parent.top
        anchors.topMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 12

        SvgImage {
            id: logo
            objectName: "railLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 48
            height: 48
            source: "qrc:/assets/logo.svg"

            DragHandler {
                target: null
                onActiveChanged: if (active) WindowManager.startDragging()
            }
            TapHandler {
                onDoubleTapped: WindowManager.toggleMaximized()
            }
        }

        Item { width: 1; height: 12 }

        Repeater {
            model: rail.navItems

            delegate: AbstractButton {
                id: destination
                required property int index
                required property var modelData
                readonly property bool selected: Router.currentBranch === index && !Router.showingError

                objectName: "nav" + index
                width: 80
                height: 64
                hoverEnabled: true
                focusPolicy: Qt.TabFocus
                Accessible.name: { Ui.localeRevision; return qsTrId(destination.modelData.label) }
                Accessible.role: Accessible.PageTab
                Accessible.selected: selected
                onClicked: Router.selectBranch(index)
                FocusRing { x: 10; width: 60; radius: 18 }

                contentItem: content

                Item {
                    id: content
                    Rectangle {
                        id: pill
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 4
                        width: 56
                        height: 32
                        radius: 16
                        color: destination.selected ? Theme.secondaryContainer
                             : destination.hovered ? Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.08) : "transparent"
                        Behavior on color { ColorAnimation { duration: 150 } }
                        Icon {
                            anchors.centerIn: parent
                            name: destination.modelData.icon
                            size: 24
                            color: destination.selected ? Theme.onSecondaryContainer : Theme.onSurfaceVariant
                        }
                    }
                    Label {
                        anchors.top: pill.bottom
                        anchors.topMargin: 4
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: { Ui.localeRevision; return qsTrId(destination.modelData.label) }
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: destination.selected ? Font.DemiBold : Font.Medium
                        color: destination.selected ? Theme.onSurface : Theme.onSurfaceVariant
                    }
                }
            }
        }
    }
}
