import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

import ComputerManager 1.0
import SdlGamepadKeyNavigation 1.0

// The streaming process's only page: shows progress while the launcher finds the host and runs
// the session, and ends the process when the stream is over or cannot start.
Item {
    id: segue
    objectName: ""

    property string errorText: ""
    property var session: null
    property string appName: ""
    property bool cancelled: false

    // Exit codes: 0 the stream ran and ended normally, 1 it failed (the user saw why), 2 the user
    // cancelled it. A termination request from outside sets its own code in the application.
    readonly property int exitFailed: 1
    readonly property int exitCancelled: 2

    function onLauncherFailed(text) {
        window.visible = true
        errorDialog.text = text
        errorDialog.open()
    }

    function cancel() {
        if (segue.cancelled) {
            return
        }
        console.info("[CliStartStreamSegue] Cancelled by the user")
        segue.cancelled = true
        stageLabel.text = "正在取消..."
        cancelButton.enabled = false
        if (segue.session) {
            // The session ends the launch and then reports sessionFinished.
            segue.session.cancel()
        } else {
            Qt.exit(segue.exitCancelled)
        }
    }

    function onAppQuitRequired(runningApp) {
        quitDialog.appName = runningApp
        quitDialog.text = "你确定要退出 " + runningApp + " 吗？任何未保存的进度都将丢失。"
        quitDialog.open()
    }

    function onSessionCreated(name, newSession) {
        segue.appName = name
        segue.session = newSession
        stageLabel.text = "正在连接云电脑..."
        newSession.stageStarting.connect(function(stage) {
            stageLabel.text = "正在连接云电脑..."
        })
        newSession.stageFailed.connect(function(stage, errorCode, failingPorts) {
            segue.errorText = "连接失败: 错误 " + newSession.errorCodeText(errorCode)
        })
        newSession.connectionStarted.connect(function() {
            busy.visible = false
            stageLabel.visible = false
            cancelButton.visible = false
            window.visible = false
        })
        newSession.displayLaunchError.connect(function(text) {
            segue.errorText = text
        })
        newSession.displayLaunchWarning.connect(function(text) {
            console.info("[CliStartStreamSegue] " + text)
        })
        newSession.quitStarting.connect(function() {
            window.visible = true
            stackView.push("qrc:/gui/QuitSegue.qml", { "appName": segue.appName })
        })
        newSession.sessionTerminatedByExternal.connect(function() {
            // sessionFinished follows at once and shows why the stream ended.
            console.info("[CliStartStreamSegue] Received external disconnect signal")
        })
        newSession.sessionFinished.connect(function(portTestResult) {
            SdlGamepadKeyNavigation.enable()
            if (segue.cancelled) {
                Qt.exit(segue.exitCancelled)
            } else if (segue.errorText !== "") {
                console.warn("[CliStartStreamSegue] Stream failed: " + segue.errorText)
                window.visible = true
                errorDialog.text = segue.errorText
                errorDialog.open()
            } else {
                Qt.exit(0)
            }
        })
        newSession.readyForDeletion.connect(function() {
            segue.session = null
            gc()
        })
        SdlGamepadKeyNavigation.disable()
        busyTimer.start()
        sessionLoader.active = true
    }

    StackView.onActivated: {
        if (!launcher.isExecuted()) {
            window.toolBarVisible = false
            launcher.sessionCreated.connect(onSessionCreated)
            launcher.failed.connect(onLauncherFailed)
            launcher.appQuitRequired.connect(onAppQuitRequired)
            launcher.execute(ComputerManager)
        }
    }

    Timer {
        id: busyTimer
        interval: 100
        onTriggered: busy.running = true
    }

    // Runs the session once the page has drawn itself: exec holds this thread for the whole
    // stream (the stream window's loop keeps the page's events going).
    Loader {
        id: sessionLoader
        active: false
        asynchronous: true
        sourceComponent: Item {}
        onLoaded: {
            gc()
            segue.session.exec(window)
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
        FilledButton {
            id: cancelButton
            text: "取消"
            width: 90
            height: 40
            anchors.horizontalCenter: parent.horizontalCenter
            fill: "#dc3545"
            onClicked: segue.cancel()
        }
    }

    ErrorDialog {
        id: errorDialog
        onClosed: Qt.exit(segue.exitFailed)
    }

    ErrorDialog {
        id: quitDialog
        property string appName: ""
        offerYes: true
        onRejected: Qt.exit(segue.exitCancelled)
        onAccepted: stackView.push("qrc:/gui/QuitSegue.qml",
                                   { "appName": quitDialog.appName, "quitRunningApp": true })
    }
}
