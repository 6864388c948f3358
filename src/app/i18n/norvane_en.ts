<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name></name>
    <message id="nav.home">
        <source>Home</source>
        <translation>Home</translation>
    </message>
    <message id="nav.proxies">
        <source>Proxies</source>
        <translation>Proxies</translation>
    </message>
    <message id="nav.profiles">
        <source>Profiles</source>
        <translation>Profiles</translation>
    </message>
    <message id="nav.settings">
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message id="home.speed">
        <source>Speed</source>
        <translation>Speed</translation>
    </message>
    <message id="home.connections">
        <source>Connections</source>
        <translation>Connections</translation>
    </message>
    <message id="home.connectionCount">
        <source>connections</source>
        <translation>connections</translation>
    </message>
    <message id="home.memory">
        <source>Memory Usage</source>
        <translation>Memory Usage</translation>
    </message>
    <message id="home.trafficTotal">
        <source>Total Traffic</source>
        <translation>Total Traffic</translation>
    </message>
    <message id="home.outboundMode">
        <source>Outbound Mode</source>
        <translation>Outbound Mode</translation>
    </message>
    <message id="home.proxyMode">
        <source>Proxy Mode</source>
        <translation>Proxy Mode</translation>
    </message>
    <message id="home.systemProxy">
        <source>System Proxy</source>
        <translation>System Proxy</translation>
    </message>
    <message id="home.waitingCore">
        <source>Waiting for core...</source>
        <translation>Waiting for core...</translation>
    </message>
    <message id="home.pleaseAddProfile">
        <source>Add a profile first</source>
        <translation>Add a profile first</translation>
    </message>
    <message id="home.enable">
        <source>Enable</source>
        <translation>Enable</translation>
    </message>
    <message id="home.copy">
        <source>Copy</source>
        <translation>Copy</translation>
    </message>
    <message id="home.vpnNotConnected">
        <source>VPN Not Connected</source>
        <translation>VPN Not Connected</translation>
    </message>
    <message id="home.connectVpnHint">
        <source>Proxies are only available when VPN is connected</source>
        <translation>Proxies are only available when VPN is connected</translation>
    </message>
    <message id="home.vpnPermissionDenied">
        <source>VPN permission denied. Please try again and grant VPN permission.</source>
        <translation>VPN permission denied. Please try again and grant VPN permission.</translation>
    </message>
    <message id="mode.rule">
        <source>Rule</source>
        <translation>Rule</translation>
    </message>
    <message id="mode.global">
        <source>Global</source>
        <translation>Global</translation>
    </message>
    <message id="mode.direct">
        <source>Direct</source>
        <translation>Direct</translation>
    </message>
    <message id="proxies.title">
        <source>Proxies</source>
        <translation>Proxies</translation>
    </message>
    <message id="proxies.sort">
        <source>Sort</source>
        <translation>Sort</translation>
    </message>
    <message id="proxies.speedTest">
        <source>Speed Test</source>
        <translation>Speed Test</translation>
    </message>
    <message id="proxies.empty">
        <source>No Proxies</source>
        <translation>No Proxies</translation>
    </message>
    <message id="proxies.emptyHint">
        <source>Proxies will appear here after adding a profile</source>
        <translation>Proxies will appear here after adding a profile</translation>
    </message>
    <message id="proxies.sortTitle">
        <source>Sort By</source>
        <translation>Sort By</translation>
    </message>
    <message id="proxies.sortDefault">
        <source>Default</source>
        <translation>Default</translation>
    </message>
    <message id="proxies.sortByName">
        <source>By Name</source>
        <translation>By Name</translation>
    </message>
    <message id="proxies.sortByDelay">
        <source>By Delay</source>
        <translation>By Delay</translation>
    </message>
    <message id="proxies.expandGroups">
        <source>Expand Groups</source>
        <translation>Expand Groups</translation>
    </message>
    <message id="proxies.selectGroup">
        <source>Select Group</source>
        <translation>Select Group</translation>
    </message>
    <message id="proxies.switchFailed">
        <source>Failed to switch proxy: {error}</source>
        <translation>Failed to switch proxy: {error}</translation>
    </message>
    <message id="proxies.autoGroupHint">
        <source>This is an auto-select group, manual switching is not supported</source>
        <translation>This is an auto-select group, manual switching is not supported</translation>
    </message>
    <message id="profiles.title">
        <source>Profiles</source>
        <translation>Profiles</translation>
    </message>
    <message id="profiles.add">
        <source>Add</source>
        <translation>Add</translation>
    </message>
    <message id="profiles.addSubscription">
        <source>Add Profile</source>
        <translation>Add Profile</translation>
    </message>
    <message id="profiles.fromFile">
        <source>From File</source>
        <translation>From File</translation>
    </message>
    <message id="profiles.fromUrl">
        <source>From URL</source>
        <translation>From URL</translation>
    </message>
    <message id="profiles.edit">
        <source>Edit</source>
        <translation>Edit</translation>
    </message>
    <message id="profiles.remove">
        <source>Remove</source>
        <translation>Remove</translation>
    </message>
    <message id="profiles.update">
        <source>Update</source>
        <translation>Update</translation>
    </message>
    <message id="profiles.updating">
        <source>Updating...</source>
        <translation>Updating...</translation>
    </message>
    <message id="profiles.confirmDelete">
        <source>Confirm Delete</source>
        <translation>Confirm Delete</translation>
    </message>
    <message id="profiles.confirmDeleteMessage">
        <source>Delete "{name}"?</source>
        <translation>Delete "{name}"?</translation>
    </message>
    <message id="profiles.configExists">
        <source>Profile "{name}" already exists</source>
        <translation>Profile "{name}" already exists</translation>
    </message>
    <message id="profiles.fileCopyFailed">
        <source>File copy failed: {error}</source>
        <translation>File copy failed: {error}</translation>
    </message>
    <message id="profiles.urlValidationFailed">
        <source>URL validation failed: {error}</source>
        <translation>URL validation failed: {error}</translation>
    </message>
    <message id="profiles.updateFailed">
        <source>Update failed: {error}</source>
        <translation>Update failed: {error}</translation>
    </message>
    <message id="profiles.urlNotHttp">
        <source>The address must start with http:// or https://</source>
        <translation>The address must start with http:// or https://</translation>
    </message>
    <message id="profiles.importFailed">
        <source>Import failed: {error}</source>
        <translation>Import failed: {error}</translation>
    </message>
    <message id="profiles.configValidationFailed">
        <source>Config validation failed: {validation}</source>
        <translation>Config validation failed: {validation}</translation>
    </message>
    <message id="profiles.convertFailed">
        <source>This profile cannot be used: {reason}</source>
        <translation>This profile cannot be used: {reason}</translation>
    </message>
    <message id="profiles.importedWithWarnings">
        <source>Imported; {warnings}</source>
        <translation>Imported; {warnings}</translation>
    </message>
    <message id="profiles.leftOut.rule">
        <source>1 rule of kind {name} was left out</source>
        <translation>1 rule of kind {name} was left out</translation>
    </message>
    <message id="profiles.leftOut.rules">
        <source>{count} rules of kind {name} were left out</source>
        <translation>{count} rules of kind {name} were left out</translation>
    </message>
    <message id="profiles.leftOut.ruleProviderMrs">
        <source>rule provider {name} was left out (its mrs format cannot be read)</source>
        <translation>rule provider {name} was left out (its mrs format cannot be read)</translation>
    </message>
    <message id="profiles.leftOut.ruleProviderFile">
        <source>rule provider {name} was left out (it reads a file on this computer)</source>
        <translation>rule provider {name} was left out (it reads a file on this computer)</translation>
    </message>
    <message id="profiles.leftOut.ruleProvider">
        <source>rule provider {name} was left out (it has no usable rules)</source>
        <translation>rule provider {name} was left out (it has no usable rules)</translation>
    </message>
    <message id="profiles.leftOut.ruleProviderOption">
        <source>option {name} of {count} rule providers was left out</source>
        <translation>option {name} of {count} rule providers was left out</translation>
    </message>
    <message id="profiles.leftOut.proxyOption">
        <source>option {name} of {count} proxies was left out</source>
        <translation>option {name} of {count} proxies was left out</translation>
    </message>
    <message id="profiles.leftOut.proxyType">
        <source>{count} proxies of type {name} cannot be used</source>
        <translation>{count} proxies of type {name} cannot be used</translation>
    </message>
    <message id="profiles.leftOut.proxyProvider">
        <source>proxies of provider {name} were left out of {count} groups</source>
        <translation>proxies of provider {name} were left out of {count} groups</translation>
    </message>
    <message id="profiles.leftOut.groupType">
        <source>{count} groups of type {name} now pick the fastest proxy</source>
        <translation>{count} groups of type {name} now pick the fastest proxy</translation>
    </message>
    <message id="profiles.leftOut.groupOption">
        <source>option {name} of {count} groups was left out</source>
        <translation>option {name} of {count} groups was left out</translation>
    </message>
    <message id="profiles.leftOut.setting">
        <source>setting {name} was left out</source>
        <translation>setting {name} was left out</translation>
    </message>
    <message id="profiles.leftOut.mode">
        <source>mode {name} is unknown; Rule mode is used</source>
        <translation>mode {name} is unknown; Rule mode is used</translation>
    </message>
    <message id="migrate.notMigratedTitle">
        <source>Profiles not converted</source>
        <translation>Profiles not converted</translation>
    </message>
    <message id="migrate.notMigrated">
        <source>These profiles of the previous version could not be converted and were left as they were:
{profiles}</source>
        <translation>These profiles of the previous version could not be converted and were left as they were:
{profiles}</translation>
    </message>
    <message id="profiles.subscriptionExists">
        <source>Subscription already exists</source>
        <translation>Subscription already exists</translation>
    </message>
    <message id="profiles.inputUrl">
        <source>Enter Profile URL</source>
        <translation>Enter Profile URL</translation>
    </message>
    <message id="profiles.pleaseInput">
        <source>Please enter</source>
        <translation>Please enter</translation>
    </message>
    <message id="profiles.name">
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message id="profiles.updateIntervalHours">
        <source>Update Interval (hours)</source>
        <translation>Update Interval (hours)</translation>
    </message>
    <message id="profiles.empty">
        <source>No Profiles</source>
        <translation>No Profiles</translation>
    </message>
    <message id="profiles.emptyHint">
        <source>Tap the button below to add a profile</source>
        <translation>Tap the button below to add a profile</translation>
    </message>
    <message id="profiles.copy">
        <source>Copy</source>
        <translation>Copy</translation>
    </message>
    <message id="settings.title">
        <source>Settings</source>
        <translation>Settings</translation>
    </message>
    <message id="settings.sectionCore">
        <source>Core</source>
        <translation>Core</translation>
    </message>
    <message id="settings.proxyService">
        <source>Proxy Service</source>
        <translation>Proxy Service</translation>
    </message>
    <message id="settings.proxyServiceDesc">
        <source>Enable HTTP/SOCKS5 mixed proxy port</source>
        <translation>Enable HTTP/SOCKS5 mixed proxy port</translation>
    </message>
    <message id="settings.allowLan">
        <source>Allow LAN</source>
        <translation>Allow LAN</translation>
    </message>
    <message id="settings.allowLanDesc">
        <source>Allow other LAN devices to use this proxy</source>
        <translation>Allow other LAN devices to use this proxy</translation>
    </message>
    <message id="settings.port">
        <source>Port</source>
        <translation>Port</translation>
    </message>
    <message id="settings.portDesc">
        <source>Local port for proxy service</source>
        <translation>Local port for proxy service</translation>
    </message>
    <message id="settings.portValidationError">
        <source>Enter a port between 1-65535</source>
        <translation>Enter a port between 1-65535</translation>
    </message>
    <message id="settings.notSet">
        <source>Not set</source>
        <translation>Not set</translation>
    </message>
    <message id="settings.ipv6">
        <source>IPv6</source>
        <translation>IPv6</translation>
    </message>
    <message id="settings.ipv6Desc">
        <source>Support IPv6 for proxy connections</source>
        <translation>Support IPv6 for proxy connections</translation>
    </message>
    <message id="settings.outboundMode">
        <source>Outbound Mode</source>
        <translation>Outbound Mode</translation>
    </message>
    <message id="settings.outboundModeDesc">
        <source>Control traffic routing strategy</source>
        <translation>Control traffic routing strategy</translation>
    </message>
    <message id="settings.tunStack">
        <source>TUN Stack</source>
        <translation>TUN Stack</translation>
    </message>
    <message id="settings.tunStackDesc">
        <source>Try gvisor if you have no network</source>
        <translation>Try gvisor if you have no network</translation>
    </message>
    <message id="settings.tunStackGvisor">
        <source>gvisor (compatible)</source>
        <translation>gvisor (compatible)</translation>
    </message>
    <message id="settings.tunStackMixed">
        <source>mixed (high performance)</source>
        <translation>mixed (high performance)</translation>
    </message>
    <message id="settings.tunStackSystem">
        <source>system (kernel)</source>
        <translation>system (kernel)</translation>
    </message>
    <message id="settings.clashApi">
        <source>Clash API</source>
        <translation>Clash API</translation>
    </message>
    <message id="settings.clashApiDesc">
        <source>Expose proxy status and control interface</source>
        <translation>Expose proxy status and control interface</translation>
    </message>
    <message id="settings.apiAddress">
        <source>API Address</source>
        <translation>API Address</translation>
    </message>
    <message id="settings.logLevel">
        <source>Log Level</source>
        <translation>Log Level</translation>
    </message>
    <message id="settings.logLevelDesc">
        <source>Lower level = more detailed, use Debug for troubleshooting</source>
        <translation>Lower level = more detailed, use Debug for troubleshooting</translation>
    </message>
    <message id="settings.logDebug">
        <source>Debug</source>
        <translation>Debug</translation>
    </message>
    <message id="settings.logInfo">
        <source>Info</source>
        <translation>Info</translation>
    </message>
    <message id="settings.logWarning">
        <source>Warning</source>
        <translation>Warning</translation>
    </message>
    <message id="settings.logError">
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message id="settings.sectionGeneral">
        <source>General</source>
        <translation>General</translation>
    </message>
    <message id="settings.subUserAgent">
        <source>Subscription User-Agent</source>
        <translation>Subscription User-Agent</translation>
    </message>
    <message id="settings.subUaDialogTitle">
        <source>Subscription User-Agent</source>
        <translation>Subscription User-Agent</translation>
    </message>
    <message id="settings.subUaDialogDesc">
        <source>User-Agent for subscription updates</source>
        <translation>User-Agent for subscription updates</translation>
    </message>
    <message id="settings.inputUa">
        <source>Enter User-Agent</source>
        <translation>Enter User-Agent</translation>
    </message>
    <message id="settings.defaultValue">
        <source>Default</source>
        <translation>Default</translation>
    </message>
    <message id="settings.delayTestUrl">
        <source>Delay Test URL</source>
        <translation>Delay Test URL</translation>
    </message>
    <message id="settings.delayTestUrlDesc">
        <source>Target URL for latency testing</source>
        <translation>Target URL for latency testing</translation>
    </message>
    <message id="settings.ruleSetProxy">
        <source>Rule-Set Proxy</source>
        <translation>Rule-Set Proxy</translation>
    </message>
    <message id="settings.ruleSetProxyDesc">
        <source>Proxy address for downloading rule-set</source>
        <translation>Proxy address for downloading rule-set</translation>
    </message>
    <message id="settings.autoCheckUpdate">
        <source>Check for Updates on Startup</source>
        <translation>Check for Updates on Startup</translation>
    </message>
    <message id="settings.autoCheckUpdateDesc">
        <source>Automatically check for new versions on startup</source>
        <translation>Automatically check for new versions on startup</translation>
    </message>
    <message id="settings.sectionAppearance">
        <source>Appearance</source>
        <translation>Appearance</translation>
    </message>
    <message id="settings.autoStart">
        <source>Launch at Startup</source>
        <translation>Launch at Startup</translation>
    </message>
    <message id="settings.autoStartDesc">
        <source>Automatically start and connect on boot</source>
        <translation>Automatically start and connect on boot</translation>
    </message>
    <message id="settings.theme">
        <source>Theme</source>
        <translation>Theme</translation>
    </message>
    <message id="settings.themeDesc">
        <source>Change app appearance</source>
        <translation>Change app appearance</translation>
    </message>
    <message id="settings.themeSystem">
        <source>System Default</source>
        <translation>System Default</translation>
    </message>
    <message id="settings.themeLight">
        <source>Light</source>
        <translation>Light</translation>
    </message>
    <message id="settings.themeDark">
        <source>Dark</source>
        <translation>Dark</translation>
    </message>
    <message id="settings.language">
        <source>Language</source>
        <translation>Language</translation>
    </message>
    <message id="settings.languageDesc">
        <source>Change app display language</source>
        <translation>Change app display language</translation>
    </message>
    <message id="settings.languageSystem">
        <source>System Default</source>
        <translation>System Default</translation>
    </message>
    <message id="settings.sectionOther">
        <source>Other</source>
        <translation>Other</translation>
    </message>
    <message id="settings.about">
        <source>About</source>
        <translation>About</translation>
    </message>
    <message id="settings.aboutDesc">
        <source>Version info and related links</source>
        <translation>Version info and related links</translation>
    </message>
    <message id="about.title">
        <source>About</source>
        <translation>About</translation>
    </message>
    <message id="about.officialWebsite">
        <source>Website</source>
        <translation>Website</translation>
    </message>
    <message id="about.sourceRepo">
        <source>Source Code</source>
        <translation>Source Code</translation>
    </message>
    <message id="about.kernelVersion">
        <source>Kernel Version</source>
        <translation>Kernel Version</translation>
    </message>
    <message id="about.loading">
        <source>Loading...</source>
        <translation>Loading...</translation>
    </message>
    <message id="about.version">
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message id="about.newVersionFound">
        <source>Update Available</source>
        <translation>Update Available</translation>
    </message>
    <message id="about.versionInfo">
        <source>Current: {current}
