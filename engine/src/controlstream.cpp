/*
 * Runs the client side of the control stream. initializeControlStream chooses the message table,
 * the transport (TCP below generation 5, ENet from 5 on), encryption and the nonce form from the
 * host version. startControlStream connects, starts the receive thread, sends the two start
 * messages and then starts the loss-stats, key-frame, async-callback and, when enabled,
 * invalidation threads. The video threads report frames and losses through atomics, the status
 * tracker and bounded queues, which these threads drain. stopControlStream joins every thread
 * before ENet is disconnected and the TCP socket closed; destroyControlStream then frees the
 * ciphers and anything still queued.
 */
#include "controlstream.h"

#include "connection.h"
#include "controlmessages.h"
#include "log.h"
#include "platform.h"
#include "queue.h"
#include "rtsp.h"
#include "sockets.h"

#include <enet/enet.h>
#include <enet/time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr uint16_t kControlTcpPort = 47995;
constexpr int kControlTcpConnectTimeoutSec = 10;
constexpr int kControlTcpReplyTimeoutMs = 10000;
// The channel count is used both when creating the host and when connecting the peer;
// sendMessageEnet maps any channel at or above the peer's count onto the generic channel.
constexpr int kEnetChannelCount = 48;
constexpr int kEnetMtuBytes = 900;
constexpr int kEnetConnectTimeoutMs = 10000;
constexpr int kEnetWaitSliceMs = 100;
// Passed to enet_peer_timeout in connectEnet as the timeout limit, the minimum and the maximum.
constexpr int kEnetPeerTimeoutLimit = 2;
constexpr int kEnetPeerTimeoutMs = 10000;
// ENet checks its peer timeout only when a retransmission timer expires, and those double, so on
// its own it notices a silent host seconds late. The receive thread checks the silence itself.
constexpr uint64_t kPeerSilenceLimitMs = kEnetPeerTimeoutMs;
// With a 1 ms sleep per round, a reliable send waits about 10 ms for its packet to leave, which
// matches the "over 10 ms" log line.
constexpr int kEnetSendWaitRounds = 10;
constexpr int kEnetRetransmitPassedWaitMs = 10;
// A held-back host disconnect first gets 100 ms with the intercept still on; after that the
// intercept is removed and ENet gets 1000 ms to process the disconnect.
constexpr int kDisconnectInterceptWindowMs = 100;
constexpr int kDisconnectProcessWindowMs = 1000;
constexpr int kGracefulDisconnectMs = 2000;
// Packets the host keeps sending restart the linger; this bounds the whole stop all the same.
constexpr int kGracefulDisconnectCapMs = 10000;
// Pings are used by hosts with periodic pings; the 50 ms loss statistics are used by the older
// hosts.
constexpr int kPingIntervalMs = 100;
constexpr int kLossStatsIntervalMs = 50;
// When the RFI queue is full, the loss is covered by a key-frame request instead. Full FEC-status
// and async queues drop the item.
constexpr int kRfiQueueLimit = 20;
constexpr int kFecStatusQueueLimit = 8;
constexpr int kAsyncQueueLimit = 30;
constexpr uint8_t kChannelGeneric = 0;
constexpr uint8_t kChannelUrgent = 1;

// Each queue item is malloc'd and offered with itself as the data pointer, so freeEntries' free of
// entry->data releases the whole item, including the embedded entry.
struct RfiRange
{
    BoundedQueueEntry entry;
    uint32_t first;
    uint32_t last;
};

struct FecStatusItem
{
    BoundedQueueEntry entry;
    uint8_t bytes[kCtlFrameFecStatusBytes];
};

struct AsyncItem
{
    BoundedQueueEntry entry;
    ControlHostEvent event;
};

// Chosen at initialisation, read-only while the stream runs.
ControlMessageTable s_Table;
// False selects the TCP transport; see sendMessage.
bool s_UseEnet;
// True from host version 7.1.415 on: the loss thread sends pings, plus FEC status on extended
// hosts, instead of loss statistics.
bool s_PeriodicPing;
// True for generations 3 and 4 and for 7.1.431 and later: a key frame is requested with the
// start-A message instead of an invalidation of the recent frames.
bool s_IdrDedicated;
// Only ENet hosts at 7.1.431 or later are encrypted; TCP is never encrypted.
bool s_Encrypted;
bool s_RfiEnabled;
ControlNonceForm s_NonceForm;
// Copied from StreamConfig at initialisation and used by both directions.
unsigned char s_Key[kAesKeyBytes];

// Written by the video threads, read by the control threads.
std::atomic<uint32_t> s_LastSeenFrame;
// The number carried in the loss-statistics payload.
std::atomic<uint32_t> s_LastGoodFrame;
// Passed to controlTerminationErrorCode, so a termination can be reported differently before and
// after the first frame.
std::atomic<bool> s_FrameSeen;
std::mutex s_StatusLock; // guards s_Status: frames are seen and completed on different threads
ConnectionStatusTracker s_Status;

// HDR state: written by "ControlRecv", read by any thread.
std::mutex s_HdrLock;
bool s_HdrEnabled;
HDR_METADATA s_HdrMetadata;

BoundedQueue s_RfiQueue;
BoundedQueue s_FecQueue;
BoundedQueue s_AsyncQueue;
PLT_EVENT s_IdrEvent;
// Checked by the key-frame thread after every wake, since stopThreads wakes it by setting its
// event.
std::atomic<bool> s_Stopping;

// Everything below up to the threads is used only under s_EnetLock (ENet) or s_TcpLock (TCP).
std::mutex s_EnetLock;
ENetHost* s_Host;
ENetPeer* s_Peer;
CipherContext* s_SendCipher;
// Advanced on every encrypted build, including one that fails; reset to 0 at each initialisation.
uint32_t s_SendSequence;
// When a datagram from the peer's address last arrived (acknowledgements and ENet's own pings
// included): set when the connection is established, renewed by the intercept.
uint64_t s_PeerHeardMs;
// s_TcpLock keeps one request and its reply together. The socket itself is atomic, so that stop
// can shut it down while a sender holds the lock waiting for a reply that never comes.
std::mutex s_TcpLock;
std::atomic<SOCKET> s_TcpSocket{INVALID_SOCKET};

// Only "ControlRecv" touches these, apart from the intercept's flag.
CipherContext* s_RecvCipher;
// Reset at initialisation; only the receive thread uses it, through controlDecodeHostPacket.
ControlReplayWindow s_Replay;
// Set by the intercept and cleared only at initialisation; while it is set, the receive thread
// runs the timed disconnect windows instead of waiting idle.
std::atomic<bool> s_DisconnectPending;

