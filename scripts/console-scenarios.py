#!/usr/bin/env python3
"""The console process as a user meets it: the real client with its web engine showing the
stand-in operator's console page, which drives the client only through the page bridge.

Each scenario checks what the page, the operator and the operating system saw: the page's trace
(every bridge call and its answer, the auto-login steps in order), the operator's request log
(the certificate upload), the streaming processes the console started (their exact command
lines, read from the process table) and screenshots. Prints a line per scenario and exits 1 when
any failed. Must run inside scripts/sandbox, on an X server of its own (scripts/own-xvfb).

    console-scenarios.py --build BUILD_DIR --out OUT_DIR [--only NAME[,NAME...]]
"""

import argparse
import base64
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time
import traceback

from streamworld import (Failure, World, check_test_card, colour_centre, fail, find_window,
                         screenshot, wait_for, window_geometry, xdotool)

PAGE_LIMIT_S = 60
# The web view sits below the window's 45-pixel tool bar.
TOOL_BAR_PX = 45


def certificate_sha256(pem_path):
    der = subprocess.run(["openssl", "x509", "-in", pem_path, "-outform", "DER"],
                         capture_output=True, check=True, timeout=30).stdout
    return hashlib.sha256(der).hexdigest()


class Console:
    """One console process of the world and what its page reports."""

    def __init__(self, world, log_name):
        self.world = world
        self.seen = 0  # trace entries before this are old news
        self.process = world.start_console(log_name=log_name)
        # Qt makes a 1x1 helper window of the same name first; wait for the real one.
        deadline = time.monotonic() + PAGE_LIMIT_S
        self.window = None
        while time.monotonic() < deadline:
            window = find_window("Halvex", deadline)
            if window is not None and window_geometry(window)[2] >= 200:
                self.window = window
                break
            time.sleep(0.2)
        if self.window is None:
            fail("no console window")

    def trace(self):
        return self.world.operator_call("GET", "/trace")["trace"]

    def wait(self, what, match, limit_s=20, since=None):
        """The first trace entry after `since` (default: the last mark) that `match` accepts."""
        start_seq = self.seen if since is None else since
        found = wait_for(what, lambda: next(
            (e for e in self.trace() if e["seq"] > start_seq and match(e)), None), limit_s)
        return found

    def mark(self):
        trace = self.trace()
        self.seen = trace[-1]["seq"] if trace else 0
        return self.seen

    def act(self, *actions):
        self.world.operator_call("POST", "/actions", list(actions))

    def call(self, name, *args, limit_s=20):
        """Calls a bridge function from the page; returns the value its callback got."""
        since = self.mark()
        self.act({"call": name, "args": list(args)})
        event = self.wait("the answer to %s" % name, lambda e: e.get("event") == "called"
                          and e.get("call") == name and e.get("by") == "action", limit_s, since)
        if "error" in event:
            fail("%s could not be called: %s" % (name, event["error"]))
        return event.get("result")

    def log(self):
        return self.world.console_log()

    def screenshot(self, name):
        path = os.path.join(self.world.out, name + ".png")
        screenshot(self.window, path)
        return path

    def click_element(self, event, element):
        """Clicks a page element, by the geometry the page reported, with real X input."""
        box = event["elements"].get(element)
        if box is None:
            fail("the page shows no %s" % element)
        ratio = event.get("devicePixelRatio") or 1
        x = int((box["x"] + box["width"] / 2) * ratio)
        y = int((box["y"] + box["height"] / 2) * ratio) + TOOL_BAR_PX
        xdotool("mousemove", "--window", self.window, x, y)
        xdotool("click", 1)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)


def upload_requests(world):
    return [r for r in world.operator_call("GET", "/requests")["requests"]
            if r["path"] == "/api/v1/desktop/upcert"]


def setting(world, name):
    with open(world.settings_path, errors="replace") as f:
        for line in f:
            if line.startswith(name + "="):
                return line.split("=", 1)[1].rstrip("\n")
    return None


