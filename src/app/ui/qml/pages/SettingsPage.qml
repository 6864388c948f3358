import QtQuick
import QtQuick.Controls
import Norvane

// The Settings screen: one scrolling list in four sections (core, general, appearance, other). Every
// change takes effect at once; the last tile opens About.
Page {
    id: page
    objectName: "settingsPage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar { title: qsTrId("settings.title") }

    Component { id: choiceDialog; ChoiceDialog {} }
    Component { id: editDialog; EditDialog {} }
    Component { id: userAgentDialog; UserAgentDialog {} }

    // The choice dialog of a tile; `onChosen` gets an option that differs from the current one.
    function openChoice(title, description, options, current, labelOf, onChosen) {
        const d = choiceDialog.createObject(page, { title: title, description: description, options: options,
                                                    current: current,
                                                    labels: options.map(o => labelOf(o)) }) as ChoiceDialog
        d.chosen.connect(onChosen)
        d.open()
        return d
    }
    // The text editor; `onConfirmed` gets the text as typed.
    function openEdit(title, text, description, numeric, validator, onConfirmed) {
        const d = editDialog.createObject(page, { title: title, text: text, description: description || "",
                                                  numeric: numeric || false, validator: validator || null }) as EditDialog
        d.confirmed.connect(onConfirmed)
        d.open()
        return d
    }

    Flickable {
        id: list
        objectName: "settingsList"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 16
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            width: list.width

            // ----- Core -----
            SettingsSection { first: true; text: qsTrId("settings.sectionCore") }
            SwitchTile {
                objectName: "tileProxyService"
                title: qsTrId("settings.proxyService")
                subtitle: qsTrId("settings.proxyServiceDesc")
                on: SettingsModel.portEnabled || SettingsModel.systemProxy
                switchEnabled: !SettingsModel.systemProxy
                onFlipped: on => SettingsModel.setPortEnabled(on)
            }
            AnimatedExpand {
                objectName: "expandAllowLan"
                expanded: SettingsModel.portEnabled || SettingsModel.systemProxy
                SwitchTile {
                    objectName: "tileAllowLan"
                    width: column.width
                    title: qsTrId("settings.allowLan")
                    subtitle: qsTrId("settings.allowLanDesc")
                    on: SettingsModel.allowLan
                    onFlipped: on => SettingsModel.setAllowLan(on)
                }
            }
            ListTile {
                objectName: "tilePort"
                width: column.width
                title: qsTrId("settings.port")
                subtitle: SettingsModel.hasMixedPort ? String(SettingsModel.mixedPort) : qsTrId("settings.notSet")
                onClicked: page.openEdit(qsTrId("settings.port"), SettingsModel.hasMixedPort ? String(SettingsModel.mixedPort) : "",
                                         qsTrId("settings.portDesc"), true, t => SettingsModel.validatePort(t),
                                         t => SettingsModel.setMixedPort(t))
            }
            SwitchTile {
                objectName: "tileIpv6"
                title: qsTrId("settings.ipv6")
                subtitle: qsTrId("settings.ipv6Desc")
                on: SettingsModel.ipv6
                onFlipped: on => SettingsModel.setIpv6(on)
            }
            ListTile {
                objectName: "tileTunStack"
                width: column.width
                title: qsTrId("settings.tunStack")
                subtitle: SettingsModel.tunStackLabelText
                onClicked: page.openChoice(qsTrId("settings.tunStack"), qsTrId("settings.tunStackDesc"),
                                           ["gvisor", "mixed", "system"], SettingsModel.tunStack,
                                           v => SettingsModel.tunStackLabel(v), v => SettingsModel.setTunStack(v))
            }
            SwitchTile {
                objectName: "tileClashApi"
                title: qsTrId("settings.clashApi")
                subtitle: qsTrId("settings.clashApiDesc")
                on: SettingsModel.externalController
                onFlipped: on => SettingsModel.setExternalController(on)
            }
            AnimatedExpand {
                objectName: "expandApiAddress"
                expanded: SettingsModel.externalController
                ListTile {
                    objectName: "tileApiAddress"
                    width: column.width
                    title: qsTrId("settings.apiAddress")
                    subtitle: SettingsModel.externalControllerAddr
                    onClicked: page.openEdit(qsTrId("settings.apiAddress"), SettingsModel.externalControllerAddr, "", false, null,
                                             t => SettingsModel.setExternalControllerAddr(t))
                }
            }
            ListTile {
                objectName: "tileLogLevel"
                width: column.width
                title: qsTrId("settings.logLevel")
                subtitle: SettingsModel.logLevelLabelText
                onClicked: page.openChoice(qsTrId("settings.logLevel"), qsTrId("settings.logLevelDesc"),
                                           ["debug", "info", "warning", "error"], SettingsModel.logLevel,
                                           v => SettingsModel.logLevelLabel(v), v => SettingsModel.setLogLevel(v))
            }

            // ----- General -----
            SettingsSection { text: qsTrId("settings.sectionGeneral") }
            SwitchTile {
                objectName: "tileAutoStart"
                title: qsTrId("settings.autoStart")
                subtitle: qsTrId("settings.autoStartDesc")
                on: SettingsModel.autoStart
                onFlipped: on => SettingsModel.setAutoStart(on, page)
            }
            ListTile {
                objectName: "tileUserAgent"
                width: column.width
                title: qsTrId("settings.subUserAgent")
                subtitle: SettingsModel.subUaIsDefault ? qsTrId("settings.defaultValue") : SettingsModel.subUA
                onClicked: {
                    const d = userAgentDialog.createObject(page, { text: SettingsModel.subUaIsDefault ? "" : SettingsModel.subUA })
                    d.confirmed.connect(t => SettingsModel.setSubUA(t))
                    d.open()
                }
            }
            ListTile {
                objectName: "tileDelayTestUrl"
                width: column.width
                title: qsTrId("settings.delayTestUrl")
                subtitle: SettingsModel.delayTestUrl
                onClicked: page.openEdit(qsTrId("settings.delayTestUrl"), SettingsModel.delayTestUrl,
                                         qsTrId("settings.delayTestUrlDesc"), false, null, t => SettingsModel.setDelayTestUrl(t))
            }
            ListTile {
                objectName: "tileRuleSetProxy"
                width: column.width
                title: qsTrId("settings.ruleSetProxy")
                subtitle: SettingsModel.ruleSetProxy
                onClicked: page.openEdit(qsTrId("settings.ruleSetProxy"), SettingsModel.ruleSetProxy,
                                         qsTrId("settings.ruleSetProxyDesc"), false, null, t => SettingsModel.setRuleSetProxy(t))
            }
            SwitchTile {
                objectName: "tileAutoCheckUpdate"
                title: qsTrId("settings.autoCheckUpdate")
                subtitle: qsTrId("settings.autoCheckUpdateDesc")
                on: SettingsModel.autoCheckUpdate
                onFlipped: on => SettingsModel.setAutoCheckUpdate(on)
            }

            // ----- Appearance -----
            SettingsSection { text: qsTrId("settings.sectionAppearance") }
            ListTile {
                objectName: "tileTheme"
                width: column.width
                title: qsTrId("settings.theme")
                subtitle: SettingsModel.themeModeLabelText
                onClicked: page.openChoice(qsTrId("settings.theme"), qsTrId("settings.themeDesc"),
                                           ["system", "light", "dark"], SettingsModel.themeMode,
                                           v => SettingsModel.themeModeLabel(v), v => SettingsModel.setThemeMode(v))
            }
            ListTile {
                objectName: "tileLanguage"
                width: column.width
                title: qsTrId("settings.language")
                subtitle: SettingsModel.languageLabelText
                onClicked: page.openChoice(qsTrId("settings.language"), qsTrId("settings.languageDesc"),
                                           ["system", "zh", "en"], SettingsModel.language,
                                           v => SettingsModel.localeLabel(v), v => SettingsModel.setLanguage(v))
            }

            // ----- Other -----
            SettingsSection { text: qsTrId("settings.sectionOther") }
            ListTile {
                objectName: "logTile"
                width: column.width
                title: qsTrId("settings.logs")
                subtitle: qsTrId("settings.logsDesc")
                chevron: true
                onClicked: Router.push("/settings/logs")
            }
            ListTile {
                objectName: "aboutTile"
                width: column.width
                title: qsTrId("settings.about")
                subtitle: qsTrId("settings.aboutDesc")
                chevron: true
                onClicked: Router.push("/settings/about")
            }
        }
    }
}
