/*
 * Runs a throwaway PulseAudio server and its command-line clients as child processes, all rooted
 * in one temporary directory that start creates and the destructor removes. start writes the
 * server's startup script and client config there, spawns pulseaudio with a private environment,
 * points this process's own PULSE_SERVER and runtime variables at its socket (saving the old
 * values), then polls pactl info until the server answers. pactl, startRecording and stopRecording
 * run more children through spawn, each with stdout and stderr sent to a file in the same
 * directory. Every wait is bounded and ends in SIGKILL and reaping, so a hung child cannot stall a
 * test.
 */
#include "pulsesink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

// Read by spawn to copy this process's environment into the child before the overrides are
// applied.
extern char** environ;

namespace {

// Bound for the server or parec to become ready; the error texts in start and startRecording say
// 10 s, so they must change together.
constexpr auto kStartTimeout = std::chrono::seconds(10);
// Bound for one pactl run to finish and for each stage of terminate's signal-then-SIGKILL
// escalation, so terminate can take up to 6 s in all.
constexpr auto kStopTimeout = std::chrono::seconds(3);
// Pause between readiness probes in start and startRecording.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Returns the first executable dir/name along PATH, or along /usr/bin:/bin when PATH is unset, and
// an empty string when none is found; empty PATH entries are skipped rather than meaning the
// current directory. For PATH "/opt/x::/usr/bin" and name "pactl" it tries /opt/x/pactl, then
// /usr/bin/pactl.
std::string findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// True once `pid` has exited (and is reaped) within `timeout`.
bool waitExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        // ECHILD means there is no such child left to wait for, which counts as exited; *status
        // then receives 0.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status != nullptr) {
                *status = st;
            }
            return true;
        }
        // WNOHANG plus a short sleep lets the deadline be checked; a blocking waitpid could not
        // time out.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Signals `pid`, escalating to SIGKILL when it does not go in time; always reaps it.
void terminate(pid_t pid, int signal)
{
    ::kill(pid, signal);
    if (!waitExit(pid, kStopTimeout)) {
        ::kill(pid, SIGKILL);
        waitExit(pid, kStopTimeout);
    }
}

} // namespace

// True only when all three programs are found on PATH; it does not check that they run.
bool PulseSink::installed()
{
    return !findProgram("pulseaudio").empty() && !findProgram("pactl").empty() &&
           !findProgram("parec").empty();
}

// Each step does nothing when start never got that far: no recorder, no server, nothing saved, or
// no directory. The directory, with its logs, socket and recording, is removed last, after every
// child is gone.
PulseSink::~PulseSink()
{
    stopRecording();
    stopServer();
    restoreEnvironment();
    if (!m_Dir.empty()) {
        std::error_code ec;
        // The error_code overload keeps a removal failure from throwing out of the destructor.
        std::filesystem::remove_all(m_Dir, ec);
    }
}

