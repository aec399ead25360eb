#!/usr/bin/python3
"""The stand-in host's video stream, checked from the outside: a minimal RTSP client negotiates
the stream, pings the video port like a client and reads the datagrams. Everything is checked
independently of the host's code: RTP and frame-header fields, sequence and packet-index
continuity, FEC block layout, parity (Reed-Solomon over GF(2^8) with the Cauchy matrix, computed
here), AES-GCM (python3-cryptography), the frames put back together against the host's records,
and the dump decoded by ffmpeg, whose pictures must still show the card's landmarks a client test
looks at and the right frame counter (desktop content too, which must also come near the bit
rate). Each frame's capture, encode and send times must be in order on the test's own monotonic
clock. A key-frame request from the control endpoint and an invalidation from a real control
stream client (enet_control_probe) must be answered by key frames.

  standin_video.py STANDIN_HOST ENET_CONTROL_PROBE"""
import hashlib
import json
import math
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from standinproc import Host, fail, wait_for

HOST_BIN, CONTROL_PROBE = sys.argv[1], sys.argv[2]
KEY = "00112233445566778899aabbccddeeff"
PING_PAYLOAD = b"STANDINVIDEOPING"
CONNECT_DATA = 305419896


# --- GF(2^8) with x^8+x^4+x^3+x^2+1, generator 2, and the Cauchy parity rows -------------------
EXP = [0] * 512
LOG = [0] * 256
x = 1
for i in range(255):
    EXP[i] = x
    LOG[x] = i
    x <<= 1
    if x & 0x100:
        x ^= 0x11D
for i in range(255, 512):
    EXP[i] = EXP[i - 255]


def gf_mul_table(c):
    """bytes.translate table multiplying every byte by c."""
    if c == 0:
        return bytes(256)
    return bytes([0] + [EXP[LOG[b] + LOG[c]] for b in range(1, 256)])


def gf_inv(a):
    return EXP[255 - LOG[a]]


def parity_shards(data, p):
    """Parity shard j = sum over i of inv((P + i) xor j) * data shard i."""
    n = len(data[0])
    out = []
    for j in range(p):
        acc = 0
        for i, shard in enumerate(data):
            acc ^= int.from_bytes(shard.translate(gf_mul_table(gf_inv((p + i) ^ j))), "big")
        out.append(acc.to_bytes(n, "big"))
    return out


def rtsp(port, method, target, headers, payload=b""):
    text = f"{method} {target} RTSP/1.0\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(text.encode() + b"\r\n" + payload)
        reply = b""
        while len(reply) < 1 << 20:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    head = reply.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    status = int(head[0].split()[1])
    return status, dict(line.split(": ", 1) for line in head[1:] if ": " in line)


def handshake(host, version, attributes):
    """OPTIONS ... PLAY as a client of this generation; returns the video SETUP's ping payload."""
    gen = int(version.split(".")[0])
    client_version = {3: 10, 4: 11, 5: 12, 6: 13}.get(gen, 14)
    url = f"rtsp://127.0.0.1:{host.rtsp_port}"
    seq = [0]

    def request(method, target, extra=(), payload=b""):
        seq[0] += 1
        status, headers = rtsp(host.rtsp_port, method, target,
                               [("CSeq", seq[0]), ("X-GS-ClientVersion", client_version),
                                ("Host", "127.0.0.1"), *extra], payload)
        if status != 200:
            fail(f"RTSP {method} {target}: {status}")
        return headers

    request("OPTIONS", url)
    request("DESCRIBE", url, [("Accept", "application/sdp")])
    session = request("SETUP", "streamid=audio/0/0", [("Transport", "unicast")])["Session"]
    session = ("Session", session.split(";")[0])
    video = request("SETUP", "streamid=video/0/0", [session, ("Transport", "unicast")])
    if int(video["Transport"].split("server_port=")[1]) != host.video_port:
        fail(f"video SETUP announces {video['Transport']}, bound {host.video_port}")
    v = [int(n) for n in version.split(".")[:3]]
    modern = v >= [7, 1, 431]
    control = "streamid=control/13/0" if modern else "streamid=control/1/0"
    request("SETUP", control, [session, ("Transport", "unicast")])
    sdp = "v=0\r\no=android 0 14 IN IPv4 127.0.0.1\r\ns=standin video test\r\n"
    sdp += "".join(f"a={k}:{v} \r\n" for k, v in attributes.items())
    sdp += f"t=0 0\r\nm=video {host.video_port}  \r\n"
    request("ANNOUNCE", control if modern else "streamid=video",
            [session, ("Content-type", "application/sdp"), ("Content-length", len(sdp))],
            sdp.encode())
    for target in ["/"] if modern else ["streamid=video", "streamid=audio"]:
        request("PLAY", target, [session])
    return video.get("X-SS-Ping-Payload", "").encode()


