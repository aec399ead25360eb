#!/usr/bin/env python3
"""What a user sees when a stream goes wrong, through the real client against the stand-in host.

Each scenario starts `Halvex zivazarazivizo` afresh, makes one thing go wrong (or goes right, for
the full-screen picture), and checks the exit code, the text of the dialog or overlay (saved as a
screenshot to look at; in Simplified Chinese, the client's default language) and the time the
client took to end. Prints a Markdown table of what
happened and exits 1 when any row is not what a user should get. Must run inside scripts/sandbox.

    stream-failures.py --build BUILD_DIR --out OUT_DIR [--only NAME[,NAME...]]
"""

import argparse
import base64
import os
import signal
import subprocess
import sys
import tempfile
import time

from streamworld import (Failure, World, XServer, check_test_card, colour_centre, fail, find_window,
                         pixels, screenshot, wait_for, xdotool)

STREAM_LIMIT_S = 60
EXIT_LIMIT_S = 30
# How long ending may take: a cancel or termination request about a second, a dead host the
# control stream's 10 s peer timeout (plus the dialog).
QUICK_S = 1.5
PEER_TIMEOUT_S = 13


def dialog_then_close(world, client, row, marker, wanted, started, limit_s):
    """Waits for the failure `marker` line with `wanted` in the log, screenshots the dialog,
    clicks its blue OK button and waits for the exit."""
    deadline = started + limit_s + 5
    while time.monotonic() < deadline:
        log = world.log()
        line = next((l for l in log.splitlines() if marker in l), None)
        if line is not None:
            break
        if client.poll() is not None:
            fail("the client exited with %d before showing a message" % client.returncode)
        time.sleep(0.1)
    else:
        fail("no message within %d s" % limit_s)
    row["time"] = time.monotonic() - started
    if wanted not in line:
        fail("the message is %r, not one with %r" % (line, wanted))
    row["text"] += line.split(marker, 1)[1].strip()
    page = find_window("Halvex", time.monotonic() + 10)
    if page is None:
        fail("no window shows the message")
    time.sleep(1)  # the dialog opens and draws
    shot = os.path.join(world.out, row["name"] + ".png")
    screenshot(page, shot)
    row["shot"] = shot
    where = blue_button(shot)
    if where is None:
        fail("the dialog shows no OK button")
    # A click can land before the dialog takes input (on a loaded machine); a user clicks again.
    for _ in range(5):
        xdotool("mousemove", "--window", page, where[0], where[1])
        xdotool("click", 1)
        try:
            client.wait(timeout=2)
            break
        except subprocess.TimeoutExpired:
            pass
    return wait_exit(client, row)


def wait_exit(client, row):
    try:
        row["code"] = client.wait(timeout=EXIT_LIMIT_S)
    except subprocess.TimeoutExpired:
        fail("the client did not exit")
    return row["code"]


def stream_up(world, client):
    window = find_window("standin-host", time.monotonic() + STREAM_LIMIT_S)
    if window is None:
        fail("no stream window")
    wait_for("video at the host", lambda: world.control("GET", "/video?frames=1")["framesSent"]
             > 30, 20)
    time.sleep(1)
    return window


def encoder_error(world, row):
    client = world.start_client()
    stream_up(world, client)
    started = time.monotonic()
    world.control("POST", "/control/send", {"type": "termination", "reason": 0x800e9403})
    code = dialog_then_close(world, client, row, "Stream failed:",
                             "主机 PC 报告了致命的视频编码错误。", started, 5)
    return code == 1 and row["time"] < 5


def host_killed(world, row):
    client = world.start_client()
    stream_up(world, client)
    started = time.monotonic()
    world.host.kill()
    code = dialog_then_close(world, client, row, "Stream failed:", "会话已终止",
                             started, PEER_TIMEOUT_S)
    return code == 1 and row["time"] < PEER_TIMEOUT_S


