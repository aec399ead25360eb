// The relay proper: two UDP sockets, one towards the client and one towards the upstream host,
// and a single-threaded loop that passes datagrams between them through the loss pattern.
#pragma once

#include "options.h"

// Binds, prints the ready line and relays until SIGTERM/SIGINT or --max-seconds; writes the
// final statistics. Returns the process exit code. Must be called with SIGTERM and SIGINT
// blocked: the loop unblocks them only while it waits.
int runRelay(const RelayOptions& options);
