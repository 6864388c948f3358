<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name></name>
    <message id="nav.home">
        <source>Home</source>
        <translation>首页</translation>
    </message>
    <message id="nav.proxies">
        <source>Proxies</source>
        <translation>代理</translation>
    </message>
    <message id="nav.profiles">
        <source>Profiles</source>
        <translation>订阅</translation>
    </message>
    <message id="nav.settings">
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message id="home.speed">
        <source>Speed</source>
        <translation>网速</translation>
    </message>
    <message id="home.connections">
        <source>Connections</source>
        <translation>活动连接</translation>
    </message>
    <message id="home.connectionCount">
        <source>connections</source>
        <translation>个连接</translation>
    </message>
    <message id="home.memory">
        <source>Memory Usage</source>
        <translation>内存占用</translation>
    </message>
    <message id="home.trafficTotal">
        <source>Total Traffic</source>
        <translation>累计流量</translation>
    </message>
    <message id="home.outboundMode">
        <source>Outbound Mode</source>
        <translation>出站模式</translation>
    </message>
    <message id="home.proxyMode">
        <source>Proxy Mode</source>
        <translation>代理模式</translation>
    </message>
    <message id="home.systemProxy">
        <source>System Proxy</source>
        <translation>系统代理</translation>
    </message>
    <message id="home.waitingCore">
        <source>Waiting for core...</source>
        <translation>等待内核就绪</translation>
    </message>
    <message id="home.pleaseAddProfile">
        <source>Add a profile first</source>
        <translation>请先添加配置</translation>
    </message>
    <message id="home.enable">
        <source>Enable</source>
        <translation>开启</translation>
    </message>
    <message id="home.copy">
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message id="home.vpnNotConnected">
        <source>VPN Not Connected</source>
        <translation>VPN 未连接</translation>
    </message>
    <message id="home.connectVpnHint">
        <source>Proxies are only available when VPN is connected</source>
        <translation>代理功能仅在 VPN 连接后可用</translation>
    </message>
    <message id="home.vpnPermissionDenied">
        <source>VPN permission denied. Please try again and grant VPN permission.</source>
        <translation>VPN 权限被拒绝，请重试并授予 VPN 权限</translation>
    </message>
    <message id="mode.rule">
        <source>Rule</source>
        <translation>规则</translation>
    </message>
    <message id="mode.global">
        <source>Global</source>
        <translation>全局</translation>
    </message>
    <message id="mode.direct">
        <source>Direct</source>
        <translation>直连</translation>
    </message>
    <message id="proxies.title">
        <source>Proxies</source>
        <translation>代理</translation>
    </message>
    <message id="proxies.sort">
        <source>Sort</source>
        <translation>排序</translation>
    </message>
    <message id="proxies.speedTest">
        <source>Speed Test</source>
        <translation>测速</translation>
    </message>
    <message id="proxies.empty">
        <source>No Proxies</source>
        <translation>暂无代理</translation>
    </message>
    <message id="proxies.emptyHint">
        <source>Proxies will appear here after adding a profile</source>
        <translation>添加订阅后，节点将出现在这里</translation>
    </message>
    <message id="proxies.sortTitle">
        <source>Sort By</source>
        <translation>排序方式</translation>
    </message>
    <message id="proxies.sortDefault">
        <source>Default</source>
        <translation>默认</translation>
    </message>
    <message id="proxies.sortByName">
        <source>By Name</source>
        <translation>按名称</translation>
    </message>
    <message id="proxies.sortByDelay">
        <source>By Delay</source>
        <translation>按延迟</translation>
    </message>
    <message id="proxies.expandGroups">
        <source>Expand Groups</source>
        <translation>展开分组</translation>
    </message>
    <message id="proxies.selectGroup">
        <source>Select Group</source>
        <translation>选择分组</translation>
    </message>
    <message id="proxies.switchFailed">
        <source>Failed to switch proxy: {error}</source>
        <translation>切换代理失败: {error}</translation>
    </message>
    <message id="proxies.autoGroupHint">
        <source>This is an auto-select group, manual switching is not supported</source>
        <translation>该分组为自动选择，不支持手动切换</translation>
    </message>
    <message id="profiles.title">
        <source>Profiles</source>
        <translation>订阅</translation>
    </message>
    <message id="profiles.add">
        <source>Add</source>
        <translation>添加</translation>
    </message>
    <message id="profiles.addSubscription">
        <source>Add Profile</source>
        <translation>添加订阅</translation>
    </message>
    <message id="profiles.fromFile">
        <source>From File</source>
        <translation>从文件</translation>
    </message>
    <message id="profiles.fromUrl">
        <source>From URL</source>
        <translation>从 URL</translation>
    </message>
    <message id="profiles.edit">
        <source>Edit</source>
        <translation>修改</translation>
    </message>
    <message id="profiles.remove">
        <source>Remove</source>
        <translation>移除</translation>
    </message>
    <message id="profiles.update">
        <source>Update</source>
        <translation>更新</translation>
    </message>
    <message id="profiles.updating">
        <source>Updating...</source>
        <translation>更新中...</translation>
    </message>
    <message id="profiles.confirmDelete">
        <source>Confirm Delete</source>
        <translation>确认删除</translation>
    </message>
    <message id="profiles.confirmDeleteMessage">
        <source>Delete "{name}"?</source>
        <translation>确定要删除「{name}」吗？</translation>
    </message>
    <message id="profiles.configExists">
        <source>Profile "{name}" already exists</source>
        <translation>配置「{name}」已存在</translation>
    </message>
    <message id="profiles.fileCopyFailed">
        <source>File copy failed: {error}</source>
        <translation>文件复制失败: {error}</translation>
    </message>
    <message id="profiles.urlValidationFailed">
        <source>URL validation failed: {error}</source>
        <translation>URL 校验失败: {error}</translation>
    </message>
    <message id="profiles.updateFailed">
        <source>Update failed: {error}</source>
        <translation>更新失败: {error}</translation>
    </message>
    <message id="profiles.urlNotHttp">
        <source>The address must start with http:// or https://</source>
        <translation>地址必须以 http:// 或 https:// 开头</translation>
    </message>
    <message id="profiles.importFailed">
        <source>Import failed: {error}</source>
        <translation>导入失败: {error}</translation>
    </message>
    <message id="profiles.configValidationFailed">
        <source>Config validation failed: {validation}</source>
        <translation>配置校验失败: {validation}</translation>
    </message>
    <message id="profiles.convertFailed">
        <source>This profile cannot be used: {reason}</source>
        <translation>无法使用此配置: {reason}</translation>
    </message>
    <message id="profiles.importedWithWarnings">
        <source>Imported; {warnings}</source>
        <translation>已导入；{warnings}</translation>
    </message>
    <message id="profiles.leftOut.rule">
        <source>1 rule of kind {name} was left out</source>
        <translation>{count} 条 {name} 类规则未导入</translation>
    </message>
    <message id="profiles.leftOut.rules">
        <source>{count} rules of kind {name} were left out</source>
        <translation>{count} 条 {name} 类规则未导入</translation>
    </message>
    <message id="profiles.leftOut.ruleProviderMrs">
        <source>rule provider {name} was left out (its mrs format cannot be read)</source>
        <translation>规则集 {name} 未导入（无法读取 mrs 格式）</translation>
    </message>
    <message id="profiles.leftOut.ruleProviderFile">
        <source>rule provider {name} was left out (it reads a file on this computer)</source>
        <translation>规则集 {name} 未导入（它会读取本机文件）</translation>
    </message>
    <message id="profiles.leftOut.ruleProvider">
        <source>rule provider {name} was left out (it has no usable rules)</source>
        <translation>规则集 {name} 未导入（没有可用的规则）</translation>
    </message>
    <message id="profiles.leftOut.ruleProviderOption">
        <source>option {name} of {count} rule providers was left out</source>
        <translation>{count} 个规则集的选项 {name} 未导入</translation>
    </message>
    <message id="profiles.leftOut.proxyOption">
        <source>option {name} of {count} proxies was left out</source>
        <translation>{count} 个节点的选项 {name} 未导入</translation>
    </message>
    <message id="profiles.leftOut.proxyType">
        <source>{count} proxies of type {name} cannot be used</source>
        <translation>{count} 个 {name} 类型的节点无法使用</translation>
    </message>
    <message id="profiles.leftOut.proxyProvider">
        <source>proxies of provider {name} were left out of {count} groups</source>
        <translation>{count} 个策略组中来自 {name} 的节点未导入</translation>
    </message>
    <message id="profiles.leftOut.groupType">
        <source>{count} groups of type {name} now pick the fastest proxy</source>
        <translation>{count} 个 {name} 类型的策略组改为选择最快的节点</translation>
    </message>
    <message id="profiles.leftOut.groupOption">
        <source>option {name} of {count} groups was left out</source>
        <translation>{count} 个策略组的选项 {name} 未导入</translation>
    </message>
    <message id="profiles.leftOut.setting">
        <source>setting {name} was left out</source>
        <translation>设置 {name} 未导入</translation>
    </message>
    <message id="profiles.leftOut.mode">
        <source>mode {name} is unknown; Rule mode is used</source>
        <translation>未知模式 {name}，将使用规则模式</translation>
    </message>
    <message id="migrate.notMigratedTitle">
        <source>Profiles not converted</source>
        <translation>配置未转换</translation>
    </message>
    <message id="migrate.notMigrated">
        <source>These profiles of the previous version could not be converted and were left as they were:
{profiles}</source>
        <translation>以下旧版本的配置未能转换，已保持原样:
{profiles}</translation>
    </message>
    <message id="profiles.subscriptionExists">
        <source>Subscription already exists</source>
        <translation>该订阅已存在</translation>
    </message>
    <message id="profiles.inputUrl">
        <source>Enter Profile URL</source>
        <translation>输入订阅 URL</translation>
    </message>
    <message id="profiles.pleaseInput">
        <source>Please enter</source>
        <translation>请输入</translation>
    </message>
    <message id="profiles.name">
        <source>Name</source>
        <translation>名称</translation>
    </message>
    <message id="profiles.updateIntervalHours">
        <source>Update Interval (hours)</source>
        <translation>更新间隔（小时）</translation>
    </message>
    <message id="profiles.empty">
        <source>No Profiles</source>
        <translation>暂无订阅</translation>
    </message>
    <message id="profiles.emptyHint">
        <source>Tap the button below to add a profile</source>
        <translation>点击右下角按钮添加订阅配置</translation>
    </message>
    <message id="profiles.copy">
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message id="settings.title">
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message id="settings.sectionCore">
        <source>Core</source>
        <translation>内核</translation>
    </message>
    <message id="settings.proxyService">
        <source>Proxy Service</source>
        <translation>代理服务</translation>
    </message>
    <message id="settings.proxyServiceDesc">
        <source>Enable HTTP/SOCKS5 mixed proxy port</source>
        <translation>开启后提供 HTTP/SOCKS5 混合代理端口</translation>
    </message>
    <message id="settings.allowLan">
        <source>Allow LAN</source>
        <translation>允许局域网</translation>
    </message>
    <message id="settings.allowLanDesc">
        <source>Allow other LAN devices to use this proxy</source>
        <translation>允许局域网内其他设备通过代理上网</translation>
    </message>
    <message id="settings.port">
        <source>Port</source>
        <translation>端口号</translation>
    </message>
    <message id="settings.portDesc">
        <source>Local port for proxy service</source>
        <translation>代理服务监听的本地端口号</translation>
    </message>
    <message id="settings.portValidationError">
        <source>Enter a port between 1-65535</source>
        <translation>请输入 1-65535 之间的端口号</translation>
    </message>
    <message id="settings.notSet">
        <source>Not set</source>
        <translation>未设置</translation>
    </message>
    <message id="settings.ipv6">
        <source>IPv6</source>
        <translation>IPv6</translation>
    </message>
    <message id="settings.ipv6Desc">
        <source>Support IPv6 for proxy connections</source>
        <translation>代理连接支持 IPv6 网络协议</translation>
    </message>
    <message id="settings.outboundMode">
        <source>Outbound Mode</source>
        <translation>出站模式</translation>
    </message>
    <message id="settings.outboundModeDesc">
        <source>Control traffic routing strategy</source>
        <translation>控制流量路由策略</translation>
    </message>
    <message id="settings.tunStack">
        <source>TUN Stack</source>
        <translation>TUN 协议栈</translation>
    </message>
    <message id="settings.tunStackDesc">
        <source>Try gvisor if you have no network</source>
        <translation>无网络时可切换为 gvisor 试试</translation>
    </message>
    <message id="settings.tunStackGvisor">
        <source>gvisor (compatible)</source>
        <translation>gvisor（兼容）</translation>
    </message>
    <message id="settings.tunStackMixed">
        <source>mixed (high performance)</source>
        <translation>mixed（高性能）</translation>
    </message>
    <message id="settings.tunStackSystem">
        <source>system (kernel)</source>
        <translation>system（内核）</translation>
    </message>
    <message id="settings.clashApi">
        <source>Clash API</source>
        <translation>Clash API</translation>
    </message>
    <message id="settings.clashApiDesc">
        <source>Expose proxy status and control interface</source>
        <translation>对外提供代理状态查询和控制接口</translation>
    </message>
    <message id="settings.apiAddress">
        <source>API Address</source>
        <translation>API 地址</translation>
    </message>
    <message id="settings.logLevel">
        <source>Log Level</source>
        <translation>日志等级</translation>
    </message>
    <message id="settings.logLevelDesc">
        <source>Lower level = more detailed, use Debug for troubleshooting</source>
        <translation>等级越低记录越详细，调试时可选调试</translation>
    </message>
    <message id="settings.logDebug">
        <source>Debug</source>
        <translation>调试</translation>
    </message>
    <message id="settings.logInfo">
        <source>Info</source>
        <translation>信息</translation>
    </message>
    <message id="settings.logWarning">
        <source>Warning</source>
        <translation>警告</translation>
    </message>
    <message id="settings.logError">
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message id="settings.sectionGeneral">
        <source>General</source>
        <translation>普通</translation>
    </message>
    <message id="settings.subUserAgent">
        <source>Subscription User-Agent</source>
        <translation>订阅 User-Agent</translation>
    </message>
    <message id="settings.subUaDialogTitle">
        <source>Subscription User-Agent</source>
        <translation>订阅 User-Agent</translation>
    </message>
    <message id="settings.subUaDialogDesc">
        <source>User-Agent for subscription updates</source>
        <translation>更新订阅时使用的 User-Agent 标识</translation>
    </message>
    <message id="settings.inputUa">
        <source>Enter User-Agent</source>
        <translation>输入 User-Agent</translation>
    </message>
    <message id="settings.defaultValue">
        <source>Default</source>
        <translation>默认</translation>
    </message>
    <message id="settings.delayTestUrl">
        <source>Delay Test URL</source>
        <translation>延迟测试 Url</translation>
    </message>
    <message id="settings.delayTestUrlDesc">
        <source>Target URL for latency testing</source>
        <translation>测速时请求的目标地址</translation>
    </message>
    <message id="settings.ruleSetProxy">
        <source>Rule-Set Proxy</source>
        <translation>Rule-Set 代理</translation>
    </message>
    <message id="settings.ruleSetProxyDesc">
        <source>Proxy address for downloading rule-set</source>
        <translation>下载 Rule-Set 规则集时使用的代理地址</translation>
    </message>
    <message id="settings.autoCheckUpdate">
        <source>Check for Updates on Startup</source>
        <translation>启动检查更新</translation>
    </message>
    <message id="settings.autoCheckUpdateDesc">
        <source>Automatically check for new versions on startup</source>
        <translation>应用启动时自动检查新版本</translation>
    </message>
    <message id="settings.sectionAppearance">
        <source>Appearance</source>
        <translation>外观</translation>
    </message>
    <message id="settings.autoStart">
        <source>Launch at Startup</source>
        <translation>开机自启</translation>
    </message>
    <message id="settings.autoStartDesc">
        <source>Automatically start and connect on boot</source>
        <translation>开机后自动启动并连接代理</translation>
    </message>
    <message id="settings.theme">
        <source>Theme</source>
        <translation>主题</translation>
    </message>
    <message id="settings.themeDesc">
        <source>Change app appearance</source>
        <translation>切换应用外观风格</translation>
    </message>
    <message id="settings.themeSystem">
        <source>System Default</source>
        <translation>跟随系统</translation>
    </message>
    <message id="settings.themeLight">
        <source>Light</source>
        <translation>浅色</translation>
    </message>
    <message id="settings.themeDark">
        <source>Dark</source>
        <translation>深色</translation>
    </message>
    <message id="settings.language">
        <source>Language</source>
        <translation>语言</translation>
    </message>
    <message id="settings.languageDesc">
        <source>Change app display language</source>
        <translation>切换应用显示语言</translation>
    </message>
    <message id="settings.languageSystem">
        <source>System Default</source>
        <translation>跟随系统</translation>
    </message>
    <message id="settings.sectionOther">
        <source>Other</source>
        <translation>其他</translation>
    </message>
    <message id="settings.about">
        <source>About</source>
        <translation>关于</translation>
    </message>
    <message id="settings.aboutDesc">
        <source>Version info and related links</source>
        <translation>版本信息与相关链接</translation>
    </message>
    <message id="about.title">
        <source>About</source>
        <translation>关于</translation>
    </message>
    <message id="about.officialWebsite">
        <source>Website</source>
        <translation>官方网站</translation>
    </message>
    <message id="about.sourceRepo">
        <source>Source Code</source>
        <translation>源码仓库</translation>
    </message>
    <message id="about.kernelVersion">
        <source>Kernel Version</source>
        <translation>内核版本</translation>
    </message>
    <message id="about.loading">
        <source>Loading...</source>
        <translation>加载中...</translation>
    </message>
    <message id="about.version">
        <source>Version</source>
        <translation>版本</translation>
    </message>
    <message id="about.newVersionFound">
        <source>Update Available</source>
        <translation>发现新版本</translation>
    </message>
    <message id="about.versionInfo">
        <source>Current: {current}
