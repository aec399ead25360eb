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

class TestControl
{
public:
    // `describe` adds what only main knows (ports, host certificate) to GET /state.
    TestControl(HostConfig& config, HostState& state, RequestLog& log,
                std::function<QJsonObject()> describe);

    HttpResponse handle(const HttpRequest& request);

private:
    HostConfig& m_config;
    HostState& m_state;
    RequestLog& m_log;
    std::function<QJsonObject()> m_describe;
};
