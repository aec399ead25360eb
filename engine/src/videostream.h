// Stages 6 and 9 of a connection: the video stream's UDP socket, its threads "VideoRecv",
// "VideoPing" and "VideoDec", and the entry points of the video sink's pull mode.
//
// Initialise, destroy, start and stop run on the thread of StrmStartConnection /
// StrmStopConnection. "VideoRecv" owns the FEC and assembly state while the stream runs.
#pragma once

#include <cstdint>

// Stage 6: resets the state for the negotiated stream. Cannot fail.
int initializeVideoStream();
// Counter 6 of the stop sequence: frees what the stream still holds.
void destroyVideoStream();
// Stage 9: the sink's setup and start, the socket and the threads. 0 or the error.
int startVideoStream();
// Counter 9 of the stop sequence: stops the sink and the threads, closes the socket.
void stopVideoStream();

// Tests: runs one datagram through the receive path as "VideoRecv" would (decryption, FEC,
// assembly), on the calling thread, between initialise and destroy, with no receive thread
// running. `data` is the datagram as sent by the host.
void videoReceiveDatagramForTesting(const char* data, int length);
