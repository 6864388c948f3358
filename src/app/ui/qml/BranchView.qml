import QtQuick
import QtQuick.Controls
import Norvane

// The screens of one branch as a stack that mirrors the router's history of that branch: going back
// pops, opening a child pushes, and anything else rebuilds the stack.
StackView {
    id: view

    required property int branch
    // Locations of the pages on the stack, bottom first.
    property var shown: []

    objectName: "branch" + branch
    // A page sliding in or out stays inside the branch's area: unclipped, it would pass over the
    // rail, draw there and take the presses meant for the rail's entries.
    clip: true

    // Screens by file rather than by type, so that a screen's types are read when it is first
    // opened: start-up reads the Home screen's alone.
    function pageFor(location) {
        switch (location) {
        case "/home": return Qt.resolvedUrl("pages/HomePage.qml")
        case "/proxies": return Qt.resolvedUrl("pages/ProxiesPage.qml")
        case "/profiles": return Qt.resolvedUrl("pages/ProfilesPage.qml")
        case "/settings": return Qt.resolvedUrl("pages/SettingsPage.qml")
        case "/settings/about": return Qt.resolvedUrl("pages/AboutPage.qml")
        case "/home/connections": return Qt.resolvedUrl("pages/ConnectionsPage.qml")
        case "/settings/logs": return Qt.resolvedUrl("pages/LogPage.qml")
        }
        return null
    }

    function sync() {
        const wanted = Router.branchStack(branch)
        let common = 0
        while (common < shown.length && common < wanted.length && shown[common] === wanted[common])
            ++common
        const animate = view.visible && view.depth > 0
        if (common === 0) {
            view.clear(StackView.Immediate)
        } else if (common < shown.length) {
            view.pop(view.get(common - 1), animate ? StackView.PopTransition : StackView.Immediate)
        }
        for (let i = common; i < wanted.length; ++i) {
            const page = pageFor(wanted[i])
            view.push(page, { location: wanted[i] }, animate && i === wanted.length - 1 ? StackView.PushTransition : StackView.Immediate)
        }
        shown = wanted
    }

    // A branch builds its screens when it is first shown, so start-up creates only the Home screen;
    // until then the router's history of the branch is all it needs.
    readonly property bool current: Router.currentBranch === branch
    property bool built: false

    function build() {
        if (built || !current)
            return
        built = true
        sync()
    }

    onCurrentChanged: build()
    Component.onCompleted: build()

    Connections {
        target: Router
        function onBranchStackChanged(index) {
            if (index === view.branch && view.built)
                view.sync()
        }
    }
}
