// Process-wide state of the one connection the engine serves, shared by the stage modules.
//
// Written by StrmStartConnection before the stages that read it run, and reset by the next start;
// the flags are atomic because every engine thread reads them.
#pragma once

#include "Strm.h"

#include "netplatform.h"
#include <atomic>

#include <cstdint>

struct HostVersion
{
    int major = 0;
    int minor = 0;
    int patch = 0;
    int build = 0;
};

// "a.b.c.d" as up to four decimal numbers; missing numbers read as 0; never rejected.
HostVersion StrmParseHostVersion(const char* text);

extern STREAM_SETTINGS StreamConfig;
extern CONNECTION_CALLBACKS ListenerCallbacks;
extern VIDEO_SINK_CALLBACKS VideoCallbacks;
extern AUDIO_SINK_CALLBACKS AudioCallbacks;
extern HostVersion AppVersion;
extern int ServerCodecModeSupport;
extern int NegotiatedVideoFormat;

// Private copy of the host address (freed by the stop sequence) and what name resolution found.
extern char* RemoteAddrString;
// Private copy of SERVER_INFORMATION.rtspSessionUrl (null when absent), freed with the address.
extern char* RtspSessionUrl;
extern sockaddr_storage RemoteAddr;
extern socklen_t RemoteAddrLen;
extern sockaddr_storage LocalAddr; // none until a stage learns it
extern socklen_t LocalAddrLen;

extern uint16_t RtspPortNumber;
extern uint16_t AudioPortNumber;
extern uint16_t VideoPortNumber;
extern uint16_t ControlPortNumber;

// The caller's render and audio contexts and flags, handed unchanged to the sinks.
extern void* RenderContext;
extern int DrFlags;
extern void* AudioContext;
extern int ArFlags;

// Set by the termination relay or by stop: no further termination is reported.
extern std::atomic<bool> ConnectionTerminated;
// Set only by stop: blocking waits inside the engine give up.
extern std::atomic<bool> ConnectionInterrupted;

bool IsExtendedHost();
bool IsHostVersionAtLeast7_1_431();
// major.minor.patch of the host version at least the given one.
bool IsHostVersionAtLeast(int major, int minor, int patch);
bool IsRtspOverEnet();

// The termination relay: any engine thread that finds the connection dead reports here. The first
// report of a connection wins; it reaches the caller's onConnectionTerminated on the "AsyncTerm"
// thread, which the stop sequence joins.
void StrmConnectionTerminated(int errorCode);

// One stage of the start sequence and the step of the stop sequence that undoes it. Stages whose
// streams are not built yet have empty operations.
struct StageOperations
{
    int (*start)(); // 0 or the stage's error code
    void (*stop)(); // undo; may be null
};

// Tests only: replaces a stage's operations (stage 1-11); a null start restores the built-in one.
void StrmSetStageOperationsForTesting(int stage, StageOperations operations);
