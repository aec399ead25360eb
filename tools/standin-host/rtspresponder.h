// The host's answers to the RTSP handshake (OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY), shaped by
// the configured host version, capabilities, media ports and injected faults. Transport-free:
// the RTSP server hands it parsed requests. Records every request in the RTSP log.
// Main thread only.
#pragma once

#include "rtspframe.h"
#include "rtspmessage.h"
#include "streamdescription.h"

#include <functional>

class HostConfig;
class RtspLog;

class RtspResponder
{
public:
    RtspResponder(HostConfig& config, RtspLog& log);

    struct Answer
    {
        RtspReply reply;
        // For DESCRIBE over ENet: the payload travels in a packet of its own.
        bool payloadSeparate = false;
        RtspFrameFault frameFault = RtspFrameFault::None;
    };

    // `transport` is "tcp", "tcp-encrypted" or "enet"; `peer` is "address:port".
    Answer answer(const RtspRequest& request, const QString& transport, const QString& peer);

    // Sees every request answered with 200 (after injected faults), with the client's last
    // stream description: the video sender starts from PLAY.
    using Observer = std::function<void(const QByteArray& method, const ClientDescription&)>;
    void setObserver(Observer observer) { m_observer = std::move(observer); }

    // Records a request that could not be read or decrypted; nothing is answered.
    void refuse(const QString& transport, const QString& peer, const QString& error,
                const RtspRequest& request = RtspRequest());

private:
    RtspReply serve(const RtspRequest& request, QString& error);
    RtspReply setup(const RtspRequest& request, QString& error);

    HostConfig& m_config;
    RtspLog& m_log;
    Observer m_observer;
    ClientDescription m_announce; // the last ANNOUNCE's
};