def signed_in_console(world, log_name):
    """A console whose page is signed in by the form (auto-login chosen)."""
    console = Console(world, log_name)
    console.wait("the bridge", lambda e: e.get("event") == "bridgeReady", PAGE_LIMIT_S)
    since = console.mark()
    console.act({"signIn": {"username": "demo", "password": "demo", "autoLogin": True}})
    console.wait("the PC list", lambda e: e.get("event") == "pcsShown", 30, since)
    console.wait("the upload's answer", lambda e: e.get("event") == "commandResult", 30, since)
    return console


def new_stream(world, before, limit_s=20):
    """The streaming process the console started since `before` (pids)."""
    return wait_for("a streaming process", lambda: next(
        ((pid, argv) for pid, argv in world.detached_streams() if pid not in before), None),
        limit_s)


# --- scenarios --------------------------------------------------------------------------------

def connect_from_console(world, notes):
    """Sign-in, the certificate upload, a real click on the first cloud PC, the streaming process
    with its exact command line, and the stream itself."""
    # The page's cloud PC names the stand-in host by its address: there is no name server here
    # to resolve a host name for it.
    pc_id = "127.0.0.1:%d" % world.http_port
    world.operator_call("POST", "/config", {"consolePcs": [
        {"pcId": pc_id, "name": "standin-host", "app": "Desktop", "line": "line",
         "remainingSeconds": 3600}]})
    console = Console(world, "connect.log")
    ready = console.wait("the bridge", lambda e: e.get("event") == "bridgeReady", PAGE_LIMIT_S)
    time.sleep(1)
    notes.append("sign-in page: " + console.screenshot("console-sign-in"))
    if "Running as root: the web engine's sandbox is switched off" not in console.log():
        fail("no log line says the sandbox is off")

    since = console.mark()
    console.act({"signIn": {"username": "demo", "password": "demo", "autoLogin": True}})
    result = console.wait("the upload's answer",
                          lambda e: e.get("event") == "commandResult", 30, since)
    if result["result"] != 6:
        fail("the certificate upload answered %r, not 6" % result["result"])
    uploads = upload_requests(world)
    if len(uploads) != 1:
        fail("%d uploads, not one" % len(uploads))
    upload = uploads[0]
    tokens = [t["token"] for t in world.operator_call("GET", "/tokens")["tokens"]]
    headers = {k.lower(): v for k, v in upload["headers"]}
    if headers.get("authorization") not in ["Bearer " + t for t in tokens]:
        fail("the upload's Authorization is %r" % headers.get("authorization"))
    if headers.get("content-type") != "application/json":
        fail("the upload's Content-Type is %r" % headers.get("content-type"))
    body = upload["body"]
    members = re.findall(r'^    "(\w+)": ', body, re.M)
    if members != ["certificate", "hostname", "key"]:
        fail("the upload's members are %r, indented %r" % (members, body[:40]))
    if upload["bodyCertSha256"] != certificate_sha256(world.client_cert):
        fail("the upload does not carry the client's certificate")
    key = base64.b64decode(json.loads(body)["key"])
    if b"PRIVATE KEY" not in key:
        fail("the upload does not carry the private key")
    if setting(world, "autologintoken") != "enabled":
        fail("the auto-login wish was not stored: %r" % setting(world, "autologintoken"))

    shown = console.wait("the PC list", lambda e: e.get("event") == "pcsShown", 30, since)
    time.sleep(1)
    notes.append("cloud PCs: " + console.screenshot("console-pcs"))
    since = console.mark()
    before = [pid for pid, _ in world.detached_streams()]
    console.click_element(shown, "connect-0")
    asked = console.wait("the stream call", lambda e: e.get("event") == "stream", 10, since)
    result = console.wait("the connect answer",
                          lambda e: e.get("event") == "commandResult", 10, since)
    if result["result"] != 6:
        fail("connect answered %r, not 6" % result["result"])
    pid, argv = new_stream(world, before)
    expected = [os.path.join(world.build, "app", "Halvex"), "zivazarazivizo", pc_id, "Desktop", "--stream-alert-options",
                base64.b64encode(asked["optionsJson"].encode()).decode()]
    if argv != expected:
        fail("the streaming process was started with %r, not %r" % (argv, expected))

    window = find_window("standin-host", time.monotonic() + 60)
    if window is None:
        fail("no stream window")
    wait_for("video at the host", lambda: world.control("GET", "/video?frames=1")["framesSent"]
             > 30, 30)
    time.sleep(1.5)
    # SDL may have replaced the window when it chose its renderer.
    window = find_window("standin-host", time.monotonic() + 10)
    shot = os.path.join(world.out, "console-stream.png")
    screenshot(window, shot)
    notes.append("stream: " + shot)
    params = world.control("GET", "/video?frames=1")["params"]
    check_test_card(shot, params["width"], params["height"])
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "ctrl+shift+t")
    wait_for("the streaming process to end", lambda: all(
        p != pid for p, _ in world.detached_streams()), 30)
    if console.process.poll() is not None:
        fail("the console process ended with the stream")
    return True


