// The audio stream's part of the test control endpoint: GET /audio (state, parameters,
// counters), POST /audio (stop), DELETE /audio (forget the counters and errors). Main thread
// only.
#pragma once

#include "httpserver.h"

class AudioSender;

class AudioApi
{
public:
    explicit AudioApi(AudioSender& sender) : m_sender(sender) {}

    static bool owns(const QByteArray& path) { return path == "/audio"; }
    HttpResponse handle(const HttpRequest& request);
    // POST /reset: stop any stream and forget everything.
    void reset();

private:
    AudioSender& m_sender;
};