Latest: {latest}</source>
        <translation>Current: {current}
Latest: {latest}</translation>
    </message>
    <message id="about.ignore">
        <source>Ignore</source>
        <translation>Ignore</translation>
    </message>
    <message id="about.goDownload">
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message id="about.removeElevation">
        <source>Remove Elevation</source>
        <translation>Remove Elevation</translation>
    </message>
    <message id="about.removeElevationConfirm">
        <source>Confirm Remove Elevation</source>
        <translation>Confirm Remove Elevation</translation>
    </message>
    <message id="about.removeElevationDesc">
        <source>This will remove the TUN elevation service and restart the core in built-in mode (TUN unavailable). You will need to re-elevate next time you use TUN.</source>
        <translation>This will remove the TUN elevation service and restart the core in built-in mode (TUN unavailable). You will need to re-elevate next time you use TUN.</translation>
    </message>
    <message id="about.removeElevationWinDesc">
        <source>Remove Windows service and switch to built-in core</source>
        <translation>Remove Windows service and switch to built-in core</translation>
    </message>
    <message id="about.removeElevationMacDesc">
        <source>Remove elevated core and switch to built-in core</source>
        <translation>Remove elevated core and switch to built-in core</translation>
    </message>
    <message id="about.elevationRemoved">
        <source>Elevation removed, switched to built-in core</source>
        <translation>Elevation removed, switched to built-in core</translation>
    </message>
    <message id="about.operationFailed">
        <source>Operation failed</source>
        <translation>Operation failed</translation>
    </message>
    <message id="about.exportLog">
        <source>Export Log</source>
        <translation>Export Log</translation>
    </message>
    <message id="about.logNotInitialized">
        <source>Log not initialized</source>
        <translation>Log not initialized</translation>
    </message>
    <message id="about.logFileNotExist">
        <source>Log file not found</source>
        <translation>Log file not found</translation>
    </message>
    <message id="about.logExported">
        <source>Log exported</source>
        <translation>Log exported</translation>
    </message>
    <message id="about.exportFailed">
        <source>Export failed</source>
        <translation>Export failed</translation>
    </message>
    <message id="about.easterEgg">
        <source>You found me!</source>
        <translation>You found me!</translation>
    </message>
    <message id="dialogs.error">
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message id="dialogs.cancel">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="dialogs.confirm">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="dialogs.delete">
        <source>Delete</source>
        <translation>Delete</translation>
    </message>
    <message id="dialogs.import">
        <source>Import</source>
        <translation>Import</translation>
    </message>
    <message id="dialogs.copy">
        <source>Copy</source>
        <translation>Copy</translation>
    </message>
    <message id="tray.showWindow">
        <source>Show Window</source>
        <translation>Show Window</translation>
    </message>
    <message id="tray.tunMode">
        <source>TUN Mode</source>
        <translation>TUN Mode</translation>
    </message>
    <message id="tray.systemProxy">
        <source>System Proxy</source>
        <translation>System Proxy</translation>
    </message>
    <message id="tray.exit">
        <source>Exit</source>
        <translation>Exit</translation>
    </message>
    <message id="core.connectionFailed">
        <source>Core connection failed: {error}</source>
        <translation>Core connection failed: {error}</translation>
    </message>
    <message id="core.initTimeout">
        <source>Core initialization timed out</source>
        <translation>Core initialization timed out</translation>
    </message>
    <message id="core.configSetAside">
        <source>The core settings in {file} could not be read ({error}). The file was kept as {backup}, and the default settings are in use.</source>
        <translation>The core settings in {file} could not be read ({error}). The file was kept as {backup}, and the default settings are in use.</translation>
    </message>
    <message id="core.configUnreadable">
        <source>The core settings in {file} could not be read ({error}); the default settings are in use.</source>
        <translation>The core settings in {file} could not be read ({error}); the default settings are in use.</translation>
    </message>
    <message id="core.initFailed">
        <source>Core initialization failed: {error}</source>
        <translation>Core initialization failed: {error}</translation>
    </message>
    <message id="core.reconnectCore">
        <source>Reconnect Core</source>
        <translation>Reconnect Core</translation>
    </message>
    <message id="core.restartCore">
        <source>Restart Core</source>
        <translation>Restart Core</translation>
    </message>
    <message id="core.reconnectMessage">
        <source>Core is disconnected. Try reconnecting?</source>
        <translation>Core is disconnected. Try reconnecting?</translation>
    </message>
    <message id="core.restartMessage">
        <source>Restart core service?</source>
        <translation>Restart core service?</translation>
    </message>
    <message id="core.reconnect">
        <source>Reconnect</source>
        <translation>Reconnect</translation>
    </message>
    <message id="core.restart">
        <source>Restart</source>
        <translation>Restart</translation>
    </message>
    <message id="core.coreState">
        <source>Core Status</source>
        <translation>Core Status</translation>
    </message>
    <message id="core.coreDisconnected">
        <source>Core disconnected, tap to reconnect</source>
        <translation>Core disconnected, tap to reconnect</translation>
    </message>
    <message id="core.modeSwitchFailed">
        <source>Failed to switch mode: {error}</source>
        <translation>Failed to switch mode: {error}</translation>
    </message>
    <message id="core.elevationFailed">
        <source>Elevation failed, please retry</source>
        <translation>Elevation failed, please retry</translation>
    </message>
    <message id="core.noTunDevice">
        <source>TUN mode is not available: this system has no TUN device (/dev/net/tun; the tun kernel module may not be loaded)</source>
        <translation>TUN mode is not available: this system has no TUN device (/dev/net/tun; the tun kernel module may not be loaded)</translation>
    </message>
    <message id="core.elevationCancelled">
        <source>TUN mode was not turned on: the administrator prompt was cancelled</source>
        <translation>TUN mode was not turned on: the administrator prompt was cancelled</translation>
    </message>
    <message id="core.elevationNotAuthorized">
        <source>TUN mode was not turned on: administrator rights were not granted</source>
        <translation>TUN mode was not turned on: administrator rights were not granted</translation>
    </message>
    <message id="core.elevationNoPkexec">
        <source>TUN mode needs pkexec (polkit) to ask for administrator rights, and it is not installed. Install polkit and try again</source>
        <translation>TUN mode needs pkexec (polkit) to ask for administrator rights, and it is not installed. Install polkit and try again</translation>
    </message>
    <message id="core.tunNeedsElevation">
        <source>TUN mode needs administrator rights. Turn TUN off and on again to install the elevated core</source>
        <translation>TUN mode needs administrator rights. Turn TUN off and on again to install the elevated core</translation>
    </message>
    <message id="core.tunDeviceRootOnly">
        <source>TUN mode cannot open /dev/net/tun: this system lets only root open it. Let every user open it (mode 0666, as udev sets it)</source>
        <translation>TUN mode cannot open /dev/net/tun: this system lets only root open it. Let every user open it (mode 0666, as udev sets it)</translation>
    </message>
    <message id="deepLink.importSubscription">
        <source>Import Profile</source>
        <translation>Import Profile</translation>
    </message>
    <message id="deepLink.confirmImport">
        <source>Import profile "{name}"?</source>
        <translation>Import profile "{name}"?</translation>
    </message>
    <message id="deepLink.confirmImportNoName">
        <source>Import this profile?</source>
        <translation>Import this profile?</translation>
    </message>
    <message id="deepLink.importSuccess">
        <source>Profile imported successfully</source>
        <translation>Profile imported successfully</translation>
    </message>
    <message id="deepLink.importFailed">
        <source>Profile import failed: {error}</source>
        <translation>Profile import failed: {error}</translation>
    </message>
    <message id="startup.homeNotWritable">
        <source>Norvane cannot write to its data directory {dir} ({error}). Make it writable, or free some space, and start Norvane again.</source>
        <translation>Norvane cannot write to its data directory {dir} ({error}). Make it writable, or free some space, and start Norvane again.</translation>
    </message>
    <message id="startup.newVersionFound">
        <source>Update Available</source>
        <translation>Update Available</translation>
    </message>
    <message id="startup.currentAndLatest">
        <source>Current: {current}
