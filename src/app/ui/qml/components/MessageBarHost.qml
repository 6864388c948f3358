import QtQuick
import QtQuick.Controls
import Norvane

// Presents the messages posted to MessageBar: one at a time at the bottom of the window, each for its
// duration, later ones waiting their turn unless a message asks to replace what is there.
Item {
    id: host
    objectName: "messageBarHost"

    property var queue: []
    property string current: ""
    property int currentDuration: 4000

    anchors.fill: parent
    z: 1000

    function showNext() {
        if (queue.length === 0) {
            current = ""
            return
        }
        const next = queue[0]
        queue = queue.slice(1)
        current = next.text
        currentDuration = next.duration
        timer.restart()
    }

    Connections {
        target: MessageBar
        function onShowRequested(text, durationMs, replacing) {
            if (replacing) {
                host.queue = []
                host.current = ""
                timer.stop()
            }
            host.queue = host.queue.concat([{ text: text, duration: durationMs }])
            if (host.current === "")
                host.showNext()
        }
        function onClearRequested() {
            host.queue = []
            host.current = ""
            timer.stop()
        }
    }

    Timer {
        id: timer
        interval: host.currentDuration
        onTriggered: host.showNext()
    }

    Rectangle {
        id: bar
        objectName: "messageBar"
        visible: host.current !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(host.width - 32, Math.max(240, label.implicitWidth + 32))
        height: label.implicitHeight + 28
        radius: 4
        color: Theme.inverseSurface

        Label {
            id: label
            objectName: "messageBarText"
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            textFormat: Text.PlainText
            text: host.current
            color: Theme.onInverseSurface
            font.pixelSize: 14
        }
    }

    Component.onCompleted: MessageBar.attach(host)
    Component.onDestruction: MessageBar.detach(host)
}
