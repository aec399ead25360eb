/*
 * Runs the video stream's receive side: initialise sizes the buffers and resets the FEC,
 * depacketizer and cipher state, and start sets up the sink, binds the UDP socket and launches the
 * receive, optional decoder and ping threads. The receive thread reuses one packet buffer until
 * the FEC keeps it, keeps only the host's datagrams, decrypts them when needed, parses them and
 * passes them to the FEC. The decoder thread pulls finished units and submits them to the sink.
 * Stop stops the sink and shuts down the unit queue, joins the threads, closes the sockets, waits
 * for lent units and then cleans up the sink.
 */
#include "videostream.h"

#include "cipher.h"
#include "connection.h"
#include "log.h"
#include "mediaping.h"
#include "platform.h"
#include "rtsp.h"
#include "sockets.h"
#include "videodepacketizer.h"
#include "videofec.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Passed to setSocketRecvTimeout as the limit on each receive wait, so the loop regularly rechecks
// interruption and the no-traffic deadline.
constexpr int kRecvTimeoutMs = 100;
// Measured from the receive thread's start, and only until the first host datagram.
constexpr int kNoVideoTrafficMs = 10000;
// Measured from the first host datagram; it must be exceeded, not just reached.
constexpr int kNoVideoFrameMs = 9999;
// Socket buffer size in shards: with a packetSize of 1392 a shard is 1408 bytes, so 2048 of them
// ask for 2883584 bytes.
constexpr int kRecvBufferPackets = 2048;
// Generation 3 hosts start sending video only after a TCP connection to this port.
constexpr unsigned short kGen3VideoTcpPort = 47996;
constexpr int kGen3VideoTcpTimeoutSec = 10;
// How long stop waits for a pulling caller to hand back the units it holds.
constexpr int kLentUnitsWaitMs = 5000;
// About 500 polls before the wait gives up.
constexpr int kLentUnitsPollMs = 10;

SOCKET s_Socket = INVALID_SOCKET;
SOCKET s_Gen3Socket = INVALID_SOCKET;
CipherContext* s_Cipher;
bool s_Encrypted;
// packetSize plus the largest RTP header, e.g. 1392 + 16 = 1408.
int s_ShardBytes;   // largest plaintext packet
// The shard size plus 32 bytes of encryption header when encrypted, e.g. 1440.
int s_ReceiveBytes; // largest datagram
// Atomic because stopVideoStream reads it before the receive thread has been joined.
std::atomic<bool> s_ReceivedAnyPacket{false};

PLT_THREAD s_RecvThread;
PLT_THREAD s_DecoderThread;
PLT_THREAD s_PingThread;
bool s_RecvThreadStarted;
bool s_DecoderThreadStarted;
bool s_PingThreadStarted;

// The receive thread's own state.
uint64_t s_FirstPacketTimeMs;
// Encrypted datagrams land here and are decrypted into the packet's own buffer, so packets the FEC
// keeps never point into it and it can be reused for every datagram.
char* s_EncryptedScratch;

