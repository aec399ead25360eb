#!/usr/bin/env python3
"""Streams from the stand-in host through the real client, as a user would start it.

Starts the stand-in operator (with a test certificate authority) and the stand-in host on
loopback, gives the client an identity the host trusts and points it at the operator, then runs
`Halvex zivazarazivizo <host> <app>`. Saves a screenshot of the connecting page and two of the
stream window a second apart, ends the stream from the host side and checks that the client
exits with code 0. Must run inside scripts/sandbox (private network, an X server).

    stream-demo.py --build BUILD_DIR --out OUT_DIR [--app NAME] [--codec H.264|HEVC|AV1]
                   [--expect-failure TEXT] [--drive]
With --expect-failure the launch must fail with TEXT: the page's error dialog is screenshot and
closed with the keyboard, and the client must then exit with code 0.
With --drive the stream is used as a person would (xdotool): text typed and a click into the
picture must reach the host as the host's key codes and coordinates, the full-screen shortcut is
pressed twice (a screenshot in between) as is the statistics shortcut, and Ctrl+Shift+T, not the
host, ends the stream.
Exit code 0 when everything above happened; the reason on stderr otherwise.
"""

import argparse
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
READY_LIMIT_S = 30
WINDOW_LIMIT_S = 60
EXIT_LIMIT_S = 30
GRACEFUL_END = 0x80030023


def fail(message):
    print("stream-demo: " + message, file=sys.stderr)
    sys.exit(1)


def start(args, pattern, env=None):
    """Starts a stand-in and waits for its ready line; returns the process and the match."""
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=sys.stderr, env=env, text=True)
    deadline = time.monotonic() + READY_LIMIT_S
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        match = re.search(pattern, line)
        if match:
            return process, match
    process.kill()
    fail("%s did not report ready" % args[0])


def control(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data,
                                     method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return json.loads(answer.read() or b"null")


def ini_string(text):
    return '"' + text.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"') + '"'


def find_window(name, deadline):
    """The largest top-level window of that name (xwininfo reads UTF-8 names in any locale)."""
    pattern = re.compile(r'^\s+(0x[0-9a-f]+) "%s": .*?(\d+)x(\d+)\+' % re.escape(name))
    while time.monotonic() < deadline:
        tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                              timeout=10).stdout
        found = [(int(m.group(2)) * int(m.group(3)), m.group(1))
                 for m in map(pattern.match, tree.splitlines()) if m]
        if found:
            return max(found)[1]
        time.sleep(0.1)
    return None


def screenshot(window, path):
    """What the screen shows where the window is (a grab of the window itself can block while
    its renderer draws)."""
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, timeout=10,
                          check=True).stdout
    field = lambda name: int(re.search(r"%s:\s+(-?\d+)" % name, info).group(1))
    geometry = "%dx%d+%d+%d" % (field("Width"), field("Height"), field("Absolute upper-left X"),
                                field("Absolute upper-left Y"))
    subprocess.run(["import", "-window", "root", "-crop", geometry, "+repage", path], check=True,
                   timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def lit_share(path):
    """Share of pixels that are not black, by ImageMagick."""
    out = subprocess.run(["convert", path, "-colorspace", "Gray", "-threshold", "2%",
                          "-format", "%[fx:mean]", "info:"],
                         capture_output=True, text=True, timeout=30, check=True)
    return float(out.stdout.strip())


def differ(a, b):
    out = subprocess.run(["compare", "-metric", "AE", a, b, "null:"], capture_output=True,
                         text=True, timeout=30)
    return int(float(out.stderr.split()[0] or 0)) > 0


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], timeout=30, check=True)


def wait_for(what, condition, limit_s=10):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.1)
    fail("%s did not happen within %d s" % (what, limit_s))


def host_input(host_control, kinds):
    packets = control(host_control, "GET", "/input")["packets"]
    return [p for p in packets if p["kind"] in kinds]


# The host's key codes (Windows virtual keys) back to what they type on a US layout.
SHIFTED = {0x31: "!", 0xBC: "<", 0xBE: ">", 0xBF: "?"}
PLAIN = {0x20: " ", 0xBC: ",", 0xBE: ".", 0xBF: "/"}


def typed_text(packets):
    text, shift = "", False
    for p in packets:
        v = p["values"]
        code, down = v["keyCode"] & 0xFF, v["action"] == "down"
        if code in (0xA0, 0xA1):
            shift = down
        elif down:
            if 0x41 <= code <= 0x5A:
                text += chr(code) if shift else chr(code).lower()
            elif shift and code in SHIFTED:
                text += SHIFTED[code]
            elif 0x30 <= code <= 0x39:
                text += chr(code)
            else:
                text += PLAIN.get(code, "?")
    return text


