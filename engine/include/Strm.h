// Public interface of the streaming protocol engine. The records and calls arrive with the
// connection stages; for now this holds the video-format bits that the session and the decoder
// share with the engine.
#pragma once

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
