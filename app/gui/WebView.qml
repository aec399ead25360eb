import QtQuick
import QtQuick.Controls
import QtWebEngine
import QtWebChannel

import StreamingPreferences 1.0

// The web console: the operator's page in a full-window web view, the bridge object "qzBridge"
// through which that page reaches the client, sign-in by the stored auto-login token, the error
// panel, and a second in-window browser for payment pages.
//
// The bridge answers only while the view shows the console origin over https: the web channel is
// attached to the view only then, and every bridge call checks the page's address again when it
// runs (a call may arrive after a navigation).
Item {
    id: page
    objectName: ""

    property string externalUrl: ""
    property bool showExternal: false
    // The address to go back to after the page's renderer process ended.
    property url crashedUrl: ""
    readonly property bool onConsole: webConsolePolicy.isConsoleUrl(webView.url)
    // Set as soon as the view is asked to go elsewhere: the web channel comes off before the
    // other page exists, not only once its address is shown.
    property bool leavingConsole: false

    // Both views: certificate errors are refused unless the policy vouches for the chain.
    function answerCertificateError(error) {
        if (webConsolePolicy.acceptsCertificateError(error)) {
            error.acceptCertificate()
        } else {
            error.rejectCertificate()
        }
    }

    function refuseCall(name) {
        console.warn("[WebView] Bridge call refused, the page is not the console:", name)
    }

    QtObject {
        id: bridge

        signal commandReceived(var command)
        signal commandResult(int result)

        function stream(pcId, app, line, optionsJson) {
            if (!page.onConsole) {
                page.refuseCall("stream")
                return false
            }
            var command = ["client", "connect", String(pcId) + "&" + String(app) + "&" + String(line)]
            if (typeof optionsJson === "string" && optionsJson.length > 2) {
                try {
                    StreamingPreferences.setStreamAlertOptions(optionsJson)
                    command.push(optionsJson)
                } catch (e) {
                    console.warn("setStreamAlertOptions failed:", e)
                }
            }
            commandReceived(command)
            return true
        }

        function cert(token, autologin) {
            if (!page.onConsole) {
                page.refuseCall("cert")
                return false
            }
            commandReceived(["client", "token", String(token) + "&" + String(autologin)])
            return true
        }

        function clearTokenAndCookies() {
            if (!page.onConsole) {
                page.refuseCall("clearTokenAndCookies")
                return false
            }
            // The HTTP cache is not cleared here: in this web engine, clearing it under a live
            // page stalls every later request of that page, so the console would hang right
            // after signing out. The profile keeps its cache in memory only; it goes with the
            // page (below) and with the process.
            webView.runJavaScript("try { localStorage.removeItem('auto_login_token'); " +
                                  "localStorage.removeItem('access_token'); } catch (e) {}")
            return true
        }

        function doAutoLogin() {
            if (!page.onConsole) {
                return false
            }
            var value
            try {
                value = StreamingPreferences.getAutoLoginToken()
                if (value.length > 4) {
                    var token = StreamingPreferences.getCertificateBase64()
                    if (token.length > 0) {
                        value = token
                    }
                } else {
                    value = "None"
                }
            } catch (e) {
                return false
            }
            if (value.length > 4) {
                injectTokenWithRetry(value)
            }
            return true
        }

        function injectTokenWithRetry(token, maxRetries, retryInterval) {
            if (!page.onConsole) {
                page.refuseCall("injectTokenWithRetry")
                return null
            }
            var limit = maxRetries === undefined ? 10 : maxRetries
            var interval = retryInterval === undefined ? 500 : retryInterval
            var timer = Qt.createQmlObject("import QtQuick; Timer { repeat: false }", page)
            timer.interval = interval
            var retries = 0
            var stopped = false
            function finish() {
                stopped = true
                timer.stop()
                timer.destroy()
            }
            function attempt() {
                if (stopped) {
                    return
                }
                webView.runJavaScript(
                    "(function() { var s = null; try { s = window.localStorage; } catch (e) {}" +
                    " return { readyFlag: !!window.qzReadyForAutoLogin," +
                    " autoLoginFn: typeof window.autoLogin === 'function'," +
                    " hasToken: !!(s && s.getItem('auto_login_token') !== null)," +
                    " url: String(location.href)," +
                    " isLoggedIn: !!(s && s.getItem('token') !== null) }; })()",
                    function(probe) {
                        if (stopped) {
                            return
                        }
                        if (!probe) {
                            probe = {}
                        }
                        if (probe.isLoggedIn) {
                            finish()
                        } else if (probe.readyFlag || probe.autoLoginFn) {
                            injectTokenToPage(token)
                            finish()
                        } else if (retries < limit - 1) {
                            retries++
                            timer.start()
                        } else {
                            injectTokenToPage(token)
                            finish()
                        }
                    })
            }
            timer.triggered.connect(attempt)
            Qt.callLater(attempt)
            return { stop: finish }
        }

        function injectTokenToPage(token) {
            if (!page.onConsole) {
                page.refuseCall("injectTokenToPage")
                return false
            }
            // The token is page-independent text, but it goes into script source: encoded as a
            // JSON string literal it cannot end the literal early.
            var literal = JSON.stringify(String(token))
            webView.runJavaScript(
                "(function() { var token = " + literal + ";" +
                " var tokenObj = { auto_login_token: token };" +
                " try { localStorage.setItem('auto_login_token', token); } catch (e) {}" +
                " try { window.dispatchEvent(new CustomEvent('autoLogin', { detail: tokenObj })); } catch (e) {}" +
                " try { if (typeof window.autoLogin === 'function') { window.autoLogin(tokenObj); }" +
                " else { window._qzAutoLoginToken = tokenObj; } } catch (e) {}" +
                " try { window.dispatchEvent(new StorageEvent('storage', { key: 'auto_login_token'," +
                " newValue: token, storageArea: localStorage })); } catch (e) {}" +
                " })()")
            return true
        }

        function openExternalBrowser(url) {
            if (!page.onConsole) {
                page.refuseCall("openExternalBrowser")
                return false
            }
            var text = String(url).trim()
            if (text.length === 0) {
                return false
            }
            if (!webConsolePolicy.isExternalUrlAllowed(text)) {
                console.warn("[WebView] External browser refused, not an https address:", text)
                return false
            }
            page.externalUrl = text
            page.showExternal = true
            return true
        }

        function closeExternalBrowser() {
            if (!page.onConsole) {
                page.refuseCall("closeExternalBrowser")
                return false
            }
            // Not inside the page's call: closing destroys the external view.
            Qt.callLater(page.closeExternal)
            return true
        }

        function handleCommand(command) {
            if (!page.onConsole) {
                page.refuseCall("handleCommand")
                return false
            }
            if (typeof commandParser === "undefined" || !commandParser) {
                console.warn("qzBridge已被销毁，忽略命令")
                return false
            }
            var args = []
            if (command && command.length !== undefined) {
                for (var i = 0; i < command.length; i++) {
                    args.push(String(command[i]))
                }
            }
            var result = commandParser.handleWebCommand(args)
            try {
                commandResult(result)
            } catch (e) {
                console.warn("对象已销毁", e)
            }
            return result
        }

        // Each command runs on a later turn of the event loop, never inside the page's call.
        onCommandReceived: function(command) {
            Qt.callLater(function() {
                if (typeof bridge === "undefined" || !bridge) {
                    console.warn("qzBridge已被销毁，忽略命令")
                    return
                }
                bridge.handleCommand(command)
            })
        }
    }

    WebChannel {
        id: channel
    }

    function closeExternal() {
        page.showExternal = false
        page.externalUrl = ""
    }

    readonly property string blockContextMenuScript:
        "(function() { if (window.__qzNoContextMenu) { return; } window.__qzNoContextMenu = true;" +
        " document.addEventListener('contextmenu', function(e) { e.preventDefault(); e.stopPropagation(); return false; }, true);" +
        " document.addEventListener('selectstart', function(e) { e.preventDefault(); e.stopPropagation(); return false; }, true);" +
        " window.oncontextmenu = function() { return false; }; })()"

    readonly property string disconnectSignalsScript:
        "(function() { try { var c = window.signalConnections; if (c && window.disconnectFromSignal) {" +
        " Object.keys(c).forEach(function(k) { try { window.disconnectFromSignal(k); } catch (e) {} }); } } catch (e) {} })()"

    readonly property string bootstrapScript:
        "(function() {" +
        " function ready() {" +
        "  new QWebChannel(qt.webChannelTransport, function(channel) {" +
        "   window.qzBridge = channel.objects.qzBridge;" +
        "   window.signalConnections = {};" +
        "   window.connectToSignal = function(signal, callback) {" +
        "    var target = window.qzBridge && window.qzBridge[signal];" +
        "    if (!target) { return null; }" +
        "    if (window.signalConnections[signal]) {" +
        "     try { target.disconnect(window.signalConnections[signal]); } catch (e) {} }" +
        "    window.signalConnections[signal] = callback;" +
        "    return target.connect(callback); };" +
        "   window.disconnectFromSignal = function(signal) {" +
        "    try { var cb = window.signalConnections[signal];" +
        "     if (cb) { window.qzBridge[signal].disconnect(cb); delete window.signalConnections[signal]; } } catch (e) {} };" +
        "   if (typeof window.onQzBridgeReady === 'function') { try { window.onQzBridgeReady(); } catch (e) {} }" +
        "   window.dispatchEvent(new Event('qzBridgeReady'));" +
        "  }); }" +
        " if (typeof qt === 'undefined' || !qt.webChannelTransport) { return; }" +
        " if (typeof QWebChannel === 'undefined') {" +
        "  var s = document.createElement('script'); s.src = 'qrc:///qtwebchannel/qwebchannel.js';" +
        "  s.onload = ready; (document.head || document.documentElement).appendChild(s);" +
        " } else { ready(); }" +
        "})()"

    WebEngineProfile {
        id: consoleProfile
        offTheRecord: true
        httpUserAgent: "ZAZorero/1.0 (Qt)"
        persistentCookiesPolicy: WebEngineProfile.NoPersistentCookies
    }

    WebEngineProfile {
        id: externalProfile
        offTheRecord: true
        httpUserAgent: "ZAZorero/1.0 (Qt)"
        persistentCookiesPolicy: WebEngineProfile.NoPersistentCookies
    }

    WebEngineView {
        id: webView
        anchors.fill: parent
        visible: !page.showExternal
        profile: consoleProfile
        backgroundColor: "white"
        url: oemMainUrl
        // Attached only while the console itself is shown.
        webChannel: page.onConsole && !page.leavingConsole ? channel : null

        onNavigationRequested: function(request) {
            if (request.isMainFrame) {
                page.leavingConsole = !webConsolePolicy.isConsoleUrl(request.url)
            }
        }

        settings.javascriptEnabled: true
        settings.javascriptCanOpenWindows: true
        settings.javascriptCanAccessClipboard: true
        settings.localStorageEnabled: true
        settings.webGLEnabled: true
        settings.errorPageEnabled: true
        settings.localContentCanAccessFileUrls: true
        settings.localContentCanAccessRemoteUrls: false
        settings.allowRunningInsecureContent: false
        settings.allowGeolocationOnInsecureOrigins: false

        onCertificateError: function(error) {
            page.answerCertificateError(error)
        }

        onContextMenuRequested: function(request) {
            request.accepted = true
        }

        onLoadingChanged: function(request) {
            if (request.status === WebEngineView.LoadStartedStatus) {
                webView.runJavaScript(page.disconnectSignalsScript)
                errorPanel.visible = false
            } else if (request.status === WebEngineView.LoadFailedStatus) {
                // From here the shown address alone decides (a refused navigation never left).
                page.leavingConsole = false
                errorPanel.message = request.errorString.indexOf("ERR_INTERNET_DISCONNECTED") >= 0
                        ? "当前您的网络未连接到互联网\n\n无法显示此页面，因为您的电脑已经离线\n\n请检查网线、调制解调器和路由器\n重新连接到 Wi-Fi 网络"
                        : "连接服务器失败，请检查网络，或等待恢复。"
                console.warn("[WebView] The console page did not load:", request.errorString,
                             "- showing:", errorPanel.message.replace(/\n/g, " "))
                errorPanel.visible = true
            } else if (request.status === WebEngineView.LoadSucceededStatus) {
                page.leavingConsole = false
                errorPanel.visible = false
                bridge.doAutoLogin()
                webView.runJavaScript(page.blockContextMenuScript)
                if (page.onConsole) {
                    webView.runJavaScript(page.bootstrapScript)
                }
            }
        }

        onRenderProcessTerminated: function(terminationStatus, exitCode) {
            var status
            switch (terminationStatus) {
            case WebEngineView.NormalTerminationStatus:
                status = "正常终止"
                break
            case WebEngineView.AbnormalTerminationStatus:
                status = "异常终止"
                break
            case WebEngineView.CrashedTerminationStatus:
                status = "崩溃"
                break
            case WebEngineView.KilledTerminationStatus:
                status = "被杀死"
                break
            default:
                status = "未知状态"
            }
            console.error("[WebView] 页面渲染进程结束:", status, "退出码:", exitCode)
            Qt.callLater(function() {
                try {
                    page.crashedUrl = webView.url
                    webView.url = "about:blank"
                    crashRecovery.restart()
                } catch (e) {
                    console.warn("处理崩溃时出错:", e)
                }
            })
        }

        Component.onCompleted: webView.runJavaScript(page.blockContextMenuScript)
    }

    Timer {
        id: crashRecovery
        interval: 1000
        repeat: false
        onTriggered: {
            try {
                console.debug("执行崩溃恢复：重新加载页面")
                webView.url = page.crashedUrl
            } catch (e) {
                console.warn("重载页面失败:", e)
            }
        }
    }

    // The right button never reaches the page; every other button does.
    MouseArea {
        anchors.fill: webView
        enabled: webView.visible
        acceptedButtons: Qt.RightButton
        onPressed: function(mouse) { mouse.accepted = true }
        onReleased: function(mouse) { mouse.accepted = true }
        onClicked: function(mouse) { mouse.accepted = true }
    }

    BusyIndicator {
        anchors.centerIn: parent
        running: webView.loading && !errorPanel.visible && !page.showExternal
    }

    Rectangle {
        id: errorPanel
        objectName: "errorPanel"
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
                onClicked: {
                    console.warn("[WebView] Reloading the console page")
                    errorPanel.visible = false
                    webView.url = oemMainUrl
                    webView.reload()
                }
            }
        }
    }

    // The external browser (payment pages): over the whole page, the console kept underneath.
    Item {
        id: externalBrowser
        anchors.fill: parent
        visible: page.showExternal

        Rectangle {
            id: externalHeader
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 50
            color: "#f5f5f5"

            Button {
                text: "返回"
                width: 80
                height: 36
                anchors.left: parent.left
                anchors.leftMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                onClicked: page.closeExternal()
            }
            Label {
                anchors.centerIn: parent
                text: "支付完成后请等待付款验证"
                font.pixelSize: 16
                font.bold: true
                color: "black"
            }
        }

        // Made only while shown: a hidden view would keep a renderer process of its own running,
        // and the web engine does not survive that renderer's end.
        Loader {
            id: externalLoader
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: externalHeader.bottom
            anchors.bottom: parent.bottom
            active: page.showExternal
            sourceComponent: Component {
                WebEngineView {
                    id: externalView
                    profile: externalProfile
                    backgroundColor: "white"
                    url: page.externalUrl

                    settings.javascriptEnabled: true
                    settings.javascriptCanOpenWindows: true
                    settings.javascriptCanAccessClipboard: true
                    settings.localStorageEnabled: true
                    settings.webGLEnabled: true
                    settings.errorPageEnabled: true
                    settings.localContentCanAccessFileUrls: true
                    settings.localContentCanAccessRemoteUrls: false
                    settings.allowRunningInsecureContent: false
                    settings.allowGeolocationOnInsecureOrigins: false

                    property string failure: ""

                    onCertificateError: function(error) {
                        page.answerCertificateError(error)
                    }
                    onContextMenuRequested: function(request) {
                        request.accepted = true
                    }
                    // Like the console: the page comes back a second later.
                    onRenderProcessTerminated: function(terminationStatus, exitCode) {
                        console.error("[WebView] External browser renderer ended, exit code:",
                                      exitCode)
                        Qt.callLater(function() {
                            externalView.url = "about:blank"
                            externalRecovery.restart()
                        })
                    }

                    Timer {
                        id: externalRecovery
                        interval: 1000
                        repeat: false
                        onTriggered: externalView.url = page.externalUrl
                    }
                    onLoadingChanged: function(request) {
                        if (request.status === WebEngineView.LoadStartedStatus) {
                            failure = ""
                        } else if (request.status === WebEngineView.LoadFailedStatus) {
                            failure = "加载失败: " + request.errorString
                        }
                    }
                }
            }
        }

        BusyIndicator {
            anchors.centerIn: externalLoader
            running: externalLoader.item !== null && externalLoader.item.loading
        }

        Label {
            anchors.centerIn: externalLoader
            visible: externalLoader.item !== null && externalLoader.item.failure.length > 0
            text: externalLoader.item !== null ? externalLoader.item.failure : ""
            color: "red"
            font.pixelSize: 16
        }
    }

    Component.onCompleted: {
        channel.registerObject("qzBridge", bridge)
        if (!webView.loading && webView.loadProgress === 100) {
            bridge.doAutoLogin()
        }
    }

    Component.onDestruction: {
        consoleProfile.clearHttpCache()
        channel.deregisterObject(bridge)
    }
}
