pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// The app's and the core's log lines as they happen: filtered by level and by text, paused to read
// in peace, copied for a report. Only the newest lines are kept, so the view never grows without end.
// Lines come from outside (the core's words, addresses) and are shown as plain text.
Page {
    id: page
    objectName: "logPage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar {
        title: qsTrId("logs.title")
        showBack: true
        onBack: Router.pop()
    }

    function levelColor(level) {
        switch (level) {
        case 3: return Theme.error
        case 2: return Theme.dark ? "#FFB74D" : "#E65100"
        case 0: return Theme.outline
        }
        return Theme.primary
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            Layout.topMargin: 4
            spacing: 8
            TextField {
                id: filterField
                objectName: "logFilter"
                Layout.fillWidth: true
                placeholderText: qsTrId("logs.filter")
                Accessible.name: qsTrId("logs.filter")
                selectByMouse: true
                text: LogLines.filterText
                onTextEdited: LogLines.filterText = text
            }
            Button {
                id: levelButton
                objectName: "logLevel"
                readonly property var names: [qsTrId("logs.levelDebug"), qsTrId("logs.levelInfo"), qsTrId("logs.levelWarning"), qsTrId("logs.levelError")]
                flat: true
                font.capitalization: Font.MixedCase
                text: names[LogLines.minimumLevel] + " ▾"
                Accessible.name: qsTrId("logs.level") + ": " + names[LogLines.minimumLevel]
                onClicked: levelDialog.open()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            spacing: 4
            Button {
                objectName: "pauseButton"
                flat: true
                font.capitalization: Font.MixedCase
                text: LogLines.paused
                      ? (LogLines.pending > 0 ? qsTrId("logs.resumeWith").replace("{count}", LogLines.pending) : qsTrId("logs.resume"))
                      : qsTrId("logs.pause")
                onClicked: LogLines.paused = !LogLines.paused
            }
            Button {
                objectName: "copyButton"
                flat: true
                font.capitalization: Font.MixedCase
                enabled: LogLines.count > 0
                text: qsTrId("logs.copy")
                onClicked: {
                    LogLines.copyShown()
                    MessageBar.replace(qsTrId("logs.copied"))
                }
            }
            Button {
                objectName: "clearButton"
                flat: true
                font.capitalization: Font.MixedCase
                enabled: LogLines.count > 0
                text: qsTrId("logs.clear")
                onClicked: LogLines.clear()
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "logCount"
                text: qsTrId("logs.count").replace("{count}", LogLines.count)
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.outlineVariant
        }

        ListView {
            id: lines
            objectName: "logList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: LogLines
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            // New lines keep the view at the bottom while it is there.
            property bool atEnd: true
            onMovementEnded: atEnd = atYEnd
            onCountChanged: if (atEnd) positionViewAtEnd()

            delegate: Item {
                id: line
                required property int index
                required property string time
                required property string level
                required property int levelValue
                required property string source
                required property string message

                width: lines.width
                implicitHeight: lineText.implicitHeight + 6

                Label {
                    id: lineText
                    objectName: "logLine"
                    x: 12
                    y: 3
                    width: parent.width - 24
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: Theme.onSurface
                    text: line.time + " " + line.level.toUpperCase().padEnd(7) + " " + line.source.padEnd(4) + " " + line.message
                }
                Rectangle {
                    width: 3
                    height: parent.height
                    color: page.levelColor(line.levelValue)
                }
            }
        }
    }

    EmptyState {
        objectName: "logEmpty"
        visible: LogLines.count === 0
        anchors.centerIn: parent
        icon: "file"
        title: qsTrId("logs.empty")
        subtitle: qsTrId("logs.emptyHint")
    }

    OptionListDialog {
        id: levelDialog
        objectName: "levelDialog"
        title: qsTrId("logs.level")
        entries: levelButton.names
        currentIndex: LogLines.minimumLevel
        onChosen: index => LogLines.minimumLevel = index
    }
}
