// The stream description the client announces to the host (the RTSP ANNOUNCE payload).
//
// Built on the handshake's thread from the connection's state (StreamConfig, AppVersion,
// NegotiatedVideoFormat, the ports, RemoteAddr and what the DESCRIBE reply taught the handshake).
#pragma once

#include <string>

// The bit rate the host is told to hold, "B": 80% of the caller's, less 500 for remote streams
// above 500, at most 100000.
int sdpAnnouncedBitrateKbps(int bitrateKbps, bool remote);

// Fills `description` with the SDP-like text. Also decides for the rest of the connection: the
// video packet size (32 lower when video encryption is on, as the tag and header take that room),
// the audio packet duration, whether the high-quality Opus layout is used, and, for hosts at
// least 7.1.431, whether audio is encrypted. False when an attribute cannot be built.
bool sdpBuildStreamDescription(std::string* description);
