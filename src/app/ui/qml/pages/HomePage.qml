import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// The Home screen: what the core reports (speed, traffic, connections, memory), the outbound mode,
// the proxy method with the big on/off button, the start-up error banner, and the profile errors
// that other parts post (each shown once, then cleared).
Page {
    id: page
    objectName: "homePage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar { title: "Norvane" }

    readonly property color disabledColor: Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        InitErrorCard {
            Layout.fillWidth: true
            visible: AppState.hasInitError
            message: AppState.initError
        }

        // What is in effect: the running profile, the listening address and the proxy method.
        Label {
            objectName: "statusLine"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            text: { Ui.localeRevision; return Home.statusLine }
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font.pixelSize: 13
            color: Theme.onSurfaceVariant
        }

        Flickable {
            id: grid
            objectName: "homeGrid"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Three columns on a wide screen, two on a medium one, one on a narrow one.
            readonly property int columns: width > 600 ? 3 : width > 350 ? 2 : 1
            contentWidth: width
            // Room below the last card for the floating button.
            contentHeight: cards.implicitHeight + 16 + 96
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Masonry {
                id: cards
                objectName: "homeCards"
                x: 16
                y: 16
                width: grid.width - 32
                columns: grid.columns
                columnSpacing: 12
                rowSpacing: 12

                CardShell {
                    id: speedCard
                    objectName: "speedCard"
                    icon: "speed"
                    title: qsTrId("home.speed")
                    StatPair {
                        anchors.fill: parent
                        cardWidth: speedCard.width
                        upText: Ui.formatBytes(Home.upSpeed) + "/s"
                        downText: Ui.formatBytes(Home.downSpeed) + "/s"
                    }
                }

                CardShell {
                    id: trafficCard
                    objectName: "trafficCard"
                    icon: "dataUsage"
                    title: qsTrId("home.trafficTotal")
                    StatPair {
                        anchors.fill: parent
                        cardWidth: trafficCard.width
                        upText: Ui.formatBytes(Home.upTotal)
                        downText: Ui.formatBytes(Home.downTotal)
                    }
                }

                CardShell {
                    objectName: "modeCard"
                    implicitHeight: 260
                    icon: "forkRight"
                    title: qsTrId("home.outboundMode")

                    Label {
                        objectName: "waitingCore"
                        visible: Home.availableModes.length === 0
                        anchors.centerIn: parent
                        text: qsTrId("home.waitingCore")
                        font.pixelSize: 13
                        color: page.disabledColor
                    }
                    ColumnLayout {
                        visible: Home.availableModes.length > 0
                        anchors.fill: parent
                        spacing: 8
                        Repeater {
                            model: Home.availableModes
                            ModeOption {
                                required property string modelData
                                required property int index
                                objectName: "modeOption" + index
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                mode: modelData
                                selected: modelData === Home.mode
                                // The core switches modes only while a configuration runs.
                                enabled: Home.running
                                onClicked: Home.changeMode(modelData)
                            }
                        }
                    }
                }

                CardShell {
                    objectName: "proxyModeCard"
                    icon: "swap"
                    title: qsTrId("home.proxyMode")
                    RowLayout {
                        anchors.fill: parent
                        spacing: 8
                        ProxyModeOption {
                            objectName: "tunOption"
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            Layout.preferredWidth: 1
                            iconName: "vpnLock"
                            text: "TUN"
                            selected: Home.tunIf
                            onClicked: Home.tunIf = true
                        }
                        ProxyModeOption {
                            objectName: "systemProxyOption"
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            Layout.preferredWidth: 1
                            iconName: "computer"
                            text: qsTrId("home.systemProxy")
                            selected: !Home.tunIf
                            onClicked: Home.tunIf = false
                        }
                    }
                }

                CardShell {
                    objectName: "connectionsCard"
                    icon: "link"
                    title: qsTrId("home.connections")
                    clickable: true
                    onActivated: Router.push("/home/connections")
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                        spacing: 0
                        Label {
                            objectName: "connectionCount"
                            width: parent.width
                            elide: Text.ElideRight
                            text: Math.floor(Home.connections).toString()
                            font.pixelSize: 30
                            font.weight: Font.Bold
                            color: Theme.primary
                        }
                        Label {
                            width: parent.width
                            elide: Text.ElideRight
                            text: qsTrId("home.connectionCount")
                            font.pixelSize: 12
                            color: Theme.onSurfaceVariant
                        }
                    }
                }

                CardShell {
                    objectName: "memoryCard"
                    icon: "memory"
                    title: qsTrId("home.memory")
                    Label {
                        objectName: "memoryText"
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width
                        elide: Text.ElideRight
                        text: Ui.formatBytes(Home.memory)
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: "#9C27B0"
                    }
                }
            }
        }
    }

    ToggleFab {
        objectName: "toggleFab"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        page: page
    }

    // A profile error posted elsewhere is shown once the current frame is done, then cleared.
    function showProfileErrorSoon() {
        if (Home.profileError.length > 0)
            profileErrorSoon.restart()
    }
    Timer {
        id: profileErrorSoon
        interval: 0
        onTriggered: page.showProfileErrorNow()
    }
    function showProfileErrorNow() {
        Home.showProfileError()
    }
    Connections {
        target: Home
        function onProfileErrorChanged() { page.showProfileErrorSoon() }
    }
    Component.onCompleted: showProfileErrorSoon()
}
