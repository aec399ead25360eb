// The stand-in streaming host (tools/standin-host) as a child process for engine tests: started
// with ports of its own choosing, driven through its control endpoint, stopped with the object.
// Test-only; the path comes from the STANDIN_HOST compile definition.
#pragma once

#include "platform.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace StandinHostProcess {
// Milliseconds to wait for the host's ready line.
constexpr int kReadyWaitMs = 20000;
// Seconds allowed for each send and receive on a control connection.
constexpr int kControlTimeoutSec = 10;
} // namespace StandinHostProcess

// One stand-in host process on loopback with ports of its own choosing.
class StandinHost
{
public:
    // `extraArgs` are appended to the command line; an option named there replaces the default
    // one (e.g. a fixed "--tcp-control-port", which the engine always dials at 47995).
    bool start(std::string* why, const std::vector<std::string>& extraArgs = {})
    {
        // mkdtemp fills in the X's in place, so dir then names the new directory that is also
        // passed as --state-dir.
        char dir[] = "/tmp/standin-host-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            *why = "mkdtemp failed";
            return false;
        }
        // Set before any later failure, so the destructor removes the directory even when start
        // returns false.
        m_StateDir = dir;
        int out[2];
        if (pipe(out) != 0) {
            *why = "pipe failed";
            return false;
        }
        // Every port is 0, so the host picks free ones; the ready line reports four of them.
        const char* const defaults[][2] = {
            {"--http-port", "0"},  {"--https-port", "0"},          {"--control-port", "0"},
            {"--rtsp-port", "0"},  {"--stream-control-port", "0"}, {"--tcp-control-port", "0"},
            {"--video-port", "0"}, {"--audio-port", "0"},          {"--input-port", "0"},
            {"--state-dir", dir},
        };
        std::vector<std::string> args = {STANDIN_HOST};
        // A default pair is dropped when some extra argument equals its option name exactly. For
        // example, extraArgs {"--tcp-control-port", "47995"} removes the default pair, and the
        // extra pair follows. A form such as "--http-port=80" would not match and would leave the
        // default in place.
        for (const auto& option : defaults) {
            bool replaced = false;
            for (const std::string& extra : extraArgs) {
                replaced = replaced || extra == option[0];
            }
            if (!replaced) {
                args.push_back(option[0]);
                args.push_back(option[1]);
            }
        }
        // The extra arguments are appended after the defaults, verbatim and in order.
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        // Built before fork: the child only execs.
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        m_Pid = fork();
        if (m_Pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execv(STANDIN_HOST, argv.data());
            _exit(127);
        }
        // Closing the parent's write end lets read see end of file once the child is gone, instead
        // of waiting out the 20 s.
        close(out[1]);
        std::string output;
        const uint64_t deadline = PltGetMillis() + StandinHostProcess::kReadyWaitMs;
        while (output.find('\n') == std::string::npos && PltGetMillis() < deadline) {
            pollfd p = {out[0], POLLIN, 0};
            // The 200 ms poll keeps the deadline checked while the host prints nothing.
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            char chunk[256];
            const ssize_t n = read(out[0], chunk, sizeof(chunk));
            if (n <= 0) {
                // End of file or an error ends the wait with whatever output has arrived.
                break;
            }
            output.append(chunk, size_t(n));
        }
        close(out[0]);
        unsigned http = 0, https = 0, control = 0, rtsp = 0;
        // All four values must parse, or start fails with the output in why. For example,
        // "standin-host ready http=40001 https=40002 control=40003 rtsp=40004" sets the four
        // ports.
        if (std::sscanf(output.c_str(), "standin-host ready http=%u https=%u control=%u rtsp=%u",
                        &http, &https, &control, &rtsp) != 4) {
            *why = "stand-in host did not report ready: " + output;
            return false;
        }
        m_HttpPort = uint16_t(http);
        m_HttpsPort = uint16_t(https);
        m_ControlPort = uint16_t(control);
        m_RtspPort = uint16_t(rtsp);
        return true;
    }

    // Terminates and reaps the child, then deletes the state directory through the shell with its
    // path in single quotes. A failed removal is only reported on stderr.
    ~StandinHost()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
        if (!m_StateDir.empty()) {
            const std::string command = "rm -rf '" + m_StateDir + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not remove %s\n", m_StateDir.c_str());
            }
        }
    }

    uint16_t rtspPort() const { return m_RtspPort; }
    uint16_t httpPort() const { return m_HttpPort; }
    uint16_t httpsPort() const { return m_HttpsPort; }
    // Holds "host-cert.pem" once the host is ready.
    const std::string& stateDir() const { return m_StateDir; }

    // One HTTP/1.1 request per call. Connection: close makes the host end the stream, so reading
    // until recv returns 0 collects the whole answer. The body is always sent as JSON with its
    // length. It returns the response body. A failed connect or send, a status other than 200, or
    // a missing header end records a non-fatal gtest failure and returns "".
    std::string control(const char* method, const char* path, const std::string& body = "")
    {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Timeouts make a host that stops answering fail recv or send after 10 s instead of
        // blocking the test.
        timeval timeout = {StandinHostProcess::kControlTimeoutSec, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_ControlPort);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string answer;
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            const std::string request = std::string(method) + " " + path +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                        "Content-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body;
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
            // the test process. A partial send counts as failure, and nothing is read.
            if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
                char chunk[4096];
                ssize_t n;
                // Reading stops at 4 MiB (1 << 22 bytes), although the last chunk can overshoot
                // this by up to 4096 bytes.
                while (answer.size() < (1u << 22) && (n = recv(s, chunk, sizeof(chunk), 0)) > 0) {
                    answer.append(chunk, size_t(n));
                }
            }
        }
        close(s);
        const size_t split = answer.find("\r\n\r\n");
        // An empty answer, from any earlier failure, also fails the status check here.
        if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || split == std::string::npos) {
            ADD_FAILURE() << method << " " << path << " " << body << " -> " << answer;
            return "";
        }
        // The + 4 skips the blank line between the headers and the body.
        return answer.substr(split + 4);
    }

private:
    pid_t m_Pid = -1;
    std::string m_StateDir;
    uint16_t m_HttpPort = 0;
    uint16_t m_HttpsPort = 0;
    uint16_t m_ControlPort = 0;
    uint16_t m_RtspPort = 0;
};
