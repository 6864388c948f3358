import QtQuick
import QtQuick.Controls
import Norvane

// A member's measured delay: "123ms" coloured by how fast it is, "......" when it was never measured
// or the measurement failed, a small ring while its own test runs. Tapping it measures again.
Item {
    id: latency
    objectName: "latency"

    property string tag
    property real delay: 0
    property bool testing: false

    readonly property color bandColor: {
        if (delay <= 0)
            return Qt.rgba(Theme.onSurface.r, Theme.onSurface.g, Theme.onSurface.b, 0.38)
        if (delay <= 500)
            return Theme.dark ? "#66BB6A" : "#2E7D32"
        if (delay <= 1000)
            return Theme.dark ? "#FFEE58" : "#F9A825"
        return Theme.dark ? "#EF5350" : "#C62828"
    }
    readonly property string text: delay > 0 ? Math.floor(delay) + "ms" : "......"
    // Why the last test of this member failed, in the core's words, while no delay is shown.
    readonly property string error: { Proxies.delayErrorRevision; return delay > 0 ? "" : Proxies.delayError(tag) }

    activeFocusOnTab: !testing
    Accessible.role: Accessible.Button
    Accessible.name: { Ui.localeRevision; return qsTrId("proxies.testDelay") }
    Accessible.description: error.length > 0 ? error : text
    Keys.onReturnPressed: if (!testing) Proxies.testDelay(tag)
    Keys.onSpacePressed: if (!testing) Proxies.testDelay(tag)
    FocusRing { radius: 8; inset: 0 }
    ToolTip.visible: error.length > 0 && (delayArea.containsMouse || activeFocus)
    ToolTip.delay: 300
    ToolTip.text: error

    implicitWidth: Math.max(56, delayText.implicitWidth + 16)
    implicitHeight: 32

    ProgressRing {
        objectName: "delayRing"
        anchors.centerIn: parent
        visible: latency.testing
        size: 16
    }

    Label {
        id: delayText
        objectName: "delayText"
        visible: !latency.testing
        anchors.centerIn: parent
        text: latency.text
        font.pixelSize: 13
        font.weight: Font.DemiBold
        color: latency.bandColor
    }

    MouseArea {
        id: delayArea
        objectName: "delayButton"
        hoverEnabled: true
        anchors.fill: parent
        enabled: !latency.testing
        cursorShape: Qt.PointingHandCursor
        onClicked: Proxies.testDelay(latency.tag)
    }
}