def auto_login(world, notes):
    """With auto-login chosen, a fresh console page is signed in by the injected token, in the
    order localStorage, the "autoLogin" event, window.autoLogin, the "storage" event; a page
    already signed in gets nothing."""
    world.set_setting("autologintoken", "enabled")
    console = Console(world, "auto-login.log")
    signed = console.wait("auto sign-in", lambda e: e.get("event") == "signedIn", PAGE_LIMIT_S)
    if signed.get("via") != "autologin":
        fail("signed in by %r, not by the token" % signed.get("via"))
    if signed.get("certificateSha256") != certificate_sha256(world.client_cert):
        fail("the token does not hold the client's certificate")
    load = [e for e in console.trace() if e.get("loadId") == signed["loadId"]]
    order = [e["event"] for e in load if e.get("event") in ("autoLoginEvent", "autoLoginCalled",
                                                           "storage")]
    if order[:3] != ["autoLoginEvent", "autoLoginCalled", "storage"]:
        fail("injection steps in the order %r" % order)
    first = next(e for e in load if e.get("event") == "autoLoginEvent")
    if first.get("tokenLength", 0) < 100:
        fail("the injected token is %r long" % first.get("tokenLength"))

    # Reloaded while signed in: the probe stops, nothing is injected.
    since = console.mark()
    console.act({"navigate": "https://127.0.0.1:%d/pc/desktop" % world.operator_https})
    reloaded = console.wait("the reload", lambda e: e.get("event") == "loaded", 30, since)
    if not reloaded.get("signedIn"):
        fail("the reloaded page is not signed in")
    time.sleep(6)
    injected = [e for e in console.trace() if e.get("loadId") == reloaded["loadId"] and
                e.get("event") in ("autoLoginEvent", "autoLoginCalled")]
    if injected:
        fail("a signed-in page got the token: %r" % injected)
    console.stop()
    return True


def auto_login_retries(world, notes):
    """A page that never says it is ready gets the token anyway after ten probes 500 ms apart,
    kept in window._qzAutoLoginToken since it has no window.autoLogin."""
    world.set_setting("autologintoken", "enabled")
    world.operator_call("POST", "/config", {"autoLoginReady": False, "defineAutoLogin": False})
    console = Console(world, "auto-login-retries.log")
    loaded = console.wait("the page", lambda e: e.get("event") == "loaded", PAGE_LIMIT_S)
    storage = console.wait("the injection", lambda e: e.get("event") == "storage", 20)
    waited = event_time(storage) - event_time(loaded)
    notes.append("token injected %.1f s after the page loaded" % waited)
    if not 4.0 <= waited <= 9.0:
        fail("the token came %.1f s after the load, not after ten probes 500 ms apart" % waited)
    if not storage.get("fallbackTokenLength"):
        fail("window._qzAutoLoginToken was not set")
    if any(e.get("event") == "autoLoginCalled" for e in console.trace()):
        fail("window.autoLogin was called though the page has none")
    console.stop()
    return True


