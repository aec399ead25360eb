// Reed-Solomon erasure code over GF(2^8) (polynomial 0x11D, generator 2), bytewise over
// equal-length shards. The host protects video FEC blocks and audio blocks with parity shards of
// this code; the client only repairs lost data shards. Field, coding matrix and shard order are
// part of the wire format: a block is D data shards (0…D−1) followed by P parity shards (D…T−1).
//
// A coder is immutable after creation (and after an optional parity-row replacement), so one coder
// may serve several threads; each call works on the caller's buffers only. The field tables are
// built once, on the first creation, and never change.
#pragma once

#include <stdint.h>

typedef struct ReedSolomonCoder ReedSolomonCoder;

// Largest block: D + P shards.
#define RS_MAX_SHARDS 255

// A coder for `dataShards` D and `parityShards` P, with 1 <= D, 1 <= P and D + P <= 255; null on
// bad limits or memory shortage (after "err=%d\n" on standard error). The caller frees it with
// ReedSolomonFree.
ReedSolomonCoder* ReedSolomonCreate(int dataShards, int parityShards);
// Null is accepted.
void ReedSolomonFree(ReedSolomonCoder* coder);

// Replaces the coder's parity rows with `rows`, a row-major P × D matrix (row j gives parity
// shard j), copied; audio blocks use such fixed rows instead of the Cauchy rows. Must be done
// before the coder is shared. 0, or −1 on a null argument or when the dimensions differ from the
// coder's.
int ReedSolomonSetParityRows(ReedSolomonCoder* coder, const uint8_t* rows, int parityShards,
                             int dataShards);

// Repairs missing data shards in place. `shards` and `marks` hold `shardCount` entries, a multiple
// of T (each run of T is one block); a non-zero mark means the shard is missing. Every shard
// pointer, present or missing, refers to `shardSize` writable bytes; only the missing data shards
// are written, and missing parity shards are not rebuilt. Returns 0 when every block's data is
// complete (at once when no data shard is missing); −1 on bad arguments (a null pointer among
// them), when a block has fewer present parity shards than missing data shards, when its decode
// matrix cannot be inverted (after "singular matrix\n", "XXX pivot not found!\n" or
// "singular matrix 2\n" on standard error) or on memory shortage — and then no buffer has been
// written.
int ReedSolomonReconstruct(const ReedSolomonCoder* coder, uint8_t* const* shards,
                           const uint8_t* marks, int shardCount, int shardSize);

// Writes parity shards D…T−1 of one block from data shards 0…D−1 (`shards` holds T pointers to
// `shardSize` bytes). The client never computes parity (the host does); this serves tests, fuzzing
// and the benchmark. 0, or −1 on bad arguments or memory shortage.
int ReedSolomonEncode(const ReedSolomonCoder* coder, uint8_t* const* shards, int shardSize);

// Multiply-accumulate kernels, chosen once at start-up from the processor's features. Selecting
// one is for tests and the benchmark only, while no other thread uses the code.
typedef enum
{
    RS_KERNEL_SCALAR = 0,
    RS_KERNEL_SSSE3 = 1,
    RS_KERNEL_AVX2 = 2,
    RS_KERNEL_GFNI = 3, // AVX2 with the Galois-field affine instruction
} RS_KERNEL;

// 0, or −1 when this processor (or build) lacks the kernel; the selection is then unchanged.
int ReedSolomonSelectKernel(RS_KERNEL kernel);
RS_KERNEL ReedSolomonCurrentKernel(void);
