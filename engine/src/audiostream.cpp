/*
 * Runs the receive side of the audio stream: a socket with a ping thread, a receive thread, and,
 * unless the sink asks for direct submission, a decoder thread that drains a bounded queue. The
 * receive thread accepts only the host's datagrams, skips an initial backlog and feeds the FEC
 * queue. Either way, each packet reaches play, which logs sequence gaps, decrypts the payload when
 * audio encryption is on, and hands it to the sink, with null for a lost packet. The calls go in
 * the order initializeAudioStream, audioOpenSocketAndPing, startAudioStream, then stopAudioStream
 * and destroyAudioStream.
 */
#include "audiostream.h"

#include "audiofec.h"
#include "cipher.h"
#include "connection.h"
#include "log.h"
#include "mediaping.h"
#include "platform.h"
#include "queue.h"
#include "rtsp.h"
#include "sockets.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Receive wait. Each empty wait either adds to the time logged before the first packet or cancels
// the remaining resync skip.
constexpr int kRecvTimeoutMs = 100;
// Largest datagram accepted; also the size of the decrypted output buffer.
constexpr int kReceiveBufferBytes = 1400;
// Length of the backlog skipped at the start, in stream time: 5 ms packets give 100 skipped data
// packets.
constexpr int kResyncPeriodMs = 500;
// Bound of the decode queue; on overflow the whole queue is flushed.
constexpr int kDecodeQueueLimit = 30;
constexpr int kAesIvBytes = 16;

SOCKET s_Socket = INVALID_SOCKET;
CipherContext* s_Cipher;
// First four bytes of the configured IV, read big-endian; each packet's IV adds its sequence
// number to this value.
uint32_t s_KeyId;
BoundedQueue s_DecodeQueue;

PLT_THREAD s_PingThread;
PLT_THREAD s_RecvThread;
PLT_THREAD s_DecoderThread;
bool s_PingThreadStarted;
bool s_RecvThreadStarted;
bool s_DecoderThreadStarted;

// "AudioRecv" (or the tests in its place).
std::atomic<bool> s_ReceivedAnyPacket{false};
// Set on the first datagram, when the resync count is computed from the packet duration.
bool s_ResyncSet;
int s_ResyncCount;
uint64_t s_WaitedMs;

// The thread that plays: "AudioDec", or "AudioRecv" with direct submit.
bool s_HandedOutAny;
// Sequence of the last packet played, used only to log gaps.
uint16_t s_LastSequenceNumber;
char s_PlainText[kReceiveBufferBytes];

bool directSubmit()
{
    return (AudioCallbacks.capabilities & CAPABILITY_DIRECT_SUBMIT) != 0;
}

void play(const AudioQueuedPacket* item)
{
    if (item->length == 0) {
        AudioCallbacks.playSample(nullptr, 0);
        return;
    }
    const auto* header = reinterpret_cast<const uint8_t*>(item->data);
    const uint16_t sequence = uint16_t(header[2] << 8 | header[3]);
    // Compared modulo 2^16, so 65535 followed by 0 is not logged as a gap.
    if (s_HandedOutAny && sequence != uint16_t(s_LastSequenceNumber + 1)) {
        StrmLog("Network dropped audio data (expected %d, but received %d)\n",
                int(uint16_t(s_LastSequenceNumber + 1)), int(sequence));
    }
    s_HandedOutAny = true;
    s_LastSequenceNumber = sequence;

    const char* payload = item->data + kAudioRtpHeaderBytes;
    int length = item->length - kAudioRtpHeaderBytes;
    if (AudioEncryptionEnabled) {
        unsigned char iv[kAesIvBytes] = {};
        // Only the first four IV bytes are set and the rest stay zero: key id 0x10 with sequence 5
        // gives 00 00 00 15, then twelve zero bytes.
        const uint32_t ivValue = s_KeyId + sequence;
        iv[0] = uint8_t(ivValue >> 24);
        iv[1] = uint8_t(ivValue >> 16);
        iv[2] = uint8_t(ivValue >> 8);
        iv[3] = uint8_t(ivValue);
        int plainLength = 0;
        if (s_Cipher == nullptr ||
            !cipherDecrypt(s_Cipher, CIPHER_ALGORITHM_AES_CBC,
                           CIPHER_OPTION_RESET | CIPHER_OPTION_FINALISE,
                           reinterpret_cast<const unsigned char*>(StreamConfig.aesKey), iv,
                           kAesIvBytes, reinterpret_cast<const unsigned char*>(payload), length,
                           reinterpret_cast<unsigned char*>(s_PlainText), sizeof(s_PlainText),
                           &plainLength, nullptr, 0)) {
            StrmLog("Failed to decrypt audio packet (sequence number: %u)\n", unsigned(sequence));
            // Nothing playable arrived for this slot: the sink conceals it like any loss.
            AudioCallbacks.playSample(nullptr, 0);
            return;
        }
        payload = s_PlainText;
        length = plainLength;
    }
    AudioCallbacks.playSample(const_cast<char*>(payload), length);
}