def event_time(event):
    stamp = time.strptime(event["time"][:19], "%Y-%m-%dT%H:%M:%S")
    return time.mktime(stamp) + float("0." + event["time"][20:23])


def commands(world, notes):
    """Every command array through the bridge with its answer, the streaming processes started
    with their exact arguments, and every answer of the certificate upload."""
    world.set_setting("autologintoken", "None")
    console = signed_in_console(world, "commands.log")
    token = world.operator_call("GET", "/tokens")["tokens"][-1]["token"]
    halvex = os.path.join(world.build, "app", "Halvex")
    b64 = lambda text: base64.b64encode(text.encode()).decode()
    options = '{"remainingSeconds": 60, "thresholdsMinutes": [1]}'

    other_key = os.path.join(world.work, "other-key.pem")
    other_cert = os.path.join(world.work, "other-cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                    "-subj", "/CN=NVIDIA GameStream Client", "-keyout", other_key,
                    "-out", other_cert], check=True, capture_output=True, timeout=60)
    with open(other_cert) as c, open(other_key) as k:
        replacement = {"mode": "replace", "certificate": c.read(), "key": k.read()}

    # (command array, upload answer, expected result, expected streaming argv or None, uploads)
    cases = [
        (["client"], None, 7, None, 0),
        (["client", "bogus", "x"], None, 7, None, 0),
        (["client", "connect"], None, 7, None, 0),
        (["client", "TOKEN", "None&enabled"], None, 6, None, 0),
        (["client", "Token", token + "&"], {"mode": "accept"}, 6, None, 1),
        (["client", "token", token + "&"], {"mode": "refuse"}, 7, None, 1),
        (["client", "token", token + "&"], {"mode": "body", "body": "not json"}, 7, None, 1),
        (["client", "token", token + "&"], {"mode": "status", "status": 500, "body": "{}"}, 7,
         None, 1),
        # Qt sends the request again on a connection closed without an answer: one or more.
        (["client", "token", token + "&"], {"mode": "drop"}, 7, None, -1),
        (["client", "token", "bad token&"], None, 7, None, 0),
        (["client", "CONNECT", "pc1.example&Desktop&-2"], None, 6,
         [halvex, "zivazarazivizo", "pc1-2.example", "Desktop"], 0),
        (["client", "connect", "pc1.example&Steam Big Picture&line", options], None, 6,
         [halvex, "zivazarazivizo", "pc1.example", "Steam Big Picture", "--stream-alert-options",
          b64(options)], 0),
        (["client", "connect", "solo&Desktop&-9"], None, 6, [halvex, "zivazarazivizo", "solo",
                                                             "Desktop"], 0),
        (["client", "connect", "pc1.example&--foo&line"], None, 7, None, 0),
        (["client", "connect", "pc1 .example&Desktop&line"], None, 7, None, 0),
        (["client", "connect", "-x.example&Desktop&line"], None, 7, None, 0),
        (["client", "connect", "pc1.example&Desktop&line", "[1, 2]"], None, 6,
         [halvex, "zivazarazivizo", "pc1.example", "Desktop"], 0),
        (["client", "token", token + "&"], replacement, 6, None, 1),
    ]
    wrong = []
    for command, answer, expected, argv, uploads in cases:
        if answer is not None:
            world.operator_call("POST", "/config", {"upcertAnswer": answer})
        wish = setting(world, "autologintoken")
        before_uploads = len(upload_requests(world))
        before = [pid for pid, _ in world.detached_streams()]
        result = console.call("handleCommand", command, limit_s=40)
        started = [a for p, a in world.detached_streams() if p not in before]
        if argv is not None and not started:
            time.sleep(2)
            started = [a for p, a in world.detached_streams() if p not in before]
        made = len(upload_requests(world)) - before_uploads
        label = json.dumps(command)[:80]
        if result != expected:
            wrong.append("%s answered %r, not %r" % (label, result, expected))
        if argv is not None and started != [argv]:
            wrong.append("%s started %r, not %r" % (label, started, [argv]))
        if argv is None and started:
            wrong.append("%s started %r" % (label, started))
        if made != uploads and not (uploads == -1 and made >= 1):
            wrong.append("%s made %d uploads, not %d: %r" % (label, made, uploads, [
                (r["status"], r["headers"]) for r in upload_requests(world)[before_uploads:]]))
        # Neither "None" nor an empty wish changes the stored one.
        if command[1:2] and command[1].lower() == "token" and \
                setting(world, "autologintoken") != wish:
            wrong.append("%s changed the auto-login wish" % label)
        world.end_detached_streams()
    if '"Unsupported platform:"' not in console.log() and "Unsupported platform:" not in \
            console.log():
        wrong.append("no warning for the unknown command")
    if "Missing URL scheme for open command" not in console.log():
        wrong.append("no warning for connect without a payload")
    if "-----BEGIN CERTIFICATE-----" not in (setting(world, "certificate") or "") or \
            certificate_pem_of_setting(world) != open(other_cert).read().strip():
        wrong.append("the server's replacement identity was not stored: %r" %
                     certificate_pem_of_setting(world)[:120])

    # The page's own stream call: options of two characters are left off.
    before = [pid for pid, _ in world.detached_streams()]
    since = console.mark()
    if console.call("stream", "pc2.example", "Desktop", "line", "{}") is not True:
        wrong.append("stream() did not answer true")
    result = console.wait("the stream answer", lambda e: e.get("event") == "commandResult", 20,
                          since)
    started = [a for p, a in wait_for("the stream", lambda: [
        (p, a) for p, a in world.detached_streams() if p not in before], 20)]
    if result["result"] != 6 or started != [[halvex, "zivazarazivizo", "pc2.example", "Desktop"]]:
        wrong.append("stream with {} answered %r and started %r" % (result["result"], started))
    world.end_detached_streams()

    # Two connections of one signal: only the second callback hears the result.
    since = console.mark()
    console.act({"connectToSignalTwice": True})
    console.call("handleCommand", ["client"])
    time.sleep(1)
    heard = [e.get("callback") for e in console.trace() if e["seq"] > since and
             e.get("event") == "commandResult"]
    if heard != ["second"]:
        wrong.append("after two connectToSignal calls the result reached %r" % heard)
    console.stop()
    if wrong:
        fail("; ".join(wrong))
    return True


