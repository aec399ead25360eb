"""The stand-in host as a child process for the tools tests: every port of its own choosing,
its control endpoint, and a checked stop. Shared by standin_video.py, standin_audio.py,
standin_input.py and standin_mic.py."""

import json
import os
import signal
import subprocess
import time
import urllib.error
import urllib.request


def fail(text):
    print("FAIL:", text)
    raise SystemExit(1)


def wait_for(what, check, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    fail(f"timed out waiting for {what}")


class Host:
    """Writes its standard error to <work>/host.err."""

    def __init__(self, work, binary):
        self.err = open(os.path.join(work, "host.err"), "w")
        self.proc = subprocess.Popen(
            [binary, "--http-port", "0", "--https-port", "0", "--control-port", "0",
             "--rtsp-port", "0", "--stream-control-port", "0", "--tcp-control-port", "0",
             "--video-port", "0", "--audio-port", "0", "--input-port", "0", "--mic-port", "0",
             "--state-dir", os.path.join(work, "st")],
            stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.proc.stdout.readline()  # the host prints it within seconds or exits
        fields = dict(f.split("=") for f in line.split()[2:])
        if not line.startswith("standin-host ready ") or "mic" not in fields:
            fail(f"no complete ready line: {line!r}")
        self.control_port = int(fields["control"])
        self.rtsp_port = int(fields["rtsp"])
        self.video_port = int(fields["video"])
        self.audio_port = int(fields["audio"])
        self.input_port = int(fields["input"])
        self.mic_port = int(fields["mic"])

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.control_port}{path}", data=data,
                                     method=method)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=10) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return {"httpStatus": e.code, **json.loads(e.read())}

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("host still running 5 s after SIGTERM")
        if rc != 0:
            fail(f"host exit code {rc} after SIGTERM")