// Hands an item to the sink or the decode queue. False when the queue is shut down.
bool passOn(AudioQueuedPacket* item)
{
    // A null item comes from a failed allocation and is skipped without ending the thread.
    if (item == nullptr) {
        return true;
    }
    if (directSubmit()) {
        play(item);
        std::free(item);
        return true;
    }
    int result = boundedQueueOffer(&s_DecodeQueue, item, &item->entry);
    // On overflow every queued item is dropped and freed, so playback resumes with current audio;
    // the offer is then retried once.
    if (result == BOUNDED_QUEUE_BOUND_EXCEEDED) {
        StrmLog("Audio packet queue overflow\n");
        BoundedQueueEntry* entry = boundedQueueFlush(&s_DecodeQueue);
        while (entry != nullptr) {
            BoundedQueueEntry* next = entry->next;
            std::free(entry->data);
            entry = next;
        }
        result = boundedQueueOffer(&s_DecodeQueue, item, &item->entry);
    }
    // Any other failure frees the item; only an interrupted (shut down) queue ends the receive
    // thread.
    if (result != BOUNDED_QUEUE_SUCCESS) {
        std::free(item);
        return result != BOUNDED_QUEUE_INTERRUPTED;
    }
    return true;
}

// Before the first packet, adds up wait time for the log; afterwards, a quiet interval cancels any
// remaining resync skip.
void timeoutPassed()
{
    if (!s_ReceivedAnyPacket) {
        s_WaitedMs += kRecvTimeoutMs;
    } else {
        s_ResyncCount = 0; // a pause in the stream: what follows is current
    }
}

// One datagram from the host. False when the receive thread must end.
bool processDatagram(const char* data, int length)
{
    if (length < kAudioRtpHeaderBytes) {
        return true;
    }
    // Falls back to 5 ms when no duration is set, which also keeps the division below from using
    // zero.
    const int duration = AudioPacketDuration > 0 ? AudioPacketDuration : 5;
    if (!s_ResyncSet) {
        s_ResyncSet = true;
        s_ResyncCount = kResyncPeriodMs / duration;
    }
    if (!s_ReceivedAnyPacket) {
        StrmLog("Received first audio packet after %d ms\n", int(s_WaitedMs));
        StrmLog("Initial audio resync period: %d milliseconds\n", s_ResyncCount * duration);
        s_ReceivedAnyPacket = true;
    }
    if (s_ResyncCount > 0) {
        // The host's buffer filled while the stream was being set up: skip that backlog.
        if ((uint8_t(data[1]) & 0x7F) == kAudioDataPayloadType) {
            s_ResyncCount--;
        }
        return true;
    }
    // HandleNow copies the datagram because the receive buffer is reused; Ready drains every
    // released packet in order.
    switch (audioFecAddPacket(data, length, PltGetMillis(), duration)) {
    case AudioFecResult::Drop:
        return true;
    case AudioFecResult::HandleNow:
        return passOn(audioMakeQueuedPacket(data, length));
    case AudioFecResult::Ready:
        while (AudioQueuedPacket* item = audioFecTakePacket()) {
            if (!passOn(item)) {
                return false;
            }
        }
        return true;
    }
    return true;
}

