import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Norvane

// The app root: theme and language for everything inside, and either the splash (while the app
// starts) or the main router. The window starts hidden; the app shows it when it is ready to.
ApplicationWindow {
    id: window
    objectName: "mainWindow"

    title: "Norvane"
    visible: false
    // The window manager sets size and place before the window is first shown; these are the same
    // values for a view shown without it.
    width: 630
    height: 600
    minimumWidth: 460
    minimumHeight: 600
    color: AppState.appReady ? Theme.surface : "transparent"

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.surfaceContainerHigh
    Material.foreground: Theme.onSurface

    // By file rather than by type: the first frame (the splash) then waits only for the splash's own
    // types, and the router with its screens is read when start-up is ready for it.
    Loader {
        id: router
        objectName: "rootRouter"
        anchors.fill: parent
        source: AppState.appReady ? Qt.resolvedUrl("MainRouter.qml") : Qt.resolvedUrl("SplashPage.qml")
    }
}
