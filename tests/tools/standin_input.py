#!/usr/bin/python3
"""The stand-in host's input side, checked from the outside: input packets are built here from
the byte layout of each kind, wrapped as a client of each host range wraps them (inside the
encrypted control stream from 7.1.431, AES-GCM with the chained IV on generation 7 below that,
chained AES-CBC before, on the TCP input port for generations 3 and 4; python3-cryptography),
sent over real sockets (ENet through enet_control_probe, TCP directly), and GET /input must give
back every packet decoded to the values sent, in order. Malformed packets (bad size field,
unknown magic, truncated, wrong constants, bad tag, bad padding, bad frame length) must be
recorded as errors without harm to what follows.

Binds sockets, so it runs only inside the sandbox (HALVEX_IN_SANDBOX=1); elsewhere it exits
with 77 (skipped).

  standin_input.py STANDIN_HOST ENET_CONTROL_PROBE"""
import os
import socket
import struct
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from standinproc import Host, fail, wait_for

KEY = bytes.fromhex("00112233445566778899aabbccddeeff")
CONNECT_DATA = 305419896  # what an extended host announces by default


# --- input packets from the table ----------------------------------------------------------------
def pkt(magic, payload, size=None):
    """32-bit BE size (bytes after it), 32-bit LE magic, payload."""
    return struct.pack(">I", 4 + len(payload) if size is None else size) + \
        struct.pack("<I", magic) + payload


def row(channel, packet, kind, values=None, error=None, reliable=True):
    return dict(channel=channel, packet=packet, kind=kind, values=values, error=error,
                reliable=reliable)


def gamepad(gen, controller, mask, buttons, extended):
    sticks = (-32768, 32767, 5, -5)
    if gen <= 3:
        packet = pkt(0x0A, struct.pack("<HHBB4hIH", 0x1400, buttons & 0xFFFF, 10, 250, *sticks,
                                       0x9C, 0x55))
        values = dict(buttons=buttons & 0xFFFF)
    else:
        high = buttons >> 16 if extended else 0
        packet = pkt(0x0D if gen == 4 else 0x0C,
                     struct.pack("<HHHHHBB4hHHH", 0x1A, controller, mask, 0x14, buttons & 0xFFFF,
                                 10, 250, *sticks, 0x9C, high, 0x55))
        values = dict(controller=controller, activeMask=mask, buttonsLow=buttons & 0xFFFF,
                      buttonsHigh=high, buttons=(buttons & 0xFFFF) | high << 16)
    values.update(leftTrigger=10, rightTrigger=250, leftStickX=-32768, leftStickY=32767,
                  rightStickX=5, rightStickY=-5)
    return row(0x10 + controller, packet, "gamepad", values)