void receiveThread(void*)
{
    // The result of setting the receive timeout is passed on as useSelect, so a failure there
    // changes how each receive waits.
    const bool useSelect = setSocketRecvTimeout(s_Socket, kRecvTimeoutMs) != 0;
    char* buffer = static_cast<char*>(std::malloc(kReceiveBufferBytes));
    if (buffer == nullptr) {
        StrmLog("Audio Receive: malloc() failed\n");
        StrmConnectionTerminated(-1);
        return;
    }
    while (!PltIsThreadInterrupted(&s_RecvThread)) {
        sockaddr_storage from;
        SOCKADDR_LEN fromLength = sizeof(from);
        // A datagram larger than the buffer is dropped by the receive, never cut short.
        const int received =
            recvUdpSocketFrom(s_Socket, buffer, kReceiveBufferBytes, useSelect, &from, &fromLength);
        if (received < 0) {
            const int error = NetLastSocketError();
            StrmLog("Audio Receive: recvUdpSocket() failed: %d\n", error);
            // Any receive error ends the connection, with -1 when no socket error code is
            // available.
            StrmConnectionTerminated(error != 0 ? error : -1);
            break;
        }
        // Zero bytes means the wait timed out.
        if (received == 0) {
            timeoutPassed();
            continue;
        }
        // Only the host may feed the queue: a stranger's packet could turn FEC off.
        if (!isFromRemoteHost(&from)) {
            continue;
        }
        if (!processDatagram(buffer, received)) {
            break;
        }
    }
    std::free(buffer);
}

// Plays queued items until interrupted or until the queue stops returning success after shutdown;
// each item is freed after playing.
void decoderThread(void*)
{
    void* data = nullptr;
    while (!PltIsThreadInterrupted(&s_DecoderThread) &&
           boundedQueueWait(&s_DecodeQueue, &data) == BOUNDED_QUEUE_SUCCESS) {
        play(static_cast<AudioQueuedPacket*>(data));
        std::free(data);
    }
}

void pingThread(void*)
{
    runMediaPings(&s_PingThread, s_Socket, AudioPortNumber, AudioPingPayload, "Audio");
}

void freeQueuedItems()
{
    // Destroying the queue returns the items still in it, and each one is freed here.
    BoundedQueueEntry* entry = boundedQueueDestroy(&s_DecodeQueue);
    while (entry != nullptr) {
        BoundedQueueEntry* next = entry->next;
        std::free(entry->data);
        entry = next;
    }
}

} // namespace

int initializeAudioStream()
{
    boundedQueueInit(&s_DecodeQueue, kDecodeQueueLimit);
    // FEC is used only when the host version check passes; otherwise the queue passes data packets
    // straight through.
    audioFecInitialize(IsHostVersionAtLeast(7, 1, 415));
    cipherDestroy(s_Cipher);
    s_Cipher = cipherCreate();
    const auto* iv = reinterpret_cast<const uint8_t*>(StreamConfig.aesIv);
    s_KeyId = uint32_t(iv[0]) << 24 | uint32_t(iv[1]) << 16 | uint32_t(iv[2]) << 8 | iv[3];
    s_ReceivedAnyPacket = false;
    s_ResyncSet = false;
    s_ResyncCount = 0;
    s_WaitedMs = 0;
    s_HandedOutAny = false;
    s_LastSequenceNumber = 0;
    return 0;
}

// Stops and joins the ping thread before closing the socket that it uses.
void destroyAudioStream()
{
    if (s_Socket != INVALID_SOCKET) {
        if (s_PingThreadStarted) {
            PltInterruptThread(&s_PingThread);
            PltJoinThread(&s_PingThread);
            s_PingThreadStarted = false;
        }
        NetCloseSocket(s_Socket);
        s_Socket = INVALID_SOCKET;
    }
    cipherDestroy(s_Cipher);
    s_Cipher = nullptr;
    freeQueuedItems();
    audioFecCleanup();
}