uint32_t readLe32(const unsigned char* p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Decrypts (when needed), parses and hands one datagram of `length` bytes on. The datagram is in
// `packet->data`, or in `encrypted` when the stream is encrypted. True when the packet was kept.
bool processDatagram(VideoPacket* packet, const char* encrypted, int length, uint64_t nowMs)
{
    if (s_Encrypted) {
        // An encrypted datagram needs the 32-byte header plus at least 12 bytes, so 44 bytes.
        if (length < kVideoMinDatagramBytes + kVideoEncryptionHeaderBytes) {
            return false;
        }
        const auto* e = reinterpret_cast<const unsigned char*>(encrypted);
        // The frame number is read from the clear header, so datagrams of frames before the one
        // being collected are dropped without being decrypted; frame 0 is never dropped here.
        const uint32_t frame = readLe32(e + kVideoEncryptionIvBytes);
        if (frame != 0 && isBefore32(frame, videoFecCurrentFrame())) {
            return false;
        }
        int plainLength = 0;
        // The GCM tag follows the IV and the frame number, at offset 16; the ciphertext starts
        // after the 32-byte header; the plaintext is limited to one shard.
        if (s_Cipher == nullptr ||
            !cipherDecrypt(s_Cipher, CIPHER_ALGORITHM_AES_GCM, 0,
                           reinterpret_cast<const unsigned char*>(StreamConfig.aesKey), e,
                           kVideoEncryptionIvBytes, e + kVideoEncryptionHeaderBytes,
                           length - kVideoEncryptionHeaderBytes,
                           reinterpret_cast<unsigned char*>(packet->data), s_ShardBytes,
                           &plainLength, e + kVideoEncryptionIvBytes + 4, kAesGcmTagBytes)) {
            StrmLog("Failed to decrypt video packet!\n");
            return false;
        }
        packet->length = plainLength;
    } else {
        if (length < kVideoMinDatagramBytes) {
            return false;
        }
        packet->length = length;
    }
    // The host version decides whether the multi-FEC fields are read or given defaults.
    if (!videoParsePacket(packet, IsHostVersionAtLeast7_1_431())) {
        return false;
    }
    return videoFecAddPacket(packet, nowMs);
}

void receiveThread(void*)
{
    // A nonzero result from setting the timeout makes every receive call wait with select instead.
    const bool useSelect = setSocketRecvTimeout(s_Socket, kRecvTimeoutMs) != 0;
    const uint64_t startMs = PltGetMillis();
    VideoPacket* packet = nullptr;
    while (!PltIsThreadInterrupted(&s_RecvThread)) {
        // A buffer the FEC did not keep is reused for the next datagram; only a kept one forces a
        // new allocation.
        if (packet == nullptr) {
            packet = videoAllocatePacket(s_ShardBytes);
            if (packet == nullptr) {
                StrmLog("Video Receive: malloc() failed\n");
                StrmConnectionTerminated(-1);
                break;
            }
        }
        sockaddr_storage from;
        SOCKADDR_LEN fromLength = sizeof(from);
        char* target = s_Encrypted ? s_EncryptedScratch : packet->data;
        const int received =
            recvUdpSocketFrom(s_Socket, target, s_ReceiveBytes, useSelect, &from, &fromLength);
        if (received < 0) {
            const int error = NetLastSocketError();
            StrmLog("Video Receive: recvUdpSocket() failed: %d\n", error);
            // A failure with no error code still ends the connection, with -1.
            StrmConnectionTerminated(error != 0 ? error : -1);
            break;
        }
        const uint64_t nowMs = PltGetMillis();
        // Anyone may send to our port; only the host's datagrams count as video traffic.
        if (received == 0 || !isFromRemoteHost(&from)) {
            // Once any host datagram has arrived, empty receives and stray senders are simply
            // skipped.
            if (!s_ReceivedAnyPacket && nowMs - startMs >= uint64_t(kNoVideoTrafficMs)) {
                StrmLog("Terminating connection due to lack of video traffic\n");
                StrmConnectionTerminated(STRM_ERR_NO_VIDEO_TRAFFIC);
                break;
            }
            continue;
        }
        if (!s_ReceivedAnyPacket) {
            StrmLog("Received first video packet after %d ms\n", int(nowMs - startMs));
            s_FirstPacketTimeMs = nowMs;
            s_ReceivedAnyPacket = true;
        } else if (!videoHadSuccessfulFrame() && nowMs - s_FirstPacketTimeMs > kNoVideoFrameMs) {
            StrmLog("Terminating connection due to lack of a successful video frame\n");
            StrmConnectionTerminated(STRM_ERR_NO_VIDEO_FRAME);
            break;
        }
        if (processDatagram(packet, s_EncryptedScratch, received, nowMs)) {
            // The FEC now owns the buffer.
            packet = nullptr;
        }
    }
    // Null when the last packet was kept; std::free ignores null.
    videoFreePacket(packet);
}

void decoderThread(void*)
{
    PDECODE_UNIT unit;
    // Also ends when videoWaitForUnit returns false.
    while (!PltIsThreadInterrupted(&s_DecoderThread) && videoWaitForUnit(&unit)) {
        const int status = VideoCallbacks.submitDecodeUnit(unit);
        // The sink's status goes back with the unit when it is completed.
        videoCompleteUnit(unit, status);
    }
}

void pingThread(void*)
{
    runMediaPings(&s_PingThread, s_Socket, VideoPortNumber, VideoPingPayload, "Video");
}

void closeSockets()
{
    // Each socket is reset to INVALID_SOCKET, so a second call closes nothing twice.
    if (s_Gen3Socket != INVALID_SOCKET) {
        NetCloseSocket(s_Gen3Socket);
        s_Gen3Socket = INVALID_SOCKET;
    }
    if (s_Socket != INVALID_SOCKET) {
        NetCloseSocket(s_Socket);
        s_Socket = INVALID_SOCKET;
    }
}

void stopThreads()
{
    // All threads are interrupted before any is joined, so they wind down together rather than one
    // after another.
    PltInterruptThread(&s_PingThread);
    PltInterruptThread(&s_RecvThread);
    if (s_DecoderThreadStarted) {
        PltInterruptThread(&s_DecoderThread);
    }
    if (s_Gen3Socket != INVALID_SOCKET) {
        shutdownTcpSocket(s_Gen3Socket);
    }
    if (s_PingThreadStarted) {
        PltJoinThread(&s_PingThread);
    }
    if (s_RecvThreadStarted) {
        PltJoinThread(&s_RecvThread);
    }
    if (s_DecoderThreadStarted) {
        PltJoinThread(&s_DecoderThread);
    }
    // Cleared so that a later stop has no threads left to join.
    s_PingThreadStarted = false;
    s_RecvThreadStarted = false;
    s_DecoderThreadStarted = false;
}

// A caller that pulls units may still hold some: they borrow receive buffers, so they must come
// back before the stream's memory goes.
void waitForLentUnits()
{
    const uint64_t deadline = PltGetMillis() + kLentUnitsWaitMs;
    while (videoUnitsOutstanding() > 0 && PltGetMillis() < deadline) {
        PltSleepMs(kLentUnitsPollMs);
    }
    // After the deadline the stop goes on anyway and only logs the count.
    if (videoUnitsOutstanding() > 0) {
        StrmLog("Video sink still holds %d decode units\n", videoUnitsOutstanding());
    }
}

// Undoes a start that got past VideoCallbacks.start, in the same order as stopVideoStream but
// without waiting for lent units.
int failStart(int error)
{
    VideoCallbacks.stop();
    videoShutdownUnitQueue();
    stopThreads();
    closeSockets();
    VideoCallbacks.cleanup();
    return error;
}

} // namespace

