// The stand-in web console: sign-in, auto-login and the PC list, driving the client only
// through window.qzBridge, which the client puts into the page after it has loaded. Everything
// the page sees and does is reported to the server's trace, for the client's tests.
(function () {
    "use strict";

    const settings = JSON.parse(document.getElementById("console-config").textContent);
    const ACTIONS_EVERY_MS = 200;
    const ACTIONS_FOR_MS = 10 * 60 * 1000;
    const REQUEST_TIMEOUT_MS = 10000;
    const $ = (id) => document.getElementById(id);

    // --- trace: sent in order, one batch at a time ----------------------------------------
    const loadId = Math.random().toString(36).slice(2, 10);
    let pageSeq = 0;
    let outbox = [];
    let sending = false;

    function trace(fields) {
        outbox.push(Object.assign({page: "desktop", loadId: loadId, pageSeq: ++pageSeq}, fields));
        flush();
    }

    function flush() {
        if (sending || outbox.length === 0) {
            return;
        }
        sending = true;
        const batch = outbox;
        outbox = [];
        fetch("/api/v1/console/trace", {
            method: "POST", headers: {"Content-Type": "application/json"},
            body: JSON.stringify(batch), keepalive: true,
        }).catch(() => {
            // The server is gone; there is nobody left to tell.
        }).finally(() => {
            sending = false;
            flush();
        });
    }

    window.addEventListener("pagehide", () => {
        if (outbox.length) {
            navigator.sendBeacon("/api/v1/console/trace",
                new Blob([JSON.stringify(outbox)], {type: "application/json"}));
            outbox = [];
        }
    });

    function valueForTrace(value) {
        return value === undefined ? null : value;
    }

    // --- server requests ------------------------------------------------------------------
    async function api(method, path, body, token) {
        const headers = {};
        if (body !== undefined) {
            headers["Content-Type"] = "application/json";
        }
        if (token) {
            headers.Authorization = "Bearer " + token;
        }
        const abort = new AbortController();
        const timer = setTimeout(() => abort.abort(), REQUEST_TIMEOUT_MS);
        try {
            const r = await fetch(path, {
                method: method, headers: headers, signal: abort.signal,
                body: body === undefined ? undefined : JSON.stringify(body),
            });
            let data = null;
            try {
                data = await r.json();
            } catch (e) {
                data = null;
            }
            return {status: r.status, body: data};
        } catch (e) {
            return {status: 0, body: {error: String(e)}};
        } finally {
            clearTimeout(timer);
        }
    }

    function errorText(r) {
        return r.body && typeof r.body.error === "string" ? r.body.error : "HTTP " + r.status;
    }

    // --- the bridge -----------------------------------------------------------------------
    let bridge = null;
    let pendingCert = null;
    let polling = false;

    function seeBridge(via) {
        trace({event: "bridgeReady", via: via, hasBridge: !!window.qzBridge});
        if (!window.qzBridge || bridge === window.qzBridge) {
            return;
        }
        bridge = window.qzBridge;
        connectResults();
        if (pendingCert) {
            const [token, autologin, by] = pendingCert;
            pendingCert = null;
            sendCert(token, autologin, by);
        }
        pollActions();
    }

    window.onQzBridgeReady = () => seeBridge("onQzBridgeReady");
    window.addEventListener("qzBridgeReady", () => seeBridge("event"));

    function onCommandResult(result) {
        trace({event: "commandResult", result: valueForTrace(result)});
        $("status").textContent = result === 6 ? "操作成功 (6)"
            : result === 7 ? "操作失败 (7)" : "结果: " + result;
    }

    function connectResults() {
        if (typeof window.connectToSignal === "function") {
            window.connectToSignal("commandResult", onCommandResult);
        } else if (bridge.commandResult && typeof bridge.commandResult.connect === "function") {
            trace({event: "noConnectToSignal"});
            bridge.commandResult.connect(onCommandResult);
        } else {
            trace({event: "noCommandResultSignal"});
        }
    }

    // Calls qzBridge[name](...args, callback); the callback's value is traced when it comes.
    function callBridge(name, args, by) {
        if (!bridge) {
            trace({event: "called", call: name, by: by, error: "the bridge is not ready"});
            return;
        }
        if (typeof bridge[name] !== "function") {
            trace({event: "called", call: name, by: by, error: "no such function"});
            return;
        }
        try {
            bridge[name](...args, (value) => trace({
                event: "called", call: name, by: by, result: valueForTrace(value),
                resultType: typeof value,
            }));
        } catch (e) {
            trace({event: "called", call: name, by: by, error: String(e)});
        }
    }

    function sendCert(token, autologin, by) {
        trace({event: "cert", autologin: autologin, tokenLength: token.length, via: by,
               bridge: !!bridge});
        if (!bridge) {
            pendingCert = [token, autologin, by];  // handed over once the bridge is there
            return;
        }
        callBridge("cert", [token, autologin], "page");
    }

    // --- views ----------------------------------------------------------------------------
    function geometry() {
        const elements = {};
        for (const el of document.querySelectorAll("button[id], input[id]")) {
            if (el.offsetParent === null) {
                continue;  // not shown
            }
            const box = el.getBoundingClientRect();
            elements[el.id] = {x: box.left, y: box.top, width: box.width, height: box.height};
        }
        return {devicePixelRatio: window.devicePixelRatio,
                viewport: {width: window.innerWidth, height: window.innerHeight},
                scroll: {x: window.scrollX, y: window.scrollY}, elements: elements};
    }

    // Two frames let the layout settle; the timer covers a view that is not shown, where
    // frames do not come.
    function afterLayout() {
        return new Promise((resolve) => {
            requestAnimationFrame(() => requestAnimationFrame(resolve));
            setTimeout(resolve, 200);
        });
    }

    function signedIn() {
        return !!localStorage.getItem("token");
    }

    function showSignedOutBar() {
        $("top-up").hidden = true;
        $("sign-out").hidden = true;
    }

    function showForm() {
        showSignedOutBar();
        $("pcs").hidden = true;
        $("signin").hidden = false;
    }

    function renderPcs(pcs, failed) {
        const box = $("pcs");
        for (const card of box.querySelectorAll(".card")) {
            card.remove();
        }
        $("pcs-error").hidden = !failed;
        pcs.forEach((pc, index) => {
            const card = document.createElement("div");
            card.className = "card";
            card.style.left = (24 + (index % 3) * 410) + "px";
            card.style.top = (24 + Math.floor(index / 3) * 210) + "px";
            const line = (cls, text) => {
                const el = document.createElement("div");
                el.className = cls;
                el.textContent = text;
                card.appendChild(el);
            };
            line("name", pc.name);
            line("pc-id", pc.pcId);
            const minutes = Math.floor(Number(pc.remainingSeconds) / 60);
            line("detail", pc.app + (pc.line ? " · 线路 " + pc.line : "") + " · 剩余 " +
                 minutes + " 分钟");
            const button = document.createElement("button");
            button.type = "button";
            button.id = "connect-" + index;
            button.textContent = "连接";
            button.addEventListener("click", () => connect(pc));
            card.appendChild(button);
            box.appendChild(card);
        });
        $("signin").hidden = true;
        box.hidden = false;
        $("top-up").hidden = false;
        $("sign-out").hidden = false;
    }

    // Shows the PC list; false when the session is not (or no longer) valid.
    async function showList() {
        const r = await api("GET", "/api/v1/console/pcs", undefined, localStorage.getItem("token"));
        if (r.status === 200 && r.body && Array.isArray(r.body.pcs)) {
            renderPcs(r.body.pcs, false);
            await afterLayout();
            trace(Object.assign({event: "pcsShown", pcIds: r.body.pcs.map((pc) => pc.pcId)},
                                geometry()));
            return true;
        }
        trace({event: "pcsFailed", status: r.status, error: errorText(r)});
        if (r.status === 401) {
            forgetToken();
            showForm();
            return false;
        }
        renderPcs([], true);
        return true;
    }

    // --- signing in and out ---------------------------------------------------------------
    function storeToken(token) {
        localStorage.setItem("token", token);
        localStorage.setItem("access_token", token);
    }

    function forgetToken() {
        localStorage.removeItem("token");
        localStorage.removeItem("access_token");
    }

    async function signIn(username, password, autoLogin, by) {
        $("login-error").textContent = "";
        const r = await api("POST", "/api/v1/console/login",
                            {username: username, password: password});
        if (r.status !== 200 || !r.body || typeof r.body.access_token !== "string") {
            $("login-error").textContent = "登录失败: " + errorText(r);
            trace({event: "signInFailed", status: r.status, error: errorText(r), by: by});
            return;
        }
        storeToken(r.body.access_token);
        sendCert(r.body.access_token, autoLogin ? "enabled" : "None", "form");
        trace({event: "signedIn", via: "form", by: by});
        await showList();
    }

    $("signin").addEventListener("submit", (e) => {
        e.preventDefault();
        signIn($("username").value, $("password").value, $("autologin").checked, "user");
    });

    function signOut(by) {
        forgetToken();
        callBridge("clearTokenAndCookies", [], "page");
        trace({event: "signedOut", by: by});
        showForm();
    }

    $("sign-out").addEventListener("click", () => signOut("user"));

    $("top-up").addEventListener("click", () => {
        const url = location.origin + "/pay";
        trace({event: "topUp", url: url});
        callBridge("openExternalBrowser", [url], "page");
    });

    function connect(pc) {
        const token = localStorage.getItem("token") || "";
        const options = settings.alertOptions !== null ? settings.alertOptions : {
            remainingSeconds: pc.remainingSeconds,
            thresholdsMinutes: [5, 10, 30],
            remainingQuery: {
                url: location.origin + "/api/v1/console/remaining",
                method: "POST",
                headers: {"Authorization": "Bearer " + token, "Content-Type": "application/json"},
                body: JSON.stringify({pcId: pc.pcId}),
                intervalSec: 10,
            },
        };
        const optionsJson = JSON.stringify(options);
        trace({event: "stream", pcId: pc.pcId, app: pc.app, line: pc.line,
               optionsJson: optionsJson});
        callBridge("stream", [pc.pcId, pc.app, pc.line, optionsJson], "page");
    }

    // --- auto-login -----------------------------------------------------------------------
    function tokenLength(value) {
        return typeof value === "string" ? value.length : null;
    }

    async function autoSignIn(token) {
        const r = await api("POST", "/api/v1/console/autologin", {auto_login_token: token});
        if (r.status !== 200 || !r.body || typeof r.body.access_token !== "string") {
            trace({event: "autoLoginFailed", status: r.status, error: errorText(r)});
            return;
        }
        storeToken(r.body.access_token);
        sendCert(r.body.access_token, "enabled", "autologin");
        trace({event: "signedIn", via: "autologin",
               certificateSha256: r.body.certificateSha256});
        await showList();
    }

    if (settings.defineAutoLogin) {
        window.autoLogin = function (tokenObject) {
            const token = tokenObject ? tokenObject.auto_login_token : undefined;
            trace({event: "autoLoginCalled", tokenLength: tokenLength(token)});
            if (typeof token !== "string") {
                trace({event: "autoLoginFailed", status: 0, error: "no auto_login_token"});
                return;
            }
            autoSignIn(token);
        };
    }

    // Capture on window sees the event whether it was sent to window or to document.
    window.addEventListener("autoLogin", (e) => {
        const detail = e.detail && typeof e.detail === "object" ? e.detail : {};
        const target = e.target === window ? "window"
            : e.target === document ? "document" : "other";
        trace({event: "autoLoginEvent", key: Object.keys(detail).join(","),
               tokenLength: tokenLength(detail.auto_login_token), target: target});
    }, true);

    window.addEventListener("storage", (e) => {
        const value = e.newValue !== null && e.newValue !== undefined ? e.newValue
            : e.key ? localStorage.getItem(e.key) : null;
        trace({event: "storage", key: e.key, tokenLength: tokenLength(value),
               fallbackTokenLength: tokenLength(window._qzAutoLoginToken &&
                                                window._qzAutoLoginToken.auto_login_token)});
    });

    // --- test actions ---------------------------------------------------------------------
    function connectToSignalTwice() {
        if (typeof window.connectToSignal !== "function") {
            trace({event: "actionFailed", error: "window.connectToSignal is not a function"});
            return;
        }
        for (const callback of ["first", "second"]) {
            window.connectToSignal("commandResult", (result) => trace({
                event: "commandResult", result: valueForTrace(result), callback: callback,
            }));
        }
    }

    async function runAction(action) {
        trace({event: "action", action: action});
        if (typeof action.call === "string") {
            callBridge(action.call, Array.isArray(action.args) ? action.args : [], "action");
        } else if (typeof action.navigate === "string") {
            location.href = action.navigate;
        } else if (typeof action.click === "string") {
            const el = $(action.click);
            if (el) {
                el.click();
            } else {
                trace({event: "actionFailed", error: "no element " + action.click});
            }
        } else if (action.signIn && typeof action.signIn === "object") {
            const s = action.signIn;
            showForm();
            $("username").value = String(s.username || "");
            $("password").value = String(s.password || "");
            $("autologin").checked = !!s.autoLogin;
            await signIn($("username").value, $("password").value, $("autologin").checked,
                         "action");
        } else if (action.signOut) {
            signOut("action");
        } else if (action.connectToSignalTwice) {
            connectToSignalTwice();
        } else {
            trace({event: "actionFailed", error: "unknown action"});
        }
    }

    async function pollActions() {
        if (polling) {
            return;
        }
        polling = true;
        const until = Date.now() + ACTIONS_FOR_MS;
        while (Date.now() < until) {
            const r = await api("GET", "/api/v1/console/actions");
            if (r.status === 200 && r.body && Array.isArray(r.body.actions)) {
                for (const action of r.body.actions) {
                    if (action && typeof action === "object") {
                        await runAction(action);
                    }
                }
            }
            await new Promise((resolve) => setTimeout(resolve, ACTIONS_EVERY_MS));
        }
        trace({event: "actionsStopped"});
    }

    // --- start ----------------------------------------------------------------------------
    async function start() {
        if (window.qzBridge) {
            seeBridge("already");
        }
        let shown = false;
        if (signedIn()) {
            shown = await showList();
        } else {
            showForm();
        }
        await afterLayout();
        trace(Object.assign({event: "loaded", signedIn: shown && signedIn(), url: location.href},
                            geometry()));
    }

    window.addEventListener("load", () => {
        if (settings.autoLoginReady) {
            setTimeout(() => {
                window.qzReadyForAutoLogin = true;
                trace({event: "readyForAutoLogin"});
            }, 300);
        }
    });

    start();
}());
