import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Norvane

// The core's state as a small sign in the app bar: a spinner while the core is starting, stopping
// or not yet started, a grey dot when no profile runs, a red error sign when the core is gone, and a
// green dot while it runs. Pressing it offers to reconnect (when disconnected) or to restart.
ToolButton {
    id: indicator
    objectName: "kernelStateIcon"

    readonly property string coreState: CoreStatus.kernelState
    // "spinner", "idle", "error" or "running": what is drawn.
    readonly property string look: {
        switch (coreState) {
        case "created":
        case "starting":
        case "stopping":
            return "spinner"
        case "initialized":
            return "idle"
        case "destroyed":
            return "error"
        default:
            return "running"
        }
    }
    readonly property string tip: {
        Ui.localeRevision
        return CoreStatus.disconnected ? qsTrId("core.coreDisconnected") : qsTrId("core.coreState")
    }

    implicitWidth: 40
    implicitHeight: 40

    ToolTip.visible: hovered
    ToolTip.text: tip
    Accessible.name: tip
    FocusRing { radius: width / 2; inset: 0 }
    ToolTip.delay: 500

    contentItem: Item {
        implicitWidth: 16
        implicitHeight: 16

        Item {
            objectName: "spinner"
            visible: indicator.look === "spinner"
            anchors.centerIn: parent
            width: 16
            height: 16
            Shape {
                anchors.fill: parent
                layer.enabled: true
                layer.samples: 4
                ShapePath {
                    strokeColor: Theme.primary
                    strokeWidth: 2
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    PathAngleArc { centerX: 8; centerY: 8; radiusX: 7; radiusY: 7; startAngle: 0; sweepAngle: 270 }
                }
            }
            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: 1000
                loops: Animation.Infinite
                running: indicator.look === "spinner"
            }
        }
        Rectangle {
            objectName: "dot"
            visible: indicator.look === "idle" || indicator.look === "running"
            anchors.centerIn: parent
            width: 12
            height: 12
            radius: 6
            color: indicator.look === "idle" ? "#BDBDBD" : "#4CAF50"
        }
        Icon {
            objectName: "errorSign"
            visible: indicator.look === "error"
            anchors.centerIn: parent
            name: "error"
            size: 16
            color: Theme.error
            cutColor: Theme.surface
        }
    }

    onClicked: {
        // Decided again at the moment of the press.
        confirm.reconnecting = CoreStatus.disconnected
        confirm.open()
    }

    Dialog {
        id: confirm
        objectName: "reconnectDialog"
        property bool reconnecting: false

        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        Overlay.modal: Scrim {}
        width: Math.min(parent ? parent.width - 48 : 400, 400)
        title: { Ui.localeRevision; return reconnecting ? qsTrId("core.reconnectCore") : qsTrId("core.restartCore") }

        Label {
            width: confirm.availableWidth
            wrapMode: Text.Wrap
            text: { Ui.localeRevision; return confirm.reconnecting ? qsTrId("core.reconnectMessage") : qsTrId("core.restartMessage") }
        }

        footer: DialogButtonBox {
            Button {
                font.capitalization: Font.MixedCase
                objectName: "cancelButton"
                flat: true
                text: qsTrId("dialogs.cancel")
                onClicked: confirm.reject()
            }
            FilledButton {
                objectName: "confirmButton"
                text: { Ui.localeRevision; return confirm.reconnecting ? qsTrId("core.reconnect") : qsTrId("core.restart") }
                onClicked: confirm.accept()
            }
        }

        onAccepted: CoreStatus.requestReconnect(indicator)
    }
}
