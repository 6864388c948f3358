import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Norvane

// One profile on the Profiles screen: its name and type, the used share of a subscription's quota,
// the time since its last update, the expiry date, and its actions. Tapping the card selects the
// profile. Names come from outside and are shown as plain text.
Rectangle {
    id: card

    required property int index
    required property string file
    required property string name
    required property string typeLabel
    required property bool subscription
    required property bool selected
    required property bool hasTraffic
    required property real usage
    required property string usageText
    required property string age
    required property string expiry
    required property bool updating
    required property string source

    signal editRequested(string file)
    signal removeRequested(string file, string name)
    signal updateRequested(string file)
    signal reimportRequested(string file)

    objectName: "profileCard" + index
    implicitHeight: content.implicitHeight + 28
    height: implicitHeight
    radius: 12
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: name
    Accessible.description: source
    Accessible.selected: selected
    Keys.onReturnPressed: Profiles.select(card.file)
    Keys.onEnterPressed: Profiles.select(card.file)
    Keys.onSpacePressed: Profiles.select(card.file)
    FocusRing { radius: 14 }
    color: selected ? Qt.rgba(Theme.primaryContainer.r, Theme.primaryContainer.g, Theme.primaryContainer.b, 0.55) : Theme.surfaceContainerLow
    border.width: 1
    border.color: selected ? Theme.primary : Qt.rgba(Theme.outlineVariant.r, Theme.outlineVariant.g, Theme.outlineVariant.b, 0.6)

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: Profiles.select(card.file)
    }
    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: Theme.onSurface
        opacity: area.pressed ? 0.08 : area.containsMouse ? 0.04 : 0
    }

    ColumnLayout {
        id: content
        x: 16
        y: 14
        width: parent.width - 32
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                objectName: "profileName"
                Layout.fillWidth: true
                text: Ui.shown(card.name)
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 16
                font.weight: Font.Bold
                color: card.selected ? Theme.primary : Theme.onSurface
            }
            Label {
                objectName: "profileType"
                text: card.typeLabel
                font.pixelSize: 11
                font.weight: Font.DemiBold
                font.letterSpacing: 0.5
                color: Theme.onSurfaceVariant
            }
        }

        Label {
            objectName: "profileSource"
            visible: card.source.length > 0
            Layout.fillWidth: true
            text: card.source
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            maximumLineCount: 1
            font.pixelSize: 12
            color: Theme.onSurfaceVariant
        }

        Rectangle {
            objectName: "usageBar"
            visible: card.hasTraffic
            Layout.fillWidth: true
            implicitHeight: 4
            radius: 2
            color: Theme.surfaceContainerHighest
            Rectangle {
                width: parent.width * card.usage
                height: parent.height
                radius: 2
                color: Theme.primary
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                objectName: "profileAge"
                Layout.fillWidth: true
                text: card.age
                elide: Text.ElideRight
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
            }
            Label {
                objectName: "profileUsage"
                visible: card.hasTraffic
                text: card.usageText
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            ScreenIcon {
                visible: card.expiry.length > 0
                name: "calendar"
                size: 16
                color: Theme.onSurfaceVariant
            }
            Label {
                objectName: "profileExpiry"
                visible: card.expiry.length > 0
                Layout.leftMargin: 6
                text: card.expiry
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
            }
            Item { Layout.fillWidth: true }
            Item {
                implicitWidth: actions.implicitWidth
                implicitHeight: actions.implicitHeight
                // Takes the clicks a disabled (busy) button lets through, so that they never
                // reach the card and select the profile.
                MouseArea {
                    objectName: "actionsGuard"
                    anchors.fill: parent
                    acceptedButtons: Qt.AllButtons
                }
                Row {
                    id: actions
                    ProfileCardAction {
                        objectName: "editButton"
                        iconName: "edit"
                        tip: qsTrId("profiles.edit")
                        onClicked: card.editRequested(card.file)
                    }
                    ProfileCardAction {
                        objectName: "removeButton"
                        iconName: "delete"
                        tip: qsTrId("profiles.remove")
                        onClicked: card.removeRequested(card.file, card.name)
                    }
                    ProfileCardAction {
                        objectName: "updateButton"
                        iconName: card.subscription ? "refresh" : "file"
                        busy: card.updating
                        enabled: !card.updating
                        tip: card.updating ? qsTrId("profiles.updating")
                                           : card.subscription ? qsTrId("profiles.update") : qsTrId("profiles.reimport")
                        onClicked: card.subscription ? card.updateRequested(card.file) : card.reimportRequested(card.file)
                    }
                }
            }
        }
    }
}