int audioOpenSocketAndPing()
{
    // The configured local address is bound only when it is set and has the remote address's
    // family.
    const bool useLocal = LocalAddrLen != 0 && LocalAddr.ss_family == RemoteAddr.ss_family;
    s_Socket = bindUdpSocket(RemoteAddr.ss_family, useLocal ? &LocalAddr : nullptr,
                             useLocal ? LocalAddrLen : 0, 0);
    if (s_Socket == INVALID_SOCKET) {
        const int error = NetLastSocketError();
        return error != 0 ? error : -1;
    }
    const int error = PltCreateThread("AudioPing", pingThread, nullptr, &s_PingThread);
    if (error != 0) {
        NetCloseSocket(s_Socket);
        s_Socket = INVALID_SOCKET;
        return error;
    }
    s_PingThreadStarted = true;
    return 0;
}

int startAudioStream()
{
    AUDIO_STREAM_PARAMS params =
        HighQualitySurroundEnabled ? HighQualityOpusConfig : NormalQualityOpusConfig;
    // 48 samples per millisecond of packet duration: 5 ms gives 240.
    params.samplesPerFrame = 48 * AudioPacketDuration;
    int error = AudioCallbacks.init(StreamConfig.audioLayout, &params, AudioContext, ArFlags);
    if (error != 0) {
        return error;
    }
    // The sink was already initialised, so it is cleaned up before failing.
    if (s_Socket == INVALID_SOCKET) {
        // The handshake could not open it; there is nothing to receive on.
        AudioCallbacks.cleanup();
        return -1;
    }
    AudioCallbacks.start();
    error = PltCreateThread("AudioRecv", receiveThread, nullptr, &s_RecvThread);
    // Each failure path undoes what was started so far, in reverse order, and closes the socket.
    if (error != 0) {
        AudioCallbacks.stop();
        NetCloseSocket(s_Socket);
        s_Socket = INVALID_SOCKET;
        AudioCallbacks.cleanup();
        return error;
    }
    s_RecvThreadStarted = true;
    if (!directSubmit()) {
        error = PltCreateThread("AudioDec", decoderThread, nullptr, &s_DecoderThread);
        if (error != 0) {
            AudioCallbacks.stop();
            PltInterruptThread(&s_RecvThread);
            PltJoinThread(&s_RecvThread);
            s_RecvThreadStarted = false;
            NetCloseSocket(s_Socket);
            s_Socket = INVALID_SOCKET;
            AudioCallbacks.cleanup();
            return error;
        }
        s_DecoderThreadStarted = true;
    }
    return 0;
}

// The sink is stopped first. The queue is shut down before the decoder is interrupted so that a
// blocked wait returns, and both threads are joined before the sink's cleanup.
void stopAudioStream()
{
    if (!s_ReceivedAnyPacket) {
        StrmLog("No audio traffic was ever received from the host!\n");
    }
    AudioCallbacks.stop();
    PltInterruptThread(&s_RecvThread);
    if (s_DecoderThreadStarted) {
        boundedQueueShutdown(&s_DecodeQueue);
        PltInterruptThread(&s_DecoderThread);
    }
    if (s_RecvThreadStarted) {
        PltJoinThread(&s_RecvThread);
    }
    if (s_DecoderThreadStarted) {
        PltJoinThread(&s_DecoderThread);
    }
    s_RecvThreadStarted = false;
    s_DecoderThreadStarted = false;
    AudioCallbacks.cleanup();
}

// Test entry point: null data stands for a receive timeout, and oversized datagrams are dropped as
// the socket would drop them.
void audioReceiveDatagramForTesting(const char* data, int length)
{
    if (data == nullptr) {
        timeoutPassed();
        return;
    }
    if (length > kReceiveBufferBytes) {
        return; // the socket drops what does not fit
    }
    processDatagram(data, length);
}

// Pending audio is the number of queued items times the packet duration in milliseconds.
int StrmGetPendingAudioDuration(void)
{
    return boundedQueueCount(&s_DecodeQueue) * AudioPacketDuration;
}