PLT_THREAD s_RecvThread, s_LossThread, s_IdrThread, s_AsyncThread, s_RfiThread;
// Only threads whose flag is set are interrupted and joined by stopThreads, so a partial start can
// be stopped.
bool s_RecvStarted, s_LossStarted, s_IdrStarted, s_AsyncStarted, s_RfiStarted;

// Prefers the socket layer's error, so callers can report something more specific than the generic
// failure.
int platformErrorOr(int fallback)
{
    const int error = NetLastSocketError();
    return error != 0 ? error : fallback;
}

// Walks a chain handed back by a queue flush or destroy, reading next before each item is freed.
void freeEntries(BoundedQueueEntry* entry)
{
    while (entry != nullptr) {
        BoundedQueueEntry* next = entry->next;
        std::free(entry->data);
        entry = next;
    }
}

// ---------------------------------------------------------------------------------------------
// Sending.

void ENET_CALLBACK onPacketReleased(ENetPacket* packet)
{
    *static_cast<bool*>(packet->userData) = true;
}

// A reliable packet found among the sent reliable commands has been put on the wire at least once,
// which is all the send wait requires.
bool packetInSentReliable(ENetPacket* packet)
{
    for (ENetListIterator it = enet_list_begin(&s_Peer->sentReliableCommands);
         it != enet_list_end(&s_Peer->sentReliableCommands); it = enet_list_next(it)) {
        if (reinterpret_cast<ENetOutgoingCommand*>(it)->packet == packet) {
            return true;
        }
    }
    return false;
}

// Builds the wire form of a message; under the lock of the transport when encrypting, because
// the sequence number and the cipher are shared by every sender.
bool buildPacket(uint16_t type, const std::string& payload, std::string* wire)
{
    if (!s_Encrypted) {
        *wire = controlFrameEnet(type, payload);
        return true;
    }
    // The post-increment gives every encrypted message its own sequence number, and so its own
    // nonce. The caller holds s_EnetLock, so two senders cannot take the same number.
    return controlEncrypt(s_SendCipher, s_Key, s_NonceForm, s_SendSequence++, type, payload, wire);
}

int sendMessageEnet(uint16_t type, const std::string& payload, uint8_t channel, uint32_t flags,
                    bool moreData)
{
    // These hosts get every control message reliably on the generic channel, whatever the caller
    // asked for.
    if (!IsExtendedHost()) {
        // GFE hosts take every control message reliably on the general channel.
        flags = ENET_PACKET_FLAG_RELIABLE;
        channel = kChannelGeneric;
    }
    std::unique_lock<std::mutex> lock(s_EnetLock);
    // Null before connecting, after a failed start and after teardown; sends then fail without
    // touching ENet.
    if (s_Peer == nullptr) {
        return -1;
    }
    std::string wire;
    if (!buildPacket(type, payload, &wire)) {
        return -1;
    }
    ENetPacket* packet = enet_packet_create(wire.data(), wire.size(), flags);
    if (packet == nullptr) {
        StrmLog("Failed to send ENet control packet\n");
        return -1;
    }
    // ENet calls the free callback once it releases the packet (after acknowledgement, or when the
    // peer is reset), which sets this stack flag.
    bool released = false;
    packet->userData = &released;
    packet->freeCallback = onPacketReleased;
    if (channel >= s_Peer->channelCount) {
        channel = kChannelGeneric;
    }
    if (enet_peer_send(s_Peer, channel, packet) < 0) {
        packet->freeCallback = nullptr;
        enet_packet_destroy(packet);
        StrmLog("Failed to send ENet control packet\n");
        return -1;
    }
    // With moreData the packet stays queued for a later flush, so a batch goes out together.
    if (!moreData) {
        enet_host_flush(s_Host);
        if (flags & ENET_PACKET_FLAG_RELIABLE) {
            for (int round = 0; round < kEnetSendWaitRounds; round++) {
                if (s_Peer->state != ENET_PEER_STATE_CONNECTED || released ||
                    packetInSentReliable(packet)) {
                    break;
                }
                // The lock is released while sleeping so the receive thread can service the host
                // and process acknowledgements.
                lock.unlock();
                PltSleepMs(1);
                lock.lock();
                if (s_Host == nullptr) {
                    return -1; // cannot happen while senders run; keeps a late one safe
                }
                enet_host_flush(s_Host);
            }
            if (s_Peer->state == ENET_PEER_STATE_CONNECTED && !released &&
                !packetInSentReliable(packet)) {
                StrmLog("Control message took over 10 ms to send (net latency: %u ms | packet "
                        "loss: %f%%)\n",
                        s_Peer->roundTripTime, s_Peer->packetLoss / 65536.0);
            }
        }
    }
    // The flag lives on this stack frame; if the packet is freed after the return, the callback
    // would write into a dead frame, so it is detached.
    if (!released) {
        packet->freeCallback = nullptr;
    }
    return 0;
}

// TCP form; `readReply` waits for the host's answer and discards it.
int sendMessageTcp(uint16_t type, const std::string& payload, bool readReply)
{
    std::lock_guard<std::mutex> guard(s_TcpLock);
    const SOCKET socket = s_TcpSocket;
    if (socket == INVALID_SOCKET) {
        return -1;
    }
    const std::string wire = controlFrameTcp(type, payload);
    if (sendAllTcp(socket, wire.data(), int(wire.size())) != int(wire.size())) {
        return -1;
    }
    if (!readReply) {
        return 0;
    }
    unsigned char header[4];
    int got = 0;
    while (got < 4) {
        const auto n = recv(socket, reinterpret_cast<char*>(header) + got, 4 - got, 0);
        if (n <= 0) {
            return -1;
        }
        got += int(n);
    }
    int left = header[2] | (header[3] << 8); // at most 65535: bounded by the field
    char sink[512];
    while (left > 0) {
        const auto n = recv(socket, sink, left < 512 ? left : 512, 0);
        if (n <= 0) {
            return -1;
        }
        left -= int(n);
    }
    return 0;
}

int sendMessage(int kind, const std::string& payload, uint8_t channel, uint32_t flags,
                bool moreData, bool readTcpReply)
{
    // kind indexes the generation's table; a kind the generation lacks is refused without sending
    // anything.
    const uint16_t type = s_Table.types[kind];
    if (type == kCtlNoType) {
        return -1;
    }
    return s_UseEnet ? sendMessageEnet(type, payload, channel, flags, moreData)
                     : sendMessageTcp(type, payload, readTcpReply);
}

void flushRfiQueue()
{
    freeEntries(boundedQueueFlush(&s_RfiQueue));
}

