// The microphone port's part of the test control endpoint: GET /mic (counters, runs, the latest
// arrivals), GET /mic/pcm?seconds=S (the current run's decoded PCM), POST /mic/reset and
// DELETE /mic (forget everything). Main thread only.
#pragma once

#include "httpserver.h"

class MicReceiver;

class MicApi
{
public:
    explicit MicApi(MicReceiver& receiver) : m_receiver(receiver) {}

    static bool owns(const QByteArray& path) { return path == "/mic" || path.startsWith("/mic/"); }
    HttpResponse handle(const HttpRequest& request);
    // POST /reset: forget everything.
    void reset();

private:
    MicReceiver& m_receiver;
};
