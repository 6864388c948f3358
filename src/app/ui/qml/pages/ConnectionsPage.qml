pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// The open connections of the core, live: where each goes, which inbound took it, the outbounds it
// passes through and the rule that chose them, its bytes and how long it has lasted. Sortable by any
// of these; one connection or all of them can be closed. Names come from outside and are shown as
// plain text.
Page {
    id: page
    objectName: "connectionsPage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar {
        title: qsTrId("connections.title")
        showBack: true
        onBack: Router.pop()
    }

    // The list is read from the core only while this screen is on screen.
    Component.onCompleted: OpenConnections.active = visible
    Component.onDestruction: OpenConnections.active = false
    onVisibleChanged: OpenConnections.active = visible

    readonly property var sortKeys: [
        { key: "destination", label: "connections.sortDestination" },
        { key: "inbound", label: "connections.sortInbound" },
        { key: "chain", label: "connections.sortChain" },
        { key: "rule", label: "connections.sortRule" },
        { key: "upload", label: "connections.sortUpload" },
        { key: "download", label: "connections.sortDownload" },
        { key: "duration", label: "connections.sortDuration" }
    ]

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            spacing: 8
            Label {
                objectName: "connectionsCount"
                Layout.fillWidth: true
                text: { Ui.localeRevision; return qsTrId("connections.count").replace("{count}", OpenConnections.count) }
                font.pixelSize: 13
                color: Theme.onSurfaceVariant
            }
            Button {
                objectName: "closeAllButton"
                flat: true
                font.capitalization: Font.MixedCase
                enabled: OpenConnections.count > 0
                text: qsTrId("connections.closeAll")
                onClicked: OpenConnections.closeAll()
            }
        }

        // The sort order: one small button per column; the chosen one shows its direction.
        Flow {
            objectName: "sortBar"
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            spacing: 4
            Repeater {
                model: page.sortKeys
                delegate: Button {
                    id: sortButton
                    required property var modelData
                    readonly property bool chosen: OpenConnections.sortKey === modelData.key
                    objectName: "sort_" + modelData.key
                    flat: true
                    implicitHeight: 36
                    topInset: 0
                    bottomInset: 0
                    leftPadding: 8
                    rightPadding: 8
                    font.capitalization: Font.MixedCase
                    font.pixelSize: 12
                    font.weight: chosen ? Font.DemiBold : Font.Normal
                    text: { Ui.localeRevision; return qsTrId(modelData.label) + (chosen ? (OpenConnections.ascending ? " ↑" : " ↓") : "") }
                    Accessible.name: qsTrId("connections.sortBy").replace("{column}", qsTrId(modelData.label))
                    onClicked: OpenConnections.sortBy(modelData.key)
                }
            }
        }

        Label {
            objectName: "connectionsError"
            visible: OpenConnections.error.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: OpenConnections.error
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.error
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.outlineVariant
        }

        ListView {
            id: list
            objectName: "connectionList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: OpenConnections
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            delegate: Rectangle {
                id: row
                required property int index
                required property string connectionId
                required property string destination
                required property string inbound
                required property string network
                required property string chain
                required property string rule
                required property string uploadText
                required property string downloadText
                required property string duration

                objectName: "connection_" + connectionId
                width: list.width
                implicitHeight: rowContent.implicitHeight + 16
                color: index % 2 === 0 ? "transparent" : Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.03)

                RowLayout {
                    id: rowContent
                    x: 16
                    width: parent.width - 24
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "connectionDestination"
                            Layout.fillWidth: true
                            text: row.destination
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            color: Theme.onSurface
                        }
                        Label {
                            objectName: "connectionRoute"
                            Layout.fillWidth: true
                            // inbound (network) · outbound chain · rule
                            text: row.inbound + (row.network.length > 0 ? " (" + row.network + ")" : "")
                                  + " · " + row.chain
                                  + " · " + (row.rule.length > 0 ? row.rule : qsTrId("connections.finalRule"))
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            color: Theme.onSurfaceVariant
                        }
                    }
                    ColumnLayout {
                        spacing: 2
                        Label {
                            objectName: "connectionBytes"
                            Layout.alignment: Qt.AlignRight
                            text: "↑ " + row.uploadText + "  ↓ " + row.downloadText
                            font.pixelSize: 12
                            color: Theme.onSurfaceVariant
                        }
                        Label {
                            objectName: "connectionDuration"
                            Layout.alignment: Qt.AlignRight
                            text: row.duration
                            font.pixelSize: 12
                            font.family: "monospace"
                            color: Theme.onSurfaceVariant
                        }
                    }
                    ToolButton {
                        objectName: "closeConnection"
                        Accessible.name: qsTrId("connections.close")
                        ToolTip.visible: hovered
                        ToolTip.delay: 500
                        ToolTip.text: qsTrId("connections.close")
                        FocusRing { radius: width / 2; inset: 0 }
                        contentItem: Item {
                            implicitWidth: 20
                            implicitHeight: 20
                            ScreenIcon { anchors.centerIn: parent; name: "close"; size: 20; color: Theme.onSurfaceVariant }
                        }
                        onClicked: OpenConnections.close(row.connectionId)
                    }
                }
            }
        }
    }

    EmptyState {
        objectName: "connectionsEmpty"
        visible: OpenConnections.count === 0
        anchors.centerIn: parent
        icon: "link"
        title: qsTrId("connections.empty")
        subtitle: qsTrId("connections.emptyHint")
    }
}
