#!/usr/bin/python3
"""The stand-in host's microphone port, checked from the outside: the port comes from an RTSP
SETUP of "streamid=mic/0/0", and the datagrams are built here as a client builds them (0x00,
0x61, sequence and timestamp and stream identifier little-endian, one Opus packet), the Opus
packets made by libopus's encoder through ctypes from a 1 kHz sine. Each case of a table sends
its datagrams and compares the host's per-run counters; the decoded PCM the host keeps must
carry its energy at 1 kHz (a Goertzel filter at 1000 Hz against 500 and 2000 Hz).

Binds sockets, so it runs only inside the sandbox (HALVEX_IN_SANDBOX=1); elsewhere it exits
with 77 (skipped).

  standin_mic.py STANDIN_HOST"""
import base64
import ctypes
import math
import os
import socket
import struct
import sys
import tempfile

from standinproc import Host, fail, wait_for

RATE = 48000
FRAME = 960  # 20 ms
TONE_HZ = 1000
STREAM_A, STREAM_B = 0x1234ABCD, 0xCAFE0001

# --- libopus's encoder through ctypes ------------------------------------------------------------
OPUS = ctypes.CDLL("libopus.so.0")
OPUS.opus_encoder_create.restype = ctypes.c_void_p
OPUS.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_int)]
OPUS.opus_encode.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16), ctypes.c_int,
                             ctypes.c_char_p, ctypes.c_int32]
OPUS.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
OPUS_APPLICATION_VOIP = 2048
OPUS_SET_BITRATE = 4002


def sine_packets(count, frame=FRAME):
    """`count` Opus packets of `frame` samples each of a phase-continuous 1 kHz sine at half
    scale, 48 kHz mono, 64 kbit/s as the client encodes."""
    err = ctypes.c_int()
    enc = OPUS.opus_encoder_create(RATE, 1, OPUS_APPLICATION_VOIP, ctypes.byref(err))
    if not enc:
        fail(f"libopus refuses a 48 kHz mono encoder: {err.value}")
    OPUS.opus_encoder_ctl(ctypes.c_void_p(enc), OPUS_SET_BITRATE, ctypes.c_int32(64000))
    out, buf, n = [], ctypes.create_string_buffer(4000), 0
    try:
        for _ in range(count):
            pcm = (ctypes.c_int16 * frame)(*[
                int(16384 * math.sin(2 * math.pi * TONE_HZ * (n + i) / RATE))
                for i in range(frame)])
            n += frame
            length = OPUS.opus_encode(enc, pcm, frame, buf, 4000)
            if length <= 0:
                fail(f"opus_encode: {length}")
            out.append(buf.raw[:length])
    finally:
        OPUS.opus_encoder_destroy(enc)
    return out


PACKETS = sine_packets(60)
SHORT_FRAME = sine_packets(1, frame=480)[0]  # 10 ms: a duration the client never sends


def datagram(seq, ts, sid, opus=None):
    return struct.pack("<BBHII", 0x00, 0x61, seq & 0xFFFF, ts & 0xFFFFFFFF, sid) + (
        PACKETS[seq % len(PACKETS)] if opus is None else opus)


def run_of(seqs, sid=STREAM_A, ts=None, first=0):
    """Datagrams with these sequence numbers (offsets from `first`); the timestamp follows the
    sequence unless `ts` maps an offset to its own."""
    return [datagram(first + s, (ts or {}).get(s, s * FRAME), sid) for s in seqs]


