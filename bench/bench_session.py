#!/usr/bin/env python3
"""A whole session of the real streaming process, started as a click on 连接 starts it: the
Halvex binary with the stream verb, the host, the application and the console's alert options,
against the stand-in host and operator on loopback (scripts/streamworld.py), full screen on an
Xvfb whose screen is the stream's size.

Start: the time from spawning the process to the first whole test card on the X server's screen,
where the stream window is (read back every --poll-ms through Xlib, recognised by the card's
corners and bars), over --runs runs per mode; and the process's own log as a timeline (each
output line stamped when it arrives through a pipe).

Memory: the process's VmRSS and VmHWM every second for --duration seconds of streaming per mode,
with start, maximum, end and the trend, then where the resident memory is (smaps_rollup, and
smaps by mapping). Both parts check that no web engine process runs under the streaming process
and report what the linked web engine library adds to its resident memory.

Prints a Markdown report (also OUT/report.md, with the figures in OUT/results.json and each
run's log in OUT); exits 1 when a run shows no picture in time or the process ends early.

    HALVEX_FORCE_XVFB=1 scripts/sandbox /usr/bin/python3 bench/bench_session.py --build build \\
        --out OUT [--runs 10] [--start-modes 1280x720x60,1920x1080x60] [--content testCard]
        [--memory-modes 1920x1080x60,3840x2160x60] [--memory-content desktop] [--duration 60]
        [--skip-start] [--skip-memory]
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "scripts"))
from streamworld import Failure, World, XScreen, XServer  # noqa: E402

STREAM_WINDOW = "standin-host"  # the stream window is named after the host
EXIT_LIMIT_S = 15
WEB_ENGINE_LIBRARY = "libQt6WebEngineCore"
WEB_ENGINE_PROCESS = "QtWebEngineProcess"

# Milestones of the timeline: the first log line matching each. Those marked (verbose) are Qt
# debug and info lines, in the log only with --verbose-log (HALVEX_VERBOSE_LOG=1).
MILESTONES = [
    ("log opens", r"Compiled with SDL"),
    ("directory answered (verbose)", r"Creating computer from JSON"),
    ("serverinfo asked (verbose)", r"Executing request: http://\S*agentserverinfo"),
    ("host added from the directory", r"has no MAC address stored"),
    ("host online and paired (verbose)", r"\" is now at \""),
    ("session set up", r"Video bitrate:"),
    ("decoder probe starts", r"Trying \w+ for codec"),
    ("decoder probe done", r"Encoder configured for"),
    ("launch asked (verbose)", r"Executing request: https://\S*agentlaunch"),
    ("launch answered", r"RTSP port:"),
    ("RTSP handshake starts", r"Starting RTSP handshake"),
    ("streams started", r"Starting input stream"),
    ("first video packet", r"Received first video packet"),
    ("window placed", r"placing the window"),
    ("decode queue overflow", r"Video decode unit queue overflow"),
    ("key frame asked again", r"IDR frame request sent"),
    ("renderer recreated for the window", r"Recreating renderer"),
    ("decoder at the stream's size", r"Reinit context to (?!32x32)"),
]


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def screenshot_root(display, path):
    subprocess.run(["import", "-display", display, "-window", "root", path], timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def parse_mode(text):
    match = re.fullmatch(r"(\d+)x(\d+)x(\d+)", text)
    if not match:
        raise argparse.ArgumentTypeError("a mode is WIDTHxHEIGHTxFPS, e.g. 1920x1080x60")
    return tuple(int(v) for v in match.groups())


def mode_name(mode):
    return "%dx%d %d fps" % mode


def status_kib(pid):
    """The KiB fields of /proc/PID/status (VmRSS, VmHWM, RssAnon, ...) and Threads."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            fields = rest.split()
            if len(fields) == 2 and fields[1] == "kB":
                values[key] = int(fields[0])
            elif key == "Threads":
                values[key] = int(fields[0])
    return values


def smaps_rollup(pid):
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            fields = line.split()
            if len(fields) == 3 and fields[2] == "kB":
                values[fields[0].rstrip(":")] = int(fields[1])
    return values


