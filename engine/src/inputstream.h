// Stages 7 and 11 of a connection: the input stream. The StrmSend* operations (any thread) check
// their arguments, build a packet and queue it; the "InputSend" thread coalesces, rate-limits,
// encrypts and sends them over the control stream, or over TCP port 35043 for generations 3
// and 4.
//
// Initialise, destroy, start and stop run on the thread of StrmStartConnection /
// StrmStopConnection.
#pragma once

#include <cstdint>

// Stage 7: resets the queues, the cipher and the coalescing state. Cannot fail.
int initializeInputStream();
// Counter 7 of the stop sequence: frees the cipher and every packet record.
void destroyInputStream();
// Stage 11: the TCP connection of the oldest hosts, the sender thread, the start packet.
int startInputStream();
// Counter 11 of the stop sequence.
void stopInputStream();

// Tests: every packet the sender would hand to the transport goes to `hook` instead (the bytes
// as they would go out, after encryption), and start opens no TCP connection. The hook runs on
// "InputSend"; a non-zero result is a send failure. Null restores the real transport.
typedef int (*InputTransportHook)(const unsigned char* data, int length, uint8_t channel,
                                  bool reliable, bool moreData);
void inputSetTransportForTesting(InputTransportHook hook);