def drive(options, host_control, stream, client):
    """Types and clicks into the stream as a person would; Ctrl+Shift+T ends it."""
    words = "Hello, host!"
    xdotool("windowfocus", "--sync", stream)
    info = subprocess.run(["xwininfo", "-id", stream], capture_output=True, text=True,
                          timeout=10, check=True).stdout
    width = int(re.search(r"Width:\s+(\d+)", info).group(1))
    height = int(re.search(r"Height:\s+(\d+)", info).group(1))
    xdotool("mousemove", "--window", stream, width // 2, height // 2)
    time.sleep(0.3)
    control(host_control, "DELETE", "/input")
    xdotool("type", "--delay", 50, words)
    keys = wait_for("the typed text at the host",
                    lambda: (lambda k: k if typed_text(k) == words else None)(
                        host_input(host_control, ["keyboard"])))
    print("host received the keys of %r (%d key events)" % (typed_text(keys), len(keys)))
    control(host_control, "DELETE", "/input")
    xdotool("mousemove", "--window", stream, width // 4, height // 4)
    time.sleep(0.2)
    xdotool("mousemove", "--window", stream, width // 2, height // 2)
    time.sleep(0.2)
    xdotool("click", 1)
    clicks = wait_for("the click at the host", lambda: (lambda m: m if len(
        [p for p in m if p["kind"] == "mouseButton"]) >= 2 else None)(
        host_input(host_control, ["mouseButton", "mousePosition"])))
    position = [p["values"] for p in clicks if p["kind"] == "mousePosition"][-1]
    print("host received a left click at (%d, %d) of %dx%d" % (
        position["x"], position["y"], position["width"], position["height"]))
    if abs(position["x"] - position["width"] // 2) > 2 or \
            abs(position["y"] - position["height"] // 2) > 2:
        fail("the click in the window's centre reached the host at %r" % position)

    # The statistics panel, with the shortcut's toast over the picture.
    xdotool("key", "ctrl+shift+F12")
    time.sleep(1.5)
    shot = os.path.join(options.out, "stream-statistics.png")
    screenshot(find_window("standin-host", time.monotonic() + 10), shot)
    print(shot)
    xdotool("key", "ctrl+shift+F12")

    xdotool("key", "ctrl+shift+x")
    time.sleep(2)
    shot = os.path.join(options.out, "stream-fullscreen.png")
    screenshot(find_window("standin-host", time.monotonic() + 10), shot)
    print(shot)
    xdotool("key", "ctrl+shift+x")
    time.sleep(2)
    shot = os.path.join(options.out, "stream-windowed-again.png")
    screenshot(find_window("standin-host", time.monotonic() + 10), shot)
    print(shot)

    xdotool("windowfocus", "--sync", find_window("standin-host", time.monotonic() + 10))
    xdotool("key", "ctrl+shift+t")
    try:
        code = client.wait(timeout=EXIT_LIMIT_S)
    except subprocess.TimeoutExpired:
        fail("the client did not exit after Ctrl+Shift+T")
    if code != 0:
        fail("the client exited with %d after Ctrl+Shift+T" % code)


def expect_failure(options, client, page, deadline):
    """The launch fails with the expected text; closing the dialog ends the client with 0."""
    log_path = os.path.join(options.out, "client.log")
    wanted = "[CliStartStream] Launch failed: " + options.expect_failure
    while time.monotonic() < deadline:
        with open(log_path, errors="replace") as log:
            if wanted in log.read():
                break
        time.sleep(0.2)
    else:
        fail("no launch failure %r within %d s (see %s)" % (options.expect_failure,
                                                            WINDOW_LIMIT_S, log_path))
    time.sleep(1)  # the dialog opens and draws
    shot = os.path.join(options.out, "failure.png")
    screenshot(page, shot)
    print(shot)
    # A click on the dialog's OK button, as a user closing it would: the dialog is centred,
    # 360 x 220, with the button 132 px right of and 80 px below its centre.
    info = subprocess.run(["xwininfo", "-id", page], capture_output=True, text=True, timeout=10,
                          check=True).stdout
    width = int(re.search(r"Width:\s+(\d+)", info).group(1))
    height = int(re.search(r"Height:\s+(\d+)", info).group(1))
    subprocess.run(["xdotool", "mousemove", "--window", page, str(width // 2 + 132),
                    str(height // 2 + 80), "click", "1"], timeout=10, check=True)
    try:
        code = client.wait(timeout=EXIT_LIMIT_S)
    except subprocess.TimeoutExpired:
        fail("the client did not exit after its error dialog was closed")
    if code != 0:
        fail("the client exited with %d" % code)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--app", default="Desktop")
    parser.add_argument("--expect-failure")
    parser.add_argument("--drive", action="store_true")
    parser.add_argument("--codec", choices=["H.264", "HEVC", "AV1"])
    options = parser.parse_args()
    if os.environ.get("HALVEX_IN_SANDBOX") != "1" or not os.environ.get("DISPLAY"):
        fail("run me inside scripts/sandbox")
    os.makedirs(options.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="halvex-stream-")
    processes = []
    try:
        # The client's home: its identity is made here so the host can be told to trust it.
        home = os.path.join(work, "home")
        config = os.path.join(home, ".config", "OrvelProject")
        os.makedirs(config)
        runtime = os.path.join(work, "runtime")
        os.makedirs(runtime, mode=0o700)
        key = os.path.join(work, "client-key.pem")
        cert = os.path.join(work, "client-cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                        "-subj", "/CN=NVIDIA GameStream Client", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        ca_dir = os.path.join(work, "ca")
        subprocess.run([os.path.join(ROOT, "scripts", "make-test-ca"), ca_dir], check=True,
                       timeout=60)

        host, ready = start([os.path.join(options.build, "tools", "standin-host", "standin-host"),
                             "--http-port", "0", "--https-port", "0", "--control-port", "0",
                             "--rtsp-port", "0", "--stream-control-port", "0",
                             "--tcp-control-port", "0", "--video-port", "0", "--audio-port", "0",
                             "--input-port", "0", "--state-dir", os.path.join(work, "host"),
                             "--trust-client-cert", cert],
                            r"standin-host ready http=(\d+) https=(\d+) control=(\d+)")
        processes.append(host)
        http_port, host_control = int(ready.group(1)), int(ready.group(3))
        state = control(host_control, "GET", "/state")
        with open(os.path.join(work, "host", "host-cert.pem"), "rb") as f:
            host_cert = base64.b64encode(f.read()).decode()
        hosts = [{"hostname": "standin-host", "uuid": state["uniqueid"],
                  "localaddress": "127.0.0.1", "localport": http_port, "srvcert": host_cert,
                  "apps": [{"name": "Desktop", "id": 1}, {"name": "Steam Big Picture", "id": 2}]}]
        hosts_file = os.path.join(work, "hosts.json")
        with open(hosts_file, "w") as f:
            json.dump(hosts, f)
        operator, ready = start(["python3", os.path.join(ROOT, "tools", "standin-operator",
                                                         "standin_operator.py"),
                                 "--cert", os.path.join(ca_dir, "operator-cert.pem"),
                                 "--key", os.path.join(ca_dir, "operator-key.pem"),
                                 "--hosts-file", hosts_file],
                                r"standin-operator ready https=(\d+) control=(\d+)")
        processes.append(operator)

        with open(cert) as c, open(key) as k, open(os.path.join(config, "Halvex.conf"), "w") as f:
            f.write("[General]\n")
            f.write("certificate=%s\n" % ini_string(c.read()))
            f.write("key=%s\n" % ini_string(k.read()))
            f.write("consoleorigin=https://127.0.0.1:%s\n" % ready.group(1))
            f.write("consolecafile=%s\n" % os.path.join(ca_dir, "ca-cert.pem"))
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime,
                   SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE="/dev/null")
        # Driven streams start windowed: without a window manager (Xvfb) a full-screen window
        # keeps its old size on the X server while SDL reports the display's.
        extra = ["--display-mode", "windowed"] if options.drive else []
        if options.codec:
            extra += ["--video-codec", options.codec]
        client = subprocess.Popen([os.path.join(options.build, "app", "Halvex"), "zivazarazivizo",
                                   "127.0.0.1:%d" % http_port, options.app] + extra,
                                  env=env, stdout=open(os.path.join(options.out, "client.log"), "w"),
                                  stderr=subprocess.STDOUT)
        processes.append(client)

        deadline = time.monotonic() + WINDOW_LIMIT_S
        page = find_window("Halvex", deadline)
        shots = []
        if page:
            time.sleep(0.8)  # the page draws itself after its window appears
            shots.append(os.path.join(options.out, "connecting.png"))
            try:
                screenshot(page, shots[-1])
            except subprocess.CalledProcessError:
                shots.pop()  # the page went away as the stream started
        if options.expect_failure is not None:
            return expect_failure(options, client, page, deadline)
        stream = find_window("standin-host", deadline)
        if not stream:
            fail("no stream window within %d s (see %s/client.log)" % (WINDOW_LIMIT_S, options.out))
        time.sleep(3)  # the first key frame and a few seconds of picture
        first = os.path.join(options.out, "stream-1.png")
        second = os.path.join(options.out, "stream-2.png")
        # Looked up again each time: SDL replaces the X window when its renderer starts.
        screenshot(find_window("standin-host", deadline + 10), first)
        time.sleep(1)
        screenshot(find_window("standin-host", deadline + 10), second)
        shots += [first, second]

        for shot in shots:
            print(shot)
        if options.drive:
            drive(options, host_control, find_window("standin-host", deadline + 10), client)
        else:
            control(host_control, "POST", "/control/send", {"type": "termination",
                                                             "reason": GRACEFUL_END})
            try:
                code = client.wait(timeout=EXIT_LIMIT_S)
            except subprocess.TimeoutExpired:
                fail("the client did not exit after the host ended the stream")
            if code != 0:
                fail("the client exited with %d" % code)
        if lit_share(first) < 0.5:
            fail("the stream window shows no picture: " + first)
        if not differ(first, second):
            fail("the picture did not change between the two screenshots")
        return 0
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