def smaps(pid):
    """Every mapping of the process: {"name", "size", "rss", "anon"} in KiB; unnamed mappings are
    "[anon]"."""
    header = re.compile(r"^[0-9a-f]+-[0-9a-f]+ ")
    mappings = []
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            if header.match(line):
                parts = line.split(None, 5)
                mappings.append({"name": parts[5].strip() if len(parts) > 5 else "[anon]",
                                 "range": parts[0], "perms": parts[1],
                                 "size": 0, "rss": 0, "anon": 0})
                continue
            key, _, rest = line.partition(":")
            fields = rest.split()
            if mappings and len(fields) == 2 and fields[1] == "kB":
                if key == "Size":
                    mappings[-1]["size"] = int(fields[0])
                elif key == "Rss":
                    mappings[-1]["rss"] = int(fields[0])
                elif key == "Anonymous":
                    mappings[-1]["anon"] = int(fields[0])
    return mappings


def by_name(mappings):
    """Resident KiB per mapped file (libraries under their base name) or kind of anonymous
    memory, largest first."""
    total = {}
    for m in mappings:
        name = m["name"]
        if name.startswith("/"):
            name = os.path.basename(name.replace(" (deleted)", "")) + \
                (" (deleted)" if name.endswith(" (deleted)") else "")
        entry = total.setdefault(name, {"rss": 0, "anon": 0, "count": 0})
        entry["rss"] += m["rss"]
        entry["anon"] += m["anon"]
        entry["count"] += 1
    return sorted(total.items(), key=lambda item: -item[1]["rss"])


def grown(before, after):
    """Mappings whose resident memory changed most between two smaps readings, matched by start
    address (a mapping new since then grew from nothing): (mapping, Rss change in KiB), largest
    growth first."""
    start = lambda m: m["range"].split("-")[0]
    earlier = {start(m): m["rss"] for m in before}
    changes = [(m, m["rss"] - earlier.get(start(m), 0)) for m in after]
    return sorted([c for c in changes if c[1] != 0], key=lambda c: -c[1])


