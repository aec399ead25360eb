#!/usr/bin/env python3
"""Streams from the stand-in host through the real client, as a user would start it.

Starts the stand-in operator (with a test certificate authority) and the stand-in host on
loopback, gives the client an identity the host trusts and points it at the operator, then runs
`Halvex zivazarazivizo <host> <app>`. Saves a screenshot of the connecting page and two of the
stream window a second apart (the first must show the host's whole test card), ends the stream
from the host side and checks that the client exits with code 0. Without a GPU the streaming
process must map no software graphics driver. Must run inside scripts/sandbox
(private network, an X server).

    stream-demo.py --build BUILD_DIR --out OUT_DIR [--app NAME] [--codec H.264|HEVC|AV1]
                   [--expect-failure TEXT] [--drive]
With --expect-failure the launch must fail with TEXT: the page's error dialog is screenshot and
closed with the keyboard, and the client must then exit with code 1.
With --drive the stream is used as a person would (xdotool): text typed and a click into the
picture must reach the host as the host's key codes and coordinates, the full-screen shortcut is
pressed twice (a screenshot in between) as is the statistics shortcut, and Ctrl+Shift+T, not the
host, ends the stream.
Exit code 0 when everything above happened; the reason on stderr otherwise.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import time

from streamworld import (GRACEFUL_END, Failure, World, check_test_card, control, differ, fail,
                         find_window, lit_share, screenshot, wait_for, xdotool)

WINDOW_LIMIT_S = 60
EXIT_LIMIT_S = 30


def host_input(host_control, kinds):
    packets = control(host_control, "GET", "/input")["packets"]
    return [p for p in packets if p["kind"] in kinds]


# The host's key codes (Windows virtual keys) back to what they type on a US layout.
SHIFTED = {0x31: "!", 0xBC: "<", 0xBE: ">", 0xBF: "?"}
PLAIN = {0x20: " ", 0xBC: ",", 0xBE: ".", 0xBF: "/"}


def typed_text(packets):
    text, shift = "", False
    for p in packets:
        v = p["values"]
        code, down = v["keyCode"] & 0xFF, v["action"] == "down"
        if code in (0xA0, 0xA1):
            shift = down
        elif down:
            if 0x41 <= code <= 0x5A:
                text += chr(code) if shift else chr(code).lower()
            elif shift and code in SHIFTED:
                text += SHIFTED[code]
            elif 0x30 <= code <= 0x39:
                text += chr(code)
            else:
                text += PLAIN.get(code, "?")
    return text


def drive(options, host_control, stream, client):
    """Types and clicks into the stream as a person would; Ctrl+Shift+T ends it."""
    words = "Hello, host!"
    xdotool("windowfocus", "--sync", stream)
    info = subprocess.run(["xwininfo", "-id", stream], capture_output=True, text=True,
                          timeout=10, check=True).stdout
    width = int(re.search(r"Width:\s+(\d+)", info).group(1))
    height = int(re.search(r"Height:\s+(\d+)", info).group(1))
    xdotool("mousemove", "--window", stream, width // 2, height // 2)
    time.sleep(0.3)
    control(host_control, "DELETE", "/input")
    xdotool("type", "--delay", 50, words)
    keys = wait_for("the typed text at the host",
                    lambda: (lambda k: k if typed_text(k) == words else None)(
                        host_input(host_control, ["keyboard"])))
    print("host received the keys of %r (%d key events)" % (typed_text(keys), len(keys)))
    control(host_control, "DELETE", "/input")
    xdotool("mousemove", "--window", stream, width // 4, height // 4)
    time.sleep(0.2)
    xdotool("mousemove", "--window", stream, width // 2, height // 2)
    time.sleep(0.2)
    xdotool("click", 1)
    clicks = wait_for("the click at the host", lambda: (lambda m: m if len(
        [p for p in m if p["kind"] == "mouseButton"]) >= 2 else None)(
        host_input(host_control, ["mouseButton", "mousePosition"])))
    position = [p["values"] for p in clicks if p["kind"] == "mousePosition"][-1]
    print("host received a left click at (%d, %d) of %dx%d" % (
        position["x"], position["y"], position["width"], position["height"]))
    if abs(position["x"] - position["width"] // 2) > 2 or \
            abs(position["y"] - position["height"] // 2) > 2:
        fail("the click in the window's centre reached the host at %r" % position)

    # The statistics panel, with the shortcut's toast over the picture.
    xdotool("key", "ctrl+shift+F12")
    time.sleep(1.5)
    shot = os.path.join(options.out, "stream-statistics.png")
    screenshot(find_window("standin-host", time.monotonic() + 10), shot)
    print(shot)
    xdotool("key", "ctrl+shift+F12")

    xdotool("key", "ctrl+shift+x")
    time.sleep(2)
    shot = os.path.join(options.out, "stream-fullscreen.png")
    screenshot(find_window("standin-host", time.monotonic() + 10), shot)
    print(shot)
    params = control(host_control, "GET", "/video?frames=1")["params"]
    check_test_card(shot, params["width"], params["height"])
    xdotool("key", "ctrl+shift+x")
    time.sleep(2)
    shot = os.path.join(options.out, "stream-windowed-again.png")
    screenshot(find_window("standin-host", time.monotonic() + 10), shot)
    print(shot)
    check_test_card(shot, params["width"], params["height"])

    xdotool("windowfocus", "--sync", find_window("standin-host", time.monotonic() + 10))
    xdotool("key", "ctrl+shift+t")
    try:
        code = client.wait(timeout=EXIT_LIMIT_S)
    except subprocess.TimeoutExpired:
        fail("the client did not exit after Ctrl+Shift+T")
    if code != 0:
        fail("the client exited with %d after Ctrl+Shift+T" % code)


def expect_failure(options, world, client, page, deadline):
    """The launch fails with the expected text; closing the dialog ends the client with 1."""
    wanted = "[CliStartStream] Launch failed: " + options.expect_failure
    while time.monotonic() < deadline:
        if wanted in world.log():
            break
        time.sleep(0.2)
    else:
        fail("no launch failure %r within %d s (see %s)" % (options.expect_failure,
                                                            WINDOW_LIMIT_S, world.log_path))
    time.sleep(1)  # the dialog opens and draws
    shot = os.path.join(options.out, "failure.png")
    screenshot(page, shot)
    print(shot)
    # Enter takes the dialog's OK button, as a user closing it with the keyboard would.
    xdotool("windowfocus", "--sync", page)
    xdotool("key", "Return")
    try:
        code = client.wait(timeout=EXIT_LIMIT_S)
    except subprocess.TimeoutExpired:
        fail("the client did not exit after its error dialog was closed")
    if code != 1:
        fail("the client exited with %d after a failed launch, not 1" % code)
    return 0


# Without a GPU, pictures go to a window image and the connecting page is drawn by Qt Quick's
# software renderer, so the streaming process needs no OpenGL or Vulkan driver. The software ones
# bring a compiler with them (libLLVM, ~60 MB resident).
SOFTWARE_GRAPHICS = ("swrast_dri", "kms_swrast_dri", "libLLVM", "libvulkan_lvp", "libGLX_mesa")


def heavy_libraries(pid):
    """The software graphics drivers mapped into process `pid` (none are expected on a machine
    without a render node; where there is one, nothing is checked)."""
    if glob.glob("/dev/dri/renderD*"):
        return []
    with open("/proc/%d/maps" % pid) as maps:
        paths = {line.split()[-1] for line in maps if "/" in line}
    return sorted(os.path.basename(p) for p in paths
                  if any(name in os.path.basename(p) for name in SOFTWARE_GRAPHICS))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--app", default="Desktop")
    parser.add_argument("--expect-failure")
    parser.add_argument("--drive", action="store_true")
    parser.add_argument("--codec", choices=["H.264", "HEVC", "AV1"])
    options = parser.parse_args()
    # The host offers AV1 in its stream description only when asked to.
    host_config = {"describe": {"hevc": True, "av1": True}} if options.codec == "AV1" else None
    with World(options.build, options.out, host_config=host_config) as world:
        host_control = world.host_control
        # Driven streams start windowed; the others in the default mode, full screen.
        extra = ["--display-mode", "windowed"] if options.drive else []
        if options.codec:
            extra += ["--video-codec", options.codec]
        client = world.start_client(options.app, extra)

        deadline = time.monotonic() + WINDOW_LIMIT_S
        page = find_window("Halvex", deadline)
        shots = []
        if page:
            time.sleep(0.8)  # the page draws itself after its window appears
            shots.append(os.path.join(options.out, "connecting.png"))
            try:
                screenshot(page, shots[-1])
            except subprocess.CalledProcessError:
                shots.pop()  # the page went away as the stream started
        if options.expect_failure is not None:
            return expect_failure(options, world, client, page, deadline)
        stream = find_window("standin-host", deadline)
        if not stream:
            fail("no stream window within %d s (see %s)" % (WINDOW_LIMIT_S, world.log_path))
        time.sleep(3)  # the first key frame and a few seconds of picture
        # Launch warnings show over the picture for 3 s each as the stream starts; the picture is
        # judged once they are gone.
        warnings = world.log().count("Launch warning:")
        time.sleep(min(3.2 * warnings, 15))
        first = os.path.join(options.out, "stream-1.png")
        second = os.path.join(options.out, "stream-2.png")
        # Looked up again each time: SDL replaces the X window when its renderer starts.
        screenshot(find_window("standin-host", deadline + 10), first)
        time.sleep(1)
        screenshot(find_window("standin-host", deadline + 10), second)
        shots += [first, second]
        params = world.control("GET", "/video?frames=1")["params"]
        wanted = {"H.264": "h264", "HEVC": "hevc", "AV1": "av1"}.get(options.codec)
        if wanted and params.get("format") != wanted:
            fail("the host streams %s, not %s" % (params.get("format"), wanted))
        heavy = heavy_libraries(client.pid)
        if heavy:
            fail("the streaming process maps what it does not need: %s" % ", ".join(heavy))

        for shot in shots:
            print(shot)
        if options.drive:
            drive(options, host_control, find_window("standin-host", deadline + 10), client)
        else:
            world.control("POST", "/control/send", {"type": "termination",
                                                    "reason": GRACEFUL_END})
            try:
                code = client.wait(timeout=EXIT_LIMIT_S)
            except subprocess.TimeoutExpired:
                fail("the client did not exit after the host ended the stream")
            if code != 0:
                fail("the client exited with %d" % code)
        if lit_share(first) < 0.5:
            fail("the stream window shows no picture: " + first)
        check_test_card(first, params["width"], params["height"])
        if not differ(first, second):
            fail("the picture did not change between the two screenshots")
        return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("stream-demo: %s" % failure, file=sys.stderr)
        sys.exit(1)
