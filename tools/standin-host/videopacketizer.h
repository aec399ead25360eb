// Turns encoded video frames into the datagrams of the video stream: the host frame header in
// front of the frame, data packets of RTP header + 16-byte frame header + payload, grouped into
// one to four FEC blocks, each followed by Reed-Solomon parity packets computed with jerasure's
// Cauchy code (the stream's code). Sequence numbers and the stream packet index run on across
// frames. No sockets and no encryption here. One instance per stream, used by one thread.
#pragma once

#include "hostversion.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <map>
#include <utility>

// The host frame header that leads each frame's payload, in the form the host version calls for.
struct VideoFrameHeaderForm
{
    int length = 8;           // bytes the client skips
    quint8 firstByte = 0x01;  // 0x01 marks the 8-byte form from 7.1.350; 0 before
    bool hasFrameType = true; // byte 3, hosts from 7.1.350
    bool hasLatency = true;   // bytes 1-2, extended hosts
    bool multiFec = true;     // up to four FEC blocks and the multi-FEC bytes, from 7.1.431

    // `preferLong` picks the 24/41/44-byte form on the versions that know one.
    static VideoFrameHeaderForm forHost(const HostVersion& version, bool preferLong);
};

// Frame types of header byte 3.
constexpr quint8 kFrameTypeNormal = 1;
constexpr quint8 kFrameTypeKey = 2;
constexpr quint8 kFrameTypeAfterInvalidation = 4;

struct VideoPacketizerSettings
{
    int packetSize = 1024; // negotiated; each data packet carries packetSize - 16 payload bytes
    int fecPercentage = 20;
    int maxDataShardsPerBlock = 100;
    int minParityShards = 2;
    bool rtpExtension = false; // RTP header of 16 bytes with a zero extension
    bool padLastPacket = true; // all data packets of a frame the same length
    bool av1 = false;          // the header carries the last packet's payload length
};

struct VideoDatagram
{
    QByteArray bytes; // from the RTP header on, not encrypted
    bool parity = false;
};

struct PacketizedFrame
{
    // Sending order: block 0's data packets, its parity packets, block 1's ...
    QList<VideoDatagram> datagrams;
    int blocks = 0;
    int dataPackets = 0;
    int parityPackets = 0;
    quint16 firstSequence = 0;
    QByteArray header; // the host frame header used
};

class VideoPacketizer
{
public:
    static constexpr quint8 kPayloadType = 0x61;
    static constexpr quint32 kSsrc = 0x53544e44;
    static constexpr int kMaxBlocks = 4;
    static constexpr int kMaxShards = 255; // data + parity of one block

    VideoPacketizer(const VideoFrameHeaderForm& form, quint16 firstSequence);
    ~VideoPacketizer();
    VideoPacketizer(const VideoPacketizer&) = delete;
    VideoPacketizer& operator=(const VideoPacketizer&) = delete;

    // Packetizes one encoded frame. `latencyTenthsMs` goes into the header on extended hosts.
    // A frame too big for the blocks allowed is refused (false, `error`); nothing advances.
    bool packetize(const VideoPacketizerSettings& settings, quint32 frameIndex, quint32 timestamp,
                   quint8 frameType, quint16 latencyTenthsMs, const QByteArray& encoded,
                   PacketizedFrame& out, QString& error);

private:
    int* codingMatrix(int dataShards, int parityShards);

    VideoFrameHeaderForm m_form;
    quint16 m_sequence;
    quint32 m_streamPacketIndex = 0;
    std::map<std::pair<int, int>, int*> m_matrices; // jerasure's, by (D, P)
};
