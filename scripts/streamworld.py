"""The world a streaming client meets, on loopback: the stand-in host and operator, a client home
that trusts them, and helpers to drive and look at the client's windows under X.

Used by stream-demo.py, stream-failures.py, console-scenarios.py and bench/bench_session.py; must
run inside scripts/sandbox (private network, an X server).
"""

import base64
import ctypes
import json
import os
import random
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
READY_LIMIT_S = 30
GRACEFUL_END = 0x80030023


class Failure(Exception):
    """What the client did wrong, in words."""


def fail(message):
    raise Failure(message)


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


def window_geometry(window):
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, timeout=10,
                          check=True).stdout
    field = lambda name: int(re.search(r"%s:\s+(-?\d+)" % name, info).group(1))
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
            field("Height"))


def screenshot(window, path):
    """What the screen shows where the window is (a grab of the window itself can block while
    its renderer draws)."""
    x, y, width, height = window_geometry(window)
    subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                    "+repage", path], check=True, timeout=30, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def screenshot_root(path):
    subprocess.run(["import", "-window", "root", path], check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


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


def image_size(path):
    out = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True,
                         timeout=30, check=True).stdout.split()
    return int(out[0]), int(out[1])


def pixels(path, points):
    """RGB of each (x, y) of the image, read with ImageMagick."""
    width, height = image_size(path)
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True,
                         timeout=30, check=True).stdout
    result = []
    for x, y in points:
        offset = (y * width + x) * 3
        result.append(tuple(raw[offset:offset + 3]))
    return result