Latest: {latest}</source>
        <translation>当前版本: {current}
最新版本: {latest}</translation>
    </message>
    <message id="about.ignore">
        <source>Ignore</source>
        <translation>忽略</translation>
    </message>
    <message id="about.goDownload">
        <source>Download</source>
        <translation>前往下载</translation>
    </message>
    <message id="about.removeElevation">
        <source>Remove Elevation</source>
        <translation>移除提权</translation>
    </message>
    <message id="about.removeElevationConfirm">
        <source>Confirm Remove Elevation</source>
        <translation>确认移除提权</translation>
    </message>
    <message id="about.removeElevationDesc">
        <source>This will remove the TUN elevation service and restart the core in built-in mode (TUN unavailable). You will need to re-elevate next time you use TUN.</source>
        <translation>将移除 TUN 模式的提权服务，内核将以内置模式重启（TUN 不可用），下次使用 TUN 时需重新提权。</translation>
    </message>
    <message id="about.removeElevationWinDesc">
        <source>Remove Windows service and switch to built-in core</source>
        <translation>删除 Windows 服务并切换到内置内核</translation>
    </message>
    <message id="about.removeElevationMacDesc">
        <source>Remove elevated core and switch to built-in core</source>
        <translation>删除提权内核并切换到内置内核</translation>
    </message>
    <message id="about.elevationRemoved">
        <source>Elevation removed, switched to built-in core</source>
        <translation>提权已移除，已切换到内置内核</translation>
    </message>
    <message id="about.operationFailed">
        <source>Operation failed</source>
        <translation>操作失败</translation>
    </message>
    <message id="about.exportLog">
        <source>Export Log</source>
        <translation>导出日志</translation>
    </message>
    <message id="about.logNotInitialized">
        <source>Log not initialized</source>
        <translation>日志未初始化</translation>
    </message>
    <message id="about.logFileNotExist">
        <source>Log file not found</source>
        <translation>日志文件不存在</translation>
    </message>
    <message id="about.logExported">
        <source>Log exported</source>
        <translation>日志已导出</translation>
    </message>
    <message id="about.exportFailed">
        <source>Export failed</source>
        <translation>导出失败</translation>
    </message>
    <message id="about.easterEgg">
        <source>You found me!</source>
        <translation>这都被你发现了！</translation>
    </message>
    <message id="dialogs.error">
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message id="dialogs.cancel">
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message id="dialogs.confirm">
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message id="dialogs.delete">
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message id="dialogs.import">
        <source>Import</source>
        <translation>导入</translation>
    </message>
    <message id="dialogs.copy">
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message id="tray.showWindow">
        <source>Show Window</source>
        <translation>显示窗口</translation>
    </message>
    <message id="tray.tunMode">
        <source>TUN Mode</source>
        <translation>TUN 模式</translation>
    </message>
    <message id="tray.systemProxy">
        <source>System Proxy</source>
        <translation>系统代理</translation>
    </message>
    <message id="tray.exit">
        <source>Exit</source>
        <translation>退出</translation>
    </message>
    <message id="core.connectionFailed">
        <source>Core connection failed: {error}</source>
        <translation>内核连接失败: {error}</translation>
    </message>
    <message id="core.initTimeout">
        <source>Core initialization timed out</source>
        <translation>内核初始化超时</translation>
    </message>
    <message id="core.configSetAside">
        <source>The core settings in {file} could not be read ({error}). The file was kept as {backup}, and the default settings are in use.</source>
        <translation>无法读取核心设置文件 {file}（{error}）。原文件已另存为 {backup}，现使用默认设置。</translation>
    </message>
    <message id="core.configUnreadable">
        <source>The core settings in {file} could not be read ({error}); the default settings are in use.</source>
        <translation>无法读取核心设置文件 {file}（{error}），现使用默认设置。</translation>
    </message>
    <message id="core.initFailed">
        <source>Core initialization failed: {error}</source>
        <translation>内核初始化失败: {error}</translation>
    </message>
    <message id="core.reconnectCore">
        <source>Reconnect Core</source>
        <translation>重新连接内核</translation>
    </message>
    <message id="core.restartCore">
        <source>Restart Core</source>
        <translation>重启内核</translation>
    </message>
    <message id="core.reconnectMessage">
        <source>Core is disconnected. Try reconnecting?</source>
        <translation>内核当前未连接，是否尝试重新连接？</translation>
    </message>
    <message id="core.restartMessage">
        <source>Restart core service?</source>
        <translation>是否重启内核服务？</translation>
    </message>
    <message id="core.reconnect">
        <source>Reconnect</source>
        <translation>重新连接</translation>
    </message>
    <message id="core.restart">
        <source>Restart</source>
        <translation>重启</translation>
    </message>
    <message id="core.coreState">
        <source>Core Status</source>
        <translation>内核状态</translation>
    </message>
    <message id="core.coreDisconnected">
        <source>Core disconnected, tap to reconnect</source>
        <translation>内核未连接，点击重新连接</translation>
    </message>
    <message id="core.modeSwitchFailed">
        <source>Failed to switch mode: {error}</source>
        <translation>切换模式失败: {error}</translation>
    </message>
    <message id="core.elevationFailed">
        <source>Elevation failed, please retry</source>
        <translation>提权设置失败，请重试</translation>
    </message>
    <message id="core.noTunDevice">
        <source>TUN mode is not available: this system has no TUN device (/dev/net/tun; the tun kernel module may not be loaded)</source>
        <translation>TUN 模式不可用：系统没有 TUN 设备（/dev/net/tun，可能未加载 tun 内核模块）</translation>
    </message>
    <message id="core.elevationCancelled">
        <source>TUN mode was not turned on: the administrator prompt was cancelled</source>
        <translation>未开启 TUN 模式：管理员授权已取消</translation>
    </message>
    <message id="core.elevationNotAuthorized">
        <source>TUN mode was not turned on: administrator rights were not granted</source>
        <translation>未开启 TUN 模式：未获得管理员权限</translation>
    </message>
    <message id="core.elevationNoPkexec">
        <source>TUN mode needs pkexec (polkit) to ask for administrator rights, and it is not installed. Install polkit and try again</source>
        <translation>TUN 模式需要 pkexec（polkit）来请求管理员权限，但系统未安装。请安装 polkit 后重试</translation>
    </message>
    <message id="core.tunNeedsElevation">
        <source>TUN mode needs administrator rights. Turn TUN off and on again to install the elevated core</source>
        <translation>TUN 模式需要管理员权限。请关闭后重新开启 TUN，以安装提权内核</translation>
    </message>
    <message id="core.tunDeviceRootOnly">
        <source>TUN mode cannot open /dev/net/tun: this system lets only root open it. Let every user open it (mode 0666, as udev sets it)</source>
        <translation>TUN 模式无法打开 /dev/net/tun：系统只允许 root 打开它。请允许所有用户打开（权限 0666，udev 的默认设置）</translation>
    </message>
    <message id="deepLink.importSubscription">
        <source>Import Profile</source>
        <translation>导入订阅</translation>
    </message>
    <message id="deepLink.confirmImport">
        <source>Import profile "{name}"?</source>
        <translation>是否导入订阅「{name}」？</translation>
    </message>
    <message id="deepLink.confirmImportNoName">
        <source>Import this profile?</source>
        <translation>是否导入订阅？</translation>
    </message>
    <message id="deepLink.importSuccess">
        <source>Profile imported successfully</source>
        <translation>订阅导入成功</translation>
    </message>
    <message id="deepLink.importFailed">
        <source>Profile import failed: {error}</source>
        <translation>订阅导入失败: {error}</translation>
    </message>
    <message id="startup.homeNotWritable">
        <source>Norvane cannot write to its data directory {dir} ({error}). Make it writable, or free some space, and start Norvane again.</source>
        <translation>Norvane 无法写入数据目录 {dir}（{error}）。请确保该目录可写或释放磁盘空间，然后重新启动 Norvane。</translation>
    </message>
    <message id="startup.newVersionFound">
        <source>Update Available</source>
        <translation>发现新版本</translation>
    </message>
    <message id="startup.currentAndLatest">
        <source>Current: {current}
