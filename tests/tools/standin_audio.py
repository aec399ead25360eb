#!/usr/bin/python3
"""The stand-in host's audio stream, checked from the outside: a minimal RTSP client negotiates
the stream, pings the audio port like a client (from the audio SETUP on) and reads the
datagrams. Everything is checked independently of the host's code: RTP fields, sequence and
timestamp continuity (across the 16-bit wrap), the block layout (four data packets, then two FEC
packets), the FEC fields, the parity (GF(2^8) with the fixed rows, computed here), AES-128-CBC
(python3-cryptography) with the per-packet IV, and the host's own Opus packets (its dump)
decoded with libopus through ctypes in the layout the DESCRIBE answer announced, each channel's
tone found with a Goertzel filter.

Binds sockets, so it runs only inside the sandbox (HALVEX_IN_SANDBOX=1); elsewhere it exits
with 77 (skipped).

  standin_audio.py STANDIN_HOST"""
import ctypes
import json
import math
import os
import re
import socket
import struct
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from standinproc import Host, fail, wait_for

KEY = "00112233445566778899aabbccddeeff"
PING_PAYLOAD = b"STANDINAUDIOPING"
TONES = [330 + 140 * c for c in range(8)]
PACKETS = 100  # per case: 0.5 s at 5 ms, 1 s at 10 ms


# --- GF(2^8) with x^8+x^4+x^3+x^2+1 and the audio code's fixed parity rows ---------------------
EXP, LOG = [0] * 512, [0] * 256
x = 1
for i in range(255):
    EXP[i], LOG[x] = x, i
    x <<= 1
    if x & 0x100:
        x ^= 0x11D
for i in range(255, 512):
    EXP[i] = EXP[i - 255]
ROWS = [[0x77, 0x40, 0x38, 0x0E], [0xC7, 0xA7, 0x0D, 0x6C]]


def gf_times(c, data):
    table = bytes(256) if c == 0 else bytes([0] + [EXP[LOG[b] + LOG[c]] for b in range(1, 256)])
    return data.translate(table)


def parity(payloads, row):
    acc = 0
    for c, p in zip(row, payloads):
        acc ^= int.from_bytes(gf_times(c, p), "big")
    return acc.to_bytes(len(payloads[0]), "big")


# --- libopus through ctypes, and a Goertzel filter -----------------------------------------------
OPUS = ctypes.CDLL("libopus.so.0")
OPUS.opus_multistream_decoder_create.restype = ctypes.c_void_p
OPUS.opus_multistream_decoder_create.argtypes = [
    ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte),
    ctypes.POINTER(ctypes.c_int)]
OPUS.opus_multistream_decode_float.argtypes = [
    ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_float),
    ctypes.c_int, ctypes.c_int]
OPUS.opus_multistream_decoder_destroy.argtypes = [ctypes.c_void_p]


def decode(packets, channels, streams, coupled, mapping, frame):
    """Per channel, the decoded samples of all packets."""
    err = ctypes.c_int()
    dec = OPUS.opus_multistream_decoder_create(48000, channels, streams, coupled,
                                               (ctypes.c_ubyte * channels)(*mapping),
                                               ctypes.byref(err))
    if not dec:
        fail(f"libopus refuses the layout {streams}/{coupled}/{mapping}: {err.value}")
    pcm = (ctypes.c_float * (frame * channels))()
    out = [[] for _ in range(channels)]
    try:
        for p in packets:
            n = OPUS.opus_multistream_decode_float(dec, p, len(p), pcm, frame, 0)
            if n != frame:
                fail(f"libopus decodes a packet into {n} samples, not {frame}")
            for c in range(channels):
                out[c] += pcm[c:n * channels:channels]
    finally:
        OPUS.opus_multistream_decoder_destroy(dec)
    return out