def upload_limits(world, notes):
    """An upload the server never answers: a second token command meanwhile is refused at once,
    the first ends with 7 at the time limit, and SIGTERM ends the console during an upload."""
    world.set_setting("autologintoken", "None")
    console = signed_in_console(world, "upload-limits.log")
    token = world.operator_call("GET", "/tokens")["tokens"][-1]["token"]
    world.operator_call("POST", "/config", {"upcertAnswer": {"mode": "hang"}})
    since = console.mark()
    started = time.monotonic()
    console.act({"call": "cert", "args": [token, "None"]})
    wait_for("the upload", lambda: any(r["status"] is None for r in upload_requests(world)), 10)
    second = console.call("handleCommand", ["client", "token", token + "&"])
    if second != 7:
        fail("a token command during an upload answered %r, not 7" % second)
    # Two results: the refused second command's at once, then the hanging upload's.
    results = wait_for("the hanging upload's answer", lambda: (lambda r: r if len(r) >= 2 else
                       None)([e["result"] for e in console.trace() if e["seq"] > since and
                              e.get("event") == "commandResult"]), 60)
    waited = time.monotonic() - started
    if results[:2] != [7, 7]:
        fail("the results were %r, not 7 and 7" % results)
    notes.append("hanging upload ended after %.0f s" % waited)
    if not 25 <= waited <= 45:
        fail("the hanging upload ended after %.0f s, not at its time limit" % waited)

    console.act({"call": "cert", "args": [token, "None"]})
    wait_for("the next upload", lambda: sum(r["status"] is None
                                            for r in upload_requests(world)) >= 2, 10)
    stopped = time.monotonic()
    console.process.send_signal(signal.SIGTERM)
    try:
        code = console.process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        fail("SIGTERM did not end the console during an upload")
    notes.append("SIGTERM during an upload: exit %d after %.1f s" % (
        code, time.monotonic() - stopped))
    if code != 128 + signal.SIGTERM:
        fail("SIGTERM during an upload ended the console with %d" % code)
    return True