// A key frame makes pending invalidations pointless, so they are discarded before the key-frame
// thread is woken.
void requestIdr()
{
    flushRfiQueue();
    PltSetEvent(&s_IdrEvent);
}

// ---------------------------------------------------------------------------------------------
// Receiving.

// Shown every datagram before ENet: a host disconnect is held back briefly so that data sent just
// before it is still delivered. Only a disconnect from our peer's address and id counts. Every
// datagram from the peer's address also counts as hearing from it.
int ENET_CALLBACK interceptDisconnect(ENetHost* host, ENetEvent*)
{
    if (s_Peer == nullptr) {
        return 0;
    }
    const bool fromPeer = host->receivedAddress.host == s_Peer->address.host &&
                          host->receivedAddress.port == s_Peer->address.port;
    if (fromPeer) {
        // Renewed before classifying, so even a held-back disconnect counts as hearing from the
        // peer.
        s_PeerHeardMs = PltGetMillis();
    }
    switch (controlClassifyDatagram(host->receivedData, host->receivedDataLength, fromPeer,
                                    s_Peer->incomingPeerID, s_Peer->incomingSessionID)) {
    case ControlDatagramVerdict::PassOn:
        return 0;
    case ControlDatagramVerdict::ForeignDisconnect:
        StrmLog("Ignoring ENet disconnect from a foreign address or peer\n");
        return 1; // ENet would refuse it too; swallowing it keeps it out of the way
    case ControlDatagramVerdict::PeerDisconnect:
        break;
    }
    StrmLog("ENet disconnect event pending\n");
    s_DisconnectPending = true;
    return 1;
}

void queueAsync(const ControlHostEvent& event)
{
    // The item holds the event by value; asyncCallbackThread frees it after the callback, or frees
    // it here when the queue refuses it.
    auto* item = static_cast<AsyncItem*>(std::malloc(sizeof(AsyncItem)));
    if (item == nullptr) {
        StrmLog("Failed to queue async callback: %d\n", -1);
        return;
    }
    item->event = event;
    const int result = boundedQueueOffer(&s_AsyncQueue, item, &item->entry);
    if (result != BOUNDED_QUEUE_SUCCESS) {
        StrmLog("Failed to queue async callback: %d\n", result);
        std::free(item);
    }
}

// The pixel data points into the message payload, so it is copied to a separate buffer for the
// callback and freed as soon as the callback returns. A shape with no data is passed on with a
// null pointer and size 0.
void handleCursorShape(const ControlHostMessage& message)
{
    ControlCursorShape shape;
    if (!controlParseCursorShape(message, &shape) || ListenerCallbacks.cursorShape == nullptr) {
        return;
    }
    if (shape.dataSize == 0) {
        ListenerCallbacks.cursorShape(shape.type, shape.width, shape.height, shape.pitch,
                                      shape.hotspotX, shape.hotspotY, nullptr, 0);
        return;
    }
    auto* copy = static_cast<uint8_t*>(std::malloc(shape.dataSize));
    if (copy == nullptr) {
        StrmLog("Failed to allocate memory for cursor data: %u bytes\n", shape.dataSize);
        return;
    }
    std::memcpy(copy, shape.data, shape.dataSize);
    StrmLog("Copied cursor shape data: %u bytes (available: %u, bb.position: %d, bb.length: %d)\n",
            shape.dataSize, uint32_t(message.payload.size()) - kCursorShapeHeaderBytes,
            kCursorShapeHeaderBytes, int(message.payload.size()));
    ListenerCallbacks.cursorShape(shape.type, shape.width, shape.height, shape.pitch,
                                  shape.hotspotX, shape.hotspotY, copy, shape.dataSize);
    std::free(copy);
}

// Returns true when the message ended the connection.
bool handleHostPacket(const unsigned char* data, int length)
{
    ControlHostMessage message;
    if (!controlDecodeHostPacket(s_Encrypted ? s_RecvCipher : nullptr, s_Key, s_NonceForm,
                                 &s_Replay, data, length, &message)) {
        return false;
    }
    // The table entry is checked first so that a generation without cursor shapes never matches a
    // message whose type happens to equal kCtlNoType.
    if (s_Table.types[kCtlCursorShape] != kCtlNoType &&
        message.type == s_Table.types[kCtlCursorShape]) {
        handleCursorShape(message);
        return false;
    }
    ControlHostEvent event;
    if (!controlParseHostEvent(s_Table, IsExtendedHost(), message, &event)) {
        return false;
    }
    // The HDR state is stored here, before queueing, so the async thread's setHdrMode sees the new
    // mode when it reads it back.
    if (event.kind == kCtlHdrMode) {
        std::lock_guard<std::mutex> guard(s_HdrLock);
        s_HdrEnabled = event.hdrEnabled;
        if (event.hasHdrMetadata) {
            static_assert(sizeof(HDR_METADATA) == sizeof(event.hdrMetadata), "13 values");
            std::memcpy(&s_HdrMetadata, event.hdrMetadata, sizeof(s_HdrMetadata));
        }
    }
    if (event.kind != kCtlTermination) {
        queueAsync(event);
        return false;
    }
    const int code = controlTerminationErrorCode(event, s_FrameSeen);
    {
        // Dropped immediately without waiting for acknowledgement; the lock is taken here because
        // the receive thread handles packets without it.
        std::lock_guard<std::mutex> guard(s_EnetLock);
        enet_peer_disconnect_now(s_Peer, 0);
    }
    StrmConnectionTerminated(code);
    return true;
}

// Services the host for up to `timeoutMs` in slices, taking the lock per slice. 1 with an event,
// 0 on timeout, -1 on a service error, -2 when stop interrupted the wait.
int serviceSliced(ENetEvent* event, int timeoutMs)
{
    const uint64_t deadline = PltGetMillis() + uint64_t(timeoutMs);
    for (;;) {
        if (ConnectionInterrupted || PltIsThreadInterrupted(&s_RecvThread)) {
            StrmLog("ENet wait interrupted\n");
            return -2;
        }
        const uint64_t now = PltGetMillis();
        if (now >= deadline) {
            return 0;
        }
        const uint64_t left = deadline - now;
        int rc;
        {
            std::lock_guard<std::mutex> guard(s_EnetLock);
            rc = enet_host_service(s_Host, event,
                                   enet_uint32(left < kEnetWaitSliceMs ? left : kEnetWaitSliceMs));
        }
        if (rc != 0) {
            return rc > 0 ? 1 : -1;
        }
    }
}