def tone_amplitudes(samples):
    """Amplitude of each candidate tone over exactly 200 ms (whole cycles of every tone)."""
    n = 9600
    block = samples[2400:2400 + n]  # past the codec's start
    if len(block) < n:
        fail(f"only {len(samples)} decoded samples")
    out = []
    for f in TONES:
        k = 2 * math.cos(2 * math.pi * f / 48000)
        s1 = s2 = 0.0
        for v in block:
            s1, s2 = v + k * s1 - s2, s1
        out.append(2 * math.sqrt(max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / n)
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
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return int(lines[0].split()[1]), dict(l.split(": ", 1) for l in lines[1:] if ": " in l), body


class Receiver(threading.Thread):
    """Pings the audio port every 500 ms (first any `bad` datagrams, then the 20-byte form with
    the payload, or "PING") and keeps every datagram, until stopped or 15 s pass."""

    def __init__(self, port, payload, bad=()):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port, self.payload, self.bad = port, payload, list(bad)
        self.datagrams, self.running = [], True

    def run(self):
        for d in self.bad:
            self.sock.sendto(d, ("127.0.0.1", self.port))
        counter, next_ping, deadline = 0, 0, time.monotonic() + 15
        while self.running and time.monotonic() < deadline:
            if time.monotonic() >= next_ping:
                counter += 1
                ping = self.payload + struct.pack(">I", counter) if self.payload else b"PING"
                self.sock.sendto(ping, ("127.0.0.1", self.port))
                next_ping = time.monotonic() + 0.5
            try:
                self.datagrams.append(self.sock.recv(2048))
            except socket.timeout:
                pass

    def finish(self):
        self.running = False
        self.join(5)


def session(host, case):
    """OPTIONS ... PLAY as a client of an extended 7.1.431 host; pings from the audio SETUP on.
    Returns the receiver and the layouts the DESCRIBE answer announced ({N: [normal, hq]})."""
    url = f"rtsp://127.0.0.1:{host.rtsp_port}"
    seq = [0]

    def request(method, target, extra=(), payload=b""):
        seq[0] += 1
        status, headers, body = rtsp(host.rtsp_port, method, target,
                                     [("CSeq", seq[0]), ("X-GS-ClientVersion", 14),
                                      ("Host", "127.0.0.1"), *extra], payload)
        if status != 200:
            fail(f"{case['name']}: RTSP {method} {target}: {status}")
        return headers, body

    request("OPTIONS", url)
    _, describe = request("DESCRIBE", url, [("Accept", "application/sdp")])
    layouts = {}
    for n, digits in re.findall(r"a=fmtp:97 surround-params=([68])(\d+)", describe.decode()):
        layouts.setdefault(int(n), []).append(digits)
    audio, _ = request("SETUP", "streamid=audio/0/0", [("Transport", "unicast")])
    if int(audio["Transport"].split("server_port=")[1]) != host.audio_port:
        fail(f"audio SETUP announces {audio['Transport']}, bound {host.audio_port}")
    payload = audio.get("X-SS-Ping-Payload", "").encode()
    if payload != PING_PAYLOAD:
        fail(f"audio ping payload {payload!r}")
    rx = Receiver(host.audio_port, payload if case.get("ping", "payload") == "payload" else b"",
                  case.get("badPings", ()))
    rx.start()
    # Pings before PLAY only tell the host where the client is.
    state = wait_for("the first ping", lambda: (lambda a: a["pings"] and a)(
        host.control("GET", "/audio")))
    if state["state"] != "idle" or rx.datagrams:
        fail(f"{case['name']}: audio before PLAY: {state['state']}")
    sid = ("Session", audio["Session"].split(";")[0])
    request("SETUP", "streamid=video/0/0", [sid, ("Transport", "unicast")])
    request("SETUP", "streamid=control/13/0", [sid, ("Transport", "unicast")])
    sdp = "v=0\r\no=android 0 14 IN IPv4 127.0.0.1\r\ns=standin audio test\r\n"
    sdp += "".join(f"a={k}:{v} \r\n" for k, v in case["attrs"].items())
    sdp += "t=0 0\r\nm=video 47998  \r\n"
    request("ANNOUNCE", "streamid=control/13/0",
            [sid, ("Content-type", "application/sdp"), ("Content-length", len(sdp))],
            sdp.encode())
    request("PLAY", "/", [sid])
    return rx, layouts


def start(host, work, case):
    host.control("POST", "/reset")
    patch = {"audio": dict(case.get("config", {}), dumpDir=work)}
    patch.update(case.get("hostConfig", {}))
    r = host.control("POST", "/config", patch)
    if "error" in r:
        fail(f"{case['name']}: config refused: {r['error']}")
    host.control("POST", "/session", {"rikey": KEY, "rikeyid": case.get("keyId", 7)})
    host.control("POST", "/state", {"runningGame": 1})
    return session(host, case)


def attrs(channels, quality, duration, **extra):
    a = {"x-nv-general.featureFlags": 135, "x-ss-general.encryptionEnabled": 1,
         "x-nv-audio.surround.numChannels": channels,
         "x-nv-audio.surround.channelMask": {2: 0x3, 6: 0x3F, 8: 0x63F}.get(channels, 0),
         "x-nv-audio.surround.enable": int(channels > 2),
         "x-nv-audio.surround.AudioQuality": quality, "x-nv-aqos.packetDuration": duration}
    a.update(extra)
    return a


# --- reading the stream back ---------------------------------------------------------------------
def check_stream(case, datagrams, audio, layouts):
    name = case["name"]
    a = case["attrs"]
    channels, duration = a["x-nv-audio.surround.numChannels"], a["x-nv-aqos.packetDuration"]
    encrypted = bool(a["x-ss-general.encryptionEnabled"] & 4 or
                     a["x-nv-general.featureFlags"] & 0x20)
    config = case.get("config", {})
    first, fec_on, bad_base = config.get("firstSequence", 0), config.get("fec", True), \
        config.get("badFecBase", False)

    data, fecs, order = [], [], []
    for d in datagrams:
        if len(d) < 12 or d[0] != 0x80:
            fail(f"{name}: datagram {d[:12].hex()} is not RTP version 2 without extras")
        pt, seq, ts, ssrc = d[1], *struct.unpack(">HII", d[2:12])
        if pt == 97:
            data.append(dict(seq=seq, ts=ts, ssrc=ssrc, payload=d[12:]))
            order.append("d")
        elif pt == 127:
            if len(d) < 24:
                fail(f"{name}: FEC packet of {len(d)} bytes")
            shard, inner_pt, base, base_ts, inner_ssrc = struct.unpack(">BBHII", d[12:24])
            fecs.append(dict(after=len(data), ts=ts, ssrc=ssrc, shard=shard, pt=inner_pt,
                             base=base, base_ts=base_ts, inner_ssrc=inner_ssrc, parity=d[24:]))
            order.append("f")
        else:
            fail(f"{name}: payload type {pt}")
    if len(data) != PACKETS:
        fail(f"{name}: {len(data)} data packets, want {PACKETS}")
    ssrc = data[0]["ssrc"]
    for i, p in enumerate(data):
        if p["seq"] != (first + i) & 0xFFFF or p["ssrc"] != ssrc or \
                p["ts"] != (data[0]["ts"] + i * duration) & 0xFFFFFFFF:
            fail(f"{name}: data packet {i}: seq {p['seq']} ts {p['ts']} ssrc {p['ssrc']:#x}")

    # Block layout: the two FEC packets right after each block's fourth data packet, for every
    # block whose four data packets were all sent.
    want_after = [i + 1 for i, p in enumerate(data) if p["seq"] % 4 == 3 and i >= 3]
    got_after = [f["after"] for f in fecs]
    if got_after != ([n for n in want_after for _ in (0, 1)] if fec_on else []):
        fail(f"{name}: FEC packets after data packets {got_after}, want two after each of "
             f"{want_after if fec_on else 'none'}")
    for f in fecs:
        block = data[f["after"] - 4:f["after"]]
        base = block[0]["seq"]
        where = f"{name}: FEC packet for block {base}"
        if base % 4 or [p["seq"] for p in block] != [(base + k) & 0xFFFF for k in range(4)]:
            fail(f"{where}: block is not four sequence numbers from a multiple of 4")
        if f["base"] != ((base + 1) & 0xFFFF if bad_base else base) or f["pt"] != 97 or \
                f["base_ts"] != block[0]["ts"] or f["inner_ssrc"] != ssrc or f["ssrc"] != ssrc:
            fail(f"{where}: fields base {f['base']} pt {f['pt']} ts {f['base_ts']} "
                 f"ssrc {f['inner_ssrc']:#x}")
        sizes = {len(p["payload"]) for p in block}
        if len(sizes) != 1 or len(f["parity"]) != len(block[0]["payload"]):
            fail(f"{where}: payload sizes {sizes}, parity {len(f['parity'])}")
        if f["parity"] != parity([p["payload"] for p in block], ROWS[f["shard"]]):
            fail(f"{where}: parity shard {f['shard']} differs from the fixed rows")
    shards = [f["shard"] for f in fecs]
    if shards != [0, 1] * (len(fecs) // 2):
        fail(f"{name}: FEC shard indices {shards}")

    # The host's own packets: the dump, and what the client gets after decryption.
    with open(audio["dumpFile"], "rb") as fh:
        dump = fh.read()
    opus, pos = [], 0
    while pos < len(dump):
        n = struct.unpack(">I", dump[pos:pos + 4])[0]
        opus.append(dump[pos + 4:pos + 4 + n])
        pos += 4 + n
    if len(opus) != PACKETS or {len(p) for p in opus} != {audio["packetBytes"]}:
        fail(f"{name}: dump of {len(opus)} packets, sizes {sorted({len(p) for p in opus})}")
    key_id = case.get("keyId", 7)
    for p, plain in zip(data, opus):
        payload = p["payload"]
        if encrypted:
            iv = struct.pack(">I", (key_id + p["seq"]) & 0xFFFFFFFF) + bytes(12)
            dec = Cipher(algorithms.AES(bytes.fromhex(KEY)), modes.CBC(iv)).decryptor()
            padded = dec.update(payload) + dec.finalize()
            unpadder = padding.PKCS7(128).unpadder()
            payload = unpadder.update(padded) + unpadder.finalize()
        if payload != plain:
            fail(f"{name}: packet {p['seq']} is not the dumped Opus packet"
                 f"{' after decryption' if encrypted else ''}")

    # The layout the host announced for this channel count and quality, in its own order.
    if channels == 2:
        streams, coupled, mapping = 1, 1, [0, 1]
    else:
        digits = layouts[channels][a["x-nv-audio.surround.AudioQuality"]]
        streams, coupled = int(digits[0]), int(digits[1])
        mapping = [int(d) for d in digits[2:2 + channels]]
    params = audio["params"]
    want = dict(channels=channels, streams=streams, coupledStreams=coupled, mapping=mapping,
                highQuality=a["x-nv-audio.surround.AudioQuality"] == 1,
                packetDurationMs=duration, encrypted=encrypted, fec=fec_on,
                toneHz=TONES[:channels])
    if any(params.get(k) != v for k, v in want.items()):
        fail(f"{name}: params {params}, want {want}")
    pcm = decode(opus, channels, streams, coupled, mapping, 48 * duration)
    for c, samples in enumerate(pcm):
        amps = tone_amplitudes(samples)
        loudest = max(range(len(TONES)), key=lambda k: amps[k])
        others = max(v for k, v in enumerate(amps) if k != c)
        # Coupled stereo at 5 ms leaks about -14 dB into the other channel; 10 dB still tells
        # every channel apart.
        if loudest != c or not 0.15 < amps[c] < 0.4 or others > amps[c] / 3:
            fail(f"{name}: channel {c} carries {TONES[loudest]} Hz "
                 f"(amplitudes {[round(v, 3) for v in amps]}), want {TONES[c]} Hz")
    return len(fecs)


# name | config "audio" patch | other config | ANNOUNCE attributes | session key id | ping form
CASES = [
    dict(name="stereo, 5 ms, across the sequence wrap, bad pings ignored",
         config={"firstSequence": 65500}, attrs=attrs(2, 0, 5),
         badPings=[b"HELLO", b"WRONGAUDIOPAYLOA\0\0\0\1"]),
    dict(name="5.1, 10 ms, encrypted by encryptionEnabled, first block partial",
         config={"firstSequence": 2}, attrs=attrs(6, 0, 10, **{
             "x-ss-general.encryptionEnabled": 5}), keyId=-2, ping="plain"),
    dict(name="5.1 high quality, 5 ms, encrypted by the feature flags",
         config={"firstSequence": 65534}, attrs=attrs(6, 1, 5, **{
             "x-nv-general.featureFlags": 167}), keyId=2147483647),
    dict(name="7.1, 5 ms, a bit rate of its own", config={"bitrateBps": 300000},
         attrs=attrs(8, 0, 5)),
    dict(name="7.1 high quality, 10 ms, encrypted", attrs=attrs(8, 1, 10, **{
        "x-ss-general.encryptionEnabled": 4})),
    dict(name="stereo, FEC base not a multiple of 4", config={"badFecBase": True},
         attrs=attrs(2, 0, 5)),
    dict(name="stereo, FEC off", config={"fec": False}, attrs=attrs(2, 0, 10)),
]

# name | config | ANNOUNCE attributes | the refusal's text
REFUSALS = [
    ("a 20 ms packet duration", {}, attrs(2, 0, 20), "packetDuration"),
    ("four channels", {}, attrs(4, 0, 5), "only 2, 6 or 8"),
    ("a layout that loses a channel", {"describe": {"surroundParams": {"6": "42014533"}}},
     attrs(6, 0, 5), "not a layout"),
    ("high quality the host did not announce", {"describe": {"surroundParamsHq": {"8": None}}},
     attrs(8, 1, 5), "no surroundParamsHq layout"),
]


def stream_case(host, work, case):
    case = dict(case, config=dict(case.get("config", {}), maxPackets=PACKETS))
    rx, layouts = start(host, work, case)
    audio = wait_for("the run to end", lambda: (lambda a: a["state"] == "stopped" and a)(
        host.control("GET", "/audio")))
    time.sleep(0.2)  # the last datagrams are on their way
    rx.finish()
    if audio["errors"] != [] and not case.get("badPings"):
        fail(f"{case['name']}: host errors {audio['errors']}")
    if case.get("badPings") and audio["pingErrors"] != len(case["badPings"]):
        fail(f"{case['name']}: {audio['pingErrors']} ping errors for {case['badPings']}")
    if audio["stopReason"] != "maxPackets reached" or audio["packetsSent"] != PACKETS:
        fail(f"{case['name']}: {audio['packetsSent']} packets, {audio['stopReason']}")
    fec = check_stream(case, rx.datagrams, audio, layouts)
    first = case["config"].get("firstSequence", 0)
    if (audio["fecPacketsSent"], audio["blocksSent"], audio["firstSequence"],
            audio["lastSequence"]) != (fec, fec // 2, first, (first + PACKETS - 1) & 0xFFFF):
        fail(f"{case['name']}: counters {json.dumps(audio)[:400]}")
    print(f"ok - {case['name']}: {PACKETS} packets of {audio['packetBytes']} bytes, "
          f"{fec} FEC packets")


def refusal_case(host, work, name, config, announce, text):
    case = dict(name=name, hostConfig=config, attrs=announce)
    rx, _ = start(host, work, case)
    audio = wait_for("the refusal", lambda: (lambda a: a["errors"] and a)(
        host.control("GET", "/audio")))
    rx.finish()
    if audio["state"] != "idle" or rx.datagrams or not any(
            "refusing" in e and text in e for e in audio["errors"]):
        fail(f"{name}: {len(rx.datagrams)} datagrams, {audio['state']}, {audio['errors']}")
    print(f"ok - refused: {name}")


def main():
    if os.environ.get("HALVEX_IN_SANDBOX") != "1":
        print("skipped: binds sockets; runs only inside the sandbox (scripts/sandbox)")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as work:
        host = Host(work, sys.argv[1])
        try:
            if host.control("GET", "/config")["mediaPorts"]["audio"] != host.audio_port:
                fail("mediaPorts.audio is not the bound port")
            for bad in ({"audio": {"fecs": True}}, {"audio": {"fec": 1}},
                        {"audio": {"bitrateBps": 10}}, {"audio": {"firstSequence": 65536}}):
                if host.control("POST", "/config", bad).get("httpStatus") != 400:
                    fail(f"config {bad} was accepted")
            if host.control("POST", "/audio", {"stop": 1}).get("httpStatus") != 400:
                fail("POST /audio with a non-boolean stop was accepted")
            print("ok - the audio port is announced; bad audio config is refused")
            for case in CASES:
                stream_case(host, work, case)
            for refusal in REFUSALS:
                refusal_case(host, work, *refusal)

            # A later mediaPorts.audio changes only what SETUP announces; the game's end stops
            # a run; DELETE /audio forgets the counters.
            rx, _ = start(host, work, dict(name="lifecycle", attrs=attrs(2, 0, 5)))
            wait_for("streaming", lambda: host.control("GET", "/audio")["packetsSent"] >= 20)
            host.control("POST", "/state", {"runningGame": 0})
            audio = wait_for("the run to end", lambda: (lambda a: a["state"] == "stopped" and a)(
                host.control("GET", "/audio")))
            rx.finish()
            if audio["stopReason"] != "the game ended":
                fail(f"stop reason {audio['stopReason']}")
            host.control("DELETE", "/audio")
            if host.control("GET", "/audio")["packetsSent"] != 0:
                fail("DELETE /audio kept the counters")
            host.control("POST", "/config", {"mediaPorts": {"audio": 40000}})
            _, headers, _ = rtsp(host.rtsp_port, "SETUP", "streamid=audio/0/0",
                                 [("CSeq", 1), ("X-GS-ClientVersion", 14)])
            if "server_port=40000" not in headers.get("Transport", ""):
                fail(f"audio SETUP after a config change: {headers}")
            print("ok - game end stops the run; DELETE /audio; mediaPorts.audio is announced")

            rx, _ = start(host, work, dict(name="shutdown", attrs=attrs(2, 0, 5)))
            wait_for("streaming", lambda: host.control("GET", "/audio")["packetsSent"])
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