// Starts args[0], looked up on PATH, with stdin from /dev/null and stdout and stderr both writing
// to outputFile, truncated, mode 0600; returns the child's pid, or -1 when the program is missing
// or the file cannot be opened. Each env pair replaces the inherited variable of that name, and a
// pair with an empty value removes it: {"PULSE_SERVER", ""} drops PULSE_SERVER from the child.
pid_t PulseSink::spawn(const std::vector<std::string>& args, const std::string& outputFile,
                       const std::vector<std::pair<std::string, std::string>>& env)
{
    std::string program = findProgram(args.at(0));
    if (program.empty()) {
        return -1;
    }
    // Everything the child needs is built here: after fork only exec-safe calls are allowed.
    std::vector<std::string> envStrings;
    // The key is the text before the first '=', so "PATH=/bin" is matched against overrides named
    // PATH.
    for (char** e = environ; *e != nullptr; e++) {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& kv : env) {
            overridden = overridden || kv.first == key;
        }
        if (!overridden) {
            envStrings.push_back(entry);
        }
    }
    for (const auto& kv : env) {
        if (!kv.second.empty()) {
            envStrings.push_back(kv.first + "=" + kv.second);
        }
    }
    // These pointers borrow from args and envStrings, which stay alive across fork and exec; the
    // const_cast is only because execve takes char*.
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // With O_CLOEXEC only the dup2 copies on fds 1 and 2 survive exec; the parent closes its own
    // copy after fork.
    int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        return -1;
    }
    // A failed fork returns -1 like the other failures, after the file is closed.
    pid_t pid = ::fork();
    if (pid == 0) {
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

// Whatever the server has written so far; empty when the log cannot be opened.
std::string PulseSink::serverLog() const
{
    std::ifstream in(m_Dir + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool PulseSink::start(int channels, const std::string& channelMap, int rate, std::string& error)
{
    // mkdtemp rewrites the XXXXXX in place, so pattern becomes the new directory's path.
    char pattern[] = "/tmp/halvex-pulse.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error = std::string("mkdtemp failed: ") + std::strerror(errno);
        return false;
    }
    m_Dir = pattern;
    // The socket lives in the runtime directory, which is made owner-only below.
    m_Socket = m_Dir + "/runtime/native";
    m_Channels = channels;
    m_Rate = rate;
    m_ChannelMap = channelMap;
    // These overloads throw std::filesystem::filesystem_error on failure rather than returning
    // false.
    std::filesystem::create_directories(m_Dir + "/runtime");
    std::filesystem::create_directories(m_Dir + "/home");
    std::filesystem::permissions(m_Dir + "/runtime", std::filesystem::perms::owner_all);

    // Nothing but the socket and the sink: no hardware, no session bus, no cookie to share.
    std::ofstream(m_Dir + "/server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << m_Socket << "\n"
        << "load-module module-null-sink sink_name=" << kSinkName
        << " format=float32le rate=" << rate << " channels=" << channels
        << " channel_map=" << channelMap << "\n"
        << "set-default-sink " << kSinkName << "\n";
    // Clients must never start a server of their own when this one is gone.
    std::ofstream(m_Dir + "/client.conf") << "autospawn = no\n";

    // The variables both the server and this process's clients see.
    const std::vector<std::pair<std::string, std::string>> shared = {
        {"XDG_RUNTIME_DIR", m_Dir + "/runtime"},
        {"PULSE_RUNTIME_PATH", m_Dir + "/runtime"},
        {"PULSE_CLIENTCONFIG", m_Dir + "/client.conf"},
    };
    // HOME and XDG_CONFIG_HOME point into the temporary directory so the server reads no user
    // configuration, and the empty PULSE_SERVER removes any inherited value from the server's
    // environment.
    auto serverEnv = shared;
    serverEnv.push_back({"HOME", m_Dir + "/home"});
    serverEnv.push_back({"XDG_CONFIG_HOME", m_Dir + "/home/.config"});
    serverEnv.push_back({"PULSE_SERVER", ""});
    // Running as root is allowed for a per-user (non-system) server; it only warns.
    m_Server = spawn({"pulseaudio", "--daemonize=no", "--system=false", "--use-pid-file=no",
                      "--exit-idle-time=-1", "-n", "--disallow-exit", "--log-target=stderr", "-F",
                      m_Dir + "/server.pa"},
                     m_Dir + "/server.log", serverEnv);
    // The directory and its files stay behind and are removed by the destructor.
    if (m_Server < 0) {
        error = "could not start pulseaudio";
        return false;
    }

    // Set in this process itself, so every later spawn (pactl, parec) inherits them, as do audio
    // libraries in the test.
    auto clientEnv = shared;
    clientEnv.push_back({"PULSE_SERVER", "unix:" + m_Socket});
    for (const auto& kv : clientEnv) {
        const char* old = std::getenv(kv.first.c_str());
        // Records whether each variable existed and its old value before overwriting it;
        // restoreEnvironment later puts it back or unsets it, even when start fails below.
        m_SavedEnv.push_back({kv.first, {old != nullptr, old != nullptr ? old : ""}});
        ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
    }

    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The server already exited and is reaped here, so m_Server is cleared and stopServer will
        // not signal a stale pid.
        if (::waitpid(m_Server, &status, WNOHANG) == m_Server) {
            m_Server = -1;
            error = "pulseaudio exited (status " + std::to_string(status) + "):\n" + serverLog();
            return false;
        }
        // pactl info exits 0 only once it reaches the server through the PULSE_SERVER set above.
        pid_t probe = spawn({"pactl", "info"}, m_Dir + "/probe.log", {});
        if (probe > 0) {
            int probeStatus = 0;
            if (!waitExit(probe, kStopTimeout, &probeStatus)) {
                // A hung probe is killed and the loop keeps trying until the deadline.
                terminate(probe, SIGKILL);
            } else if (WIFEXITED(probeStatus) && WEXITSTATUS(probeStatus) == 0) {
                return true;
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    error = "pulseaudio did not answer within 10 s:\n" + serverLog();
    return false;
}

bool PulseSink::pactl(const std::vector<std::string>& args)
{
    std::vector<std::string> command = {"pactl"};
    command.insert(command.end(), args.begin(), args.end());
    // Output goes to pactl.log, overwritten on each run.
    pid_t pid = spawn(command, m_Dir + "/pactl.log", {});
    if (pid < 0) {
        return false;
    }
    int status = 0;
    if (!waitExit(pid, kStopTimeout, &status)) {
        terminate(pid, SIGKILL);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PulseSink::stopServer(bool abrupt)
{
    // Both signals escalate to SIGKILL in terminate; clearing m_Server makes a second call do
    // nothing.
    if (m_Server > 0) {
        terminate(m_Server, abrupt ? SIGKILL : SIGTERM);
        m_Server = -1;
    }
}

bool PulseSink::startRecording(std::string& error)
{
    // Raw interleaved float32le with no header, which stopRecording reads back; the rate, channels
    // and map are those start stored.
    m_RecordFile = m_Dir + "/monitor.raw";
    m_Recorder =
        spawn({"parec", std::string("--device=") + kSinkName + ".monitor", "--format=float32le",
               "--rate=" + std::to_string(m_Rate), "--channels=" + std::to_string(m_Channels),
               "--channel-map=" + m_ChannelMap, "--raw", "--latency-msec=20"},
              m_RecordFile, {});
    if (m_Recorder < 0) {
        error = "could not start parec";
        return false;
    }
    // Recording has begun once the server lists parec's stream; the data itself reaches the file
    // in large chunks, so its size says little.
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    const std::string listing = m_Dir + "/source-outputs.txt";
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // parec's stderr goes to the record file too, so its message is read from there.
        if (::waitpid(m_Recorder, &status, WNOHANG) == m_Recorder) {
            m_Recorder = -1;
            std::ifstream in(m_RecordFile);
            error = "parec exited: " + std::string(std::istreambuf_iterator<char>(in), {});
            return false;
        }
        // Lists one line per recording stream on this private server; the listing stays empty
        // until parec's stream is connected.
        pid_t probe = spawn({"pactl", "list", "short", "source-outputs"}, listing, {});
        if (probe > 0 && !waitExit(probe, kStopTimeout)) {
            terminate(probe, SIGKILL);
        }
        std::error_code ec;
        if (std::filesystem::file_size(listing, ec) > 0) {
            return true;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    error = "parec did not connect within 10 s";
    return false;
}

std::vector<float> PulseSink::stopRecording()
{
    // Nothing to stop when no recorder was started or it already exited.
    if (m_Recorder <= 0) {
        return {};
    }
    // SIGINT asks parec to end; the file is read only after terminate has reaped it.
    terminate(m_Recorder, SIGINT);
    m_Recorder = -1;

    std::ifstream in(m_RecordFile, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With 2 channels a frame is 8 bytes, so a 100-byte file gives 12 frames, 24 floats, and its
    // last 4 bytes are dropped; 0 channels gives no samples.
    size_t frameBytes = sizeof(float) * size_t(m_Channels);
    size_t frames = frameBytes > 0 ? bytes.size() / frameBytes : 0;
    std::vector<float> samples(frames * size_t(m_Channels));
    // The samples are the file's bytes reinterpreted as float, interleaved as parec wrote them.
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

void PulseSink::restoreEnvironment()
{
    // saved.second holds whether the variable existed and its old value; clearing the list makes a
    // second call do nothing.
    for (const auto& saved : m_SavedEnv) {
        if (saved.second.first) {
            ::setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
        } else {
            ::unsetenv(saved.first.c_str());
        }
    }
    m_SavedEnv.clear();
}