def no_video(world, row):
    """The host keeps the connection but sends no more video: the picture freezes, the warning
    shows over it, and the user ends the stream with the quit shortcut."""
    client = world.start_client()
    stream_up(world, client)
    world.control("POST", "/video", {"stop": True})
    time.sleep(4)
    window = find_window("standin-host", time.monotonic() + 5)
    shot = os.path.join(world.out, row["name"] + ".png")
    screenshot(window, shot)
    row["shot"] = shot
    warned = white_share(shot) > 0.2
    row["text"] = ("warning shown over the frozen picture" if warned
                   else "no warning over the frozen picture") + "; user quits"
    started = time.monotonic()
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "ctrl+shift+t")
    code = wait_exit(client, row)
    row["time"] = time.monotonic() - started
    return code == 0 and warned


def remaining_alert(world, row):
    """Paid time runs low during the stream: the console's 30-minute mark passes 8 s after the
    connection starts (the console's own query says the same), and the alert shows over the
    picture."""
    world.operator_call("POST", "/config", {"remainingSeconds": 1808})
    client = world.start_client(alert_options=world.console_alert_options(1808))
    window = stream_up(world, client)
    shot = os.path.join(world.out, row["name"] + ".png")
    row["shot"] = shot
    deadline = time.monotonic() + 20
    shown = False
    while not shown and time.monotonic() < deadline:
        time.sleep(0.5)
        screenshot(window, shot)
        shown = white_share(shot) > 0.2
    polled = [r for r in world.operator_call("GET", "/requests")["requests"]
              if r["path"] == "/api/v1/console/remaining" and r["status"] == 200]
    row["text"] = "%s; %d remaining-time answer(s); user quits" % (
        "alert shown over the picture" if shown else "no alert over the picture", len(polled))
    started = time.monotonic()
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "ctrl+shift+t")
    code = wait_exit(client, row)
    row["time"] = time.monotonic() - started
    return code == 0 and shown and bool(polled)


def white_share(path):
    """Share of near-white pixels in the middle of the picture, where the status panel (black
    text on white) shows and the test card has none."""
    out = subprocess.run(["convert", path, "-gravity", "center", "-crop", "40%x20%+0+0",
                          "+repage", "-colorspace", "Gray", "-threshold", "90%", "-format",
                          "%[fx:mean]", "info:"], capture_output=True, text=True, timeout=30,
                         check=True)
    return float(out.stdout.strip())


def delayed_launch(world):
    world.control("POST", "/config", {"commands": {"agentlaunch": {"delayMs": 600000}}})


def blue_button(path):
    """Centre of the dialog's blue OK button (#2196f3) in the screenshot, or None. The "i" badge
    (#007bff) is too far off to count."""
    return colour_centre(path, (0x21, 0x96, 0xf3), 12, 400)


def red_button(path):
    """Centre of the page's red Cancel button (#dc3545) in the screenshot, or None."""
    return colour_centre(path, (0xdc, 0x35, 0x45), 12, 100)


def start_and_await_launch(world):
    """Starts the client and waits until its launch request reached the host, then two
    seconds more; returns the client and its connecting page."""
    client = world.start_client()
    page = find_window("Halvex", time.monotonic() + STREAM_LIMIT_S)
    wait_for("the launch request", lambda: any(r["path"] == "/agentlaunch"
                                               for r in world.control("GET", "/requests")), 30)
    time.sleep(2)
    return client, page


def click_cancel(world, row, client, page):
    """Clicks the page's Cancel button as a user would; the client must exit with 2 at once."""
    shot = os.path.join(world.out, row["name"] + ".png")
    screenshot(page, shot)
    row["shot"] = shot
    where = red_button(shot)
    if where is None:
        fail("no Cancel button on the connecting page")
    started = time.monotonic()
    xdotool("mousemove", "--window", page, where[0], where[1])
    xdotool("click", 1)
    code = wait_exit(client, row)
    row["time"] = time.monotonic() - started
    row["text"] = "(cancelled)"
    return code == 2 and row["time"] < QUICK_S


