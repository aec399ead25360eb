// Stages 3 and 10 of a connection: the audio stream's UDP socket (opened by the RTSP handshake
// right after the audio SETUP, with its "AudioPing" thread), the "AudioRecv" and "AudioDec"
// threads, and the decode queue between them.
//
// Initialise, destroy, start and stop run on the thread of StrmStartConnection /
// StrmStopConnection; audioOpenSocketAndPing on the same thread during the handshake.
#pragma once

// Stage 3: resets the state. Cannot fail.
int initializeAudioStream();
// Counter 3 of the stop sequence: stops the pings, closes the socket, frees what is held.
void destroyAudioStream();
// The handshake, after the audio SETUP: binds the socket and starts the pings. 0 or an error,
// which the handshake does not act on.
int audioOpenSocketAndPing();
// Stage 10: the sink's init and start, then the threads. 0 or the error.
int startAudioStream();
// Counter 10 of the stop sequence.
void stopAudioStream();

// Tests: one datagram through the receive path on the calling thread, as "AudioRecv" would
// handle it (resynchronisation, FEC queue, hand-off); null data stands for a receive timeout.
// Between initialise and destroy, with no receive thread running; the sink must have direct
// submit or the items stay queued.
void audioReceiveDatagramForTesting(const char* data, int length);
