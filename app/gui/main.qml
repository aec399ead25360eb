import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

import StreamingPreferences 1.0
import SystemProperties 1.0
import SdlGamepadKeyNavigation 1.0

ApplicationWindow {
    id: window
    width: 1280
    height: 740
    minimumWidth: 1280
    minimumHeight: 740
    title: "Halvex"
    color: "white"
    // Our own tool bar replaces the system title bar.
    flags: Qt.Window | Qt.FramelessWindowHint

    Material.theme: Material.Light
    Material.primary: "#FFFFDC"
    Material.accent: Material.Blue
    Material.foreground: "black"

    property alias toolBarVisible: toolBar.visible

    Component.onCompleted: {
        if (!SystemProperties.hasDesktopEnvironment) {
            window.showFullScreen()
        } else if (StreamingPreferences.uiDisplayMode === StreamingPreferences.UI_MAXIMIZED) {
            window.showMaximized()
        } else if (StreamingPreferences.uiDisplayMode === StreamingPreferences.UI_FULLSCREEN) {
            window.showFullScreen()
        } else {
            window.show()
        }
        SdlGamepadKeyNavigation.enable()
        stackView.push(initialView ? initialView : "qrc:/gui/WebView.qml")
    }

    Connections {
        target: SingleInstanceController
        function onSecondaryInstanceStarted() {
            console.warn("收到第二个实例的启动信号，确保窗口可见")
            if (window.visibility === Window.Minimized) {
                window.showNormal()
            }
            window.raise()
            window.requestActivate()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: "white"
        radius: 10
        border.color: "#e0e0e0"
    }

    header: Rectangle {
        id: toolBar
        height: 45
        color: "white"
        radius: 10

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton
            onPressed: window.startSystemMove()
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            spacing: 8

            Image {
                source: LOGO_PATH
                sourceSize.width: 150
                sourceSize.height: 40
                Layout.preferredWidth: 150
                Layout.preferredHeight: 40
                fillMode: Image.PreserveAspectFit
                ToolTip.visible: logoArea.containsMouse
                ToolTip.delay: 1000
                ToolTip.text: "双击Logo重载界面"
                MouseArea {
                    id: logoArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onDoubleClicked: stackView.replace(null, "qrc:/gui/WebView.qml")
                }
            }

            Label {
                text: "V" + SystemProperties.versionString
                color: "grey"
            }

            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: stackView.currentItem ? stackView.currentItem.objectName : ""
                font.pixelSize: 16
            }

            ToolButton {
                text: "—"
                Layout.preferredWidth: 45
                Layout.preferredHeight: 45
                onClicked: window.showMinimized()
            }
            ToolButton {
                text: window.visibility === Window.Maximized ? "❐" : "☐"
                Layout.preferredWidth: 45
                Layout.preferredHeight: 45
                onClicked: window.visibility === Window.Maximized ? window.showNormal()
                                                                  : window.showMaximized()
            }
            ToolButton {
                text: "✕"
                Layout.preferredWidth: 45
                Layout.preferredHeight: 45
                onClicked: quitDialog.open()
            }
        }
    }

    StackView {
        id: stackView
        anchors.fill: parent
    }

    ErrorDialog {
        id: quitDialog
        text: "是否确定退出客户端？"
        offerYes: true
        onAccepted: window.close()
    }
}