Latest: {latest}</source>
        <translation>当前版本: {current}
最新版本: {latest}</translation>
    </message>
    <message id="startup.remindLater">
        <source>Remind Later</source>
        <translation>下次提醒</translation>
    </message>
    <message id="startup.ignoreThisVersion">
        <source>Ignore This Version</source>
        <translation>忽略该版本</translation>
    </message>
    <message id="startup.goDownload">
        <source>Download</source>
        <translation>前往下载</translation>
    </message>
    <message id="common.close">
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message id="deepLink.importFrom">
        <source>From: {address}</source>
        <translation>来源：{address}</translation>
    </message>
    <message id="profiles.nodeCount">
        <source>{count} nodes</source>
        <translation>{count} 个节点</translation>
    </message>
    <message id="profiles.oneNode">
        <source>1 node</source>
        <translation>1 个节点</translation>
    </message>
    <message id="profiles.reimported">
        <source>Profile re-imported</source>
        <translation>订阅已重新导入</translation>
    </message>
    <message id="profiles.reimport">
        <source>Re-import from file</source>
        <translation>从文件重新导入</translation>
    </message>
    <message id="common.back">
        <source>Back</source>
        <translation>返回</translation>
    </message>
    <message id="proxies.testDelay">
        <source>Test delay</source>
        <translation>测试延迟</translation>
    </message>
    <message id="tray.stateOn">
        <source>{method}: on</source>
        <translation>{method}：已开启</translation>
    </message>
    <message id="tray.stateOff">
        <source>{method}: off</source>
        <translation>{method}：已关闭</translation>
    </message>
    <message id="tray.modeLine">
        <source>Mode: {mode}</source>
        <translation>模式：{mode}</translation>
    </message>
    <message id="home.statusNoProfile">
        <source>No profile selected</source>
        <translation>未选择订阅</translation>
    </message>
    <message id="home.statusCoreStopped">
        <source>Core not running</source>
        <translation>内核未运行</translation>
    </message>
    <message id="home.statusTun">
        <source>TUN</source>
        <translation>TUN</translation>
    </message>
    <message id="home.statusSystemProxy">
        <source>System proxy</source>
        <translation>系统代理</translation>
    </message>
    <message id="home.statusPortOnly">
        <source>Port only</source>
        <translation>仅端口</translation>
    </message>
    <message id="home.switchToTun">
        <source>Switch to TUN</source>
        <translation>切换到 TUN</translation>
    </message>
    <message id="home.switchToSystemProxy">
        <source>Switch to System Proxy</source>
        <translation>切换到系统代理</translation>
    </message>
    <message id="home.statusProxyOff">
        <source>Proxy off</source>
        <translation>代理未开启</translation>
    </message>
    <message id="errors.coreTimeout">
        <source>The core did not answer in time</source>
        <translation>内核未及时响应</translation>
    </message>
    <message id="errors.coreDisconnected">
        <source>Not connected to the core</source>
        <translation>未连接到内核</translation>
    </message>
    <message id="errors.unknown">
        <source>Unknown error</source>
        <translation>未知错误</translation>
    </message>
    <message id="about.logSavedTo">
        <source>Log saved to {path}</source>
        <translation>日志已保存到 {path}</translation>
    </message>
    <message id="about.exportFailedBecause">
        <source>Export failed: {error}</source>
        <translation>导出失败：{error}</translation>
    </message>
    <message id="about.cannotWrite">
        <source>Cannot write {path}: {reason}</source>
        <translation>无法写入 {path}：{reason}</translation>
    </message>
    <message id="about.save">
        <source>Save</source>
        <translation>保存</translation>
    </message>
    <message id="about.logFiles">
        <source>Log files (*.log)</source>
        <translation>日志文件 (*.log)</translation>
    </message>
    <message id="about.allFiles">
        <source>All files (*)</source>
        <translation>所有文件 (*)</translation>
    </message>
    <message id="settings.logs">
        <source>Logs</source>
        <translation>日志</translation>
    </message>
    <message id="settings.logsDesc">
        <source>The app's and the core's log lines as they happen</source>
        <translation>实时查看应用与内核的日志</translation>
    </message>
    <message id="connections.title">
        <source>Connections</source>
        <translation>活动连接</translation>
    </message>
    <message id="connections.count">
        <source>{count} open</source>
        <translation>{count} 个连接</translation>
    </message>
    <message id="connections.closeAll">
        <source>Close all</source>
        <translation>全部关闭</translation>
    </message>
    <message id="connections.close">
        <source>Close connection</source>
        <translation>关闭连接</translation>
    </message>
    <message id="connections.sortBy">
        <source>Sort by {column}</source>
        <translation>按{column}排序</translation>
    </message>
    <message id="connections.sortDestination">
        <source>Destination</source>
        <translation>目标</translation>
    </message>
    <message id="connections.sortInbound">
        <source>Inbound</source>
        <translation>入站</translation>
    </message>
    <message id="connections.sortChain">
        <source>Outbound</source>
        <translation>出站</translation>
    </message>
    <message id="connections.sortRule">
        <source>Rule</source>
        <translation>规则</translation>
    </message>
    <message id="connections.sortUpload">
        <source>Upload</source>
        <translation>上传</translation>
    </message>
    <message id="connections.sortDownload">
        <source>Download</source>
        <translation>下载</translation>
    </message>
    <message id="connections.sortDuration">
        <source>Duration</source>
        <translation>时长</translation>
    </message>
    <message id="connections.finalRule">
        <source>final</source>
        <translation>兜底</translation>
    </message>
    <message id="connections.empty">
        <source>No Connections</source>
        <translation>暂无连接</translation>
    </message>
    <message id="connections.emptyHint">
        <source>Connections through the core appear here while they are open</source>
        <translation>经过内核的连接在打开期间会显示在这里</translation>
    </message>
    <message id="connections.readFailed">
        <source>Cannot read the connections: {error}</source>
        <translation>无法读取连接：{error}</translation>
    </message>
    <message id="connections.closeFailed">
        <source>Cannot close the connection: {error}</source>
        <translation>无法关闭连接：{error}</translation>
    </message>
    <message id="logs.title">
        <source>Logs</source>
        <translation>日志</translation>
    </message>
    <message id="logs.filter">
        <source>Filter</source>
        <translation>筛选</translation>
    </message>
    <message id="logs.level">
        <source>Lowest level shown</source>
        <translation>最低显示级别</translation>
    </message>
    <message id="logs.levelDebug">
        <source>Debug</source>
        <translation>调试</translation>
    </message>
    <message id="logs.levelInfo">
        <source>Info</source>
        <translation>信息</translation>
    </message>
    <message id="logs.levelWarning">
        <source>Warning</source>
        <translation>警告</translation>
    </message>
    <message id="logs.levelError">
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message id="logs.pause">
        <source>Pause</source>
        <translation>暂停</translation>
    </message>
    <message id="logs.resume">
        <source>Resume</source>
        <translation>继续</translation>
    </message>
    <message id="logs.resumeWith">
        <source>Resume ({count} new)</source>
        <translation>继续（{count} 条新日志）</translation>
    </message>
    <message id="logs.copy">
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message id="logs.copied">
        <source>Log lines copied</source>
        <translation>日志已复制</translation>
    </message>
    <message id="logs.clear">
        <source>Clear</source>
        <translation>清空</translation>
    </message>
    <message id="logs.count">
        <source>{count} lines</source>
        <translation>{count} 行</translation>
    </message>
    <message id="logs.empty">
        <source>No Log Lines</source>
        <translation>暂无日志</translation>
    </message>
    <message id="logs.emptyHint">
        <source>Lines of the app and the core appear here as they are written</source>
        <translation>应用与内核的日志会在写入时显示在这里</translation>
    </message>
</context>
</TS>
