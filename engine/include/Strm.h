// Public interface of the streaming protocol engine: the records the caller fills in and the
// `Strm` calls. The connection stages arrive with the engine core; this holds what the host HTTP
// client and the session already share with the engine.
//
// Plain C-style records; no Qt. All calls may be made from any thread unless noted.
#pragma once

#include <stdint.h>

#define VFMT_H264 0x0001
#define VFMT_H264_444 0x0004
#define VFMT_HEVC 0x0100
#define VFMT_HEVC_MAIN10 0x0200
#define VFMT_HEVC_444 0x0400
#define VFMT_HEVC_444_10 0x0800
#define VFMT_AV1 0x1000
#define VFMT_AV1_MAIN10 0x2000
#define VFMT_AV1_444 0x4000
#define VFMT_AV1_444_10 0x8000

#define VFMT_MASK_H264 0x000F
#define VFMT_MASK_HEVC 0x0F00
#define VFMT_MASK_AV1 0xF000
#define VFMT_MASK_10BIT 0xAA00
#define VFMT_MASK_YUV444 0xCC04

// Stream parameters, filled by the caller (21 32-bit fields).
typedef struct _STREAM_SETTINGS
{
    int width;           // pixels
    int height;          // pixels (rounded down to even by the engine)
    int fps;             // frames per second
    int bitrateKbps;     // video bit rate
    int packetSize;      // video payload bytes per RTP packet (rounded down to a multiple of 16)
    int locality;        // 0 local, 1 remote, 2 decide from the host address
    int audioLayout;     // bits 0-7 0xCA; bits 8-15 channel count; bits 16-31 channel mask
    int videoFormats;    // VFMT_* bits the client can decode
    int refreshRateX100; // client display refresh rate x 100
    int colorSpace;      // chosen by the decoder; 2 = Rec. 2020
    int colorRange;      // 0 or 1
    int encryptionFlags; // bit 0 audio, bit 1 video
    char aesKey[16];     // session AES-128 key (the launch's "rikey")
    char aesIv[16];      // first four bytes, big-endian, are the key id ("rikeyid")
    int enableMic;       // non-zero: set up the microphone stream (low byte read)
} STREAM_SETTINGS, *PSTREAM_SETTINGS;

#define AUDIO_LAYOUT_MAGIC 0xCA

// Zeroes every field.
void StrmInitializeStreamConfiguration(PSTREAM_SETTINGS streamSettings);

// Text the host HTTP client appends to the query of its launch or resume request.
const char* StrmGetLaunchUrlQueryParameters(void);
