// Rewrites an H.264 sequence parameter set so that decoders hold no more than one reference frame
// (max_num_ref_frames and, when the VUI carries a bitstream restriction, max_dec_frame_buffering
// become 1): without host-side reference-frame invalidation this keeps the decoder from buffering
// frames and adding latency.
#pragma once

#include <cstddef>
#include <cstdint>

namespace H264SpsFixup {

// The most the rewrite may add to an SPS.
constexpr size_t kMaxGrowth = 16;

// `in` is one SPS NAL unit with its Annex B start code. Writes the rewritten unit, with the same
// start code, to `out` (capacity `outCapacity`) and returns its length; returns 0 when the input
// is not an SPS this can parse or the result would not fit, and the caller keeps the original.
size_t rewrite(const uint8_t* in, size_t inLength, uint8_t* out, size_t outCapacity);

} // namespace H264SpsFixup