int initializeVideoStream()
{
    s_Encrypted = (EncryptionFeaturesEnabled & kEncryptVideo) != 0;
    s_ShardBytes = StreamConfig.packetSize + kVideoMaxRtpHeaderBytes;
    s_ReceiveBytes = s_ShardBytes + (s_Encrypted ? kVideoEncryptionHeaderBytes : 0);
    videoFecInitialize(s_ShardBytes);
    videoDepacketizerInitialize();
    // A fresh cipher for each stream; the previous stream's one is destroyed first.
    cipherDestroy(s_Cipher);
    s_Cipher = cipherCreate();
    std::free(s_EncryptedScratch);
    // If this allocation fails the pointer stays null, and startVideoStream then returns -1.
    s_EncryptedScratch =
        s_Encrypted ? static_cast<char*>(std::malloc(size_t(s_ReceiveBytes))) : nullptr;
    s_ReceivedAnyPacket = false;
    s_FirstPacketTimeMs = 0;
    return 0;
}

void destroyVideoStream()
{
    cipherDestroy(s_Cipher);
    s_Cipher = nullptr;
    std::free(s_EncryptedScratch);
    s_EncryptedScratch = nullptr;
    videoDepacketizerCleanup();
    videoFecCleanup();
}

int startVideoStream()
{
    int error = VideoCallbacks.setup(NegotiatedVideoFormat, StreamConfig.width, StreamConfig.height,
                                     StreamConfig.fps, RenderContext, DrFlags);
    if (error != 0) {
        return error;
    }
    if (s_Encrypted && s_EncryptedScratch == nullptr) {
        VideoCallbacks.cleanup();
        return -1;
    }
    // The local address is used only when it is set and has the remote address's family.
    const bool useLocal = LocalAddrLen != 0 && LocalAddr.ss_family == RemoteAddr.ss_family;
    s_Socket = bindUdpSocket(RemoteAddr.ss_family, useLocal ? &LocalAddr : nullptr,
                             useLocal ? LocalAddrLen : 0, s_ShardBytes * kRecvBufferPackets);
    if (s_Socket == INVALID_SOCKET) {
        error = NetLastSocketError();
        VideoCallbacks.cleanup();
        return error != 0 ? error : -1;
    }
    // Failures before this point only clean up the sink; failures after it go through failStart,
    // which also stops it.
    VideoCallbacks.start();

    error = PltCreateThread("VideoRecv", receiveThread, nullptr, &s_RecvThread);
    if (error != 0) {
        return failStart(error);
    }
    s_RecvThreadStarted = true;
    // The decoder thread is started only when the sink neither takes units directly nor pulls them
    // itself.
    if (!(VideoCallbacks.capabilities & (CAPABILITY_DIRECT_SUBMIT | CAPABILITY_PULL_RENDERER))) {
        error = PltCreateThread("VideoDec", decoderThread, nullptr, &s_DecoderThread);
        if (error != 0) {
            return failStart(error);
        }
        s_DecoderThreadStarted = true;
    }
    if (AppVersion.major == 3) {
        s_Gen3Socket = connectTcpSocket(&RemoteAddr, RemoteAddrLen, kGen3VideoTcpPort,
                                        kGen3VideoTcpTimeoutSec);
        if (s_Gen3Socket == INVALID_SOCKET) {
            error = NetLastSocketError();
            return failStart(error != 0 ? error : -1);
        }
    }
    error = PltCreateThread("VideoPing", pingThread, nullptr, &s_PingThread);
    if (error != 0) {
        return failStart(error);
    }
    s_PingThreadStarted = true;
    // Only the connection is needed; the socket is closed once the threads are running.
    if (s_Gen3Socket != INVALID_SOCKET) {
        NetCloseSocket(s_Gen3Socket);
        s_Gen3Socket = INVALID_SOCKET;
    }
    return 0;
}

