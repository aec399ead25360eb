#!/usr/bin/python3
"""loss-relay driven over loopback: a fake upstream sends numbered, video- or audio-shaped
datagrams through the relay to a client socket, and the drops the relay reports are checked
against what the client actually got and against the FEC block fields of the sent packets.

  loss_relay_test.py LOSS_RELAY_BINARY

Binds sockets, so the network cases run only inside the sandbox (HALVEX_IN_SANDBOX=1); outside
it only the command-line cases run and the exit code is 77 (skipped)."""
import collections
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None
IN_SANDBOX = os.environ.get("HALVEX_IN_SANDBOX") == "1"
LOCAL = "127.0.0.1"

Meta = collections.namedtuple("Meta", "frame block shard D P")


def video_stream(frames=range(1, 31)):
    """One to two FEC blocks per frame, D 3..8, FEC 20 or 50 %; every fourth frame carries the
    RTP header extension. The last 4 payload bytes number the packet."""
    packets, metas = [], []
    for frame in frames:
        blocks = 2 if frame % 3 == 0 else 1
        extension = frame % 4 == 0
        for block in range(blocks):
            d = 3 + (frame + block) % 6
            pct = 20 if frame % 2 else 50
            p = (d * pct + 99) // 100
            for shard in range(d + p):
                n = len(packets)
                rtp = struct.pack(">BBHII", 0x90 if extension else 0x80, 96, n & 0xFFFF,
                                  frame * 1500, 0x1234) + (b"\0" * 4 if extension else b"")
                flags = (0x4 if shard == 0 else 0) | (0x2 if shard == d - 1 else 0) | 0x1
                header = struct.pack("<IIBBBBI", n << 8, frame, flags, 0, 0x10,
                                     ((blocks - 1) << 2 | block) << 4,
                                     d << 22 | shard << 12 | pct << 4)
                packets.append(rtp + header + b"payload!" + struct.pack(">I", n))
                metas.append(Meta(frame, block, shard, d, p))
    return packets, metas


def audio_stream(blocks=20):
    """Four data packets (type 97) and two FEC packets (type 127) per block."""
    packets, metas = [], []
    for index in range(blocks):
        base = 4 * index
        for shard in range(6):
            n = len(packets)
            if shard < 4:
                body = struct.pack(">BBHII", 0x80, 97, base + shard, 0, 0x77) + b"opus"
            else:
                body = struct.pack(">BBHII", 0x80, 127, 5000 + n, 0, 0x77)
                body += struct.pack(">BBHII", shard - 4, 97, base, 0, 0x77) + b"pari"
            packets.append(body + struct.pack(">I", n))
            metas.append(Meta(index, 0, shard, 4, 2))
    return packets, metas


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((LOCAL, 0))
    return s


def receive(sock, seconds=3.0):
    ready, _, _ = select.select([sock], [], [], seconds)
    if not ready:
        raise AssertionError("no datagram within %.1f s" % seconds)
    return sock.recvfrom(65536)


