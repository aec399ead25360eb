// Stages 5 and 8 of a connection: the control stream with the host (ENet on generation 5 and
// later, TCP before), its threads "ControlRecv", "LossStats", "ReqIdrFrame", "CtrlAsyncCb" and
// "InvRefFrames", and the entry points the video and input streams call while it runs.
//
// Initialise and destroy run on the thread of StrmStartConnection / StrmStopConnection; so do
// start and stop. Every other function may be called from any engine thread while the stream runs
// (between start and stop); before and after that they do nothing or fail.
#pragma once

#include <stdint.h>

// Stage 5: resets the state and chooses the message tables. Cannot fail.
int initializeControlStream();
// Counter 5 of the stop sequence: frees ciphers, queues and their items.
void destroyControlStream();
// Stage 8: connects and starts the threads. 0 or the error.
int startControlStream();
// Counter 8 of the stop sequence: stops the threads, disconnects gracefully.
void stopControlStream();

// Input stream: sends an input packet as the input-data message on `channelId` with ENet packet
// `flags` (ENET_PACKET_FLAG_*); generations below 5 use the TCP form. `moreData` holds the flush
// back because another packet follows at once. 0, or negative on failure.
int sendInputPacketOnControlStream(const unsigned char* data, int length, uint8_t channelId,
                                   uint32_t flags, bool moreData);

// Input stream: pushes out what the control host has queued (ENet; nothing on TCP).
void flushControlStream();
// Input stream: whether reliable data sent to the control peer is not yet acknowledged.
bool controlStreamHasReliableDataInTransit();

// Whether the video stream may ask for reference-frame invalidation instead of key frames.
bool isReferenceFrameInvalidationEnabled();

// Video stream ("VideoRecv"): a new frame `frameNumber` was seen (feeds the connection status).
void connectionSawFrame(uint32_t frameNumber);
// Video stream: frame `frameNumber` was completely received and handed on.
void connectionReceivedCompleteFrame(uint32_t frameNumber);
// Video stream: frames `startFrame`..`endFrame` are lost; asks for invalidation or a key frame.
void connectionDetectedFrameLoss(uint32_t startFrame, uint32_t endFrame);
// Video stream, extended hosts: queues the 21-byte frame FEC status message; dropped when full.
void connectionSendFrameFecStatus(const uint8_t status[21]);

// Tests only, from one test thread: while held, every ENet sender (the RFI thread included)
// waits, so that requests pile up behind the one being sent. Release from the holding thread.
void controlHoldEnetSendsForTesting(bool hold);
// Tests only: loss ranges waiting for the "InvRefFrames" thread.
int controlQueuedRfiRangesForTesting();
