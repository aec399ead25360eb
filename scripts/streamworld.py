"""The world a streaming client meets, on loopback: the stand-in host and operator, a client home
that trusts them, and helpers to drive and look at the client's windows under X.

Used by stream-demo.py and stream-failures.py; must run inside scripts/sandbox (private network,
an X server).
"""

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


def check_test_card(path, stream_width, stream_height):
    """Fails unless the screenshot shows the whole test card, scaled to fit with its aspect ratio
    kept and centred (black bars where the shapes differ): the four corners, the seven bars at two
    heights (all but three of the eighteen points right), and black outside the picture. A
    cropped, shifted or stretched picture fails."""
    width, height = image_size(path)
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
    seen = pixels(path, [p for p, _ in expected] + outside)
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
        fail("%s does not show the whole test card (%d of %d points right): %s"
             % (path, matched, len(expected), "; ".join(wrong)))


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
                     address="127.0.0.1"):
        """Halvex with the stream verb, as the console starts it; its output in OUT/log_name."""
        self.log_path = os.path.join(self.out, log_name)
        client = subprocess.Popen([os.path.join(self.build, "app", "Halvex"), "zivazarazivizo",
                                   "%s:%d" % (address, self.http_port), app] + list(extra),
                                  env=dict(self.env, **(env or {})),
                                  stdout=open(self.log_path, "w"), stderr=subprocess.STDOUT)
        self.processes.append(client)
        return client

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
