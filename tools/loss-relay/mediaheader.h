// The few header fields of the host's media packets that the block-aware patterns need. Only
// unencrypted packets can be read; anything else is reported as "no block".
#pragma once

#include <cstddef>
#include <cstdint>

struct PacketInfo
{
    bool hasSequence = false; // at least an RTP header
    uint16_t sequence = 0;

    bool hasBlock = false; // the fields below are valid
    uint32_t frame = 0;    // video: host frame index; audio: block base sequence / 4
    int block = 0;         // FEC block of the frame, 0..3 (audio: 0)
    int lastBlock = 0;
    int shard = 0;        // index in the block: data 0..D-1, then parity D..D+P-1
    int dataShards = 0;   // D
    int parityShards = 0; // P
};

// RTP header, then the video frame header with the multi-FEC and FEC info fields.
PacketInfo parseVideoPacket(const uint8_t* data, size_t length);

// RTP data packets (payload type 97, four per block) and their FEC packets (127, two per block).
PacketInfo parseAudioPacket(const uint8_t* data, size_t length);
