import QtQuick
import QtQuick.Controls

// Progress while an application quits on the host: asked for by the user before a stream (the
// launcher quits it, and the stream follows once the host reports it gone), or after a stream
// when the session quits it.
Item {
    id: quitSegue
    objectName: ""

    property string appName: ""
    property bool quitRunningApp: false

    StackView.onActivated: {
        window.toolBarVisible = false
        if (quitRunningApp) {
            launcher.quitRunningApp()
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 24

        BusyIndicator {
            running: true
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Label {
            text: "正在退出 " + quitSegue.appName + "..."
            font.pixelSize: 20
            anchors.horizontalCenter: parent.horizontalCenter
        }
    }
}
