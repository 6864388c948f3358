import QtQuick
import QtQuick.Controls
import Norvane

// The Home screen (speed, traffic, connections, the on/off switch) fills this page in its own work;
// for now it carries the app bar and the start-up error.
Page {
    objectName: "homePage"
    property string location

    background: Rectangle { color: Theme.surface }
    header: SysAppBar { title: "Norvane" }

    Label {
        objectName: "initErrorBanner"
        visible: AppState.hasInitError
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        padding: 12
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: AppState.initError
        color: Theme.onErrorContainer
        background: Rectangle { color: Theme.errorContainer; radius: 12 }
    }
}