class Receiver(threading.Thread):
    """Pings the video port every 500 ms (20-byte form with a payload, else "PING") and keeps
    every datagram, until stopped or 20 s pass."""

    def __init__(self, port, payload):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port, self.payload = port, payload
        self.datagrams, self.running = [], True

    def run(self):
        counter, next_ping, deadline = 0, 0, time.monotonic() + 20
        while self.running and time.monotonic() < deadline:
            if time.monotonic() >= next_ping:
                counter += 1
                ping = self.payload + struct.pack(">I", counter) if self.payload else b"PING"
                self.sock.sendto(ping, ("127.0.0.1", self.port))
                next_ping = time.monotonic() + 0.5
            try:
                self.datagrams.append(self.sock.recv(70000))
            except socket.timeout:
                pass

    def finish(self):
        self.running = False
        self.join(5)


# --- reading the stream back ---------------------------------------------------------------------
def parse(d):
    rtp = 16 if d[0] & 0x10 else 12
    seq, ts, ssrc = struct.unpack(">HII", d[2:12])
    fh = d[rtp:rtp + 16]
    fec = struct.unpack("<I", fh[12:16])[0]
    return dict(raw=d, rtp=rtp, flags0=d[0], pt=d[1], seq=seq, ts=ts, ssrc=ssrc,
                spi=struct.unpack("<I", fh[0:4])[0], frame=struct.unpack("<I", fh[4:8])[0],
                flags=fh[8], mff=fh[10], block=(fh[11] >> 4) & 3, last_block=fh[11] >> 6,
                mfb=fh[11], d=fec >> 22, idx=(fec >> 12) & 0x3FF, pct=(fec >> 4) & 0xFF,
                payload=d[rtp + 16:])