def table(gen, extended, start):
    """Every kind this host takes, with the values the host must decode."""
    m = 1 if gen >= 5 else 0  # mouse, motion and scroll magics move up by one from generation 5
    rows = [
        row(2, pkt(3, struct.pack("<BHBH", 0, 0x1B, 0x05, 0)), "keyboard",
            dict(action="down", keyCode=0x1B, modifiers=5, modifierNames=["shift", "alt"])),
        row(2, pkt(4, struct.pack("<BHBH", 0, 0xA1, 0x08, 0)), "keyboard",
            dict(action="up", keyCode=0xA1, modifiers=8, modifierNames=["meta"])),
        row(3, pkt(7 + m, b"\x01"), "mouseButton",
            dict(action="press", button=1, buttonName="left")),
        row(3, pkt(8 + m, b"\x05"), "mouseButton",
            dict(action="release", button=5, buttonName="x2")),
        row(3, pkt(6 + m, struct.pack(">hh", -300, 32767)), "mouseMove",
            dict(deltaX=-300, deltaY=32767)),
        row(3, pkt(5, struct.pack(">hhHhh", 100, -2, 0, 1919, 1079)), "mousePosition",
            dict(x=100, y=-2, width=1920, height=1080)),
        row(3, pkt(9 + m, struct.pack(">hhH", -120, -120, 0)), "scroll",
            dict(amount=-120, amountRepeated=-120)),
    ]
    for ch in ("a", "é", "€", "😀"):  # 1 to 4 bytes of UTF-8
        rows.append(row(6, pkt(0x17, ch.encode()), "text", dict(hex=ch.encode().hex(), text=ch)))
    rows.append(gamepad(gen, 9 if extended else 1, 0x201 if extended else 0x3, 0x000F1001,
                        extended))
    if extended:
        rows += [
            row(3, pkt(0x55000001, struct.pack(">h", 240)), "hscroll", dict(amount=240)),
            row(0x11, pkt(0x55000004, struct.pack("<BBHI", 1, 2, 3, 0xFFFF0000)),
                "gamepadArrival",
                dict(controller=1, type=2, capabilities=3, supportedButtons=0xFFFF0000)),
            row(0x11, pkt(0x55000007, bytes([1, 3, 87, 0])), "gamepadBattery",
                dict(controller=1, batteryState=3, batteryPercentage=87)),
            row(0x21, pkt(0x55000006, struct.pack("<BBHfff", 1, 2, 0, 0.5, -1.25, 1000.0)),
                "gamepadMotion", dict(controller=1, motionType=2, motionTypeName="gyroscope",
                                      x=0.5, y=-1.25, z=1000.0), reliable=False),
            row(0x11, pkt(0x55000005, struct.pack("<BBHIfff", 1, 1, 0, 7, 0.25, 0.75, 1.0)),
                "gamepadTouch",
                dict(controller=1, eventType=1, pointerId=7, x=0.25, y=0.75, pressure=1.0)),
            row(5, pkt(0x55000002, struct.pack("<BBHI5f", 1, 0, 90, 42, 0.5, 0.5, 0, 2, 1.5)),
                "touch", dict(eventType=1, rotation=90, pointerId=42, x=0.5, y=0.5,
                              pressureOrDistance=0.0, contactAreaMajor=2.0,
                              contactAreaMinor=1.5)),
            row(4, pkt(0x55000003, struct.pack("<4B3fHBB2f", 2, 1, 1, 0, 0.125, 0.875, 0.5, 45,
                                               30, 0, 1.0, 0.5)),
                "pen", dict(eventType=2, toolType=1, penButtons=1, x=0.125, y=0.875,
                            pressureOrDistance=0.5, rotation=45, tilt=30, contactAreaMajor=1.0,
                            contactAreaMinor=0.5)),
        ]
    if start:
        rows.append(row(0, pkt(0x0D, struct.pack("<H", 1)), "start", {}))
    return rows


# Malformed packets, decoded as plain packets (each one's expected kind and error text).
MALFORMED = [
    row(2, pkt(3, struct.pack("<BHBH", 0, 0x41, 0, 0), size=11), "invalid", error="size field"),
    row(0, pkt(0x99, b"\0\0"), "unknown", error="unknown magic"),
    row(2, pkt(3, struct.pack("<BHB", 0, 0x41, 0)), "keyboard", error="expected 10"),
    row(0, b"\0\0\0", "invalid", error="runt"),
    row(0x10, pkt(0x0C, struct.pack("<HHHHHBB4hHHH", 0x1B, 0, 1, 0x14, 0, 0, 0, 0, 0, 0, 0,
                                    0x9C, 0, 0x55)), "gamepad", error="constant"),
    row(3, pkt(10, struct.pack(">hhH", 120, 240, 0)), "scroll", error="differ"),
    row(3, pkt(8, b"\x09"), "mouseButton", error="not 1 to 5"),
]


# --- wrapping per host range ---------------------------------------------------------------------
class ControlStream:
    """7.1.431 and later: the plain packet as an input-data message (0x0206) in the encrypted
    control framing (16-byte IV: the sequence number's low byte, then zeros)."""
    encrypted = "controlStream"

    def __init__(self, key_id):
        self.seq = 0

    def wrap(self, r):
        plain = struct.pack("<HH", 0x0206, len(r["packet"])) + r["packet"]
        sealed = AESGCM(KEY).encrypt(bytes([self.seq & 0xFF]) + bytes(15), plain, None)
        frame = struct.pack("<HHI", 1, 4 + len(sealed), self.seq) + sealed[-16:] + sealed[:-16]
        self.seq += 1
        return frame


def starting_iv(key_id):
    return struct.pack(">i", key_id) + bytes(12)


class Gcm:
    """Generation 7 below 7.1.431: length, tag and ciphertext; the last 16 ciphertext bytes are
    the next IV, unless the ciphertext is shorter (then the IV is used again)."""
    encrypted = "aes-gcm"

    def __init__(self, key_id, message_type=0x0206):
        self.iv, self.type = starting_iv(key_id), message_type

    def wrap(self, r):
        if r.get("raw") is not None:
            return struct.pack("<H", self.type) + r["raw"]
        sealed = AESGCM(KEY).encrypt(self.iv, r["packet"], None)
        tag, cipher = bytearray(sealed[-16:]), sealed[:-16]
        if r.get("badTag"):
            tag[3] ^= 0x40
        if len(cipher) >= 16:
            self.iv = cipher[-16:]
        body = bytes(tag) + cipher
        return struct.pack("<H", self.type) + struct.pack(">I", len(body)) + body


