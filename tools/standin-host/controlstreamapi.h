// The control stream's part of the test control endpoint: GET /control (what was received and
// sent, the connection state), DELETE /control, POST /control/send (host messages, raw bytes,
// disconnects, vanish, spoofed disconnect). Main thread only.
#pragma once

#include "httpserver.h"

class ControlLog;
class ControlStreamServer;
class ControlTcpServer;
class HostConfig;

class ControlStreamApi
{
public:
    ControlStreamApi(HostConfig& config, ControlLog& log, ControlStreamServer& enet,
                     ControlTcpServer* tcp);

    // Handles /control and /control/send; any other path is not for it.
    static bool owns(const QByteArray& path);
    HttpResponse handle(const HttpRequest& request);
    void clear();

private:
    HttpResponse send(const QByteArray& body);

    HostConfig& m_config;
    ControlLog& m_log;
    ControlStreamServer& m_enet;
    ControlTcpServer* m_tcp;
};