def certificate_pem_of_setting(world):
    value = setting(world, "certificate") or ""
    if value.startswith('"') and value.endswith('"'):
        value = value[1:-1]
    if value.startswith("@ByteArray(") and value.endswith(")"):
        value = value[len("@ByteArray("):-1]
    return value.replace("\\n", "\n").strip()


def external_browser(world, notes):
    """The in-window browser opens https pages only; the bridge is not in it."""
    console = signed_in_console(world, "external.log")
    wrong = []
    for url in ["http://127.0.0.1:%d/other" % world.operator_control, "   ",
                "javascript:alert(1)", "file:///etc/passwd"]:
        if console.call("openExternalBrowser", url) is not False:
            wrong.append("openExternalBrowser(%r) was not refused" % url)
    since = console.mark()
    pay = "https://127.0.0.1:%d/pay" % world.operator_https
    if console.call("openExternalBrowser", pay) is not True:
        wrong.append("openExternalBrowser(%r) was refused" % pay)
    loaded = console.wait("the payment page", lambda e: e.get("event") == "payLoaded", 20, since)
    if loaded.get("hasQt") or loaded.get("hasQzBridge"):
        wrong.append("the external browser exposes the bridge: %r" % loaded)
    time.sleep(1)
    notes.append("external browser: " + console.screenshot("console-external"))
    if console.call("closeExternalBrowser") is not True:
        wrong.append("closeExternalBrowser did not answer true")
    if console.call("clearTokenAndCookies") is not True:
        wrong.append("clearTokenAndCookies did not answer true")
    # Signed out, the page still works.
    if console.call("closeExternalBrowser") is not True:
        wrong.append("the page stopped answering after clearTokenAndCookies")
    console.stop()
    if wrong:
        fail("; ".join(wrong))
    return True


def other_origin(world, notes):
    """A page of another origin in the console's view reaches no bridge."""
    console = signed_in_console(world, "other-origin.log")
    uploads = len(upload_requests(world))
    since = console.mark()
    console.act({"navigate": "http://127.0.0.1:%d/other?back=%s" % (
        world.operator_control, "https://127.0.0.1:%d/pc/desktop" % world.operator_https)})
    looked = console.wait("the other page", lambda e: e.get("event") == "otherLooked", 30, since)
    time.sleep(5)  # any channel it could open would have answered by now
    other = [e for e in console.trace() if e["seq"] > since and e.get("origin") == "other"]
    reached = [e for e in other if e.get("hasTransport") or e.get("hasBridge") or
               e.get("event") in ("otherCallResult", "otherCommandResult") or
               (e.get("event") == "otherChannel" and e.get("opened"))]
    if reached:
        fail("the other origin reached the bridge: %r" % reached)
    if world.detached_streams() or len(upload_requests(world)) != uploads:
        fail("the other origin started a stream or an upload")
    notes.append("other origin saw: " + json.dumps(looked)[:160])
    # The other page goes back to the console by itself; there the bridge is again.
    console.wait("the bridge again", lambda e: e.get("event") == "bridgeReady", 30, since)
    console.stop()
    return True


