import QtQuick
import QtQuick.Controls
import Qt5Compat.GraphicalEffects
import Norvane

// The big on/off button of the Home screen. It drives the chosen proxy method (TUN or the system
// proxy): it reads "Add a profile first" without a profile, the running time while on, and "Enable"
// while off. Turning on blends it from the theme's container colour to green with a soft glow.
AbstractButton {
    id: fab
    Accessible.name: labelText
    FocusRing { radius: 18 }

    // The screen whose failures the button reports (none once the screen has gone).
    property Item page

    readonly property bool on: Home.proxyOn
    readonly property bool hasProfile: Home.hasProfile
    readonly property bool disabledLook: !hasProfile || !Home.kernelReady
    // What the label shows, and its identity: a running timer keeps its identity from tick to tick
    // (no cross-fade every second), a restart of the core gives it a new one.
    readonly property string labelText: {
        Ui.localeRevision
        if (!hasProfile)
            return qsTrId("home.pleaseAddProfile")
        if (on)
            return Ui.formatDuration(Home.startedAt)
        // Traffic flows through the other method: the button offers to switch, never to enable.
        if (Home.otherMethodOn)
            return Home.tunIf ? qsTrId("home.switchToTun") : qsTrId("home.switchToSystemProxy")
        return qsTrId("home.enable")
    }
    readonly property string identity: !hasProfile ? "none" : on ? "on-" + Home.startedAt : Home.otherMethodOn ? "switch" : "off"

    // 0 off, 1 on, in between while it changes.
    property real t: on ? 1 : 0
    Behavior on t { NumberAnimation { duration: 400; easing.type: Easing.OutCubic } }

    function blend(a, b, k) {
        return Qt.rgba(a.r + (b.r - a.r) * k, a.g + (b.g - a.g) * k, a.b + (b.b - a.b) * k, a.a + (b.a - a.a) * k)
    }
    readonly property color fillColor: disabledLook ? Theme.surfaceContainerHighest : blend(Theme.primaryContainer, Qt.color("#388E3C"), t)
    readonly property color inkColor: disabledLook ? Theme.outline : blend(Theme.onPrimaryContainer, Qt.color("#FFFFFF"), t)

    enabled: !disabledLook
    implicitHeight: 56
    implicitWidth: leftPadding + switcher.width + 10 + shownLabel.implicitWidth + rightPadding
    width: implicitWidth
    Behavior on width { NumberAnimation { duration: 400; easing.type: Easing.OutElastic } }
    leftPadding: 18
    rightPadding: 22
    hoverEnabled: true

    scale: disabledLook ? 0.95 : on ? 1.04 : 1.0
    Behavior on scale { NumberAnimation { duration: 1200; easing.type: Easing.OutElastic } }

    RectangularGlow {
        objectName: "toggleGlow"
        z: -1
        visible: fab.t > 0.01 && fab.enabled
        anchors.fill: parent
        anchors.margins: -3 * fab.t
        glowRadius: 10 * fab.t
        spread: 0.2
        cornerRadius: 16 + glowRadius
        color: Qt.rgba(0x4C / 255, 0xAF / 255, 0x50 / 255, 0.3 * fab.t)
    }

    background: Rectangle {
        objectName: "toggleBackground"
        radius: 16
        color: fab.fillColor
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: fab.inkColor
            opacity: fab.pressed ? 0.12 : fab.hovered ? 0.08 : 0
        }
    }

    contentItem: content

    Item {
        id: content
        clip: true
        AnimatedIconSwitcher {
            id: switcher
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            isOn: fab.on
            iconOn: "flightLand"
            iconOff: "flightTakeoff"
            size: 24
            color: fab.inkColor
        }
        Item {
            anchors.left: switcher.right
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: shownLabel.implicitWidth
            height: shownLabel.implicitHeight
            Label {
                id: outgoingLabel
                opacity: 0
                font: shownLabel.font
                color: fab.inkColor
            }
            Label {
                id: shownLabel
                objectName: "toggleLabel"
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: fab.inkColor
            }
        }
    }

    // The label follows labelText; a change of identity cross-fades the old text into the new one.
    property string shownIdentity: ""
    function syncLabel() {
        if (identity === shownIdentity || shownIdentity === "") {
            shownLabel.text = labelText
            shownIdentity = identity
            return
        }
        outgoingLabel.text = shownLabel.text
        shownLabel.text = labelText
        shownIdentity = identity
        crossFade.restart()
    }
    // Both may change in one go: the label is synced once, after them.
    Timer {
        id: syncSoon
        interval: 0
        onTriggered: fab.syncLabel()
    }
    onLabelTextChanged: syncSoon.restart()
    onIdentityChanged: syncSoon.restart()
    Component.onCompleted: syncLabel()

    ParallelAnimation {
        id: crossFade
        NumberAnimation { target: outgoingLabel; property: "opacity"; from: 1; to: 0; duration: 200 }
        NumberAnimation { target: shownLabel; property: "opacity"; from: 0; to: 1; duration: 200 }
    }

    onClicked: Home.toggle(fab.page)
}