class Cbc:
    """Generations below 7: one CBC stream over all packets, each padded to whole blocks with the
    pad count (nothing when already whole); on the control stream as a message, on the input
    port as a frame of its own."""
    encrypted = "aes-cbc"

    def __init__(self, key_id, message_type=None):
        self.enc = Cipher(algorithms.AES(KEY), modes.CBC(starting_iv(key_id))).encryptor()
        self.type = message_type

    def wrap(self, r):
        n = -len(r["packet"]) % 16
        padded = r["packet"] + bytes([0 if r.get("badPadding") else n]) * n
        body = self.enc.update(padded)
        framed = struct.pack(">I", len(body)) + body
        return framed if self.type is None else struct.pack("<H", self.type) + framed


# --- one host range ------------------------------------------------------------------------------
def send_enet(host, work, case, wire):
    extended = case["version"].endswith("-1")
    path = os.path.join(work, "packets.txt")
    with open(path, "w") as f:
        for r, data in wire:
            channel = r["channel"] if extended else 0  # hosts that are not extended get it all on 0
            f.write(f"{channel} {1 if r['reliable'] or not extended else 0} {data.hex()}\n")
    udp = host.control("GET", "/control")["udpPort"]
    probe = subprocess.run([sys.argv[2], str(udp), str(CONNECT_DATA if extended else 0),
                            KEY.hex(), "16", path], capture_output=True, text=True, timeout=20)
    if probe.returncode != 0:
        fail(f"{case['name']}: control probe: {probe.stdout} {probe.stderr}")


def send_tcp(host, case, wire):
    with socket.create_connection(("127.0.0.1", host.input_port), timeout=10) as s:
        s.sendall(b"".join(data for _, data in wire))
        # A length beyond the limit: the host records it and closes the connection.
        s.sendall(struct.pack(">I", 1 << 20) + bytes(16))
        s.settimeout(5)
        try:
            if s.recv(1) != b"":
                fail(f"{case['name']}: the host sent data on the input port")
        except ConnectionResetError:
            pass
        except socket.timeout:
            fail(f"{case['name']}: the host kept the connection after a bad frame length")


def check(case, records, rows, transport):
    if len(records) != len(rows):
        fail(f"{case['name']}: {len(records)} records for {len(rows)} packets: "
             f"{[r['kind'] for r in records]}")
    for i, (got, want) in enumerate(zip(records, rows)):
        where = f"{case['name']}: packet {i} ({want['kind']})"
        if got["kind"] != want["kind"] or got["transport"] != transport:
            fail(f"{where}: recorded as {got['kind']} over {got['transport']}: {got}")
        if want["error"]:
            if want["error"] not in (got["error"] or ""):
                fail(f"{where}: error {got['error']!r}, want one about {want['error']!r}")
            continue
        if got["error"] or got["values"] != want["values"]:
            fail(f"{where}: {got['values']} (error {got['error']!r}), want {want['values']}")
        if got["bytesHex"] != want["packet"].hex() or got["encrypted"] != case["encrypted"] \
                or got["magic"] != "0x%08x" % struct.unpack("<I", want["packet"][4:8])[0] \
                or got["sizeField"] != len(want["packet"]) - 4:
            fail(f"{where}: record {got}")
        if transport == "enet" and case["version"].endswith("-1") and (
                got["channel"] != want["channel"] or
                got["flags"] != ("reliable" if want["reliable"] else "unreliable")):
            fail(f"{where}: channel {got['channel']} flags {got['flags']}")