def colour_centre(path, rgb, tolerance, minimum):
    """Centre of the pixels of the screenshot within `tolerance` of `rgb` on every channel (a
    button to click), or None when fewer than `minimum` match."""
    width, _ = image_size(path)
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True,
                         timeout=30, check=True).stdout
    xs, ys = [], []
    for i in range(0, len(raw), 3):
        if all(abs(raw[i + c] - rgb[c]) < tolerance for c in range(3)):
            xs.append((i // 3) % width)
            ys.append((i // 3) // width)
    if len(xs) < minimum:
        return None
    return sum(xs) // len(xs), sum(ys) // len(ys)


# The stand-in host's test card, as fractions of the picture: 75% colour bars across the top
# three fifths, a dark band along the bottom fifth. The bouncing box (orange with a dark edge) may
# cover any point.
BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191), (191, 0, 0),
        (0, 0, 191)]
DARK = (20, 20, 31)
BOX = [(255, 115, 0), (26, 26, 26)]
TOLERANCE = 48


def close(a, b):
    return all(abs(x - y) <= TOLERANCE for x, y in zip(a, b))


def card_points(width, height, stream_width, stream_height):
    """Where the test card is looked at in a window of that size showing the stream scaled to fit
    with its aspect ratio kept and centred: [(point, colour)] on the card (the four corners
    first, then the seven bars at two heights) and the points outside the picture (black)."""
    scale = min(width / stream_width, height / stream_height)
    pw, ph = stream_width * scale, stream_height * scale
    px, py = (width - pw) / 2, (height - ph) / 2
    at = lambda fx, fy: (min(width - 1, int(px + fx * pw)), min(height - 1, int(py + fy * ph)))
    expected = [(at(0.01, 0.01), BARS[0]), (at(0.99, 0.01), BARS[6]),
                (at(0.01, 0.99), DARK), (at(0.99, 0.99), DARK)]
    for fy in (0.08, 0.5):
        expected += [(at((i + 0.5) / 7, fy), colour) for i, colour in enumerate(BARS)]
    outside = []
    if px >= 4:
        outside += [(int(px / 2), height // 2), (width - 1 - int(px / 2), height // 2)]
    if py >= 4:
        outside += [(width // 2, int(py / 2)), (width // 2, height - 1 - int(py / 2))]
    return expected, outside


def card_problems(expected, outside, seen):
    """What is wrong with the card, given the colours `seen` at the points of `card_points`
    (expected, then outside); an empty string when it is all there."""
    wrong = []
    matched = 0
    # A toast or panel over the middle may cover a few bars; the corners must be the card's.
    for index, ((point, colour), got) in enumerate(zip(expected, seen)):
        if close(got, colour):
            matched += 1
        elif index < 4 and not any(close(got, box) for box in BOX):
            wrong.append("%r is %r, not %r" % (point, got, colour))
    for point, got in zip(outside, seen[len(expected):]):
        if not close(got, (0, 0, 0)):
            wrong.append("%r outside the picture is %r, not black" % (point, got))
    if wrong or matched < len(expected) - 3:
        return "%d of %d points right: %s" % (matched, len(expected), "; ".join(wrong))
    return ""


def check_test_card(path, stream_width, stream_height):
    """Fails unless the screenshot shows the whole test card, scaled to fit with its aspect ratio
    kept and centred (black bars where the shapes differ): the four corners, the seven bars at two
    heights (all but three of the eighteen points right), and black outside the picture. A
    cropped, shifted or stretched picture fails."""
    width, height = image_size(path)
    expected, outside = card_points(width, height, stream_width, stream_height)
    seen = pixels(path, [p for p, _ in expected] + outside)
    problems = card_problems(expected, outside, seen)
    if problems:
        fail("%s does not show the whole test card (%s)" % (path, problems))


def lock_owner(number):
    """The process id in display `number`'s lock file, or None."""
    try:
        with open("/tmp/.X%d-lock" % number) as lock:
            return int(lock.read().strip())
    except (OSError, ValueError):
        return None


class XServer:
    """An Xvfb of its own with a screen of `width` x `height` on a display number drawn at random.
    `display` is its name (":N"); `stop` (or leaving the with-block) ends it."""

    def __init__(self, width=1280, height=720):
        # A number drawn at random, which the server must take: servers left to pick with
        # -displayfd could both settle on the lowest free number when they start together.
        self.process = None
        for _ in range(20):
            number = random.randint(200, 999)
            if (os.path.exists("/tmp/.X11-unix/X%d" % number)
                    or os.path.exists("/tmp/.X%d-lock" % number)):
                continue
            process = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0",
                                        "%dx%dx24" % (width, height),
                                        "-nolisten", "tcp"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + READY_LIMIT_S
            while process.poll() is None and time.monotonic() < deadline:
                answer = subprocess.run(["xdpyinfo"], env=dict(os.environ, DISPLAY=":%d" % number),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        timeout=10)
                if answer.returncode == 0 and lock_owner(number) == process.pid:
                    self.process = process
                    self.display = ":%d" % number
                    return
                time.sleep(0.1)
            if process.poll() is None:
                process.kill()
            process.wait(timeout=10)
        fail("Xvfb with a %dx%d screen did not start" % (width, height))

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


class XScreen:
    """Looks at what an X server's screen shows, fast enough to poll every few milliseconds:
    Xlib through ctypes in this process, a few requests per look and no process started."""

    _ZPIXMAP = 2
    _WM_NAME = 39  # predefined atom
    _ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)
    _ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        p, u, i, ul = ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong
        x.XOpenDisplay.restype = p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ul
        x.XDefaultRootWindow.argtypes = [p]
        x.XQueryTree.argtypes = [p, ul, ctypes.POINTER(ul), ctypes.POINTER(ul),
                                 ctypes.POINTER(ctypes.POINTER(ul)), ctypes.POINTER(u)]
        x.XGetWindowProperty.argtypes = [p, ul, ul, ctypes.c_long, ctypes.c_long, i, ul,
                                         ctypes.POINTER(ul), ctypes.POINTER(i), ctypes.POINTER(ul),
                                         ctypes.POINTER(ul), ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [p]
        x.XGetGeometry.argtypes = [p, ul, ctypes.POINTER(ul), ctypes.POINTER(i), ctypes.POINTER(i),
                                   ctypes.POINTER(u), ctypes.POINTER(u), ctypes.POINTER(u),
                                   ctypes.POINTER(u)]
        x.XGetImage.restype = p
        x.XGetImage.argtypes = [p, ul, i, i, u, u, ul, i]
        x.XGetPixel.restype = ul
        x.XGetPixel.argtypes = [p, i, i]
        x.XDestroyImage.argtypes = [p]
        x.XCloseDisplay.argtypes = [p]
        x.XSetErrorHandler.argtypes = [self._ERROR_HANDLER]
        self.x = x
        # A window that went away between two requests is no reason to end the process (Xlib's
        # own handler exits).
        self._handler = self._ERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(self._handler)
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            fail("cannot open X display %s" % display)
        self.root = x.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None

    def window(self, name):
        """The largest top-level window called `name` as (x, y, width, height), or None."""
        x = self.x
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not x.XQueryTree(self.dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                            ctypes.byref(children), ctypes.byref(count)):
            return None
        found = []
        try:
            for index in range(count.value):
                window = children[index]
                if self.name(window) != name.encode():
                    continue
                gx, gy = ctypes.c_int(), ctypes.c_int()
                gw, gh, border, depth = (ctypes.c_uint() for _ in range(4))
                if x.XGetGeometry(self.dpy, window, ctypes.byref(root), ctypes.byref(gx),
                                  ctypes.byref(gy), ctypes.byref(gw), ctypes.byref(gh),
                                  ctypes.byref(border), ctypes.byref(depth)):
                    found.append((gw.value * gh.value, (gx.value, gy.value, gw.value, gh.value)))
        finally:
            if children:
                x.XFree(children)
        return max(found)[1] if found else None

    def name(self, window):
        """The window's WM_NAME in any encoding (SDL sets it as UTF8_STRING, which XFetchName
        does not read), as bytes; None when it has none."""
        kind, size, count, after = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(),
                                    ctypes.c_ulong())
        data = ctypes.c_char_p()
        if self.x.XGetWindowProperty(self.dpy, window, self._WM_NAME, 0, 256, 0, 0,
                                     ctypes.byref(kind), ctypes.byref(size), ctypes.byref(count),
                                     ctypes.byref(after), ctypes.byref(data)) != 0:
            return None
        value = data.value if kind.value and size.value == 8 and data else None
        if data:
            self.x.XFree(data)
        return value

    def colours(self, points):
        """RGB of each (x, y) of the screen, points off the screen black; one request per row."""
        rows = {}
        for px, py in points:
            rows.setdefault(py, []).append(px)
        read = {}
        for py, xs in rows.items():
            left, right = min(xs), max(xs)
            image = self.x.XGetImage(self.dpy, self.root, left, py, right - left + 1, 1,
                                     self._ALL_PLANES, self._ZPIXMAP)
            for px in xs:
                value = self.x.XGetPixel(image, px - left, 0) if image else 0
                read[(px, py)] = ((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)
            if image:
                self.x.XDestroyImage(image)
        return [read[point] for point in points]

    def card_problems(self, window_name, stream_width, stream_height):
        """What keeps the window called `window_name` from showing the whole test card on the
        screen (as card_problems); empty when it shows it."""
        where = self.window(window_name)
        if where is None:
            return "no window called %s" % window_name
        wx, wy, width, height = where
        expected, outside = card_points(width, height, stream_width, stream_height)
        points = [(wx + px, wy + py) for (px, py), _ in expected] + \
                 [(wx + px, wy + py) for px, py in outside]
        return card_problems(expected, outside, self.colours(points))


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


def copy_lines(stream, log, line_times):
    """Copies a process's output to its log, noting each line's arrival in `line_times`."""
    with log:
        for raw in iter(stream.readline, b""):
            line_times.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
            log.write(raw)
            log.flush()


class World:
    """The stand-ins on loopback and a client home that trusts them. Use as a context manager;
    everything started is stopped on exit."""

    def __init__(self, build, out, host_config=None, edit_hosts=None, settings=None):
        if os.environ.get("HALVEX_IN_SANDBOX") != "1" or not os.environ.get("DISPLAY"):
            fail("run me inside scripts/sandbox")
        self.build = os.path.abspath(build)
        self.out = out
        os.makedirs(out, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix="halvex-stream-")
        self.processes = []
        self.host_config = host_config
        self.edit_hosts = edit_hosts  # called with the operator's host list before it starts
        self.settings = settings or {}  # more [General] keys of the client's settings

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        work = self.work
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

        args = [os.path.join(self.build, "tools", "standin-host", "standin-host"),
                "--http-port", "0", "--https-port", "0", "--control-port", "0",
                "--rtsp-port", "0", "--stream-control-port", "0", "--tcp-control-port", "0",
                "--video-port", "0", "--audio-port", "0", "--input-port", "0",
                "--state-dir", os.path.join(work, "host"), "--trust-client-cert", cert,
                # Both loopback families, as a host on a dual-stack network answers.
                "--bind", "127.0.0.1", "--bind", "::1"]
        if self.host_config is not None:
            path = os.path.join(work, "host-config.json")
            with open(path, "w") as f:
                json.dump(self.host_config, f)
            args += ["--config", path]
        self.host, ready = start(args, r"standin-host ready http=(\d+) https=(\d+) control=(\d+)")
        self.processes.append(self.host)
        self.http_port, self.host_control = int(ready.group(1)), int(ready.group(3))
        state = control(self.host_control, "GET", "/state")
        with open(os.path.join(work, "host", "host-cert.pem"), "rb") as f:
            self.host_cert = base64.b64encode(f.read()).decode()
        self.hosts = [{"hostname": "standin-host", "uuid": state["uniqueid"],
                       "localaddress": "127.0.0.1", "localport": self.http_port,
                       "srvcert": self.host_cert,
                       "apps": [{"name": "Desktop", "id": 1},
                                {"name": "Steam Big Picture", "id": 2}]}]
        if self.edit_hosts is not None:
            self.edit_hosts(self.hosts)
        self.hosts_file = os.path.join(work, "hosts.json")
        self.write_hosts()
        self.operator_args = ["python3", os.path.join(ROOT, "tools", "standin-operator",
                                                      "standin_operator.py"),
                              "--cert", os.path.join(ca_dir, "operator-cert.pem"),
                              "--key", os.path.join(ca_dir, "operator-key.pem"),
                              "--hosts-file", self.hosts_file]
        operator, ready = start(self.operator_args,
                                r"standin-operator ready https=(\d+) control=(\d+)")
        self.processes.append(operator)
        self.operator = operator
        self.operator_https, self.operator_control = int(ready.group(1)), int(ready.group(2))
        self.client_cert = cert
        self.settings_path = os.path.join(config, "Halvex.conf")

        # The settings hold the private key: owner-only from the start.
        private = os.open(self.settings_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with open(cert) as c, open(key) as k, os.fdopen(private, "w") as f:
            f.write("[General]\n")
            f.write("certificate=%s\n" % ini_string(c.read()))
            f.write("key=%s\n" % ini_string(k.read()))
            f.write("consoleorigin=https://127.0.0.1:%s\n" % ready.group(1))
            f.write("consolecafile=%s\n" % os.path.join(ca_dir, "ca-cert.pem"))
            for name, value in self.settings.items():
                f.write("%s=%s\n" % (name, value))
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime,
                        SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE="/dev/null")

    def write_hosts(self):
        with open(self.hosts_file, "w") as f:
            json.dump(self.hosts, f)

    def control(self, method, path, body=None):
        return control(self.host_control, method, path, body)

    def start_client(self, app="Desktop", extra=(), env=None, log_name="client.log",
                     address="127.0.0.1", alert_options=None, line_times=None):
        """Halvex with the stream verb, as the console starts it; its output in OUT/log_name.
        `alert_options` (a JSON object) go on the command line as the console puts them there.
        With a list as `line_times`, each output line is also added to it with the time it
        arrived, (time.monotonic(), text), as it arrives. The client's `spawned_at` is the
        time.monotonic() just before it was started."""
        self.log_path = os.path.join(self.out, log_name)
        args = [os.path.join(self.build, "app", "Halvex"), "zivazarazivizo",
                "%s:%d" % (address, self.http_port), app]
        if alert_options is not None:
            args += ["--stream-alert-options",
                     base64.b64encode(json.dumps(alert_options).encode()).decode()]
        log = open(self.log_path, "wb")
        spawned_at = time.monotonic()
        client = subprocess.Popen(args + list(extra), env=dict(self.env, **(env or {})),
                                  stdout=log if line_times is None else subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        client.spawned_at = spawned_at
        if line_times is not None:
            threading.Thread(target=copy_lines, args=(client.stdout, log, line_times),
                             daemon=True).start()
        else:
            log.close()
        self.processes.append(client)
        return client

    def sign_in(self, username="demo", password="demo"):
        """A console token from the operator's sign-in, as the console page gets one."""
        context = ssl.create_default_context(cafile=os.path.join(self.work, "ca", "ca-cert.pem"))
        request = urllib.request.Request(
            "https://127.0.0.1:%d/api/v1/console/login" % self.operator_https,
            data=json.dumps({"username": username, "password": password}).encode(),
            method="POST", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10, context=context) as answer:
            return json.loads(answer.read())["access_token"]

    def console_alert_options(self, remaining_seconds=3600):
        """The alert options the console page passes for a cloud PC (signed in here)."""
        return {"remainingSeconds": remaining_seconds, "thresholdsMinutes": [5, 10, 30],
                "remainingQuery": {
                    "url": "https://127.0.0.1:%d/api/v1/console/remaining" % self.operator_https,
                    "method": "POST",
                    "headers": {"Authorization": "Bearer " + self.sign_in(),
                                "Content-Type": "application/json"},
                    "body": json.dumps({"pcId": "127.0.0.1:%d" % self.http_port}),
                    "intervalSec": 10}}

    def stop_operator(self):
        self.operator.send_signal(signal.SIGTERM)
        self.operator.wait(timeout=10)

    def restart_operator(self):
        """The operator again, on the same ports."""
        self.operator, _ = start(self.operator_args + ["--port", str(self.operator_https),
                                                       "--control-port",
                                                       str(self.operator_control)],
                                 r"standin-operator ready https=(\d+) control=(\d+)")
        self.processes.append(self.operator)

    def set_setting(self, name, value):
        """Sets a [General] key of the client's settings (no client may be running)."""
        with open(self.settings_path) as f:
            lines = f.read().splitlines()
        lines = [l for l in lines if not l.startswith(name + "=")]
        at = lines.index("[General]") + 1 if "[General]" in lines else 0
        lines.insert(at, "%s=%s" % (name, value))
        with open(self.settings_path, "w") as f:
            f.write("\n".join(lines) + "\n")

    def operator_call(self, method, path, body=None):
        return control(self.operator_control, method, path, body)

    def start_console(self, env=None, log_name="console.log"):
        """Halvex without a verb: the console process with the web console."""
        self.console_log_path = os.path.join(self.out, log_name)
        console = subprocess.Popen([os.path.join(self.build, "app", "Halvex")],
                                   env=dict(self.env, **(env or {})),
                                   stdout=open(self.console_log_path, "w"),
                                   stderr=subprocess.STDOUT)
        self.processes.append(console)
        return console

    def console_log(self):
        with open(self.console_log_path, errors="replace") as log:
            return log.read()

    def log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def detached_streams(self):
        """Streaming processes of this world's client home that the console started (detached,
        so not our children): [(pid, argv)]."""
        halvex = os.path.join(self.build, "app", "Halvex")
        home = ("HOME=%s" % self.env["HOME"]).encode()
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
                with open("/proc/%s/environ" % entry, "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if len(argv) > 1 and argv[0] == halvex and argv[1] == "zivazarazivizo" and \
                    home in environ:
                found.append((int(entry), argv))
        return found

    def end_detached_streams(self):
        for pid, _ in self.detached_streams():
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        deadline = time.monotonic() + 10
        while self.detached_streams() and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid, _ in self.detached_streams():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def __exit__(self, *exc):
        self.end_detached_streams()
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)
        shutil.rmtree(self.work, ignore_errors=True)
        return False
