// What the user is told when a stream ends. Any thread may call; the texts are translatable.
#pragma once

#include <QString>

// The message for termination code `errorCode` (the engine's STRM_ERR_* codes, a host's reason,
// or a socket error); empty for a graceful end (0). `failingPorts` names the ports worth checking
// ("UDP 47998, UDP 48000"), used for the no-video case.
QString terminationMessage(int errorCode, const QString& failingPorts);