def check_stream(case, datagrams, records, key):
    """Checks every datagram and returns {frame index: reassembled frame bytes}."""
    enc = case["attrs"].get("x-ss-general.encryptionEnabled", 0) & 2
    multi = case["multiFec"]
    packets, ivs = [], set()
    for d in datagrams:
        if enc:
            iv, frame_le, tag, body = d[:12], d[12:16], d[16:32], d[32:]
            if iv in ivs:
                fail(f"{case['name']}: IV reused")
            ivs.add(iv)
            d = AESGCM(bytes.fromhex(key)).decrypt(iv, body + tag, None)
            if struct.unpack("<I", frame_le)[0] != parse(d)["frame"]:
                fail(f"{case['name']}: cleartext frame index differs from the inner one")
        packets.append(parse(d))
    if not packets:
        fail(f"{case['name']}: no video datagrams")

    fps = case["attrs"]["x-nv-video[0].maxFPS"]
    size = case["attrs"]["x-nv-video[0].packetSize"]
    ext = case["config"].get("rtpExtension", False)
    frames, prev, spi = {}, None, None
    for p in packets:
        name = f"{case['name']}: frame {p['frame']} seq {p['seq']}"
        if p["flags0"] != (0x90 if ext else 0x80) or p["rtp"] != (16 if ext else 12):
            fail(f"{name}: RTP byte 0 {p['flags0']:#x}")
        if prev is not None and p["seq"] != (prev["seq"] + 1) & 0xFFFF:
            fail(f"{name}: sequence follows {prev['seq']}")
        if p["ssrc"] != packets[0]["ssrc"] or p["pt"] != packets[0]["pt"]:
            fail(f"{name}: SSRC or payload type changed")
        if p["ts"] != p["frame"] * 90000 // fps:
            fail(f"{name}: timestamp {p['ts']}")
        if p["mff"] != (0x10 if multi else 0) or (not multi and p["mfb"]):
            fail(f"{name}: multi-FEC bytes {p['mff']:#x} {p['mfb']:#x}")
        frames.setdefault(p["frame"], []).append(p)
        prev = p

    out = {}
    header_len = case["headerLength"]
    for index, ps in frames.items():
        name = f"{case['name']}: frame {index}"
        blocks = {}
        for p in ps:
            blocks.setdefault(p["block"], []).append(p)
        last = ps[0]["last_block"]
        if sorted(blocks) != list(range(last + 1)) or last > 3:
            fail(f"{name}: blocks {sorted(blocks)} of last {last}")
        if max(b[0]["d"] for b in blocks.values()) - min(b[0]["d"] for b in blocks.values()) > 1:
            fail(f"{name}: unequal blocks")
        payloads = []
        for b, bps in sorted(blocks.items()):
            d, pct = bps[0]["d"], bps[0]["pct"]
            p_count = (d * pct + 99) // 100
            lowest = bps[0]["seq"] - bps[0]["idx"]
            if [(q["idx"], (q["seq"] - lowest) & 0xFFFF, q["d"], q["pct"]) for q in bps] != \
                    [(k, k, d, pct) for k in range(d + p_count)]:
                fail(f"{name} block {b}: shards not 0..{d + p_count - 1} at lowest + k")
            # Past the limit only when four blocks cannot hold the frame otherwise.
            if multi and last < 3 and d > case["config"].get("maxDataShardsPerBlock", 100):
                fail(f"{name} block {b}: {d} data shards")
            if pct and p_count < min(case["config"].get("minParityShards", 2), 255 - d):
                fail(f"{name} block {b}: only {p_count} parity shards")
            data, parity = bps[:d], bps[d:]
            for k, q in enumerate(data):
                want = 0x1 | (0x4 if b == k == 0 else 0) | (0x2 if (b, k) == (last, d - 1) else 0)
                if q["flags"] != want:
                    fail(f"{name} block {b} shard {k}: flags {q['flags']:#x}, want {want:#x}")
                if spi is not None and q["spi"] != ((spi >> 8) + 1 & 0xFFFFFF) << 8:
                    fail(f"{name}: stream packet index {q['spi'] >> 8} after {spi >> 8}")
                spi = q["spi"]
                if case["config"].get("padLastPacket", True) and len(q["raw"]) != size + q["rtp"]:
                    fail(f"{name}: data packet of {len(q['raw'])} bytes for packet size {size}")
            shard_len = max(len(q["raw"]) for q in data)
            shards = [q["raw"] + bytes(shard_len - len(q["raw"])) for q in data]
            rtp = data[0]["rtp"]
            kept = [(rtp, rtp + 4), (rtp + 8, rtp + 10), (rtp + 16, shard_len)]
            for j, (q, want) in enumerate(zip(parity, parity_shards(shards, len(parity)))):
                if len(q["raw"]) != shard_len or \
                        any(q["raw"][a:e] != want[a:e] for a, e in kept):
                    fail(f"{name} block {b}: parity shard {j} differs from the Cauchy code")
            payloads += [q["payload"] for q in data]

        joined = b"".join(payloads)
        header = joined[:header_len]
        if case["codec"] == "av1":
            length = struct.unpack("<H", header[4:6])[0]
            joined = b"".join(payloads[:-1]) + payloads[-1][:length]
        encoded = joined[header_len:]
        if case["codec"] != "av1":
            encoded = encoded.rstrip(b"\0")  # padding; an Annex B unit never ends in zero
        record = records.get(index)
        if not record or record["withheld"]:
            fail(f"{name}: received but not recorded as sent")
        if header_len >= 8:
            want_first = case.get("firstByte", 1)
            if header[0] != want_first or header[3] != (record["type"] if case["frameType"] else 0):
                fail(f"{name}: frame header {header.hex()} for type {record['type']}")
            if not case["extended"] and header[1:3] != b"\0\0":
                fail(f"{name}: latency on a host that is not extended")
        if hashlib.md5(encoded).hexdigest() != record["md5"] or len(encoded) != record["size"]:
            fail(f"{name}: reassembled frame differs from the one recorded")
        out[index] = encoded
    return out


