import QtQuick
import QtQuick.Controls
import Norvane

// The main router's view: the shell with its four branches, or the error page for a location that
// names no screen. It also presents the dialogs that services outside the screens ask for.
Item {
    id: main
    objectName: "mainRouter"

    DesktopShell {
        id: shell
        anchors.fill: parent
        visible: !Router.showingError
    }

    Loader {
        anchors.fill: parent
        active: Router.showingError
        sourceComponent: ErrorPage {}
    }

    // Short messages at the bottom, over the shell.
    MessageBarHost {}

    Component { id: errorDialog; ErrorDialog {} }
    Component { id: askDialog; AskDialog {} }

    Connections {
        target: Dialogs
        function onErrorDialogRequested(id, message) {
            (errorDialog.createObject(main, { requestId: id, message: message }) as ErrorDialog).open()
        }
        function onAskRequested(id, title, text, buttons) {
            (askDialog.createObject(main, { requestId: id, title: title, text: text, buttons: buttons }) as AskDialog).open()
        }
    }

    Component.onCompleted: Dialogs.attach(main)
    Component.onDestruction: Dialogs.detach(main)
}
