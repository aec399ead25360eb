// A private PulseAudio server for one test: its own temporary runtime directory and socket, one
// null sink ("halvex_test") as the default sink, and a recorder of that sink's monitor. While it
// lives, PULSE_SERVER and the runtime paths of this process point at it, so audio libraries in
// the test connect to it and to nothing else. No Qt, so any test can link it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

class PulseSink
{
public:
    static constexpr const char* kSinkName = "halvex_test";

    PulseSink() = default;
    ~PulseSink();

    PulseSink(const PulseSink&) = delete;
    PulseSink& operator=(const PulseSink&) = delete;

    // Whether the pulseaudio, pactl and parec programs are installed.
    static bool installed();

    // Starts the server with a null sink of `channels` channels at `rate` Hz laid out as
    // `channelMap` (PulseAudio position names, comma-separated). Waits up to 10 s for it to
    // answer; on failure `error` says why (with the server's log).
    bool start(int channels, const std::string& channelMap, int rate, std::string& error);

    // Runs pactl with `args` against the server; true when it succeeds (bounded).
    bool pactl(const std::vector<std::string>& args);

    // Stops the server (as a crash would, when `abrupt`); bounded.
    void stopServer(bool abrupt = false);

    // Records the null sink's monitor as 32-bit float with the sink's channels and rate.
    bool startRecording(std::string& error);
    // Ends the recording and returns its interleaved samples (whole frames only).
    std::vector<float> stopRecording();

    int channels() const { return m_Channels; }

private:
    pid_t spawn(const std::vector<std::string>& args, const std::string& outputFile,
                const std::vector<std::pair<std::string, std::string>>& env);
    std::string serverLog() const;
    void restoreEnvironment();

    std::string m_Dir;
    std::string m_Socket;
    int m_Channels = 0;
    int m_Rate = 0;
    std::string m_ChannelMap;
    pid_t m_Server = -1;
    pid_t m_Recorder = -1;
    std::string m_RecordFile;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_SavedEnv;
};