class Relay:
    """The real program with a stats file; stop() sends SIGTERM and returns the final stats."""

    def __init__(self, upstream_port, args, workdir):
        self.stats_path = os.path.join(workdir, "stats.json")
        self.proc = subprocess.Popen(
            [BINARY, "--listen", f"{LOCAL}:0", "--upstream", f"{LOCAL}:{upstream_port}",
             "--stats-file", self.stats_path, "--max-seconds", "30"] + args,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 5)
        line = self.proc.stdout.readline() if ready else ""
        match = re.fullmatch(r"loss-relay ready port=(\d+)\n", line)
        if not match:
            self.proc.kill()
            raise AssertionError("no ready line: %r %r" % (line, self.proc.communicate()[1]))
        self.port = int(match.group(1))

    def stats(self):
        with open(self.stats_path) as f:
            return json.load(f)

    def wait_for(self, predicate, seconds=5.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if predicate(self.stats()):
                return
            time.sleep(0.02)
        raise AssertionError("stats never reached the expected state: %r" % self.stats())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        assert self.proc.returncode == 0, (self.proc.returncode, err)
        return self.stats()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


class Collector(threading.Thread):
    """Reads the client socket until stopped and a short quiet spell has passed."""

    def __init__(self, sock):
        super().__init__(daemon=True)
        self.sock, self.got, self.sources = sock, [], set()
        self.done = threading.Event()
        self.start()

    def run(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.15)
            if ready:
                data, source = self.sock.recvfrom(65536)
                self.got.append(struct.unpack(">I", data[-4:])[0])
                self.sources.add(source)
            elif self.done.is_set():
                return


class NetworkCase(unittest.TestCase):
    def setUp(self):
        if not IN_SANDBOX:
            self.skipTest("binds sockets; runs only inside the sandbox")
        self.tmp = tempfile.TemporaryDirectory()
        self.sockets = []
        self.relays = []

    def tearDown(self):
        for relay in self.relays:
            relay.kill()
        for s in self.sockets:
            s.close()
        self.tmp.cleanup()

    def socket(self):
        s = udp_socket()
        self.sockets.append(s)
        return s

    def relay(self, upstream, args):
        workdir = tempfile.mkdtemp(dir=self.tmp.name)
        relay = Relay(upstream.getsockname()[1], args, workdir)
        self.relays.append(relay)
        return relay

    def run_stream(self, args, stream):
        """Sends the stream through a relay and returns (stats, received numbers). Checks what
        holds for every pattern: the client sees the listen address, gets exactly the packets
        not reported dropped (duplicates as counted), and blocksDamaged agrees with the drops."""
        packets, metas = stream
        upstream, client = self.socket(), self.socket()
        relay = self.relay(upstream, args)
        client.sendto(b"PING", (LOCAL, relay.port))
        _, relay_upstream = receive(upstream)
        collector = Collector(client)
        for i, packet in enumerate(packets):
            upstream.sendto(packet, relay_upstream)
            if i % 16 == 15:
                time.sleep(0.002)  # keeps the client socket's buffer from overflowing
        relay.wait_for(lambda s: s["arrivedDown"] == len(packets))
        stats = relay.stop()
        collector.done.set()
        collector.join()

        self.assertEqual(collector.sources, {(LOCAL, relay.port)})
        dropped = [entry["n"] for entry in stats["dropped"]]
        self.assertEqual(len(dropped), stats["droppedDown"])
        self.assertEqual(stats["forwardedDown"] + stats["droppedDown"], len(packets))
        self.assertEqual(len(collector.got), stats["forwardedDown"] + stats["duplicated"])
        self.assertEqual(set(collector.got), set(range(len(packets))) - set(dropped))
        damaged = collections.Counter()
        damaged_data = collections.Counter()
        for n in dropped:
            m = metas[n]
            damaged[(m.frame, m.block)] += 1
            damaged_data[(m.frame, m.block)] += m.shard < m.D
        reported = {(b["frame"], b["block"]): (b["lost"], b["lostData"], b["D"], b["P"])
                    for b in stats["blocksDamaged"]}
        shapes = {(m.frame, m.block): (m.D, m.P) for m in metas}
        self.assertEqual(reported, {key: (damaged[key], damaged_data[key]) + shapes[key]
                                    for key in damaged})
        return stats, collector.got


class Patterns(NetworkCase):
    def test_fixed_patterns_drop_exactly_their_packets(self):
        stream = video_stream()
        cases = [
            (["--drop-blocks", "5:1"], lambda n, m: (m.frame, m.block) == (5, 1)),
            (["--drop-blocks", "6:1,7"], lambda n, m: (m.frame, m.block) == (6, 1) or m.frame == 7),
            (["--drop-blocks", "every:4:2"], lambda n, m: m.frame >= 2 and (m.frame - 2) % 4 == 0),
            (["--drop-blocks", "every:4:2", "--frames-from", "10", "--frames-to", "20"],
             lambda n, m: m.frame in (10, 14, 18)),
            (["--drop-index", "3,10-12"], lambda n, m: n in (3, 10, 11, 12)),
            (["--burst", "2:10", "--skip", "5"], lambda n, m: n >= 5 and (n - 5) % 10 < 2),
            (["--drop-index", "0-4", "--skip", "3"], lambda n, m: n in (3, 4)),
            (["--drop-rate", "1", "--frames-from", "9", "--frames-to", "9"],
             lambda n, m: m.frame == 9),
            (["--drop-blocks", "5", "--direction", "up"], lambda n, m: False),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                stats, _ = self.run_stream(args, stream)
                self.assertEqual([e["n"] for e in stats["dropped"]],
                                 [n for n, m in enumerate(stream[1]) if expected(n, m)])

    def test_block_modes_drop_a_fixed_number_per_block(self):
        # (args, stream, shards expected lost per block from (D, P, frame), only data shards)
        cases = [
            (["--drop-in-block", "2"], video_stream(), lambda d, p, f: 2, False),
            (["--drop-in-block", "P+1"], video_stream(), lambda d, p, f: min(p + 1, d + p), False),
            (["--drop-in-block", "P"], video_stream(), lambda d, p, f: p, False),
            (["--drop-data-in-block", "1"], video_stream(), lambda d, p, f: 1, True),
            (["--drop-in-block", "2", "--frames-from", "10", "--frames-to", "12"], video_stream(),
             lambda d, p, f: 2 if 10 <= f <= 12 else 0, False),
            (["--media", "audio", "--drop-in-block", "2"], audio_stream(), lambda d, p, f: 2,
             False),
        ]
        for args, stream, expected, data_only in cases:
            with self.subTest(args=args):
                stats, _ = self.run_stream(args, stream)
                lost = collections.Counter((e["frame"], e["block"]) for e in stats["dropped"])
                for m in set(stream[1]):
                    self.assertEqual(lost[(m.frame, m.block)], expected(m.D, m.P, m.frame), m)
                if data_only:
                    self.assertTrue(all(e["shard"] < stream[1][e["n"]].D for e in stats["dropped"]))

    def test_same_seed_same_drops_other_seed_other_drops(self):
        stream = video_stream()

        def dropped(seed):
            stats, _ = self.run_stream(["--drop-rate", "0.1", "--drop-in-block", "1", "--seed",
                                        str(seed)], stream)
            return [e["n"] for e in stats["dropped"]]

        first = dropped(7)
        self.assertEqual(dropped(7), first)
        self.assertNotEqual(dropped(8), first)

    def test_duplicates_and_reordering_are_sent_and_counted(self):
        stream = video_stream()
        stats, got = self.run_stream(["--duplicate-rate", "0.1", "--reorder", "0.1:3", "--seed",
                                      "3"], stream)
        self.assertGreater(stats["duplicated"], 0)
        self.assertGreater(stats["reordered"], 0)
        twice = [n for n, count in collections.Counter(got).items() if count == 2]
        self.assertEqual(len(twice), stats["duplicated"])
        self.assertTrue(any(b < a for a, b in zip(got, got[1:])), "nothing arrived out of order")


class Forwarding(NetworkCase):
    def test_both_directions_foreign_senders_and_client_changes(self):
        upstream, client, other_client, foreign = (self.socket() for _ in range(4))
        relay = self.relay(upstream, ["--direction", "up", "--drop-index", "1"])
        for data in (b"a", b"b", b"c"):
            client.sendto(data, (LOCAL, relay.port))
        data, relay_upstream = receive(upstream)
        self.assertEqual(data, b"a")
        self.assertEqual(receive(upstream), (b"c", relay_upstream))

        foreign.sendto(b"foreign", relay_upstream)
        upstream.sendto(b"down", relay_upstream)
        self.assertEqual(receive(client), (b"down", (LOCAL, relay.port)))

        other_client.sendto(b"d", (LOCAL, relay.port))
        self.assertEqual(receive(upstream), (b"d", relay_upstream))
        upstream.sendto(b"down2", relay_upstream)
        self.assertEqual(receive(other_client), (b"down2", (LOCAL, relay.port)))

        stats = relay.stop()
        for name, value in {"forwardedUp": 3, "droppedUp": 1, "forwardedDown": 2,
                            "droppedDown": 0, "ignoredForeign": 1, "clients": 2}.items():
            self.assertEqual(stats[name], value, name)
        for s in (client, upstream):
            self.assertFalse(select.select([s], [], [], 0.05)[0], "unexpected datagram")


class CommandLine(unittest.TestCase):
    def test_bad_command_lines_exit_1_with_the_reason(self):
        upstream = ["--listen", f"{LOCAL}:0", "--upstream", f"{LOCAL}:9"]
        cases = [
            ([], "--listen is required"),
            (["--listen", f"{LOCAL}:0"], "--upstream is required"),
            (["--listen", "localhost:1", "--upstream", f"{LOCAL}:9"], "bad address"),
            (["--listen", f"{LOCAL}:0", "--upstream", f"{LOCAL}:0"], "port other than 0"),
            (upstream + ["--drop-rate", "1.5"], "bad value '1.5' for --drop-rate"),
            (upstream + ["--burst", "5:3"], "for --burst"),
            (upstream + ["--reorder", "0.5"], "for --reorder"),
            (upstream + ["--drop-index", "9-3"], "for --drop-index"),
            (upstream + ["--drop-blocks", "5:4"], "for --drop-blocks"),
            (upstream + ["--drop-in-block", "Q"], "for --drop-in-block"),
            (upstream + ["--frames-from", "9", "--frames-to", "3"], "--frames-from is after"),
            (upstream + ["--direction", "sideways"], "for --direction"),
            (upstream + ["--seed"], "--seed needs a value"),
            (upstream + ["--frobnicate", "1"], "unknown option '--frobnicate'"),
            (["--listen", "192.0.2.1:0", "--upstream", f"{LOCAL}:9"], "cannot listen on"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = subprocess.run([BINARY] + args, capture_output=True, text=True, timeout=5)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, "")
                self.assertTrue(proc.stderr.startswith("loss-relay: "), proc.stderr)
                self.assertIn(message, proc.stderr)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(0 if IN_SANDBOX else 77)