def launch_cancelled(world, row):
    delayed_launch(world)
    return click_cancel(world, row, *start_and_await_launch(world))


def connect_cancelled(world, row):
    """The launch answers but the host's stream port refuses connections: the client keeps
    trying; Cancel ends that at once."""
    world.control("POST", "/config", {"rtspRefuseMs": 60000})
    return click_cancel(world, row, *start_and_await_launch(world))


def sigterm_launch(world, row):
    delayed_launch(world)
    client, _ = start_and_await_launch(world)
    started = time.monotonic()
    client.send_signal(signal.SIGTERM)
    code = wait_exit(client, row)
    row["time"] = time.monotonic() - started
    row["text"] = "(terminated)"
    return code == 143 and row["time"] < QUICK_S


def sigterm_stream(world, row):
    client = world.start_client()
    stream_up(world, client)
    started = time.monotonic()
    client.send_signal(signal.SIGTERM)
    code = wait_exit(client, row)
    row["time"] = time.monotonic() - started
    ended = [c for c in world.control("GET", "/control")["connections"] if c.get("ended")]
    row["text"] = "(terminated; host saw: %s)" % (ended[-1].get("endReason") if ended else "nothing")
    return code == 143 and row["time"] < 5 and bool(ended)


def hdr_unsupported(world, row):
    """HDR on HEVC asked for on a PC that cannot show 10-bit pictures: the stream starts in 8-bit
    HEVC and says why over the picture; the user quits."""
    client = world.start_client(extra=["--hdr", "--video-codec", "HEVC"])
    window = stream_up(world, client)
    shot = os.path.join(world.out, row["name"] + ".png")
    screenshot(window, shot)
    row["shot"] = shot
    warned = white_share(shot) > 0.2
    params = world.control("GET", "/video?frames=1")["params"]
    row["text"] = "%s; host streams %s%s; user quits" % (
        "warning shown over the picture" if warned else "no warning over the picture",
        params["format"], " 10-bit" if params["tenBit"] else " 8-bit")
    started = time.monotonic()
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "ctrl+shift+t")
    code = wait_exit(client, row)
    row["time"] = time.monotonic() - started
    return code == 0 and warned and params["format"] == "hevc" and not params["tenBit"]


def hardware_without_hardware(world, row):
    client = world.start_client(extra=["--video-decoder", "hardware"])
    started = time.monotonic()
    code = dialog_then_close(world, client, row, "Stream failed:", "强制硬件解码", started,
                             30)
    return code == 1


def identity_mismatch(world, row):
    client = world.start_client()
    started = time.monotonic()
    code = dialog_then_close(world, client, row, "Launch failed:", "无法验证",
                             started, 30)
    return code == 1


def ipv6_only(world, row):
    # The directory lists the host at its IPv6 address alone.
    client = world.start_client(address="[::1]")
    started = time.monotonic()
    code = dialog_then_close(world, client, row, "Stream failed:", "不支持 IPv6", started, 30)
    launches = world.control("GET", "/requests?path=/agentlaunch")
    if launches:
        fail("the host was asked to launch: %r" % launches)
    return code == 1


def x_server_killed(world, row):
    # On an X server of its own, which this row then kills.
    with XServer() as xvfb:
        client = world.start_client(env={"DISPLAY": xvfb.display})
        wait_for("video at the host", lambda: client.poll() is not None or world.control(
            "GET", "/video?frames=1")["framesSent"] > 30, STREAM_LIMIT_S)
        if client.poll() is not None:
            fail("the client ended (%d) before the stream was up" % client.returncode)
        time.sleep(1)
        started = time.monotonic()
        xvfb.process.kill()
        code = wait_exit(client, row)
        row["time"] = time.monotonic() - started
        ended = [c for c in world.control("GET", "/control")["connections"] if c.get("ended")]
        row["text"] = "(display lost; host saw: %s)" % (ended[-1].get("endReason")
                                                        if ended else "nothing")
        return code == 1 and row["time"] < 5 and bool(ended)


