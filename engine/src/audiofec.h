// The audio stream's FEC blocks: every four Opus packets (sequence numbers base..base+3, base a
// multiple of 4) travel with two parity packets. This queue drops the initial partial block,
// reorders packets within and across blocks, repairs missing ones, and hands packets on in
// sequence, with a lost-packet marker for each one that could not be recovered.
//
// Used only by "AudioRecv" (initialised and freed by the start and stop sequences while that
// thread is not running).
#pragma once

#include "queue.h"

#include <cstddef>
#include <cstdint>

constexpr int kAudioRtpHeaderBytes = 12;
constexpr int kAudioFecHeaderBytes = 24; // RTP header plus the FEC fields
constexpr uint8_t kAudioDataPayloadType = 97;
constexpr uint8_t kAudioFecPayloadType = 127;
constexpr int kAudioDataShards = 4;
constexpr int kAudioParityShards = 2;

// A packet handed out of the queue: `length` bytes of RTP header and payload at `data`, or a lost
// packet when `length` is 0. Allocated by the queue with malloc; the taker frees it.
struct AudioQueuedPacket
{
    BoundedQueueEntry entry; // for the decode queue
    int length;
    char data[1];
};

// A packet or (length 0) a lost-packet marker as a queue item; null when out of memory.
AudioQueuedPacket* audioMakeQueuedPacket(const char* data, int length);

enum class AudioFecResult
{
    Drop,      // nothing to hand on now (the packet was kept, refused or was a duplicate)
    HandleNow, // the packet itself is the next one in sequence: hand it on as it is
    Ready,     // packets are ready: take them with audioFecTakePacket until it returns null
};

// Resets the queue. `fecSupported` is false for hosts whose parity the client cannot use.
void audioFecInitialize(bool fecSupported);
void audioFecCleanup();

// Adds one datagram of `length` bytes (at least the RTP header), its RTP fields still in network
// order. `nowMs` is the engine clock; `packetDurationMs` the negotiated duration.
AudioFecResult audioFecAddPacket(const char* packet, int length, uint64_t nowMs,
                                 int packetDurationMs);
// The next ready packet or lost-packet marker, or null.
AudioQueuedPacket* audioFecTakePacket();
