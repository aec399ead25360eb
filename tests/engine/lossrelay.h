// The loss relay (tools/loss-relay) as a child process between a host's media port and the
// client: started with a pattern, stopped with its statistics. Test-only; the path comes from the
// LOSS_RELAY compile definition.
#pragma once

#include "platform.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Owns at most one relay child. start launches it and learns its listening port from the first
// line it prints. stop, which the destructor also runs, ends it and parses the statistics file it
// leaves. port() holds a real value only after start returned true.
class LossRelay
{
public:
    // `pattern` follows the relay's own options (e.g. "--media", "audio" first for audio).
    bool start(uint16_t upstreamPort, const std::vector<std::string>& pattern,
               const std::string& statsFile, std::string* why)
    {
        // Stored before anything can fail, so stop still knows which file to read after a failed
        // start.
        m_Stats = statsFile;
        // Port 0 in the listen address leaves the choice of port to the relay; start reads the
        // port back from the ready line below.
        std::vector<std::string> args = {LOSS_RELAY,
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--upstream",
                                         "127.0.0.1:" + std::to_string(upstreamPort),
                                         "--stats-file",
                                         m_Stats,
                                         "--max-seconds",
                                         "120"};
        // The caller's pattern options come after the fixed ones, in the given order.
        args.insert(args.end(), pattern.begin(), pattern.end());
        // argv points into the strings of args, so args must stay alive and unchanged until execv.
        // It is built before fork so that the child only redirects and execs.
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(&a[0]);
        }
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) {
            *why = "pipe failed";
            return false;
        }
        // The child writes its standard output to out[1], and the parent reads it from out[0].
        m_Pid = fork();
        if (m_Pid == 0) {
            // In the child, standard output goes onto the pipe. Both original pipe ends are closed
            // so that only descriptor 1 keeps the write end open.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execv(LOSS_RELAY, argv.data());
            // Reached only when execv fails. _exit leaves the parent's copied stdio buffers and
            // exit handlers alone.
            _exit(127);
        }
        // The parent drops its write end, so read returns 0 once the child exits or closes its
        // output. Without this the loop could only end at the deadline.
        close(out[1]);
        std::string line;
        // Waits up to 10 s for a whole first line. The 200 ms poll keeps the deadline checked
        // while the relay is silent.
        const uint64_t deadline = PltGetMillis() + 10000;
        while (line.find('\n') == std::string::npos && PltGetMillis() < deadline) {
            pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            char chunk[128];
            const ssize_t n = read(out[0], chunk, sizeof(chunk));
            // 0 is end of file, for example a child whose exec failed and that exited; a negative
            // value is an error. Either way the wait stops with what has been read.
            if (n <= 0) {
                break;
            }
            line.append(chunk, size_t(n));
        }
        close(out[0]);
        unsigned port = 0;
        // A timeout or an early exit leaves a line that does not match, and its text goes into
        // why. For example, "loss-relay ready port=40123\n" sets m_Port to 40123.
        if (std::sscanf(line.c_str(), "loss-relay ready port=%u", &port) != 1) {
            *why = "loss-relay did not start: " + line;
            return false;
        }
        m_Port = uint16_t(port);
        return true;
    }

    // Stops the relay; its final statistics.
    QJsonObject stop()
    {
        // The reset to -1 makes a second stop, such as the destructor after an explicit stop, skip
        // the signal and the wait but read the file again.
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            // The process is reaped before its statistics file is read.
            waitpid(m_Pid, nullptr, 0);
            m_Pid = -1;
        }
        QByteArray text;
        // A missing or unreadable file leaves text empty, and QJsonDocument then yields an empty
        // object.
        if (FILE* f = std::fopen(m_Stats.c_str(), "rb")) {
            char chunk[4096];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
                text.append(chunk, qsizetype(n));
            }
            std::fclose(f);
        }
        return QJsonDocument::fromJson(text).object();
    }

    // Ensures the relay never outlives the test object.
    ~LossRelay() { stop(); }

    uint16_t port() const { return m_Port; }

private:
    pid_t m_Pid = -1;
    uint16_t m_Port = 0;
    std::string m_Stats;
};