def decoded_frames(path):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "framemd5", "-"],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        fail(f"ffmpeg cannot decode {path}: {out.stderr[-500:]}")
    return [line for line in out.stdout.splitlines() if line and not line.startswith("#")]


def stamps(path, width, height):
    """The capture stamp of each picture of the dump, read as the README lays it out: 64 cells
    of max(8, even width/120) in a row two cells above the bottom, one cell in; 32 bits then
    the same inverted; None for a picture without a valid stamp."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                          "gray", "-"], capture_output=True, timeout=60)
    if out.returncode != 0:
        fail(f"ffmpeg cannot decode {path} to grey: {out.stderr[-500:]}")
    side = max(8, (width // 120) & ~1)
    y = height - 2 * side + side // 2
    found = []
    for start in range(0, len(out.stdout), width * height):
        row = out.stdout[start + y * width:start + (y + 1) * width]
        bits = [1 if row[side * (i + 1) + side // 2] >= 128 else 0 for i in range(64)]
        value = int("".join(map(str, bits[:32])), 2)
        inverted = int("".join(map(str, bits[32:])), 2)
        found.append(value if value == inverted ^ 0xFFFFFFFF else None)
    return found


# The card's 75% bars (left to right), its dark bottom band, the seven-segment digits.
BARS = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191), (191, 0, 0),
        (0, 0, 191)]
DARK = (20, 20, 31)
SEGMENTS = [0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F]


def box_rect(index, fps, width, height):
    """Where the card's bouncing box is in frame `index`: the card's own double arithmetic."""
    seconds = index / fps
    box = max(height // 6, 4)

    def bounce(distance, span):
        if span <= 0:
            return 0
        d = math.fmod(distance, 2.0 * span)
        return int(d if d <= span else 2.0 * span - d)
    x = bounce(seconds * (width - box) / 3.0, width - box)
    y = bounce(seconds * (height - box) / 2.2, height - box)
    return x, y, x + box, y + box


def landmark_problems(path, width, height, fps):
    """Reads each picture of the dump (frame 1 first) as a client test does: the top corners and
    the bars at 8 % and 50 % of the height, the dark bottom corners (within 48 per channel), and
    the six seven-segment digits of the counter (digit height h/5 centred at w/2, 3h/10), which
    must show the frame index. What the bouncing box covers is skipped. Returns the problems and
    the number of digits read."""
    proc = subprocess.Popen(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                             "rgb24", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    dh = max(height // 5, 7)
    dw, t, gap = max(dh * 11 // 20, 4), max(dh // 9, 1), max(dh // 6, 2)
    left = width // 2 - (6 * dw + 5 * gap) // 2
    top = height * 3 // 5 // 2 - dh // 2
    half = dh // 2
    # Segment centres a..g relative to a digit's top left.
    seg = [(dw // 2, t // 2), (dw - t + t // 2, (t + half) // 2),
           (dw - t + t // 2, (half + dh - t) // 2), (dw // 2, dh - t + t // 2),
           (t // 2, (half + dh - t) // 2), (t // 2, (t + half) // 2), (dw // 2, half)]
    points = [(0.01, 0.01, BARS[0]), (0.99, 0.01, BARS[6]), (0.01, 0.99, DARK),
              (0.99, 0.99, DARK)]
    points += [((i + 0.5) / 7, fy, BARS[i]) for fy in (0.08, 0.5) for i in range(7)]
    problems, digits, index = [], 0, 0
    try:
        while True:
            pic = proc.stdout.read(width * height * 3)
            if len(pic) < width * height * 3:
                break
            index += 1
            box = box_rect(index, fps, width, height)

            def rgb(x, y):
                o = 3 * (y * width + x)
                return pic[o], pic[o + 1], pic[o + 2]

            def boxed(x, y):
                return box[0] <= x < box[2] and box[1] <= y < box[3]
            for fx, fy, want in points:
                x, y = min(width - 1, int(fx * width)), min(height - 1, int(fy * height))
                got = rgb(x, y)
                if not boxed(x, y) and any(abs(a - b) > 48 for a, b in zip(got, want)):
                    problems.append(f"picture {index}: ({x},{y}) is {got}, not {want}")
            value = index % 1000000
            for k in range(6):
                x0 = left + k * (dw + gap)
                centres = [(x0 + sx, top + sy) for sx, sy in seg]
                if any(boxed(x, y) for x, y in centres):
                    continue
                lit = sum(1 << s for s, (x, y) in enumerate(centres)
                          if sum(rgb(x, y)[:2]) > 256)
                want = SEGMENTS[value // 10 ** (5 - k) % 10]
                if lit != want:
                    problems.append(f"picture {index}: counter digit {k} shows segments "
                                    f"{lit:#x}, not {want:#x}")
                digits += 1
    finally:
        proc.stdout.close()
        proc.wait(timeout=60)
    return problems, digits


def attrs(fmt, width, height, size, **extra):
    a = {"x-nv-video[0].clientViewportWd": width, "x-nv-video[0].clientViewportHt": height,
         "x-nv-video[0].maxFPS": 30, "x-nv-video[0].packetSize": size,
         "x-nv-vqos[0].bw.maximumBitrateKbps": 4000, "x-nv-vqos[0].bitStreamFormat": fmt,
         "x-nv-video[0].dynamicRangeMode": 0, "x-nv-video[0].encoderCscMode": 2}
    a.update(extra)
    return a


# name, host version, config "video" patch, ANNOUNCE attributes, codec, header form, actions
CASES = [
    dict(name="H.264, extended host, default FEC, requests answered, capture stamps",
         version="7.1.431.-1", config={"minParityShards": 2, "stampCaptureTime": True},
         codec="h264", headerLength=8, frameType=True,
         extended=True, multiFec=True, requests=True,
         attrs=attrs(0, 640, 360, 1024, **{"x-ss-general.encryptionEnabled": 1,
                                             "x-qe-video.configuredBitrateKbps": 6000})),
    dict(name="AV1 10-bit, encrypted, RTP extension, several blocks, no padding, desktop content",
         version="7.1.431.-1", codec="av1", headerLength=8, frameType=True, extended=True,
         multiFec=True,
         config={"rtpExtension": True, "maxDataShardsPerBlock": 6, "fecPercentage": 50,
                 "padLastPacket": False, "keyFrameIntervalFrames": 10, "firstSequence": 65500,
                 "content": "desktop"},
         attrs=attrs(2, 320, 180, 200, **{"x-ss-general.encryptionEnabled": 3,
                                           "x-nv-video[0].dynamicRangeMode": 1})),
    dict(name="HEVC on a 7.1.415 host, not extended: one block, long frame header",
         version="7.1.415.0", codec="hevc", headerLength=24, firstByte=2, frameType=True,
         extended=False, multiFec=False, config={"longFrameHeader": True, "fecPercentage": 10},
         attrs=attrs(1, 320, 240, 512)),
    dict(name="H.264 on a generation-5 host: 8 zero header bytes", version="5.0.400.0",
         codec="h264", headerLength=8, firstByte=0, frameType=False, extended=False,
         multiFec=False, config={}, attrs=attrs(0, 320, 240, 1024)),
    # The test card alone stays near 20 % of this rate; desktop content must fill half of it
    # over 60 frames after the key frame (a weaker picture would not test a client's load).
    dict(name="H.264 desktop content at 2 Mbit/s: near the bit rate, landmarks kept",
         version="7.1.431.-1", codec="h264", headerLength=8, frameType=True, extended=True,
         multiFec=True, frames=61, minShareOfBitrate=0.5,
         config={"content": "desktop", "stampCaptureTime": True, "maxFrames": 61},
         attrs=attrs(0, 640, 360, 1024, **{"x-ss-general.encryptionEnabled": 1,
                                             "x-nv-vqos[0].bw.maximumBitrateKbps": 2000})),
]


def stream_case(host, work, case, probe_out):
    started_us = int(time.monotonic() * 1e6)
    host.control("POST", "/reset")
    patch = {"serverinfo": {"appversion": case["version"]},
             "video": dict(case["config"], dumpDir=work)}
    if case["version"].endswith("-1"):
        patch["describe"] = {"encryptionSupported": 2}
    r = host.control("POST", "/config", patch)
    if "error" in r:
        fail(f"{case['name']}: config refused: {r['error']}")
    host.control("POST", "/session", {"rikey": KEY, "rikeyid": 1})
    host.control("POST", "/state", {"runningGame": 1})
    payload = handshake(host, case["version"], case["attrs"])
    if case["extended"] != (payload == PING_PAYLOAD):
        fail(f"{case['name']}: video ping payload {payload!r}")

    rx = Receiver(host.video_port, payload)
    rx.start()
    wait_for("streaming", lambda: host.control("GET", "/video?frames=0")["framesSent"] >= 5)
    if case.get("frames"):
        wait_for("the run's frames", lambda: host.control("GET", "/video?frames=0")[
            "framesSent"] >= case["frames"], 30)
    probe = None
    if case.get("requests"):
        # One after the other, so that each gets a key frame of its own.
        host.control("POST", "/video", {"forceKeyFrame": True})
        wait_for("the key-frame request answered", lambda: [
            r for r in host.control("GET", "/video?frames=0")["requests"] if r["answeredByFrame"]])
        udp = host.control("GET", "/control")["udpPort"]
        probe = subprocess.Popen([CONTROL_PROBE, str(udp), str(CONNECT_DATA), KEY, "16"],
                                 stdout=probe_out, text=True)
        wait_for("both requests answered", lambda: [
            r for r in host.control("GET", "/video?frames=0")["requests"]
            if r["answeredByFrame"]][1:])
    time.sleep(0.5)
    host.control("POST", "/video", {"stop": True})
    video = wait_for("the sender to stop", lambda: (lambda v: v["state"] == "stopped" and v)(
        host.control("GET", "/video")))
    stopped_us = int(time.monotonic() * 1e6)
    time.sleep(0.3)  # the last datagrams are on their way
    rx.finish()
    if probe:
        host.control("POST", "/control/send", {"type": "termination", "reason": 0})
        if probe.wait(timeout=10) != 0:
            fail(f"{case['name']}: control probe failed")

    if video["errors"]:
        fail(f"{case['name']}: host errors {video['errors']}")
    records = {f["index"]: f for f in video["frames"]}
    frames = check_stream(case, rx.datagrams, records, KEY)
    sent = [i for i, f in records.items() if not f["withheld"] and not f["dropped"]]
    if sorted(frames) != sorted(sent) or len(sent) != video["framesSent"]:
        fail(f"{case['name']}: received frames {sorted(frames)}, sent {sorted(sent)}")
    if sorted(frames) != list(range(1, len(frames) + 1)):
        fail(f"{case['name']}: frame indices {sorted(frames)} do not run from 1")
    if records[1]["type"] != 2 or not records[1]["key"]:
        fail(f"{case['name']}: the first frame is not a key frame")
    for f in records.values():
        if f["key"] != (f["type"] in (2, 4)):
            fail(f"{case['name']}: frame {f['index']} type {f['type']} key {f['key']}")
    interval = case["config"].get("keyFrameIntervalFrames", 0)
    if interval and any(not records[i]["key"] for i in records if (i - 1) % interval == 0):
        fail(f"{case['name']}: no key frame every {interval} frames")
    # The host's times are on this process's monotonic clock: inside the case, in order, and
    # the capture stamp is the same clock in milliseconds, taken once drawing is done.
    for i in sent:
        f = records[i]
        times = [started_us, f["captureMonoUs"], f["encodedMonoUs"], f["firstSendMonoUs"],
                 f["lastSendMonoUs"], stopped_us]
        if times != sorted(times):
            fail(f"{case['name']}: frame {i} times out of order or off this clock: {times}")
        # Datagrams go out in groups of 16 with a pause between groups.
        if f["dataPackets"] + f["parityPackets"] > 16 and \
                f["lastSendMonoUs"] == f["firstSendMonoUs"]:
            fail(f"{case['name']}: frame {i} of several groups sent in no time: {times}")
        if (f["captureMs"] - f["captureMonoUs"] // 1000) % (1 << 32) > \
                (f["encodedMonoUs"] - f["captureMonoUs"]) // 1000 + 1:
            fail(f"{case['name']}: frame {i} stamp {f['captureMs']} ms is not "
                 f"{f['captureMonoUs']} us on the same clock")
    if case.get("frames"):
        if sorted(sent) != list(range(1, case["frames"] + 1)):
            fail(f"{case['name']}: frames {sorted(sent)}")
        # Frame 1 is the key frame; the rate is for the ones after it.
        mean = sum(records[i]["size"] for i in sent if i > 1) / (len(sent) - 1)
        target = video["params"]["bitrateKbps"] * 1000 / 8 / video["params"]["fps"]
        if mean < case["minShareOfBitrate"] * target:
            fail(f"{case['name']}: {mean:.0f} bytes a frame, target {target:.0f}")
        print(f"   {mean:.0f} bytes a frame after the key frame, {100 * mean / target:.0f} % of "
              f"{target:.0f}")
    if case.get("requests"):
        answered = {r["kind"]: r for r in video["requests"]}
        rfi = answered.get("invalidate")
        if not rfi or (rfi["first"], rfi["last"]) != (5, 12):
            fail(f"{case['name']}: invalidation 5-12 not recorded: {video['requests']}")
        for kind, want in (("keyFrame", 2), ("invalidate", 4)):
            frame = records.get(answered[kind]["answeredByFrame"])
            if not frame or not frame["key"] or frame["type"] not in (2, want):
                fail(f"{case['name']}: {kind} answered by {frame}")
        if not any(f["type"] == 4 for f in records.values()):
            fail(f"{case['name']}: no frame of type 4 after the invalidation")

    params = video["params"]
    want = {"width": case["attrs"]["x-nv-video[0].clientViewportWd"], "format": case["codec"],
            "tenBit": case["attrs"]["x-nv-video[0].dynamicRangeMode"] == 1 and
            case["codec"] != "h264",
            "encrypted": bool(case["attrs"].get("x-ss-general.encryptionEnabled", 0) & 2)}
    if any(params[k] != v for k, v in want.items()):
        fail(f"{case['name']}: params {params}")
    with open(video["dumpFile"], "rb") as f:
        dump = f.read()
    if case["codec"] != "av1" and dump != b"".join(frames[i] for i in sorted(frames)):
        fail(f"{case['name']}: the dump is not the frames sent")
    if len(decoded_frames(video["dumpFile"])) != video["framesSent"]:
        fail(f"{case['name']}: ffmpeg decodes another number of frames than were sent")
    height = case["attrs"]["x-nv-video[0].clientViewportHt"]
    problems, digits = landmark_problems(video["dumpFile"], params["width"], height,
                                         params["fps"])
    if problems or digits < 3 * video["framesSent"]:
        fail(f"{case['name']}: {len(problems)} landmark problems, {digits} digits read: "
             f"{problems[:5]}")
    if case["config"].get("stampCaptureTime"):
        read = stamps(video["dumpFile"], params["width"], height)
        wanted = [records[i]["captureMs"] for i in sorted(sent)]
        if read != wanted:
            fail(f"{case['name']}: stamps read {read[:5]}..., recorded {wanted[:5]}...")
    print(f"ok - {case['name']}: {video['framesSent']} frames, {video['packetsSent']} datagrams "
          f"({video['parityPacketsSent']} parity), {params['encoder']}")


def start_stream(host, config, changes, ping):
    host.control("POST", "/reset")
    host.control("POST", "/config", {"video": config})
    host.control("POST", "/session", {"rikey": KEY, "rikeyid": 1})
    host.control("POST", "/state", {"runningGame": 1})
    base = attrs(0, 320, 240, 1024, **{"x-ss-general.encryptionEnabled": 1})
    handshake(host, "7.1.431.-1", dict(base, **changes))
    rx = Receiver(host.video_port, ping)
    rx.start()
    return rx


def fault_cases(host):
    """Streams that must not happen, must not carry key frames, or must end early."""
    # name | config "video" patch | ANNOUNCE changes | ping | expectation
    cases = [
        ("silent mode sends nothing", {"mode": "silent"}, {}, PING_PAYLOAD, "nothing"),
        ("key frames withheld", {"mode": "withholdKeyFrames"}, {}, PING_PAYLOAD, "nokeys"),
        ("maxFrames ends the stream", {"maxFrames": 5}, {}, PING_PAYLOAD, "five"),
        ("a zero width is refused", {}, {"x-nv-video[0].clientViewportWd": 0}, PING_PAYLOAD,
         "refused"),
        ("a wrong ping payload starts nothing", {}, {}, b"WRONGVIDEOPAYLOA", "badping"),
        ("the game's end stops the stream", {}, {}, PING_PAYLOAD, "gameover"),
    ]
    for name, config, changes, ping, expect in cases:
        rx = start_stream(host, config, changes, ping)
        time.sleep(1.2)
        if expect == "gameover":
            host.control("POST", "/state", {"runningGame": 0})
            time.sleep(0.5)
        video = host.control("GET", "/video")
        host.control("POST", "/video", {"stop": True})
        rx.finish()
        got = [parse(d) for d in rx.datagrams]
        ok = {
            "nothing": not got and video["state"] == "streaming" and not video["frames"],
            "nokeys": got and all(r["key"] == r["withheld"] for r in video["frames"]) and
            all((r["firstSendMonoUs"] is None) == r["withheld"] for r in video["frames"]) and
            1 not in {p["frame"] for p in got} and video["framesWithheld"] >= 1,
            "five": video["framesSent"] == 5 and video["state"] == "stopped" and
            {p["frame"] for p in got} == {1, 2, 3, 4, 5},
            "refused": not got and video["state"] == "idle" and
            any("clientViewportWd" in e for e in video["errors"]),
            "badping": not got and video["pings"] == 0 and video["pingErrors"] >= 2,
            "gameover": got and video["state"] == "stopped" and
            video["stopReason"] == "the game ended",
        }[expect]
        if not ok:
            fail(f"{name}: {len(got)} datagrams, {json.dumps(video)[:600]}")
        print(f"ok - {name}")


def main():
    with tempfile.TemporaryDirectory() as work:
        host = Host(work, HOST_BIN)
        try:
            config = host.control("GET", "/config")
            if config["mediaPorts"]["video"] != host.video_port:
                fail("mediaPorts.video is not the bound port")
            r = host.control("POST", "/config", {"video": {"fecPercentage": 300}})
            if r.get("httpStatus") != 400:
                fail(f"an out-of-range fecPercentage was accepted: {r}")
            r = host.control("POST", "/config", {"video": {"fecPercent": 10}})
            if "unknown key" not in r.get("error", ""):
                fail(f"an unknown video key was accepted: {r}")
            r = host.control("POST", "/config", {"video": {"content": "photo"}})
            if r.get("httpStatus") != 400 or "content" not in r.get("error", ""):
                fail(f"an unknown video content was accepted: {r}")
            print("ok - the video port is announced; bad video config is refused")
            with open(os.path.join(work, "probe.out"), "w") as probe_out:
                for case in CASES:
                    stream_case(host, work, case, probe_out)
            fault_cases(host)
            # SIGTERM in the middle of a stream still ends the host cleanly.
            rx = start_stream(host, {}, {}, PING_PAYLOAD)
            wait_for("streaming", lambda: host.control("GET", "/video?frames=0")["framesSent"])
            host.stop()
            rx.finish()
            print("ok - SIGTERM while streaming stops the host with exit code 0")
        except SystemExit:
            with open(os.path.join(work, "host.err")) as f:
                print("--- host stderr (last lines)\n" + "".join(f.readlines()[-25:]))
            host.proc.kill()
            raise
    print("PASS")


main()