Latest: {latest}</source>
        <translation>Current: {current}
Latest: {latest}</translation>
    </message>
    <message id="startup.remindLater">
        <source>Remind Later</source>
        <translation>Remind Later</translation>
    </message>
    <message id="startup.ignoreThisVersion">
        <source>Ignore This Version</source>
        <translation>Ignore This Version</translation>
    </message>
    <message id="startup.goDownload">
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message id="common.close">
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message id="deepLink.importFrom">
        <source>From: {address}</source>
        <translation>From: {address}</translation>
    </message>
    <message id="profiles.nodeCount">
        <source>{count} nodes</source>
        <translation>{count} nodes</translation>
    </message>
    <message id="profiles.oneNode">
        <source>1 node</source>
        <translation>1 node</translation>
    </message>
    <message id="profiles.reimported">
        <source>Profile re-imported</source>
        <translation>Profile re-imported</translation>
    </message>
    <message id="profiles.reimport">
        <source>Re-import from file</source>
        <translation>Re-import from file</translation>
    </message>
    <message id="common.back">
        <source>Back</source>
        <translation>Back</translation>
    </message>
    <message id="proxies.testDelay">
        <source>Test delay</source>
        <translation>Test delay</translation>
    </message>
    <message id="tray.stateOn">
        <source>{method}: on</source>
        <translation>{method}: on</translation>
    </message>
    <message id="tray.stateOff">
        <source>{method}: off</source>
        <translation>{method}: off</translation>
    </message>
    <message id="tray.modeLine">
        <source>Mode: {mode}</source>
        <translation>Mode: {mode}</translation>
    </message>
    <message id="home.statusNoProfile">
        <source>No profile selected</source>
        <translation>No profile selected</translation>
    </message>
    <message id="home.statusCoreStopped">
        <source>Core not running</source>
        <translation>Core not running</translation>
    </message>
    <message id="home.statusTun">
        <source>TUN</source>
        <translation>TUN</translation>
    </message>
    <message id="home.statusSystemProxy">
        <source>System proxy</source>
        <translation>System proxy</translation>
    </message>
    <message id="home.statusPortOnly">
        <source>Port only</source>
        <translation>Port only</translation>
    </message>
    <message id="home.switchToTun">
        <source>Switch to TUN</source>
        <translation>Switch to TUN</translation>
    </message>
    <message id="home.switchToSystemProxy">
        <source>Switch to System Proxy</source>
        <translation>Switch to System Proxy</translation>
    </message>
    <message id="home.statusProxyOff">
        <source>Proxy off</source>
        <translation>Proxy off</translation>
    </message>
    <message id="errors.coreTimeout">
        <source>The core did not answer in time</source>
        <translation>The core did not answer in time</translation>
    </message>
    <message id="errors.coreDisconnected">
        <source>Not connected to the core</source>
        <translation>Not connected to the core</translation>
    </message>
    <message id="errors.unknown">
        <source>Unknown error</source>
        <translation>Unknown error</translation>
    </message>
    <message id="about.logSavedTo">
        <source>Log saved to {path}</source>
        <translation>Log saved to {path}</translation>
    </message>
    <message id="about.exportFailedBecause">
        <source>Export failed: {error}</source>
        <translation>Export failed: {error}</translation>
    </message>
    <message id="about.cannotWrite">
        <source>Cannot write {path}: {reason}</source>
        <translation>Cannot write {path}: {reason}</translation>
    </message>
    <message id="about.save">
        <source>Save</source>
        <translation>Save</translation>
    </message>
    <message id="about.logFiles">
        <source>Log files (*.log)</source>
        <translation>Log files (*.log)</translation>
    </message>
    <message id="about.allFiles">
        <source>All files (*)</source>
        <translation>All files (*)</translation>
    </message>
    <message id="settings.logs">
        <source>Logs</source>
        <translation>Logs</translation>
    </message>
    <message id="settings.logsDesc">
        <source>The app's and the core's log lines as they happen</source>
        <translation>The app's and the core's log lines as they happen</translation>
    </message>
    <message id="connections.title">
        <source>Connections</source>
        <translation>Connections</translation>
    </message>
    <message id="connections.count">
        <source>{count} open</source>
        <translation>{count} open</translation>
    </message>
    <message id="connections.closeAll">
        <source>Close all</source>
        <translation>Close all</translation>
    </message>
    <message id="connections.close">
        <source>Close connection</source>
        <translation>Close connection</translation>
    </message>
    <message id="connections.sortBy">
        <source>Sort by {column}</source>
        <translation>Sort by {column}</translation>
    </message>
    <message id="connections.sortDestination">
        <source>Destination</source>
        <translation>Destination</translation>
    </message>
    <message id="connections.sortInbound">
        <source>Inbound</source>
        <translation>Inbound</translation>
    </message>
    <message id="connections.sortChain">
        <source>Outbound</source>
        <translation>Outbound</translation>
    </message>
    <message id="connections.sortRule">
        <source>Rule</source>
        <translation>Rule</translation>
    </message>
    <message id="connections.sortUpload">
        <source>Upload</source>
        <translation>Upload</translation>
    </message>
    <message id="connections.sortDownload">
        <source>Download</source>
        <translation>Download</translation>
    </message>
    <message id="connections.sortDuration">
        <source>Duration</source>
        <translation>Duration</translation>
    </message>
    <message id="connections.finalRule">
        <source>final</source>
        <translation>final</translation>
    </message>
    <message id="connections.empty">
        <source>No Connections</source>
        <translation>No Connections</translation>
    </message>
    <message id="connections.emptyHint">
        <source>Connections through the core appear here while they are open</source>
        <translation>Connections through the core appear here while they are open</translation>
    </message>
    <message id="connections.readFailed">
        <source>Cannot read the connections: {error}</source>
        <translation>Cannot read the connections: {error}</translation>
    </message>
    <message id="connections.closeFailed">
        <source>Cannot close the connection: {error}</source>
        <translation>Cannot close the connection: {error}</translation>
    </message>
    <message id="logs.title">
        <source>Logs</source>
        <translation>Logs</translation>
    </message>
    <message id="logs.filter">
        <source>Filter</source>
        <translation>Filter</translation>
    </message>
    <message id="logs.level">
        <source>Lowest level shown</source>
        <translation>Lowest level shown</translation>
    </message>
    <message id="logs.levelDebug">
        <source>Debug</source>
        <translation>Debug</translation>
    </message>
    <message id="logs.levelInfo">
        <source>Info</source>
        <translation>Info</translation>
    </message>
    <message id="logs.levelWarning">
        <source>Warning</source>
        <translation>Warning</translation>
    </message>
    <message id="logs.levelError">
        <source>Error</source>
        <translation>Error</translation>
    </message>
    <message id="logs.pause">
        <source>Pause</source>
        <translation>Pause</translation>
    </message>
    <message id="logs.resume">
        <source>Resume</source>
        <translation>Resume</translation>
    </message>
    <message id="logs.resumeWith">
        <source>Resume ({count} new)</source>
        <translation>Resume ({count} new)</translation>
    </message>
    <message id="logs.copy">
        <source>Copy</source>
        <translation>Copy</translation>
    </message>
    <message id="logs.copied">
        <source>Log lines copied</source>
        <translation>Log lines copied</translation>
    </message>
    <message id="logs.clear">
        <source>Clear</source>
        <translation>Clear</translation>
    </message>
    <message id="logs.count">
        <source>{count} lines</source>
        <translation>{count} lines</translation>
    </message>
    <message id="logs.empty">
        <source>No Log Lines</source>
        <translation>No Log Lines</translation>
    </message>
    <message id="logs.emptyHint">
        <source>Lines of the app and the core appear here as they are written</source>
        <translation>Lines of the app and the core appear here as they are written</translation>
    </message>
</context>
</TS>