void receiveThread(void*)
{
    if (!s_UseEnet) {
        return; // TCP hosts send nothing the client acts on
    }
    while (!PltIsThreadInterrupted(&s_RecvThread)) {
        ENetEvent event;
        int rc;
        // The default wait. It is replaced by the time until the peer's next retransmission
        // timeout when that lies ahead, and capped by the peer's ping interval.
        enet_uint32 waitMs = kEnetRetransmitPassedWaitMs;
        uint64_t silentMs = 0;
        {
            std::lock_guard<std::mutex> guard(s_EnetLock);
            // A zero timeout only processes what is already there, so the lock is never held while
            // blocking.
            rc = enet_host_service(s_Host, &event, 0);
            // A host's disconnect being held back is handled below, with its own time limit.
            if (rc == 0 && !s_DisconnectPending && s_Peer != nullptr &&
                s_Peer->state == ENET_PEER_STATE_CONNECTED) {
                // Measured only while the peer is connected and no disconnect is being held back;
                // the held-back case has its own time limits below.
                silentMs = PltGetMillis() - s_PeerHeardMs;
            }
            if (rc == 0 && s_Peer != nullptr) {
                const enet_uint32 now = s_Host->serviceTime;
                if (!ENET_TIME_LESS_EQUAL(s_Peer->nextTimeout, now)) {
                    // Example: with nextTimeout 40 ms ahead and a larger ping interval, waitMs
                    // becomes 41, so the next service falls just after the timer expires.
                    waitMs = ENET_TIME_DIFFERENCE(s_Peer->nextTimeout, now) + 1;
                }
                if (waitMs > s_Peer->pingInterval) {
                    waitMs = s_Peer->pingInterval;
                }
            }
        }
        if (silentMs >= kPeerSilenceLimitMs) {
            StrmLog("Control stream peer silent for %u ms; connection timed out\n",
                    unsigned(silentMs));
            // Reported before the peer goes, so that a sender failing on it cannot report first.
            StrmConnectionTerminated(-1);
            // As ENet's own timeout leaves it: the peer is gone, and stop does not linger on it.
            std::lock_guard<std::mutex> guard(s_EnetLock);
            enet_peer_reset(s_Peer);
            return;
        }
        // Stop interrupts this thread; a short wait keeps the join prompt.
        if (waitMs > enet_uint32(kEnetWaitSliceMs)) {
            waitMs = kEnetWaitSliceMs;
        }
        // Nothing happened: block on the socket outside the lock until data arrives or the wait
        // ends, then service again.
        if (rc == 0 && !s_DisconnectPending) {
            enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE;
            enet_socket_wait(s_Host->socket, &condition, waitMs);
            continue;
        }
        // A disconnect is pending. The first window keeps the intercept on so data sent before the
        // disconnect still arrives. If that window is quiet, the intercept is removed so the
        // host's retransmitted disconnect reaches ENet. If it then still does not arrive within
        // the second window, the connection ends.
        if (rc == 0) {
            bool intercepting;
            {
                std::lock_guard<std::mutex> guard(s_EnetLock);
                intercepting = s_Host->intercept != nullptr;
            }
            rc = serviceSliced(&event, intercepting ? kDisconnectInterceptWindowMs
                                                    : kDisconnectProcessWindowMs);
            if (rc == -2) {
                return;
            }
            // rc 1 falls through to the event handling below, like an event from the first
            // service.
            if (rc == 0) {
                if (intercepting) {
                    std::lock_guard<std::mutex> guard(s_EnetLock);
                    s_Host->intercept = nullptr; // the host's retransmission now goes through
                    continue;
                }
                StrmLog("Disconnect event timeout expired\n");
                StrmConnectionTerminated(-1);
                return;
            }
        }
        if (rc < 0) {
            const int error = platformErrorOr(-1);
            StrmLog("Control stream connection failed: %d\n", error);
            StrmConnectionTerminated(error);
            return;
        }
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            StrmLog("Control stream received unexpected disconnect event\n");
            StrmConnectionTerminated(-1);
            return;
        }
        if (event.type != ENET_EVENT_TYPE_RECEIVE) {
            continue;
        }
        // Copied so the packet can be destroyed under the lock and the message handled without it;
        // handleHostPacket takes s_EnetLock itself for a termination.
        const std::string data(reinterpret_cast<const char*>(event.packet->data),
                               event.packet->dataLength);
        {
            std::lock_guard<std::mutex> guard(s_EnetLock);
            enet_packet_destroy(event.packet);
        }
        if (handleHostPacket(reinterpret_cast<const unsigned char*>(data.data()),
                             int(data.size()))) {
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The worker threads.

void asyncCallbackThread(void*)
{
    for (;;) {
        void* data = nullptr;
        const int result = boundedQueueWait(&s_AsyncQueue, &data);
        if (result == BOUNDED_QUEUE_WOKEN) {
            continue;
        }
        if (result != BOUNDED_QUEUE_SUCCESS) {
            return;
        }
        auto* item = static_cast<AsyncItem*>(data);
        const int kind = item->event.kind;
        // Later values of the same kind (and controller) replace queued ones: only the newest
        // state matters to the caller.
        if (kind != kCtlMotionRequest) {
            // Example: queued rumble for controller 0, rumble for controller 0, then rumble for
            // controller 1: the first two collapse into the second, and controller 1's waits for
            // the next round. Motion requests are never merged.
            void* next = nullptr;
            while (boundedQueuePeek(&s_AsyncQueue, &next) == BOUNDED_QUEUE_SUCCESS) {
                const ControlHostEvent& n = static_cast<AsyncItem*>(next)->event;
                const bool perController =
                    kind == kCtlRumble || kind == kCtlTriggerRumble || kind == kCtlControllerLed;
                if (n.kind != kind || (perController && n.controller != item->event.controller)) {
                    break;
                }
                boundedQueuePoll(&s_AsyncQueue, &next);
                std::free(item);
                item = static_cast<AsyncItem*>(next);
            }
        }
        const ControlHostEvent& e = item->event;
        switch (kind) {
        case kCtlRumble:
            ListenerCallbacks.rumble(e.controller, e.value1, e.value2);
            break;
        case kCtlTriggerRumble:
            ListenerCallbacks.rumbleTriggers(e.controller, e.value1, e.value2);
            break;
        case kCtlControllerLed:
            ListenerCallbacks.setControllerLED(e.controller, e.bytes[0], e.bytes[1], e.bytes[2]);
            break;
        case kCtlMotionRequest:
            ListenerCallbacks.setMotionEventState(e.controller, e.bytes[0], e.value1);
            break;
        case kCtlHdrMode:
            // Reports the current stored mode rather than the event's own value, so the newest
            // state is delivered.
            ListenerCallbacks.setHdrMode(StrmGetCurrentHostDisplayHdrMode());
            break;
        case kCtlMouseModeSuggestion:
            if (ListenerCallbacks.mouseModeSuggestion != nullptr) {
                ListenerCallbacks.mouseModeSuggestion(e.bytes[0] != 0, e.bytes[1] != 0,
                                                      e.bytes[2] != 0, e.bytes);
            }
            break;
        default:
            break;
        }
        std::free(item);
    }
}

// Invalidations and key-frame requests go reliably on the urgent channel and, over TCP, wait for
// the host's reply.
int sendInvalidation(uint64_t first, uint64_t last)
{
    return sendMessage(kCtlInvalidateRefFrames, controlInvalidateRefFramesPayload(first, last),
                       kChannelUrgent, ENET_PACKET_FLAG_RELIABLE, false, true);
}

void idrThread(void*)
{
    for (;;) {
        // Several requests made before the event is cleared collapse into one send.
        PltWaitForEvent(&s_IdrEvent);
        PltClearEvent(&s_IdrEvent);
        if (s_Stopping) {
            return;
        }
        // Ranges queued since the request are covered by the key frame.
        flushRfiQueue();
        int result;
        if (s_IdrDedicated) {
            result = sendMessage(kCtlStartA, controlStartAPayload(s_Table), kChannelUrgent,
                                 ENET_PACKET_FLAG_RELIABLE, false, true);
        } else {
            uint64_t first, last;
            // Hosts without a dedicated request get an invalidation of a range derived from the
            // last frame seen.
            controlIdrAsInvalidationRange(s_LastSeenFrame, &first, &last);
            result = sendInvalidation(first, last);
        }
        // A failed request ends the connection rather than being retried.
        if (result < 0) {
            const int error = platformErrorOr(-1);
            StrmLog("Request IDR Frame: Transaction failed: %d\n", error);
            StrmConnectionTerminated(error);
            return;
        }
        StrmLog("IDR frame request sent\n");
    }
}

void rfiThread(void*)
{
    for (;;) {
        void* data = nullptr;
        const int result = boundedQueueWait(&s_RfiQueue, &data);
        if (result == BOUNDED_QUEUE_WOKEN) {
            continue;
        }
        if (result != BOUNDED_QUEUE_SUCCESS) {
            return;
        }
        auto* range = static_cast<RfiRange*>(data);
        const uint32_t first = range->first;
        uint32_t last = range->last;
        std::free(range);
        // Everything queued meanwhile merges into one request up to the newest loss.
        while (boundedQueuePoll(&s_RfiQueue, &data) == BOUNDED_QUEUE_SUCCESS) {
            last = static_cast<RfiRange*>(data)->last;
            std::free(data);
        }
        if (sendInvalidation(first, last) < 0) {
            const int error = platformErrorOr(-1);
            StrmLog("Request Invaldiate Reference Frames: Transaction failed: %d\n", error);
            StrmConnectionTerminated(error);
            return;
        }
        StrmLog("Invalidate reference frame request sent (%d to %d)\n", int(first), int(last));
    }
}

// The status is otherwise judged only when a frame arrives, so a picture that stops entirely
// would never be reported.
void checkPictureStalled()
{
    int report;
    {
        std::lock_guard<std::mutex> guard(s_StatusLock);
        report = s_Status.tick(PltGetMillis());
    }
    if (report >= 0) {
        ListenerCallbacks.connectionStatusUpdate(report);
    }
}

void lossStatsThread(void*)
{
    while (!PltIsThreadInterrupted(&s_LossThread)) {
        checkPictureStalled();
        // Periodic-ping hosts: queued FEC status first (extended hosts only), then a ping, every
        // 100 ms.
        if (s_PeriodicPing) {
            if (IsExtendedHost()) {
                void* data = nullptr;
                while (boundedQueuePoll(&s_FecQueue, &data) == BOUNDED_QUEUE_SUCCESS) {
                    auto* item = static_cast<FecStatusItem*>(data);
                    const std::string payload(reinterpret_cast<const char*>(item->bytes),
                                              kCtlFrameFecStatusBytes);
                    std::free(item);
                    // Each status but the last in the batch is sent with moreData, so the batch is
                    // flushed once; the ping that follows is sent without moreData and flushes
                    // anything left.
                    const bool more = boundedQueueCount(&s_FecQueue) > 0;
                    const int rc =
                        s_UseEnet
                            ? sendMessageEnet(kCtlFrameFecStatusType, payload, kChannelGeneric,
                                              ENET_PACKET_FLAG_UNSEQUENCED, more)
                            : sendMessageTcp(kCtlFrameFecStatusType, payload, false);
                    if (rc < 0) {
                        const int error = platformErrorOr(-1);
                        StrmLog("Loss Stats: Sending frame FEC status message failed: %d\n", error);
                        StrmConnectionTerminated(error);
                        return;
                    }
                }
            }
            const int rc = s_UseEnet
                               ? sendMessageEnet(kCtlPingType, controlPingPayload(),
                                                 kChannelGeneric, ENET_PACKET_FLAG_RELIABLE, false)
                               : sendMessageTcp(kCtlPingType, controlPingPayload(), false);
            if (rc < 0) {
                const int error = platformErrorOr(-1);
                StrmLog("Loss Stats: Transaction failed: %d\n", error);
                StrmConnectionTerminated(error);
                return;
            }
            PltSleepMsInterruptible(&s_LossThread, kPingIntervalMs);
        } else {
            // Older hosts: loss statistics naming the last complete frame every 50 ms, with no
            // ENet flags.
            if (sendMessage(kCtlLossStats, controlLossStatsPayload(s_LastGoodFrame),
                            kChannelGeneric, 0, false, false) < 0) {
                const int error = platformErrorOr(-1);
                StrmLog("Loss Stats: Transaction failed: %d\n", error);
                StrmConnectionTerminated(error);
                return;
            }
            PltSleepMsInterruptible(&s_LossThread, kLossStatsIntervalMs);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Connection and teardown.

int connectEnet()
{
    if (RemoteAddr.ss_family != AF_INET) {
        StrmLog("Control stream: the host address is not IPv4, and this ENet supports IPv4 only\n");
        return NET_EAFNOSUPPORT;
    }
    // Initialised once per process; a failed initialisation is remembered and not retried.
    static const bool initialized = enet_initialize() == 0;
    if (!initialized) {
        StrmLog("Failed to initialize ENet\n");
        return -1;
    }
    ENetAddress local = {};
    const bool haveLocal = LocalAddrLen != 0 && LocalAddr.ss_family == AF_INET;
    if (haveLocal) {
        // Binds to the local IPv4 address when one is known, on any port; otherwise ENet picks
        // both.
        local.host = reinterpret_cast<const sockaddr_in*>(&LocalAddr)->sin_addr.s_addr;
        local.port = 0;
    }
    ENetAddress remote;
    remote.host = reinterpret_cast<const sockaddr_in*>(&RemoteAddr)->sin_addr.s_addr;
    remote.port = ControlPortNumber;

    std::unique_lock<std::mutex> lock(s_EnetLock);
    s_Host = enet_host_create(haveLocal ? &local : nullptr, 1, kEnetChannelCount, 0, 0);
    if (s_Host == nullptr) {
        StrmLog("Failed to establish ENet connection on UDP port %u: error %d\n",
                unsigned(ControlPortNumber), -1);
        return -1;
    }
    s_Host->mtu = kEnetMtuBytes; // peers take the host's MTU when they connect
    s_Host->intercept = interceptDisconnect;
    sockaddr_in controlAddr = *reinterpret_cast<const sockaddr_in*>(&RemoteAddr);
    controlAddr.sin_port = htons(ControlPortNumber);
    NetMarkControlSocket(s_Host->socket, AF_INET, reinterpret_cast<const sockaddr*>(&controlAddr),
                         sizeof(controlAddr));
    s_Peer = enet_host_connect(s_Host, &remote, kEnetChannelCount, ControlConnectData);
    if (s_Peer == nullptr) {
        StrmLog("Failed to establish ENet connection on UDP port %u: error %d\n",
                unsigned(ControlPortNumber), -1);
        return -1;
    }
    lock.unlock();

    const uint64_t deadline = PltGetMillis() + kEnetConnectTimeoutMs;
    for (;;) {
        if (ConnectionInterrupted) {
            StrmLog("ENet wait interrupted\n");
            return NET_EINTR;
        }
        const uint64_t now = PltGetMillis();
        if (now >= deadline) {
            StrmLog("Failed to establish ENet connection on UDP port %u: timed out\n",
                    unsigned(ControlPortNumber));
            return NET_ETIMEDOUT;
        }
        ENetEvent event;
        lock.lock();
        const int rc = enet_host_service(
            s_Host, &event,
            enet_uint32(deadline - now < kEnetWaitSliceMs ? deadline - now : kEnetWaitSliceMs));
        // Data that arrives before the connect event is discarded.
        if (rc > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        }
        lock.unlock();
        if (rc < 0) {
            const int error = platformErrorOr(-1);
            StrmLog("Failed to establish ENet connection on UDP port %u: error %d\n",
                    unsigned(ControlPortNumber), error);
            return error;
        }
        if (rc == 0) {
            continue;
        }
        // Any event other than a connect while connecting is a failure.
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
            break;
        }
        StrmLog("Failed to establish ENet connection on UDP port %u: unexpected event %d (error: "
                "%d)\n",
                unsigned(ControlPortNumber), int(event.type), NetLastSocketError());
        return -1;
    }
    lock.lock();
    enet_host_flush(s_Host);
    enet_peer_timeout(s_Peer, kEnetPeerTimeoutLimit, kEnetPeerTimeoutMs, kEnetPeerTimeoutMs);
    // Starts the silence clock that the receive thread compares against kPeerSilenceLimitMs.
    s_PeerHeardMs = PltGetMillis();
    return 0;
}

// Runs after the threads are joined and holds s_EnetLock throughout. It asks the peer to
// disconnect and lingers up to 2 s for the acknowledgement, restarting the 2 s on every received
// packet but never past 10 s in total; on timeout or error the peer is reset.
void disconnectEnetGracefully()
{
    std::unique_lock<std::mutex> lock(s_EnetLock);
    if (s_Host == nullptr) {
        return;
    }
    // The host's own disconnect must reach ENet now: it may be the acknowledgement we wait for.
    s_Host->intercept = nullptr;
    if (s_Peer != nullptr) {
        if (s_Peer->state != ENET_PEER_STATE_CONNECTED) {
            StrmLog("ENet peer is already disconnected\n");
            enet_peer_reset(s_Peer);
        } else {
            enet_peer_disconnect(s_Peer, 0);
            const uint64_t cap = PltGetMillis() + kGracefulDisconnectCapMs;
            uint64_t deadline = PltGetMillis() + kGracefulDisconnectMs;
            for (;;) {
                const uint64_t now = PltGetMillis();
                if (now >= deadline || now >= cap) {
                    StrmLog("Timed out waiting for ENet peer to acknowledge disconnection\n");
                    enet_peer_reset(s_Peer);
                    break;
                }
                ENetEvent event;
                const uint64_t left = deadline - now;
                const int rc = enet_host_service(
                    s_Host, &event, enet_uint32(left < kEnetWaitSliceMs ? left : kEnetWaitSliceMs));
                if (rc < 0) {
                    StrmLog("Failed to receive ENet peer disconnection acknowledgement: %d\n",
                            platformErrorOr(-1));
                    enet_peer_reset(s_Peer);
                    break;
                }
                if (rc == 0) {
                    continue;
                }
                if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                    enet_packet_destroy(event.packet);
                    // Host data restarts the linger, so an acknowledgement queued behind it still
                    // has time to arrive.
                    deadline = PltGetMillis() + kGracefulDisconnectMs;
                } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
                    StrmLog("ENet peer acknowledged disconnection\n");
                    break;
                }
            }
        }
        s_Peer = nullptr;
    }
    enet_host_destroy(s_Host);
    s_Host = nullptr;
}

// The exchange leaves INVALID_SOCKET behind, so a second call does nothing.
void closeTcp()
{
    std::lock_guard<std::mutex> guard(s_TcpLock);
    const SOCKET socket = s_TcpSocket.exchange(INVALID_SOCKET);
    if (socket != INVALID_SOCKET) {
        NetCloseSocket(socket);
    }
}

// Sets the stop flag, shuts the RFI and FEC queues down, drains the async queue, wakes the
// key-frame thread and shuts the TCP socket down so blocked waits return. It interrupts every
// started thread before joining any, so they can all wind down at the same time.
void stopThreads()
{
    s_Stopping = true;
    boundedQueueShutdown(&s_RfiQueue);
    boundedQueueShutdown(&s_FecQueue);
    boundedQueueDrain(&s_AsyncQueue);
    PltSetEvent(&s_IdrEvent);
    // Not under s_TcpLock: a sender waiting for a reply holds it. The socket is closed only
    // after the threads are joined, so it is still this connection's.
    const SOCKET tcp = s_TcpSocket;
    if (tcp != INVALID_SOCKET) {
        shutdownTcpSocket(tcp);
    }
    struct
    {
        PLT_THREAD* thread;
        bool* started;
    } threads[] = {{&s_LossThread, &s_LossStarted},
                   {&s_IdrThread, &s_IdrStarted},
                   {&s_RecvThread, &s_RecvStarted},
                   {&s_AsyncThread, &s_AsyncStarted},
                   {&s_RfiThread, &s_RfiStarted}};
    for (auto& t : threads) {
        if (*t.started) {
            PltInterruptThread(t.thread);
        }
    }
    for (auto& t : threads) {
        if (*t.started) {
            PltJoinThread(t.thread);
            *t.started = false;
        }
    }
}

bool startThread(const char* name, ThreadEntry entry, PLT_THREAD* thread, bool* started)
{
    // The started flag is set only when creation succeeds, so stopThreads skips threads that never
    // ran.
    if (PltCreateThread(name, entry, nullptr, thread) != 0) {
        return false;
    }
    *started = true;
    return true;
}

// The format bits are tested in order H.264, HEVC, AV1; the first match decides, and a format
// matching none disables invalidation.
bool rfiCapabilityForCodec()
{
    const int caps = VideoCallbacks.capabilities;
    if (NegotiatedVideoFormat & VFMT_MASK_H264) {
        return caps & CAPABILITY_RFI_H264;
    }
    if (NegotiatedVideoFormat & VFMT_MASK_HEVC) {
        return caps & CAPABILITY_RFI_HEVC;
    }
    if (NegotiatedVideoFormat & VFMT_MASK_AV1) {
        return caps & CAPABILITY_RFI_AV1;
    }
    return false;
}

} // namespace

// Example: host 7.1.415 gives ENet, periodic pings, invalidation-based key-frame requests and no
// encryption; 7.1.414 would use loss statistics instead. Must run before startControlStream, since
// it resets the queues, the event, the sequence number, the replay window and the shared state.
int initializeControlStream()
{
    const bool at431 = IsHostVersionAtLeast7_1_431();
    s_Table = controlMessageTable(AppVersion.major, at431);
    s_UseEnet = AppVersion.major >= 5;
    s_PeriodicPing = AppVersion.major > 7 ||
                     (AppVersion.major == 7 &&
                      (AppVersion.minor > 1 || (AppVersion.minor == 1 && AppVersion.patch >= 415)));
    s_IdrDedicated = AppVersion.major == 3 || AppVersion.major == 4 || at431;
    s_Encrypted = at431 && s_UseEnet;
    // The 12-byte nonce is used only when the host enabled control encryption among the encryption
    // features.
    s_NonceForm = (EncryptionFeaturesEnabled & kEncryptControl) ? ControlNonceForm::Standard12
                                                                : ControlNonceForm::Legacy16;
    std::memcpy(s_Key, StreamConfig.aesKey, sizeof(s_Key));
    s_RfiEnabled = ReferenceFrameInvalidationSupported && rfiCapabilityForCodec();

    s_LastSeenFrame = 0;
    s_LastGoodFrame = 0;
    s_FrameSeen = false;
    s_DisconnectPending = false;
    s_Stopping = false;
    {
        std::lock_guard<std::mutex> guard(s_StatusLock);
        s_Status.reset();
    }
    {
        std::lock_guard<std::mutex> guard(s_HdrLock);
        s_HdrEnabled = false;
        std::memset(&s_HdrMetadata, 0, sizeof(s_HdrMetadata));
    }
    boundedQueueInit(&s_RfiQueue, kRfiQueueLimit);
    boundedQueueInit(&s_FecQueue, kFecStatusQueueLimit);
    boundedQueueInit(&s_AsyncQueue, kAsyncQueueLimit);
    PltClearEvent(&s_IdrEvent);
    s_SendSequence = 0;
    s_Replay.reset();
    // Created whatever the transport; startControlStream refuses to start only when encryption is
    // on and either creation failed.
    s_SendCipher = cipherCreate();
    s_RecvCipher = cipherCreate();
    return 0;
}

void destroyControlStream()
{
    cipherDestroy(s_SendCipher);
    cipherDestroy(s_RecvCipher);
    s_SendCipher = nullptr;
    s_RecvCipher = nullptr;
    freeEntries(boundedQueueDestroy(&s_RfiQueue));
    freeEntries(boundedQueueDestroy(&s_FecQueue));
    freeEntries(boundedQueueDestroy(&s_AsyncQueue));
}

// Connects, then starts the receive thread so the host is serviced while the start messages go
// out. A failure at any step stops the started threads and drops the connection without lingering,
// and the error is returned.
int startControlStream()
{
    if (s_Encrypted && (s_SendCipher == nullptr || s_RecvCipher == nullptr)) {
        return -1;
    }
    if (s_Encrypted && s_NonceForm == ControlNonceForm::Legacy16) {
        // Its IV repeats every 256 messages; hosts that negotiate control encryption avoid it.
        StrmLog("WARNING: control stream encryption uses the legacy 16-byte nonce\n");
    }
    int error = 0;
    if (s_UseEnet) {
        error = connectEnet();
    } else {
        const SOCKET s = connectTcpSocket(&RemoteAddr, RemoteAddrLen, kControlTcpPort,
                                          kControlTcpConnectTimeoutSec);
        if (s == INVALID_SOCKET) {
            // The socket error, or -1 when the socket layer reports none.
            error = NetLastSocketError() != 0 ? NetLastSocketError() : -1;
        } else {
            enableNoDelay(s);
            setSocketRecvTimeout(s, kControlTcpReplyTimeoutMs);
            std::lock_guard<std::mutex> guard(s_TcpLock);
            s_TcpSocket = s;
        }
    }
    if (error == 0 && !startThread("ControlRecv", receiveThread, &s_RecvThread, &s_RecvStarted)) {
        error = -1;
    }
    if (error == 0) {
        // Start A then start B, each reliable and, over TCP, waiting for the host's reply; B is
        // sent only if A succeeded.
        error = sendMessage(kCtlStartA, controlStartAPayload(s_Table), kChannelGeneric,
                            ENET_PACKET_FLAG_RELIABLE, false, true);
        if (error != 0) {
            error = platformErrorOr(-1);
            StrmLog("Start A failed: %d\n", error);
        }
    }
    if (error == 0) {
        error = sendMessage(kCtlStartB, controlStartBPayload(s_Table), kChannelGeneric,
                            ENET_PACKET_FLAG_RELIABLE, false, true);
        if (error != 0) {
            error = platformErrorOr(-1);
            StrmLog("Start B failed: %d\n", error);
        }
    }
    if (error == 0 &&
        (!startThread("LossStats", lossStatsThread, &s_LossThread, &s_LossStarted) ||
         !startThread("ReqIdrFrame", idrThread, &s_IdrThread, &s_IdrStarted) ||
         !startThread("CtrlAsyncCb", asyncCallbackThread, &s_AsyncThread, &s_AsyncStarted) ||
         (s_RfiEnabled && !startThread("InvRefFrames", rfiThread, &s_RfiThread, &s_RfiStarted)))) {
        error = -1;
    }
    if (error != 0) {
        stopThreads();
        {
            std::lock_guard<std::mutex> guard(s_EnetLock);
            if (s_Host != nullptr) {
                if (s_Peer != nullptr) {
                    enet_peer_disconnect_now(s_Peer, 0);
                    s_Peer = nullptr;
                }
                enet_host_destroy(s_Host);
                s_Host = nullptr;
            }
        }
        closeTcp();
    }
    return error;
}

// Threads are joined first so no sender or the receive thread uses the peer while it is
// disconnected and the host destroyed.
void stopControlStream()
{
    stopThreads();
    disconnectEnetGracefully();
    closeTcp();
}

int sendInputPacketOnControlStream(const unsigned char* data, int length, uint8_t channelId,
                                   uint32_t flags, bool moreData)
{
    // A negative length is refused before the payload is built; the return value is only 0 or -1.
    if (length < 0) {
        return -1;
    }
    const std::string payload(reinterpret_cast<const char*>(data), size_t(length));
    return sendMessage(kCtlInputData, payload, channelId, flags, moreData, false) < 0 ? -1 : 0;
}

void flushControlStream()
{
    std::lock_guard<std::mutex> guard(s_EnetLock);
    if (s_Host != nullptr) {
        enet_host_flush(s_Host);
    }
}

bool controlStreamHasReliableDataInTransit()
{
    std::lock_guard<std::mutex> guard(s_EnetLock);
    // False once the peer is gone, as well as when nothing reliable is outstanding.
    return s_Peer != nullptr && s_Peer->reliableDataInTransit > 0;
}

bool isReferenceFrameInvalidationEnabled()
{
    return s_RfiEnabled;
}

void connectionSawFrame(uint32_t frameNumber)
{
    // Read by the key-frame thread when it builds an invalidation range.
    s_LastSeenFrame = frameNumber;
    s_FrameSeen = true;
    int report;
    {
        std::lock_guard<std::mutex> guard(s_StatusLock);
        report = s_Status.frameSeen(frameNumber, PltGetMillis());
    }
    // The callback runs outside s_StatusLock, and only when the tracker reports a change.
    if (report >= 0) {
        ListenerCallbacks.connectionStatusUpdate(report);
    }
}

void connectionReceivedCompleteFrame(uint32_t frameNumber)
{
    s_LastGoodFrame = frameNumber;
    std::lock_guard<std::mutex> guard(s_StatusLock);
    s_Status.frameCompleted();
}

// With invalidation disabled, with no memory, or when the queue refuses the range (full or shut
// down), the loss is covered by a key-frame request instead. Only a full queue is logged.
void connectionDetectedFrameLoss(uint32_t startFrame, uint32_t endFrame)
{
    if (!s_RfiEnabled) {
        requestIdr();
        return;
    }
    auto* range = static_cast<RfiRange*>(std::malloc(sizeof(RfiRange)));
    if (range == nullptr) {
        requestIdr();
        return;
    }
    range->first = startFrame;
    range->last = endFrame;
    const int result = boundedQueueOffer(&s_RfiQueue, range, &range->entry);
    if (result != BOUNDED_QUEUE_SUCCESS) {
        std::free(range);
        if (result == BOUNDED_QUEUE_BOUND_EXCEEDED) {
            StrmLog("RFI range list reached maximum size limit\n");
        }
        requestIdr();
    }
}

// Holding s_EnetLock blocks every ENet send, service and query until it is released from the same
// thread.
void controlHoldEnetSendsForTesting(bool hold)
{
    if (hold) {
        s_EnetLock.lock();
    } else {
        s_EnetLock.unlock();
    }
}

int controlQueuedRfiRangesForTesting()
{
    return boundedQueueCount(&s_RfiQueue);
}

void connectionSendFrameFecStatus(const uint8_t status[21])
{
    // Status is queued only for extended hosts; a failed allocation or a full queue drops it
    // without a log line.
    if (!IsExtendedHost()) {
        return;
    }
    auto* item = static_cast<FecStatusItem*>(std::malloc(sizeof(FecStatusItem)));
    if (item == nullptr) {
        return;
    }
    std::memcpy(item->bytes, status, kCtlFrameFecStatusBytes);
    if (boundedQueueOffer(&s_FecQueue, item, &item->entry) != BOUNDED_QUEUE_SUCCESS) {
        std::free(item);
    }
}

void StrmRequestIdrFrame(void)
{
    requestIdr();
}

int StrmSendCursorControlMessage(bool show)
{
    // Only extended hosts of generation 7 or later take it; the payload is one byte, 1 to show and
    // 0 to hide.
    if (!IsExtendedHost() || AppVersion.major < 7) {
        return -1;
    }
    const std::string payload(1, show ? '\1' : '\0');
    return sendMessage(kCtlCursorControl, payload, kChannelGeneric, 0, false, false) < 0 ? -1 : 0;
}

bool StrmGetEstimatedRttInfo(uint32_t* estimatedRtt, uint32_t* estimatedRttVariance)
{
    std::lock_guard<std::mutex> guard(s_EnetLock);
    // Round-trip figures come from the ENet peer, so TCP hosts and a peer that is not connected
    // yield false and leave the outputs untouched.
    if (s_Peer == nullptr || s_Peer->state != ENET_PEER_STATE_CONNECTED) {
        return false;
    }
    if (estimatedRtt != nullptr) {
        *estimatedRtt = s_Peer->roundTripTime;
    }
    if (estimatedRttVariance != nullptr) {
        *estimatedRttVariance = s_Peer->roundTripTimeVariance;
    }
    return true;
}

bool StrmGetCurrentHostDisplayHdrMode(void)
{
    std::lock_guard<std::mutex> guard(s_HdrLock);
    return s_HdrEnabled;
}

bool StrmGetHdrMetadata(PHDR_METADATA metadata)
{
    std::lock_guard<std::mutex> guard(s_HdrLock);
    // Metadata is given only by extended hosts with HDR on; otherwise false is returned and
    // *metadata is left untouched.
    if (!IsExtendedHost() || !s_HdrEnabled) {
        return false;
    }
    *metadata = s_HdrMetadata;
    return true;
}
