// The input's part of the test control endpoint: GET /input (every packet decoded, the input
// port's connections, the summary), DELETE /input (forget them). Main thread only.
#pragma once

#include "httpserver.h"

class InputLog;
class InputTcpServer;

class InputApi
{
public:
    InputApi(InputLog& log, const InputTcpServer* port) : m_log(log), m_port(port) {}

    static bool owns(const QByteArray& path) { return path == "/input"; }
    HttpResponse handle(const HttpRequest& request);
    // POST /reset: forget everything received.
    void reset();

private:
    InputLog& m_log;
    const InputTcpServer* m_port;
};
