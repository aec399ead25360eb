// The video stream's FEC blocks: puts each block of a frame back together from the packets as they
// arrive (in any order, with duplicates), repairs missing data shards with the erasure code, and
// hands the data packets of each completed frame, in order, to the depacketizer.
//
// Everything here runs on "VideoRecv" (stage 6 initialises and the stop sequence cleans up while
// that thread is not running).
#pragma once

#include "videopacket.h"

#include <cstdint>

// Resets the block state for packets of at most `shardBytes` plaintext bytes; also builds the
// erasure code's tables.
void videoFecInitialize(int shardBytes);
// Frees the packets still held.
void videoFecCleanup();

// Takes one received packet (data, length and parsed fields set). Returns true when the packet
// was kept (the caller needs a new buffer for the next datagram); false leaves it with the caller.
bool videoFecAddPacket(VideoPacket* packet, uint64_t nowMs);

// The frame whose blocks are being collected; datagrams of earlier frames are useless.
uint32_t videoFecCurrentFrame();