def full_screen_picture(world, row):
    client = world.start_client()
    window = stream_up(world, client)
    shot = os.path.join(world.out, row["name"] + ".png")
    screenshot(find_window("standin-host", time.monotonic() + 5) or window, shot)
    row["shot"] = shot
    params = world.control("GET", "/video?frames=1")["params"]
    check_test_card(shot, params["width"], params["height"])
    row["text"] = "(whole test card, %s)" % "x".join(
        str(v) for v in subprocess.run(["identify", "-format", "%w %h", shot],
                                       capture_output=True, text=True).stdout.split())
    started = time.monotonic()
    xdotool("key", "ctrl+shift+t")
    code = wait_exit(client, row)
    row["time"] = time.monotonic() - started
    return code == 0


def other_certificate():
    work = tempfile.mkdtemp()
    cert = os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
                    "-subj", "/CN=impostor", "-keyout", os.path.join(work, "key.pem"),
                    "-out", cert], check=True, capture_output=True, timeout=60)
    with open(cert, "rb") as f:
        return base64.b64encode(f.read()).decode()


SCENARIOS = [
    ("encoder-error", "host ends with an encoder error", encoder_error, {}),
    ("host-killed", "host killed mid-stream", host_killed, {}),
    ("no-video", "host stops sending video", no_video, {}),
    ("launch-cancelled", "launch never answered, Cancel at 2 s", launch_cancelled, {}),
    ("connect-cancelled", "host refuses the stream connection, Cancel at 2 s", connect_cancelled,
     {}),
    ("sigterm-launch", "SIGTERM during the launch", sigterm_launch, {}),
    ("sigterm-stream", "SIGTERM while streaming", sigterm_stream, {}),
    ("hdr-unsupported", "HDR asked for, 10-bit not shown here", hdr_unsupported, {}),
    ("hardware", "hardware decoding asked for without hardware", hardware_without_hardware, {}),
    ("identity", "host shows another certificate", identity_mismatch, {"impostor": True}),
    ("ipv6-only", "host reachable over IPv6 only", ipv6_only, {"address": "::1"}),
    ("x-killed", "X server killed mid-stream", x_server_killed, {}),
    ("full-screen", "default full screen, no window manager", full_screen_picture, {}),
    ("remaining-alert", "paid time falls to a threshold mid-stream", remaining_alert, {}),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--only")
    options = parser.parse_args()
    only = set(options.only.split(",")) if options.only else None
    rows = []
    for name, title, run, setup in SCENARIOS:
        if only and name not in only:
            continue
        row = {"name": name, "title": title, "code": None, "text": "", "time": None,
               "shot": "", "ok": False}
        rows.append(row)
        try:
            edit = None
            if setup.get("impostor"):
                edit = lambda hosts: hosts[0].update(srvcert=other_certificate())
            if setup.get("address"):
                edit = lambda hosts: hosts[0].update(localaddress=setup["address"])
            with World(options.build, os.path.join(options.out, name), edit_hosts=edit) as world:
                world.out = options.out
                world.log_path = os.path.join(options.out, name + ".log")
                world.start_client = (lambda w: lambda **kw: World.start_client(
                    w, log_name=name + ".log", **kw))(world)
                row["ok"] = bool(run(world, row))
        except Failure as failure:
            row["text"] = "FAILED: %s" % failure
        except Exception as error:  # a broken scenario is a failed row, not a crash
            row["text"] = "FAILED: %r" % error
        print("%s: %s" % ("ok" if row["ok"] else "NOT OK", row), flush=True)

    print()
    print("| scenario | exit code | what the user sees | time to end | screenshot | |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| %s | %s | %s | %s | %s | %s |" % (
            row["title"], row["code"], row["text"].replace("|", "/").replace("\n", " "),
            "%.1f s" % row["time"] if row["time"] is not None else "",
            os.path.basename(row.get("warning") or row["shot"] or ""),
            "ok" if row["ok"] else "NOT OK"))
    return 0 if all(row["ok"] for row in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