def descendants(pid):
    """[(pid, command name, argv[0])] of every process under `pid`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces; the parent follows it.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        parents.setdefault(parent, []).append((int(entry), name, argv0))
    found, queue = [], [pid]
    while queue:
        for child in parents.get(queue.pop(), []):
            found.append(child)
            queue.append(child[0])
    return found


def web_engine(pid):
    """Whether a web engine process runs under the streaming process, and what the web engine's
    libraries add to its resident memory."""
    children = descendants(pid)
    engines = [c for c in children if WEB_ENGINE_PROCESS in c[1] or WEB_ENGINE_PROCESS in c[2]]
    mapped = [m for m in smaps(pid) if "libQt6WebEngine" in m["name"]]
    return {"children": ["%d %s" % (c[0], c[1]) for c in children],
            "engineProcesses": ["%d %s" % (c[0], c[2]) for c in engines],
            "libraryMapped": any(WEB_ENGINE_LIBRARY in m["name"] for m in mapped),
            "libraries": sorted({os.path.basename(m["name"]) for m in mapped}),
            "libraryRssKib": sum(m["rss"] for m in mapped),
            "librarySizeKib": sum(m["size"] for m in mapped)}


def timeline(line_times, spawned_at):
    """The first line of each milestone as (milestone, ms since spawn, text)."""
    found = []
    for name, pattern in MILESTONES:
        regex = re.compile(pattern)
        for at, text in line_times:
            if regex.search(text):
                found.append((name, (at - spawned_at) * 1000, text.strip()[:140]))
                break
    return sorted(found, key=lambda item: item[1])


class Bench:
    def __init__(self, options):
        self.options = options
        self.failures = []
        self.results = {"start": {}, "memory": {}}

    def world(self, mode, content, out):
        width, height, fps = mode
        settings = {"width": width, "height": height, "fps": fps}
        if self.options.bitrate:
            settings["bitrate"] = self.options.bitrate
        return World(self.options.build, out, host_config={"video": {"content": content}},
                     settings=settings)

    def start_client(self, world, display, log_name, line_times):
        env = {"DISPLAY": display}
        if self.options.verbose_log:
            env["HALVEX_VERBOSE_LOG"] = "1"
        return world.start_client(env=env, log_name=log_name,
                                  alert_options=world.console_alert_options(),
                                  line_times=line_times)

    def first_picture(self, screen, client, mode, events):
        """Polls the screen until the stream window shows the whole test card; returns the
        time.monotonic() of the look that saw it. `events` gets the first time each window was
        seen."""
        width, height, _ = mode
        poll = self.options.poll_ms / 1000
        deadline = client.spawned_at + self.options.limit
        last = ""
        while time.monotonic() < deadline:
            if client.poll() is not None:
                raise Failure("the streaming process ended with %d before a picture (%s)"
                              % (client.returncode, last))
            looked_at = time.monotonic()
            if "page window" not in events and screen.window("Halvex") is not None:
                events["page window"] = looked_at
            last = screen.card_problems(STREAM_WINDOW, width, height)
            if not last:
                events.setdefault("stream window", looked_at)
                return looked_at
            if not last.startswith("no window"):
                events.setdefault("stream window", looked_at)
            time.sleep(max(0, looked_at + poll - time.monotonic()))
        raise Failure("no whole test card within %d s (%s)" % (self.options.limit, last))

    def check_params(self, world, mode):
        params = world.control("GET", "/video?frames=1")["params"]
        got = (params["width"], params["height"], params.get("fps") or params.get("maxFps"))
        if got[:2] != mode[:2]:
            raise Failure("the host streams %r, not %s" % (params, mode_name(mode)))
        return params

    def stop(self, client):
        client.send_signal(signal.SIGTERM)
        try:
            return client.wait(timeout=EXIT_LIMIT_S)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait(timeout=10)
            raise Failure("the streaming process did not end within %d s of SIGTERM"
                          % EXIT_LIMIT_S)

    # --- start ------------------------------------------------------------------------------
    def start_mode(self, mode):
        width, height, fps = mode
        name = "%dx%dx%d" % mode
        out = os.path.join(self.options.out, "start-" + name)
        runs = []
        result = {"mode": mode_name(mode), "content": self.options.content, "runs": runs,
                  "loadAverage": load_average()}
        self.results["start"][name] = result
        with XServer(width, height) as xserver, \
                self.world(mode, self.options.content, out) as world:
            screen = XScreen(xserver.display)
            try:
                for run in range(self.options.runs):
                    world.control("POST", "/reset")
                    time.sleep(self.options.pause)
                    line_times = []
                    events = {}
                    client = self.start_client(world, xserver.display, "run%d.log" % run,
                                               line_times)
                    try:
                        shown = self.first_picture(screen, client, mode, events)
                        if run == 0:
                            # What the screen showed just after (not at) the look that found
                            # the card: to see that it is the card.
                            screenshot_root(xserver.display,
                                            os.path.join(out, "first-picture-run0.png"))
                        engine = web_engine(client.pid)
                        params = self.check_params(world, mode)
                    finally:
                        code = self.stop(client) if client.poll() is None else client.returncode
                    entry = {"run": run, "firstPictureMs": (shown - client.spawned_at) * 1000,
                             "windows": {k: (v - client.spawned_at) * 1000
                                         for k, v in events.items()},
                             "timeline": timeline(line_times, client.spawned_at),
                             "exitCode": code, "webEngine": engine,
                             "hostParams": params}
                    runs.append(entry)
                    print("  %s run %d: first picture %.0f ms (stream window at %.0f ms)"
                          % (mode_name(mode), run, entry["firstPictureMs"],
                             entry["windows"].get("stream window", -1)), flush=True)
            finally:
                screen.close()

    # --- memory -----------------------------------------------------------------------------
    def memory_mode(self, mode):
        width, height, fps = mode
        name = "%dx%dx%d" % mode
        out = os.path.join(self.options.out, "memory-" + name)
        samples = []
        result = {"mode": mode_name(mode), "content": self.options.memory_content,
                  "durationS": self.options.duration, "samples": samples,
                  "loadAverage": load_average()}
        self.results["memory"][name] = result
        with XServer(width, height) as xserver, \
                self.world(mode, self.options.memory_content, out) as world:
            screen = XScreen(xserver.display)
            try:
                line_times = []
                client = self.start_client(world, xserver.display, "client.log", line_times)
                try:
                    shown = self.first_picture(screen, client, mode, {})
                    result["firstPictureMs"] = (shown - client.spawned_at) * 1000
                    result["hostParams"] = self.check_params(world, mode)
                    sent_before = world.control("GET", "/video?frames=1")["framesSent"]
                    first_mappings = smaps(client.pid)
                    started = time.monotonic()
                    for second in range(self.options.duration + 1):
                        time.sleep(max(0, started + second - time.monotonic()))
                        if client.poll() is not None:
                            raise Failure("the streaming process ended with %d after %d s of "
                                          "streaming" % (client.returncode, second))
                        status = status_kib(client.pid)
                        samples.append({"s": second, "VmRSS": status["VmRSS"],
                                        "VmHWM": status["VmHWM"],
                                        "RssAnon": status.get("RssAnon"),
                                        "RssFile": status.get("RssFile"),
                                        "RssShmem": status.get("RssShmem"),
                                        "Threads": status.get("Threads")})
                        if second % 10 == 0:
                            print("  %s %3d s: VmRSS %d KiB, VmHWM %d KiB" % (
                                mode_name(mode), second, status["VmRSS"], status["VmHWM"]),
                                flush=True)
                    elapsed = time.monotonic() - started
                    sent = world.control("GET", "/video?frames=1")["framesSent"] - sent_before
                    result["hostFps"] = sent / elapsed
                    result["stillShowsCard"] = not screen.card_problems(STREAM_WINDOW, width,
                                                                        height)
                    result["rollup"] = smaps_rollup(client.pid)
                    mappings = smaps(client.pid)
                    result["byName"] = by_name(mappings)[:self.options.top]
                    result["grown"] = grown(first_mappings, mappings)[:self.options.top]
                    result["largestAnon"] = sorted(
                        [m for m in mappings if m["name"] in ("[anon]", "[heap]")],
                        key=lambda m: -m["rss"])[:self.options.top]
                    result["webEngine"] = web_engine(client.pid)
                finally:
                    code = self.stop(client) if client.poll() is None else client.returncode
                result["exitCode"] = code
            finally:
                screen.close()


def spread(values):
    values = sorted(values)
    quartile = lambda q: values[min(len(values) - 1, int(q * (len(values) - 1) + 0.5))]
    return {"n": len(values), "min": values[0], "p25": quartile(0.25),
            "median": statistics.median(values), "p75": quartile(0.75), "max": values[-1],
            "stdev": statistics.pstdev(values)}


def trend(samples, key):
    """Least-squares slope of `key` in KiB per minute over the samples after the first tenth (the
    stream settles), and whether that adds up to growth over the run."""
    steady = samples[len(samples) // 10:]
    if len(steady) < 3:
        return {"slopeKibPerMin": 0.0, "grows": False}
    xs = [s["s"] for s in steady]
    ys = [s[key] for s in steady]
    mx, my = statistics.mean(xs), statistics.mean(ys)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / \
        max(1e-9, sum((x - mx) ** 2 for x in xs))
    rise = slope * (xs[-1] - xs[0])
    # Growth that matters: the fitted line rises by more than 4 MiB or 2 % over the run.
    return {"slopeKibPerMin": slope * 60, "riseKib": rise,
            "grows": rise > max(4096, 0.02 * ys[0])}


def mib(kib):
    return "%.1f MiB" % (kib / 1024)


def report(bench):
    options = bench.options
    lines = ["# Session benchmark", ""]
    lines.append("Build: `%s`; machine load average (1, 5, 15 min) at the end: %s; at the start "
                 "of each mode below." % (options.build, load_average()))
    lines.append("")
    start = bench.results["start"]
    if start:
        lines += ["## Process start to first picture", "",
                  "`Halvex zivazarazivizo 127.0.0.1:PORT Desktop --stream-alert-options BASE64` "
                  "spawned from Python; first picture = first look (every %d ms, Xlib "
                  "XGetImage of the screen under the stream window) at which the test card's "
                  "corners and bars are all there. Content: %s. Full screen on an Xvfb of the "
                  "stream's size. Log: %s." % (options.poll_ms, options.content,
                                               "verbose (HALVEX_VERBOSE_LOG=1)"
                                               if options.verbose_log else "as a user's"), "",
                  "| mode | runs | median | min | p25 | p75 | max | stdev | stream window "
                  "(median) | load average |", "|---|---|---|---|---|---|---|---|---|---|"]
        for name, result in start.items():
            times = [r["firstPictureMs"] for r in result["runs"]]
            if not times:
                lines.append("| %s | 0 | failed | | | | | | | %s |" % (result["mode"],
                                                                 result["loadAverage"]))
                continue
            s = spread(times)
            result["summary"] = s
            windows = [r["windows"]["stream window"] for r in result["runs"]
                       if "stream window" in r["windows"]]
            lines.append("| %s | %d | **%.0f ms** | %.0f | %.0f | %.0f | %.0f | %.0f | %s | %s |"
                         % (
                result["mode"], s["n"], s["median"], s["min"], s["p25"], s["p75"], s["max"],
                s["stdev"], "%.0f ms" % statistics.median(windows) if windows else "-",
                result["loadAverage"]))
        lines.append("")
        for name, result in start.items():
            if not result["runs"]:
                continue
            lines += ["### Timeline from the process's log, %s (median of %d runs, ms since "
                      "spawn; each line stamped when it arrived through the pipe)"
                      % (result["mode"], len(result["runs"])), "",
                      "| milestone | at (median) | gap from previous | runs with it | first line "
                      "(run 0) |", "|---|---|---|---|---|"]
            points = {}
            for run in result["runs"]:
                for milestone, at, _ in run["timeline"]:
                    points.setdefault(milestone, []).append(at)
                for window, at in run["windows"].items():
                    points.setdefault("(screen) %s" % window, []).append(at)
                points.setdefault("(screen) first picture", []).append(run["firstPictureMs"])
            texts = {m: t for m, _, t in result["runs"][0]["timeline"]}
            ordered = sorted(points.items(), key=lambda item: statistics.median(item[1]))
            previous = 0.0
            for milestone, ats in ordered:
                at = statistics.median(ats)
                lines.append("| %s | %.0f ms | +%.0f ms | %d | `%s` |" % (
                    milestone, at, at - previous, len(ats),
                    texts.get(milestone, "").replace("|", "/")))
                previous = at
            lines.append("")
    memory = bench.results["memory"]
    for name, result in memory.items():
        samples = result["samples"]
        lines += ["## Memory of the streaming process, %s (%s content, %d s)"
                  % (result["mode"], result["content"], result["durationS"]), "",
                  "Machine load average at the start: %s." % result["loadAverage"], ""]
        if not samples:
            lines += ["failed before any sample", ""]
            continue
        rss = [s["VmRSS"] for s in samples]
        t = trend(samples, "VmRSS")
        result["trend"] = t
        lines += ["| | start | max | end |", "|---|---|---|---|",
                  "| VmRSS | %s | %s | %s |" % (mib(rss[0]), mib(max(rss)), mib(rss[-1])),
                  "| VmHWM | %s | %s | %s |" % (mib(samples[0]["VmHWM"]),
                                                 mib(max(s["VmHWM"] for s in samples)),
                                                 mib(samples[-1]["VmHWM"])),
                  "| RssAnon | %s | | %s |" % (mib(samples[0]["RssAnon"]),
                                                mib(samples[-1]["RssAnon"])),
                  "| RssFile | %s | | %s |" % (mib(samples[0]["RssFile"]),
                                                mib(samples[-1]["RssFile"])),
                  "| RssShmem | %s | | %s |" % (mib(samples[0]["RssShmem"]),
                                                 mib(samples[-1]["RssShmem"])),
                  "| Threads | %d | | %d |" % (samples[0]["Threads"], samples[-1]["Threads"]),
                  "",
                  "Trend of VmRSS after the first tenth: %+.0f KiB/min (%+.1f MiB over the run): "
                  "%s. First picture after %.0f ms; the host sent %.1f frames/s while sampling; "
                  "the card was %s at the end; exit code %s." % (
                      t["slopeKibPerMin"], t["riseKib"] / 1024,
                      "GROWS" if t["grows"] else "steady", result.get("firstPictureMs", -1),
                      result.get("hostFps", 0),
                      "still shown" if result.get("stillShowsCard") else "NOT shown",
                      result.get("exitCode")), ""]
        every = max(1, len(samples) // 30)
        lines += ["VmRSS every %d s (MiB): %s" % (every, ", ".join(
            "%.0f" % (s["VmRSS"] / 1024) for s in samples[::every])), ""]
        rollup = result.get("rollup", {})
        if rollup:
            lines.append("smaps_rollup at the end: " + ", ".join(
                "%s %s" % (k, mib(rollup[k])) for k in
                ("Rss", "Pss", "Pss_Anon", "Pss_File", "Pss_Shmem", "Anonymous", "Shared_Clean",
                 "Private_Clean", "Private_Dirty") if k in rollup))
            lines.append("")
        if result.get("byName"):
            lines += ["Resident memory by mapping at the end (top %d):" % options.top, "",
                      "| mapping | Rss | of it anonymous | mappings |", "|---|---|---|---|"]
            for mapped, entry in result["byName"]:
                lines.append("| %s | %s | %s | %d |" % (mapped, mib(entry["rss"]),
                                                       mib(entry["anon"]), entry["count"]))
            lines += ["", "What grew from the first sample to the end (mappings by start address):",
                      "", "| mapping | address | perms | size | Rss | Rss change |",
                      "|---|---|---|---|---|---|"]
            for m, change in result["grown"]:
                lines.append("| %s | %s | %s | %s | %s | %+.1f MiB |" % (
                    m["name"], m["range"], m["perms"], mib(m["size"]), mib(m["rss"]),
                    change / 1024))
            lines += ["", "Largest anonymous regions:", "",
                      "| region | address | perms | size | Rss |", "|---|---|---|---|---|"]
            for m in result["largestAnon"]:
                lines.append("| %s | %s | %s | %s | %s |" % (m["name"], m["range"], m["perms"],
                                                            mib(m["size"]), mib(m["rss"])))
            lines.append("")
    engines = [("%s %s" % (part, name), r["webEngine"]) for part in ("start", "memory")
               for name, result in bench.results[part].items()
               for r in ([result] if part == "memory" else result["runs"][:1])
               if r.get("webEngine")]
    if engines:
        lines += ["## Web engine in the streaming process", "",
                  "| mode | processes under it | web engine processes | web engine libraries "
                  "mapped | their Rss (size) |", "|---|---|---|---|---|"]
        for name, engine in engines:
            lines.append("| %s | %s | %s | %s | %s (%s) |" % (
                name, ", ".join(engine["children"]) or "none",
                ", ".join(engine["engineProcesses"]) or "none",
                ", ".join(engine["libraries"]) or "none", mib(engine["libraryRssKib"]),
                mib(engine["librarySizeKib"])))
        lines.append("")
    if bench.failures:
        lines += ["## FAILURES", ""] + ["- %s" % f for f in bench.failures] + [""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--start-modes", default="1280x720x60,1920x1080x60")
    parser.add_argument("--memory-modes", default="1920x1080x60,3840x2160x60")
    parser.add_argument("--content", default="testCard", choices=("testCard", "desktop"),
                        help="the host's picture for the start runs")
    parser.add_argument("--memory-content", default="desktop", choices=("testCard", "desktop"),
                        help="the host's picture for the memory runs")
    parser.add_argument("--duration", type=int, default=60, help="seconds of memory sampling")
    parser.add_argument("--bitrate", type=int, default=0,
                        help="kbit/s in the client's settings (default: the client's default)")
    parser.add_argument("--poll-ms", type=int, default=5)
    parser.add_argument("--limit", type=int, default=60,
                        help="seconds from spawn a picture may take")
    parser.add_argument("--pause", type=float, default=1.0, help="seconds between runs")
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--verbose-log", action="store_true",
                        help="HALVEX_VERBOSE_LOG=1: Qt's debug and info lines in the timeline")
    parser.add_argument("--skip-start", action="store_true")
    parser.add_argument("--skip-memory", action="store_true")
    options = parser.parse_args()
    if not 1 <= options.runs <= 100 or not 1 <= options.duration <= 3600 or \
            not 1 <= options.poll_ms <= 1000 or not 5 <= options.limit <= 600:
        parser.error("--runs 1..100, --duration 1..3600, --poll-ms 1..1000, --limit 5..600")
    options.build = os.path.abspath(options.build)
    os.makedirs(options.out, exist_ok=True)
    bench = Bench(options)
    parts = []
    if not options.skip_start:
        parts += [(bench.start_mode, parse_mode(m)) for m in options.start_modes.split(",")]
    if not options.skip_memory:
        parts += [(bench.memory_mode, parse_mode(m)) for m in options.memory_modes.split(",")]
    for run, mode in parts:
        part = "start" if run == bench.start_mode else "memory"
        print("%s %s" % (part, mode_name(mode)), flush=True)
        try:
            run(mode)
        except Failure as failure:
            bench.failures.append("%s %s: %s" % (part, mode_name(mode), failure))
            print("  FAILED: %s" % failure, flush=True)
    text = report(bench)
    print()
    print(text)
    with open(os.path.join(options.out, "report.md"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(options.out, "results.json"), "w") as f:
        json.dump(bench.results, f, indent=1)
    return 1 if bench.failures else 0


if __name__ == "__main__":
    sys.exit(main())