def run_case(host, work, case):
    host.control("POST", "/reset")
    r = host.control("POST", "/config", {"serverinfo": {"appversion": case["version"]}})
    if "error" in r:
        fail(f"{case['name']}: config refused: {r['error']}")
    host.control("POST", "/session", {"rikey": KEY.hex(), "rikeyid": case["keyId"]})
    rows = case["rows"]
    wrapper = case["wrap"](case["keyId"])
    case = dict(case, encrypted=wrapper.encrypted)
    wire = [(r, wrapper.wrap(r)) for r in rows]
    transport = case["transport"]
    if transport == "enet":
        send_enet(host, work, case, wire)
    else:
        send_tcp(host, case, wire)
        rows = rows + [row(None, b"", "invalid", error="frame length")]
    got = wait_for("every packet recorded", lambda: (lambda i: i["summary"]["total"] >= len(rows)
                                                     and i)(host.control("GET", "/input")))
    check(case, got["packets"], rows, transport)
    summary = got["summary"]
    if summary["errors"] != sum(1 for r in rows if r["error"]):
        fail(f"{case['name']}: summary {summary}")
    for kind in {r["kind"] for r in rows}:
        if summary[kind] != sum(1 for r in rows if r["kind"] == kind):
            fail(f"{case['name']}: summary counts {kind} {summary[kind]} times")
    warnings = [p["warning"] for p in got["packets"] if p["warning"]]
    if len(warnings) != case.get("ivWarnings", 0) or len(summary["warnings"]) != len(warnings):
        fail(f"{case['name']}: IV warnings {warnings}, summary {summary['warnings']}")
    if transport == "enet":
        control = host.control("GET", "/control")
        pointers = [m["inputSeq"] for m in control["messages"] if m["kind"] == "inputData"]
        if pointers != [p["seq"] for p in got["packets"]]:
            fail(f"{case['name']}: control records point to {pointers}")
        conn = [c for c in control["connections"] if c["warnings"]]
        if len(conn) != (1 if warnings else 0) or (conn and len(conn[0]["warnings"]) != 1):
            fail(f"{case['name']}: connection warnings {[c['warnings'] for c in conn]}")
    else:
        conn = got["connections"][-1]
        if "frame length" not in (conn["error"] or "") or not conn["ended"]:
            fail(f"{case['name']}: input connection {conn}")
    print(f"ok - {case['name']}: {len(rows)} packets")


def gcm_rows():
    rows = table(7, False, True)
    # A short packet leaves the IV as it is; the host must reuse it as the client does.
    rows.insert(3, row(0x10, pkt(0x55000001, struct.pack(">h", 120)), "hscroll",
                       error="only extended hosts"))
    rows.insert(6, row(3, pkt(5, struct.pack(">hhHhh", 1, 2, 0, 3, 4)), "invalid",
                       error="decrypt") | dict(badTag=True))
    rows.insert(8, row(3, b"", "invalid", error="length") | dict(raw=struct.pack(">I", 99)
                                                                  + bytes(20)))
    return rows


CASES = [
    dict(name="7.1.431 extended: plain packets in the encrypted control stream",
         version="7.1.431.-1", keyId=5, transport="enet", wrap=ControlStream,
         rows=table(7, True, True)[:9] + MALFORMED + table(7, True, True)[9:]),
    dict(name="7.1.415 (not extended): AES-GCM with the chained IV, bad tag and length",
         version="7.1.415.0", keyId=-2, transport="enet", wrap=Gcm, rows=gcm_rows(),
         ivWarnings=1),
    dict(name="generation 6 extended: chained AES-CBC in control messages",
         version="6.0.300.-1", keyId=2147483647, transport="enet",
         wrap=lambda k: Cbc(k, 0x0206), rows=table(6, True, False)),
    dict(name="generation 5: chained AES-CBC (0x0207), a bad padding",
         version="5.0.400.0", keyId=7, transport="enet", wrap=lambda k: Cbc(k, 0x0207),
         rows=table(5, False, False)[:4] + [
             row(2, pkt(3, struct.pack("<BHBH", 0, 0x41, 0, 0)), "invalid", error="padding")
             | dict(badPadding=True)] + table(5, False, False)[4:]),
    dict(name="generation 4: the TCP input port, gamepad and start told apart by size",
         version="4.0.0.0", keyId=-1, transport="tcp-input", wrap=Cbc,
         rows=table(4, False, False) + [
             row(0, pkt(0x0D, struct.pack("<H", 1)), "start", error="below 7.1.0")]),
    dict(name="generation 3: the TCP input port, the old gamepad layout",
         version="3.0.0.0", keyId=1, transport="tcp-input", wrap=Cbc,
         rows=table(3, False, False)),
]


def main():
    if os.environ.get("HALVEX_IN_SANDBOX") != "1":
        print("skipped: binds sockets; runs only inside the sandbox (scripts/sandbox)")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as work:
        host = Host(work, sys.argv[1])
        try:
            state = host.control("GET", "/state")
            if state["inputPort"] != host.input_port or \
                    host.control("GET", "/input")["port"] != host.input_port:
                fail(f"inputPort {state['inputPort']}, ready line {host.input_port}")
            for case in CASES:
                run_case(host, work, case)
            host.control("DELETE", "/input")
            if host.control("GET", "/input")["packets"]:
                fail("DELETE /input kept the packets")
            print("ok - DELETE /input forgets the packets")
            host.stop()
            print("ok - SIGTERM stops the host with exit code 0")
        except SystemExit:
            with open(os.path.join(work, "host.err")) as f:
                print("--- host stderr (last lines)\n" + "".join(f.readlines()[-25:]))
            host.proc.kill()
            raise
    print("PASS")


main()