def renderer_killed(world, notes):
    """A killed renderer process: the page comes back by itself a second later."""
    console = signed_in_console(world, "renderer-killed.log")
    renderers = renderer_processes(console)
    if not renderers:
        fail("no renderer process of the console found")
    since = console.mark()
    for pid in renderers:
        os.kill(pid, signal.SIGKILL)
    killed = time.monotonic()
    console.wait("the reloaded page", lambda e: e.get("event") == "bridgeReady", 30, since)
    notes.append("page back %.1f s after the kill" % (time.monotonic() - killed))
    # SIGKILL from outside is what the web engine reports as a crash (signal 9).
    if not re.search(r"页面渲染进程结束: (崩溃|被杀死) 退出码: 9", console.log()):
        fail("the end of the renderer was not logged with its status")
    # The external browser's renderer too: the console survives and the page comes back.
    before = set(renderer_processes(console))
    since = console.mark()
    if console.call("openExternalBrowser", "https://127.0.0.1:%d/pay" % world.operator_https) \
            is not True:
        fail("the bridge does not answer after the recovery")
    console.wait("the payment page", lambda e: e.get("event") == "payLoaded", 20, since)
    external = [pid for pid in renderer_processes(console) if pid not in before]
    if not external:
        fail("no renderer process of the external browser found")
    since = console.mark()
    for pid in external:
        os.kill(pid, signal.SIGKILL)
    console.wait("the payment page again", lambda e: e.get("event") == "payLoaded", 20, since)
    if console.call("closeExternalBrowser") is not True:
        fail("the bridge does not answer after the external browser's recovery")
    if console.process.poll() is not None:
        fail("the console process ended")
    console.stop()
    return True


def renderer_processes(console):
    """Renderers are forked from the web engine's zygote and keep its command line: they are the
    zygote's children."""
    table = dict(processes())
    return [pid for pid, argv in table.items() if "--type=zygote" in " ".join(argv) and
            "--type=zygote" in " ".join(table.get(parent_of(pid), [])) and
            is_descendant(pid, console.process.pid)]


def processes():
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    yield int(entry), f.read().decode(errors="replace").split("\0")
            except OSError:
                continue


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


def is_descendant(pid, ancestor):
    for _ in range(32):
        if pid == ancestor:
            return True
        pid = parent_of(pid)
        if pid <= 1:
            return False
    return False


def offline(world, notes):
    """The operator down: the panel says so; once it is back, 刷新页面 loads the console."""
    world.stop_operator()
    console = Console(world, "offline.log")
    wanted = "连接服务器失败，请检查网络，或等待恢复。"
    wait_for("the error panel", lambda: wanted in console.log(), 30)
    time.sleep(1)
    shot = console.screenshot("console-offline")
    notes.append("offline panel: " + shot)
    world.restart_operator()
    button = blue_button(shot)
    if button is None:
        fail("no 刷新页面 button on the panel")
    xdotool("mousemove", "--window", console.window, button[0], button[1])
    xdotool("click", 1)
    console.wait("the console after 刷新页面", lambda e: e.get("event") == "bridgeReady", 30, 0)
    console.stop()
    return True


def blue_button(path):
    """Centre of the panel's blue button in the screenshot, or None."""
    # Material blue (#2196f3), not the icon's blue "!" (#007bff).
    return colour_centre(path, (0x21, 0x96, 0xf3), 16, 500)


SCENARIOS = [
    ("connect-from-console", connect_from_console),
    ("auto-login", auto_login),
    ("auto-login-retries", auto_login_retries),
    ("commands", commands),
    ("upload-limits", upload_limits),
    ("external-browser", external_browser),
    ("other-origin", other_origin),
    ("renderer-killed", renderer_killed),
    ("offline", offline),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--only")
    options = parser.parse_args()
    only = set(options.only.split(",")) if options.only else None
    results = []
    for name, run in SCENARIOS:
        if only and name not in only:
            continue
        notes = []
        ok = False
        try:
            with World(options.build, os.path.join(options.out, name)) as world:
                world.out = options.out
                ok = bool(run(world, notes))
        except Failure as failure:
            notes.append("FAILED: %s" % failure)
        except Exception as error:  # a broken scenario is a failed one, not a crash
            notes.append("FAILED: %r at %s" % (error, traceback.format_exc().splitlines()[-3]))
        results.append(ok)
        print("%s %s: %s" % ("ok" if ok else "NOT OK", name, "; ".join(notes)), flush=True)
    return 0 if results and all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