def goertzel(samples, f):
    k = 2 * math.cos(2 * math.pi * f / RATE)
    s1 = s2 = 0.0
    for v in samples:
        s1, s2 = v + k * s1 - s2, s1
    return 2 * math.sqrt(max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / len(samples)


def rtsp(port, method, target, headers):
    text = f"{method} {target} RTSP/1.0\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(text.encode() + b"\r\n")
        reply = b""
        while len(reply) < 1 << 16:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    lines = reply.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    return int(lines[0].split()[1]), dict(l.split(": ", 1) for l in lines[1:] if ": " in l)


def mic_port_from_setup(host):
    version = ("X-GS-ClientVersion", 14)
    status, audio = rtsp(host.rtsp_port, "SETUP", "streamid=audio/0/0", [("CSeq", 1), version])
    if status != 200:
        fail(f"audio SETUP: {status}")
    session = ("Session", audio["Session"].split(";")[0])
    status, mic = rtsp(host.rtsp_port, "SETUP", "streamid=mic/0/0", [("CSeq", 2), version,
                                                                     session])
    if status != 200:
        fail(f"mic SETUP: {status}")
    return int(mic["Transport"].split("server_port=")[1])


# Each case: name, datagrams, the runs expected (fields compared; None = the run must be absent),
# the malformed counts by reason, and whether the PCM must carry the tone.
GOOD = {"gaps": 0, "missing": 0, "repeats": 0, "outOfOrder": 0, "badTimestampSteps": 0,
        "opusErrors": 0, "badDuration": 0}
CASES = [
    ("a clean run of 50 packets", run_of(range(50)),
     [dict(GOOD, streamId=STREAM_A, packets=50, firstSeq=0, lastSeq=49, decodedSamples=50 * FRAME)],
     {}, True),
    ("the sequence wraps at 65535", run_of(range(12), first=65530),
     [dict(GOOD, packets=12, firstSeq=65530, lastSeq=5)], {}, False),
    ("a gap of two is counted and concealed", run_of([*range(10), *range(12, 20)]),
     [dict(GOOD, packets=18, gaps=1, missing=2, concealedFrames=2, decodedSamples=20 * FRAME)],
     {}, True),
    ("a repeated sequence number", run_of([*range(10), 9, *range(10, 15)]),
     [dict(GOOD, packets=16, repeats=1, lastSeq=14, decodedSamples=15 * FRAME)], {}, False),
    ("a late packet is out of order and fills its gap", run_of([0, 1, 2, 3, 4, 6, 5, 7]),
     [dict(GOOD, packets=8, gaps=1, missing=0, outOfOrder=1, lastSeq=7)], {}, False),
    ("a timestamp step of 1440", run_of(range(10), ts={s: s * FRAME + 480 for s in range(5, 10)}),
     [dict(GOOD, packets=10, badTimestampSteps=1)], {}, False),
    ("a timestamp that stands still", run_of(range(6), ts={5: 4 * FRAME}),
     [dict(GOOD, packets=6, badTimestampSteps=1)], {}, False),
    # A send the client failed used its sequence number but not its time.
    ("a failed client send: gap without a timestamp jump",
     run_of([0, 1, 2, 4, 5], ts={4: 3 * FRAME, 5: 4 * FRAME}),
     [dict(GOOD, packets=5, gaps=1, missing=1)], {}, False),
    ("a new stream identifier starts a new run",
     run_of(range(10)) + run_of(range(8), sid=STREAM_B),
     [dict(GOOD, streamId=STREAM_A, packets=10, lastSeq=9),
      dict(GOOD, streamId=STREAM_B, packets=8, firstSeq=0, lastSeq=7, decodedSamples=8 * FRAME)],
     {}, True),
    ("malformed datagrams are counted, the run goes on",
     run_of(range(5)) + [
         b"\x00\x61" + bytes(10),                           # header only
         b"\x00",                                           # one byte
         b"\x80\x61" + datagram(5, 5 * FRAME, STREAM_A)[2:],  # RTP's first byte
         b"\x00\x60" + datagram(5, 5 * FRAME, STREAM_A)[2:],  # wrong payload type
         datagram(5, 5 * FRAME, STREAM_A, bytes(4001)),     # Opus packet above 4000 bytes
         datagram(5, 5 * FRAME, STREAM_A, b"\x03"),         # Opus code 3 without its count
     ] + run_of(range(6, 10)),
     [dict(GOOD, streamId=STREAM_A, packets=10, lastSeq=9, opusErrors=1)],
     {"short": 2, "header": 2, "long": 1, "opus": 1}, False),
    ("a 10 ms Opus packet", run_of(range(3)) + [datagram(3, 3 * FRAME, STREAM_A, SHORT_FRAME)],
     [dict(GOOD, packets=4, badDuration=1, decodedSamples=3 * FRAME + 480)], {}, False),
]


def send_case(host, port, sock, datagrams):
    """Sends in batches of 40, each once the host has read the one before (so no burst outruns
    its socket buffer)."""
    for i in range(0, len(datagrams), 40):
        for d in datagrams[i:i + 40]:
            sock.sendto(d, ("127.0.0.1", port))
        expected = min(i + 40, len(datagrams))
        wait_for(f"{expected} datagrams counted",
                 lambda: host.control("GET", "/mic")["datagrams"] >= expected)


def check_tone(host, name, seconds):
    pcm = host.control("GET", f"/mic/pcm?seconds={seconds}")
    raw = base64.b64decode(pcm["pcm"])
    if pcm["format"] != "s16le" or pcm["sampleRate"] != RATE or len(raw) != 2 * pcm["samples"]:
        fail(f"{name}: PCM answer {dict(pcm, pcm='...')}")
    samples = struct.unpack(f"<{len(raw) // 2}h", raw)
    block = samples[len(samples) // 4:]  # past the codec's start
    if len(block) < FRAME:
        fail(f"{name}: only {len(samples)} samples of PCM")
    amp = {f: goertzel(block, f) for f in (500, TONE_HZ, 2000)}
    if not (amp[TONE_HZ] > 5000 and amp[TONE_HZ] > 20 * amp[500] and
            amp[TONE_HZ] > 20 * amp[2000]):
        fail(f"{name}: the PCM is not a 1 kHz tone: amplitudes {amp}")
    return pcm


def mic_case(host, port, sock, name, datagrams, runs, malformed, tone):
    host.control("POST", "/mic/reset")
    send_case(host, port, sock, datagrams)
    mic = host.control("GET", "/mic")
    if len(mic["runs"]) != len(runs):
        fail(f"{name}: {len(mic['runs'])} runs, expected {len(runs)}: {mic['runs']}")
    for got, want in zip(mic["runs"], runs):
        diff = {k: (got.get(k), v) for k, v in want.items() if got.get(k) != v}
        if diff:
            fail(f"{name}: run {got['streamId']:#x} differs (got, expected): {diff}")
    reasons = {k: v for k, v in mic["malformedReasons"].items() if v}
    if reasons != malformed or mic["malformed"] != sum(malformed.values()):
        fail(f"{name}: malformed {mic['malformed']} {reasons}, expected {malformed}")
    if mic["packets"] != sum(r["packets"] for r in mic["runs"]):
        fail(f"{name}: {mic['packets']} packets, runs hold {[r['packets'] for r in mic['runs']]}")
    if tone:
        pcm = check_tone(host, name, 30)
        current = mic["runs"][-1]
        if pcm["streamId"] != current["streamId"] or pcm["samples"] != current["decodedSamples"]:
            fail(f"{name}: PCM of stream {pcm['streamId']} with {pcm['samples']} samples, "
                 f"the current run is {current['streamId']} with {current['decodedSamples']}")
    print(f"ok - {name}")
    return mic


def main():
    if os.environ.get("HALVEX_IN_SANDBOX") != "1":
        print("skipped: binds sockets; runs only inside the sandbox (scripts/sandbox)")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as work:
        host = Host(work, sys.argv[1])
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            port = mic_port_from_setup(host)
            ports = {"SETUP": port, "ready line": host.mic_port,
                     "GET /mic": host.control("GET", "/mic")["port"],
                     "GET /state": host.control("GET", "/state")["micPort"],
                     "mediaPorts.mic": host.control("GET", "/config")["mediaPorts"]["mic"]}
            if len(set(ports.values())) != 1:
                fail(f"the microphone port differs: {ports}")
            print("ok - the mic SETUP announces the bound microphone port")

            for case in CASES:
                mic = mic_case(host, port, sock, *case)

            # The arrivals give a test the packet rate: one per datagram with a valid header,
            # oldest first, on the monotonic clock.
            mic = mic_case(host, port, sock, *CASES[0])
            arrivals = mic["arrivals"]
            if [a["seq"] for a in arrivals] != list(range(50)) or any(
                    b["monoUs"] < a["monoUs"] for a, b in zip(arrivals, arrivals[1:])):
                fail(f"arrivals {arrivals[:3]} ...")
            run = mic["runs"][0]
            if (run["firstArrivalMonoUs"], run["lastArrivalMonoUs"]) != (
                    arrivals[0]["monoUs"], arrivals[-1]["monoUs"]):
                fail(f"run arrival times {run} against {arrivals[0]}, {arrivals[-1]}")
            if check_tone(host, "the last 0.5 s", 0.5)["samples"] != RATE // 2:
                fail("/mic/pcm?seconds=0.5 is not 24000 samples")
            print("ok - arrivals in order on the monotonic clock; /mic/pcm?seconds=0.5")

            # Bad requests get an error answer; POST /reset forgets the microphone too.
            for method, path, status in (("GET", "/mic/pcm?seconds=0", 400),
                                         ("GET", "/mic/pcm?seconds=x", 400),
                                         ("GET", "/mic/pcm?seconds=31", 400),
                                         ("GET", "/mic/reset", 405), ("POST", "/mic", 405),
                                         ("GET", "/mic/other", 404)):
                answer = host.control(method, path, None if method == "GET" else {})
                if answer.get("httpStatus") != status or "error" not in answer:
                    fail(f"{method} {path}: {answer}, expected {status}")
            host.control("POST", "/reset")
            mic = host.control("GET", "/mic")
            if mic["runs"] or mic["packets"] or mic["arrivals"] or mic["port"] != port:
                fail(f"POST /reset kept the microphone's record: {mic}")
            if host.control("GET", "/mic/pcm")["samples"] != 0:
                fail("POST /reset kept the PCM")
            print("ok - bad /mic requests are refused; POST /reset forgets the microphone")

            host.stop()
            print("ok - the host stops with exit code 0")
        except SystemExit:
            with open(os.path.join(work, "host.err")) as f:
                print("--- host stderr (last lines)\n" + "".join(f.readlines()[-25:]))
            host.proc.kill()
            raise
        finally:
            sock.close()
    print("PASS")


main()
