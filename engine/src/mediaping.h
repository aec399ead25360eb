// What the video and audio streams share about their UDP socket: telling the host's datagrams from
// a stranger's, and the pings that open the path through the host's NAT and tell it where to send.
#pragma once

#include "platform.h"
#include "sockets.h"

#include <cstdint>

// Whether a datagram came from the host's address (any port).
bool isFromRemoteHost(const struct sockaddr_storage* from);

// The body of a media ping thread: every 500 ms until `thread` is interrupted, sends to the host's
// `port` either the 16-character `payload` followed by a 32-bit big-endian counter from 1, or,
// without a payload, "PING". `name` prefixes a failed send's log line.
void runMediaPings(PLT_THREAD* thread, SOCKET socket, uint16_t port, const char* payload,
                   const char* name);
