// Frame assembly: cuts the payload of each completed frame into the decode unit's buffers, tracks
// whether the decoder's references are intact (asking the host for an invalidation or a key frame
// when not), and hands finished units to the video sink directly, through the "VideoDec" thread
// or to a caller that pulls them.
//
// "VideoRecv" owns the assembly state and calls the first group of functions. Units are completed
// on whichever thread consumed them ("VideoRecv" with direct submit, "VideoDec", or the caller in
// pull mode); completion touches only the shared flags, which are atomic, and the unit queue.
#pragma once

#include "videopacket.h"

#include <cstdint>

// Stage 6: resets the assembly state and the unit queue.
void videoDepacketizerInitialize();
// Destroy: frees the units still queued and the frame under construction.
void videoDepacketizerCleanup();

// "VideoRecv": one data packet of a completed frame, in order. Takes the packet over.
// `frameReceiveTimeMs` is when the first packet of the frame's first FEC block arrived.
void videoDepacketizePacket(VideoPacket* packet, uint64_t frameReceiveTimeMs);
// "VideoRecv": the FEC blocks gave up on frame `frame` (or predict it will be lost).
void videoReportFrameLoss(uint32_t frame, bool speculative);
// Whether a key frame has been handed on yet (ends the watch for a first frame).
bool videoHadSuccessfulFrame();

// The unit queue, for "VideoDec" and pull mode. Waiting ends with false when the queue is shut
// down or woken; polling with false when it is empty.
bool videoWaitForUnit(PDECODE_UNIT* unit);
bool videoPollUnit(PDECODE_UNIT* unit);
void videoWakeUnitWaiter();
void videoShutdownUnitQueue();
// Returns a unit to the engine with the sink's status (DR_OK, DR_NEED_IDR, or anything else to
// just free it).
void videoCompleteUnit(PDECODE_UNIT unit, int status);
// Units handed out and not yet completed.
int videoUnitsOutstanding();
// Whether the sink has taken nothing yet and nothing was dropped: what it will take still begins
// at the host's first key frame, so asking for another one is only a delay. Any thread.
bool videoStartIntact();
