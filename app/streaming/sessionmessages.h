// What the user is told when a stream ends. Any thread may call; the texts are translatable.
#pragma once

#include <QString>

// The message for termination code `errorCode` (the engine's STRM_ERR_* codes, a host's reason,
// or a socket error); empty for a graceful end (0). `failingPorts` names the ports worth checking
// ("UDP 47998, UDP 48000"), used for the no-video case.
QString terminationMessage(int errorCode, const QString& failingPorts);

// An error code as a user can read it: small codes in decimal, with the system's description when
// it has one ("111 (Connection refused)") or the engine's meaning for its own negative codes;
// larger ones, usually bit patterns, as 32-bit hexadecimal ("0x80030023").
QString errorCodeText(int errorCode);
