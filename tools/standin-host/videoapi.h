// The video stream's part of the test control endpoint: GET /video (state, parameters, counters,
// requests and frame records), POST /video (stop, force a key frame), DELETE /video (forget the
// records). Main thread only.
#pragma once

#include "httpserver.h"

class VideoSender;

class VideoApi
{
public:
    explicit VideoApi(VideoSender& sender) : m_sender(sender) {}

    static bool owns(const QByteArray& path) { return path == "/video"; }
    HttpResponse handle(const HttpRequest& request);
    // POST /reset: stop any stream and forget everything.
    void reset();

private:
    VideoSender& m_sender;
};
