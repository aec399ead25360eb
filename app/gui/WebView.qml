import QtQuick
import QtQuick.Controls
import QtWebEngine

// The web console. The page bridge and auto sign-in arrive with the console page; this shows the
// console and says so clearly when it cannot be reached.
Item {
    id: page
    objectName: ""

    WebEngineProfile {
        id: consoleProfile
        offTheRecord: true
        httpUserAgent: "ZAZorero/1.0 (Qt)"
        persistentCookiesPolicy: WebEngineProfile.NoPersistentCookies
    }

    WebEngineView {
        id: webView
        anchors.fill: parent
        profile: consoleProfile
        backgroundColor: "white"
        url: oemMainUrl
        settings.javascriptEnabled: true
        settings.localStorageEnabled: true
        settings.errorPageEnabled: true

        onLoadingChanged: function(request) {
            if (request.status === WebEngineView.LoadStartedStatus) {
                errorPanel.visible = false
            } else if (request.status === WebEngineView.LoadFailedStatus) {
                errorPanel.message = request.errorString.indexOf("ERR_INTERNET_DISCONNECTED") >= 0
                        ? "当前您的网络未连接到互联网\n\n无法显示此页面，因为您的电脑已经离线\n\n请检查网线、调制解调器和路由器\n重新连接到 Wi-Fi 网络"
                        : "连接服务器失败，请检查网络，或等待恢复。"
                errorPanel.visible = true
            } else if (request.status === WebEngineView.LoadSucceededStatus) {
                errorPanel.visible = false
            }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: webView.loading && !errorPanel.visible
    }

    Rectangle {
        id: errorPanel
        property string message: ""
        anchors.fill: parent
        color: "white"
        visible: false

        Column {
            anchors.centerIn: parent
            spacing: 20

            Rectangle {
                width: 64
                height: 64
                radius: 32
                color: "#f5f5f5"
                anchors.horizontalCenter: parent.horizontalCenter
                Label {
                    anchors.centerIn: parent
                    text: "!"
                    font.pixelSize: 36
                    font.bold: true
                    color: "#007bff"
                }
            }
            Label {
                text: errorPanel.message
                font.pixelSize: 16
                color: "black"
                horizontalAlignment: Text.AlignHCenter
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Button {
                text: "刷新页面"
                width: 120
                height: 40
                highlighted: true
                anchors.horizontalCenter: parent.horizontalCenter
                onClicked: webView.reload()
            }
        }
    }
}