void stopVideoStream()
{
    if (!s_ReceivedAnyPacket) {
        StrmLog("No video traffic was ever received from the host!\n");
    }
    VideoCallbacks.stop();
    videoShutdownUnitQueue();
    stopThreads();
    closeSockets();
    // Sockets and threads are already gone, so no new units can be lent while this waits.
    waitForLentUnits();
    VideoCallbacks.cleanup();
}

void videoReceiveDatagramForTesting(const char* data, int length)
{
    VideoPacket* packet = videoAllocatePacket(s_ShardBytes);
    if (packet == nullptr) {
        return;
    }
    int copied = length < s_ReceiveBytes ? length : s_ReceiveBytes;
    if (length > s_ReceiveBytes) {
        // Example: with s_ReceiveBytes at 1440, a 1500-byte datagram copies nothing and its buffer
        // is freed.
        copied = 0; // the socket drops a datagram that does not fit
    }
    if (s_Encrypted) {
        std::memcpy(s_EncryptedScratch, data, size_t(copied));
    } else {
        std::memcpy(packet->data, data, size_t(copied));
    }
    if (copied == 0 || !processDatagram(packet, s_EncryptedScratch, copied, PltGetMillis())) {
        videoFreePacket(packet);
    }
}

bool StrmWaitForNextVideoFrame(PDECODE_UNIT* decodeUnit)
{
    return videoWaitForUnit(decodeUnit);
}

bool StrmPollNextVideoFrame(PDECODE_UNIT* decodeUnit)
{
    return videoPollUnit(decodeUnit);
}

void StrmWakeWaitForVideoFrame(void)
{
    videoWakeUnitWaiter();
}

void StrmCompleteVideoFrame(PDECODE_UNIT decodeUnit, int drStatus)
{
    // A null unit is ignored.
    if (decodeUnit != nullptr) {
        videoCompleteUnit(decodeUnit, drStatus);
    }
}
