// Many start/stop cycles of a connection with a live control stream against the stand-in host,
// built with ThreadSanitizer or AddressSanitizer: the control threads, the ENet lock and the
// termination relay must come and go without a race or a leak.
#include "connection.h"
#include "controlstream.h"
#include "hangguard.h"
#include "nettest.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Number of start/stop cycles; each one brings up and tears down a full connection.
constexpr int kCycles = 30;
constexpr int kReadyWaitMs = 20000;

// Empty handler, installed as the rumble callback below.
void rumble(uint16_t, uint16_t, uint16_t) {}

TEST(ControlCycles, StartStopUnderSanitizer)
{
    NETTEST_ENTER_OWN_NETWORK();
    // mkdtemp fills in the XXXXXX in place, so dir then names the state directory passed to the
    // host and removed at the end.
    char dir[] = "/tmp/ctl-cycles-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    // In the child, stdout goes to the pipe so the parent can read the ready line; _exit(127) runs
    // only if execl fails.
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(STANDIN_HOST, STANDIN_HOST, "--http-port", "0", "--https-port", "0", "--control-port",
              "0", "--rtsp-port", "0", "--stream-control-port", "0", "--tcp-control-port", "0",
              "--state-dir", dir, nullptr);
        _exit(127);
    }
    // The parent closes its write end so that read returns 0 once the child exits, which ends the
    // loop below.
    close(out[1]);
    std::string output;
    const uint64_t deadline = PltGetMillis() + kReadyWaitMs;
    // Reads until the first newline, the deadline or end of file; the 200 ms poll timeout lets the
    // deadline be rechecked while the host is quiet.
    while (output.find('\n') == std::string::npos && PltGetMillis() < deadline) {
        pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        char chunk[256];
        const ssize_t n = read(out[0], chunk, sizeof(chunk));
        if (n <= 0) {
            break;
        }
        output.append(chunk, size_t(n));
    }
    close(out[0]);
    unsigned http = 0, https = 0, control = 0, rtsp = 0;
    // All four ports must parse, otherwise the raw output is shown; only the rtsp port is used
    // afterwards.
    ASSERT_EQ(std::sscanf(output.c_str(), "standin-host ready http=%u https=%u control=%u rtsp=%u",
                          &http, &https, &control, &rtsp),
              4)
        << output;

    const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp);
    SERVER_INFORMATION server = {};
    server.address = "127.0.0.1";
    server.appVersion = "7.1.431.-1";
    server.rtspSessionUrl = url.c_str();
    server.serverCodecModeSupport = 0x101;
    STREAM_SETTINGS settings;
    StrmInitializeStreamConfiguration(&settings);
    settings.width = 1280;
    settings.height = 720;
    settings.fps = 60;
    settings.bitrateKbps = 10000;
    settings.packetSize = 1024;
    settings.audioLayout = 0xCA | (2 << 8) | (0x3 << 16);
    settings.videoFormats = VFMT_H264;
    CONNECTION_CALLBACKS callbacks;
    StrmInitializeConnectionCallbacks(&callbacks);
    callbacks.rumble = rumble;
    for (int i = 0; i < kCycles; i++) {
        int result = -1;
        // result is set inside the lambda and checked after it, so a failed start is reported with
        // its cycle index; stop runs either way.
        finishOrAbort("cycle", [&] {
            result = StrmStartConnection(&server, &settings, &callbacks, nullptr, nullptr, nullptr,
                                         0, nullptr, 0);
            // Work on every thread the stop has to end.
            StrmRequestIdrFrame();
            // Passing i gives each cycle a different frame number.
            connectionSawFrame(uint32_t(i));
            connectionDetectedFrameLoss(1, 2);
            StrmStopConnection();
        });
        ASSERT_EQ(result, 0) << "cycle " << i;
    }
    // The host is reaped before its state directory is deleted.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    // The path is single-quoted for the shell; mkdtemp names contain no quote characters.
    const std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

} // namespace
