// The control endpoint for tests (--control-port, plain HTTP on 127.0.0.1): read the request
// log and the state, change the config and the trusted client certificate at run time, reset.
// Main thread only.
#pragma once

#include "httpserver.h"

#include <QJsonObject>

#include <functional>

class HostConfig;
class HostState;
class RequestLog;
class RtspLog;
class ControlStreamApi;
class VideoApi;
class AudioApi;
class InputApi;
class MicApi;

class TestControl
{
public:
    // `describe` adds what only main knows (ports, host certificate) to GET /state;
    // `configPatched` sees every accepted POST /config patch (the RTSP refusal starts there).
    TestControl(HostConfig& config, HostState& state, RequestLog& log, RtspLog& rtspLog,
                std::function<QJsonObject()> describe,
                std::function<void(const QJsonObject&)> configPatched);

    HttpResponse handle(const HttpRequest& request);
    // The control stream's routes (/control...); POST /reset clears its record too.
    void setControlStream(ControlStreamApi* api) { m_controlStream = api; }
    // The video stream's route (/video); POST /reset stops and forgets it too.
    void setVideo(VideoApi* api) { m_video = api; }
    // The audio stream's route (/audio); POST /reset stops and forgets it too.
    void setAudio(AudioApi* api) { m_audio = api; }
    // The input's route (/input); POST /reset forgets it too.
    void setInput(InputApi* api) { m_input = api; }
    // The microphone port's routes (/mic...); POST /reset forgets them too.
    void setMic(MicApi* api) { m_mic = api; }

private:
    HostConfig& m_config;
    HostState& m_state;
    RequestLog& m_log;
    RtspLog& m_rtspLog;
    std::function<QJsonObject()> m_describe;
    std::function<void(const QJsonObject&)> m_configPatched;
    ControlStreamApi* m_controlStream = nullptr;
    VideoApi* m_video = nullptr;
    AudioApi* m_audio = nullptr;
    InputApi* m_input = nullptr;
    MicApi* m_mic = nullptr;
};
