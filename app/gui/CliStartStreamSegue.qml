import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

import ComputerManager 1.0

// The streaming process's only page: shows progress while the launcher finds the host and runs
// the session, and ends the process when the stream is over or cannot start.
Item {
    id: segue
    objectName: ""

    property string errorText: ""

    function onLauncherFailed(text) {
        errorDialog.text = text
        errorDialog.open()
    }

    StackView.onActivated: {
        if (!launcher.isExecuted()) {
            window.toolBarVisible = false
            launcher.failed.connect(onLauncherFailed)
            launcher.execute(ComputerManager)
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 24

        BusyIndicator {
            id: busy
            running: true
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Label {
            id: stageLabel
            text: "正在连接云电脑..."
            font.pixelSize: 20
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Button {
            text: "取消"
            width: 90
            height: 40
            anchors.horizontalCenter: parent.horizontalCenter
            Material.background: "#dc3545"
            Material.foreground: "white"
            onClicked: Qt.quit()
        }
    }

    ErrorDialog {
        id: errorDialog
        onClosed: Qt.quit()
    }
}
