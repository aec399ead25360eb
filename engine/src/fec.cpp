#include "fec.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RS_HAVE_X86 1
#else
#define RS_HAVE_X86 0
#endif

namespace {

// The field's primitive polynomial without its x^8 term; it is folded in when a product overflows.
constexpr unsigned kFieldReduction = 0x1D;

struct GaloisTables
{
    // exp repeats after 255 entries so that the sum of two logarithms indexes it directly.
    uint8_t exp[2 * 255];
    int log[256];
    uint8_t inverse[256];
    uint8_t mul[256][256];
    // The vector kernels' forms of "multiply by c", per coefficient c: the products of the 16 low
    // nibbles and of the 16 high nibbles, and the 8 × 8 bit matrix of the GFNI affine instruction.
    uint8_t nibble[256][32];
    uint64_t affine[256];
};

GaloisTables buildTables()
{
    GaloisTables t{};
    unsigned x = 1;
    for (int i = 0; i < 255; i++) {
        t.exp[i] = static_cast<uint8_t>(x);
        x <<= 1;
        if (x & 0x100) {
            x = (x & 0xFF) ^ kFieldReduction;
        }
    }
    for (int i = 255; i < 2 * 255; i++) {
        t.exp[i] = t.exp[i - 255];
    }
    t.log[0] = 255;
    for (int i = 0; i < 255; i++) {
        t.log[t.exp[i]] = i;
    }
    t.inverse[0] = 0;
    t.inverse[1] = 1;
    for (int v = 2; v < 256; v++) {
        t.inverse[v] = t.exp[255 - t.log[v]];
    }
    for (int a = 1; a < 256; a++) {
        for (int b = 1; b < 256; b++) {
            t.mul[a][b] = t.exp[(t.log[a] + t.log[b]) % 255];
        }
    }
    for (int c = 0; c < 256; c++) {
        // c ⊗ x = c ⊗ (x & 0x0F) XOR c ⊗ (x & 0xF0): two 16-entry lookups, done by byte shuffles.
        for (int v = 0; v < 16; v++) {
            t.nibble[c][v] = t.mul[c][v];
            t.nibble[c][16 + v] = t.mul[c][v << 4];
        }
        // Multiplying by c is linear over GF(2): output bit i takes the input bits j for which
        // bit i of c ⊗ 2^j is set. The affine instruction reads output bit i's row from byte 7 − i.
        uint64_t matrix = 0;
        for (int i = 0; i < 8; i++) {
            uint64_t row = 0;
            for (int j = 0; j < 8; j++) {
                row |= static_cast<uint64_t>((t.mul[c][1 << j] >> i) & 1) << j;
            }
            matrix |= row << (8 * (7 - i));
        }
        t.affine[c] = matrix;
    }
    return t;
}

const GaloisTables& gf()
{
    static const GaloisTables tables = buildTables();
    return tables;
}

// The work memory of one call, carved into pieces by the same code twice: first to measure, then,
// after allocate(), to hand out the pieces. Small areas (audio blocks) stay on the stack; larger
// ones are one heap allocation. The engine reports memory shortage as a code, so nothing throws.
class WorkArea
{
public:
    // `count` items of T; null while measuring.
    template <typename T>
    T* take(size_t count)
    {
        T* piece = base_ ? reinterpret_cast<T*>(base_ + used_) : nullptr;
        used_ += (count * sizeof(T) + 15) & ~static_cast<size_t>(15);
        return piece;
    }

    // Ends measuring; false on memory shortage.
    bool allocate()
    {
        if (used_ <= sizeof(local_)) {
            base_ = local_;
        } else {
            heap_.reset(new (std::nothrow) uint8_t[used_]);
            base_ = heap_.get();
        }
        used_ = 0;
        return base_ != nullptr;
    }

private:
    alignas(16) uint8_t local_[4096];
    std::unique_ptr<uint8_t[]> heap_;
    uint8_t* base_ = nullptr;
    size_t used_ = 0;
};

// ---- Multiply-accumulate kernels --------------------------------------------------------------
//
// out[k] = Σ_t coefs[k][t] ⊗ in[t] over `terms` inputs, byte by byte, for `outputs` outputs
// (`coefs` is outputs × terms, row-major). Outputs never alias inputs.

// Outputs handled per pass over the inputs: one input load serves the whole batch.
constexpr int kMaxBatch = 4;
// Widest vector a kernel uses, and the largest per-coefficient table.
constexpr int kMaxWidth = 32;
constexpr int kMaxEntry = 32;

// The vector kernels' work space: the coefficient tables, and the staging rows (with their pointer
// arrays) that let the last partial vector run through the vector loop.
struct Scratch
{
    uint8_t* tables;
    uint8_t* stageIn;
    uint8_t* stageOut;
    const uint8_t** stagedIn;
    uint8_t** stagedOut;

    void carve(WorkArea& work, int terms)
    {
        tables = work.take<uint8_t>(static_cast<size_t>(kMaxBatch) * terms * kMaxEntry);
        stageIn = work.take<uint8_t>(static_cast<size_t>(terms) * kMaxWidth);
        stageOut = work.take<uint8_t>(kMaxBatch * kMaxWidth);
        stagedIn = work.take<const uint8_t*>(terms);
        stagedOut = work.take<uint8_t*>(kMaxBatch);
    }
};

typedef void (*DotProductFn)(const uint8_t* coefs, int outputs, int terms, const uint8_t* const* in,
                             uint8_t* const* out, int size, const Scratch& scratch);

// The plain loop for one output over [begin, end): the first term is stored, the later ones
// are XORed in, terms with coefficient 0 are skipped.
void dotRange(const uint8_t* coefs, int terms, const uint8_t* const* in, uint8_t* out, int begin,
              int end)
{
    const GaloisTables& t = gf();
    for (int c = 0; c < terms; c++) {
        const uint8_t coef = coefs[c];
        const uint8_t* src = in[c];
        const uint8_t* row = t.mul[coef];
        if (c == 0) {
            if (coef == 0) {
                std::memset(out + begin, 0, end - begin);
            } else if (coef == 1) {
                std::memcpy(out + begin, src + begin, end - begin);
            } else {
                for (int i = begin; i < end; i++) {
                    out[i] = row[src[i]];
                }
            }
        } else if (coef == 1) {
            for (int i = begin; i < end; i++) {
                out[i] ^= src[i];
            }
        } else if (coef != 0) {
            for (int i = begin; i < end; i++) {
                out[i] ^= row[src[i]];
            }
        }
    }
}

void dotScalar(const uint8_t* coefs, int outputs, int terms, const uint8_t* const* in,
               uint8_t* const* out, int size, const Scratch&)
{
    for (int k = 0; k < outputs; k++) {
        dotRange(coefs + static_cast<size_t>(k) * terms, terms, in, out[k], 0, size);
    }
}

#if RS_HAVE_X86

// A vector kernel: per-coefficient tables (32 bytes of nibble products, or an 8-byte bit matrix)
// laid out term by term with a batch's outputs side by side, and one function per batch size that
// runs [0, end) for `end` a multiple of `width`.
typedef void (*TableFn)(const uint8_t* coefs, int batch, int terms, uint8_t* tables);
typedef void (*BatchFn)(const uint8_t* tables, int terms, const uint8_t* const* in,
                        uint8_t* const* out, int end);

struct VectorKernel
{
    int width;
    TableFn buildTables;
    BatchFn batches[kMaxBatch];
};

void nibbleTables(const uint8_t* coefs, int batch, int terms, uint8_t* tables)
{
    const GaloisTables& t = gf();
    for (int c = 0; c < terms; c++) {
        for (int k = 0; k < batch; k++) {
            std::memcpy(tables + (static_cast<size_t>(c) * batch + k) * 32,
                        t.nibble[coefs[static_cast<size_t>(k) * terms + c]], 32);
        }
    }
}

void affineTables(const uint8_t* coefs, int batch, int terms, uint8_t* tables)
{
    const GaloisTables& t = gf();
    for (int c = 0; c < terms; c++) {
        for (int k = 0; k < batch; k++) {
            std::memcpy(tables + (static_cast<size_t>(c) * batch + k) * 8,
                        &t.affine[coefs[static_cast<size_t>(k) * terms + c]], 8);
        }
    }
}

template <int N>
__attribute__((target("ssse3"))) void
batchSsse3(const uint8_t* tables, int terms, const uint8_t* const* in, uint8_t* const* out, int end)
{
    const __m128i nibble = _mm_set1_epi8(0x0F);
    for (int off = 0; off < end; off += 16) {
        __m128i acc[N];
        for (int k = 0; k < N; k++) {
            acc[k] = _mm_setzero_si128();
        }
        const uint8_t* entry = tables;
        for (int c = 0; c < terms; c++) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[c] + off));
            const __m128i lo = _mm_and_si128(x, nibble);
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
            for (int k = 0; k < N; k++, entry += 32) {
                const __m128i tl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry));
                const __m128i th = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry + 16));
                acc[k] = _mm_xor_si128(
                    acc[k], _mm_xor_si128(_mm_shuffle_epi8(tl, lo), _mm_shuffle_epi8(th, hi)));
            }
        }
        for (int k = 0; k < N; k++) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out[k] + off), acc[k]);
        }
    }
}

template <int N>
__attribute__((target("avx2"))) void
batchAvx2(const uint8_t* tables, int terms, const uint8_t* const* in, uint8_t* const* out, int end)
{
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    for (int off = 0; off < end; off += 32) {
        __m256i acc[N];
        for (int k = 0; k < N; k++) {
            acc[k] = _mm256_setzero_si256();
        }
        const uint8_t* entry = tables;
        for (int c = 0; c < terms; c++) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + off));
            const __m256i lo = _mm256_and_si256(x, nibble);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
            for (int k = 0; k < N; k++, entry += 32) {
                const __m256i tl = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry)));
                const __m256i th = _mm256_broadcastsi128_si256(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(entry + 16)));
                acc[k] = _mm256_xor_si256(acc[k], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo),
                                                                   _mm256_shuffle_epi8(th, hi)));
            }
        }
        for (int k = 0; k < N; k++) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k] + off), acc[k]);
        }
    }
}

// Two vectors per step while they last: one matrix broadcast then serves 64 bytes.
template <int N>
__attribute__((target("avx2,gfni"))) void
batchGfni(const uint8_t* tables, int terms, const uint8_t* const* in, uint8_t* const* out, int end)
{
    int off = 0;
    for (; off + 64 <= end; off += 64) {
        __m256i acc0[N];
        __m256i acc1[N];
        for (int k = 0; k < N; k++) {
            acc0[k] = _mm256_setzero_si256();
            acc1[k] = _mm256_setzero_si256();
        }
        const uint8_t* entry = tables;
        for (int c = 0; c < terms; c++) {
            const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + off));
            const __m256i x1 =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + off + 32));
            for (int k = 0; k < N; k++, entry += 8) {
                long long bits;
                std::memcpy(&bits, entry, 8);
                const __m256i m = _mm256_set1_epi64x(bits);
                acc0[k] = _mm256_xor_si256(acc0[k], _mm256_gf2p8affine_epi64_epi8(x0, m, 0));
                acc1[k] = _mm256_xor_si256(acc1[k], _mm256_gf2p8affine_epi64_epi8(x1, m, 0));
            }
        }
        for (int k = 0; k < N; k++) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k] + off), acc0[k]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k] + off + 32), acc1[k]);
        }
    }
    if (off < end) {
        __m256i acc[N];
        for (int k = 0; k < N; k++) {
            acc[k] = _mm256_setzero_si256();
        }
        const uint8_t* entry = tables;
        for (int c = 0; c < terms; c++) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[c] + off));
            for (int k = 0; k < N; k++, entry += 8) {
                long long bits;
                std::memcpy(&bits, entry, 8);
                acc[k] = _mm256_xor_si256(
                    acc[k], _mm256_gf2p8affine_epi64_epi8(x, _mm256_set1_epi64x(bits), 0));
            }
        }
        for (int k = 0; k < N; k++) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[k] + off), acc[k]);
        }
    }
}

const VectorKernel kSsse3 = {
    16, nibbleTables, {batchSsse3<1>, batchSsse3<2>, batchSsse3<3>, batchSsse3<4>}};
const VectorKernel kAvx2 = {
    32, nibbleTables, {batchAvx2<1>, batchAvx2<2>, batchAvx2<3>, batchAvx2<4>}};
const VectorKernel kGfni = {
    32, affineTables, {batchGfni<1>, batchGfni<2>, batchGfni<3>, batchGfni<4>}};

// Runs the outputs in batches. The last partial vector is copied into zero-padded staging rows
// and run through the same vector loop, which costs far less than a scalar pass over every input.
void dotVector(const VectorKernel& kernel, const uint8_t* coefs, int outputs, int terms,
               const uint8_t* const* in, uint8_t* const* out, int size, const Scratch& scratch)
{
    const int vectorEnd = size - size % kernel.width;
    const int tail = size - vectorEnd;
    if (tail > 0) {
        for (int c = 0; c < terms; c++) {
            uint8_t* row = scratch.stageIn + static_cast<size_t>(c) * kMaxWidth;
            std::memset(row, 0, kMaxWidth);
            std::memcpy(row, in[c] + vectorEnd, tail);
            scratch.stagedIn[c] = row;
        }
        for (int k = 0; k < kMaxBatch; k++) {
            scratch.stagedOut[k] = scratch.stageOut + k * kMaxWidth;
        }
    }
    for (int first = 0; first < outputs; first += kMaxBatch) {
        const int batch = outputs - first < kMaxBatch ? outputs - first : kMaxBatch;
        const BatchFn run = kernel.batches[batch - 1];
        kernel.buildTables(coefs + static_cast<size_t>(first) * terms, batch, terms,
                           scratch.tables);
        if (vectorEnd > 0) {
            run(scratch.tables, terms, in, out + first, vectorEnd);
        }
        if (tail > 0) {
            run(scratch.tables, terms, scratch.stagedIn, scratch.stagedOut, kernel.width);
            for (int k = 0; k < batch; k++) {
                std::memcpy(out[first + k] + vectorEnd, scratch.stagedOut[k], tail);
            }
        }
    }
}

void dotSsse3(const uint8_t* coefs, int outputs, int terms, const uint8_t* const* in,
              uint8_t* const* out, int size, const Scratch& scratch)
{
    dotVector(kSsse3, coefs, outputs, terms, in, out, size, scratch);
}

void dotAvx2(const uint8_t* coefs, int outputs, int terms, const uint8_t* const* in,
             uint8_t* const* out, int size, const Scratch& scratch)
{
    dotVector(kAvx2, coefs, outputs, terms, in, out, size, scratch);
}

void dotGfni(const uint8_t* coefs, int outputs, int terms, const uint8_t* const* in,
             uint8_t* const* out, int size, const Scratch& scratch)
{
    dotVector(kGfni, coefs, outputs, terms, in, out, size, scratch);
}

#endif // RS_HAVE_X86

bool kernelSupported(RS_KERNEL kernel)
{
#if RS_HAVE_X86
    __builtin_cpu_init();
#endif
    switch (kernel) {
    case RS_KERNEL_SCALAR:
        return true;
#if RS_HAVE_X86
    case RS_KERNEL_SSSE3:
        return __builtin_cpu_supports("ssse3");
    case RS_KERNEL_AVX2:
        return __builtin_cpu_supports("avx2");
    case RS_KERNEL_GFNI:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
#endif
    default:
        return false;
    }
}

RS_KERNEL bestKernel()
{
    for (RS_KERNEL k : {RS_KERNEL_GFNI, RS_KERNEL_AVX2, RS_KERNEL_SSSE3}) {
        if (kernelSupported(k)) {
            return k;
        }
    }
    return RS_KERNEL_SCALAR;
}

std::atomic<RS_KERNEL>& selectedKernel()
{
    static std::atomic<RS_KERNEL> kernel{bestKernel()};
    return kernel;
}

DotProductFn dotProduct()
{
    switch (selectedKernel().load(std::memory_order_relaxed)) {
#if RS_HAVE_X86
    case RS_KERNEL_SSSE3:
        return dotSsse3;
    case RS_KERNEL_AVX2:
        return dotAvx2;
    case RS_KERNEL_GFNI:
        return dotGfni;
#endif
    default:
        return dotScalar;
    }
}

// ---- Matrix inversion -------------------------------------------------------------------------

// Gauss-Jordan with full pivoting over an n × n row-major matrix, in place. Each step's pivot row
// and column are recorded; the columns stay permuted until undoColumnSwaps() puts them back, so
// that a caller needing only a few rows of the inverse fixes only those. False when the matrix is
// singular; its content is then unspecified.
struct Inversion
{
    int* pivotCount;
    int* pivotRows;
    int* pivotCols;
    uint8_t* unitRow;
    uint8_t* rowCopy;

    void carve(WorkArea& work, int n)
    {
        pivotCount = work.take<int>(n);
        pivotRows = work.take<int>(n);
        pivotCols = work.take<int>(n);
        unitRow = work.take<uint8_t>(n);
        rowCopy = work.take<uint8_t>(n);
    }
};

bool eliminate(uint8_t* a, int n, const Inversion& w)
{
    const GaloisTables& t = gf();
    int* pivotCount = w.pivotCount;
    uint8_t* unitRow = w.unitRow;
    std::memset(pivotCount, 0, n * sizeof(int));
    std::memset(unitRow, 0, n);

    for (int col = 0; col < n; col++) {
        int irow = -1;
        int icol = -1;
        if (a[col * n + col] != 0 && pivotCount[col] != 1) {
            irow = col;
            icol = col;
        } else {
            for (int row = 0; row < n && irow < 0; row++) {
                if (pivotCount[row] == 1) {
                    continue;
                }
                for (int ix = 0; ix < n; ix++) {
                    if (pivotCount[ix] == 0) {
                        if (a[row * n + ix] != 0) {
                            irow = row;
                            icol = ix;
                            break;
                        }
                    } else if (pivotCount[ix] > 1) {
                        std::fprintf(stderr, "singular matrix\n");
                        return false;
                    }
                }
            }
            if (irow < 0) {
                std::fprintf(stderr, "XXX pivot not found!\n");
                return false;
            }
        }

        pivotCount[icol]++;
        // The pivot row moves to the row of its column, so that row positions and column counts
        // stay in step.
        if (irow != icol) {
            std::memcpy(w.rowCopy, a + irow * n, n);
            std::memcpy(a + irow * n, a + icol * n, n);
            std::memcpy(a + icol * n, w.rowCopy, n);
        }
        w.pivotRows[col] = irow;
        w.pivotCols[col] = icol;

        uint8_t* pivotRow = a + icol * n;
        uint8_t c = pivotRow[icol];
        if (c == 0) {
            std::fprintf(stderr, "singular matrix 2\n");
            return false;
        }
        if (c != 1) {
            const uint8_t* scale = t.mul[t.inverse[c]];
            pivotRow[icol] = 1;
            for (int ix = 0; ix < n; ix++) {
                pivotRow[ix] = scale[pivotRow[ix]];
            }
        }

        // Eliminating with a unit row changes nothing, and most rows of a decode matrix are unit
        // rows of present data shards.
        unitRow[icol] = 1;
        if (std::memcmp(pivotRow, unitRow, n) != 0) {
            for (int ix = 0; ix < n; ix++) {
                if (ix == icol) {
                    continue;
                }
                uint8_t* row = a + ix * n;
                c = row[icol];
                if (c == 0) {
                    continue;
                }
                row[icol] = 0;
                const uint8_t* m = t.mul[c];
                for (int k = 0; k < n; k++) {
                    row[k] ^= m[pivotRow[k]];
                }
            }
        }
        unitRow[icol] = 0;
    }

    return true;
}

// The last part of the inversion: the column swaps in reverse order, on `count` rows of n.
void undoColumnSwaps(uint8_t* rows, int count, int n, const Inversion& w)
{
    for (int col = n - 1; col >= 0; col--) {
        const int r = w.pivotRows[col];
        const int c = w.pivotCols[col];
        if (r == c) {
            continue;
        }
        if (r < 0 || r >= n) {
            std::fprintf(stderr, "AARGH, indxr[col] %d\n", r);
        } else if (c < 0 || c >= n) {
            std::fprintf(stderr, "AARGH, indxc[col] %d\n", c);
        } else {
            for (int row = 0; row < count; row++) {
                uint8_t* p = rows + static_cast<size_t>(row) * n;
                const uint8_t tmp = p[r];
                p[r] = p[c];
                p[c] = tmp;
            }
        }
    }
}

} // namespace

struct ReedSolomonCoder
{
    int dataShards;   // D
    int parityShards; // P
    int totalShards;  // T = D + P
    // T × D, row-major: D identity rows, then the P parity rows.
    std::unique_ptr<uint8_t[]> matrix;

    const uint8_t* parityRows() const { return matrix.get() + dataShards * dataShards; }
};

ReedSolomonCoder* ReedSolomonCreate(int dataShards, int parityShards)
{
    if (dataShards < 1 || parityShards < 1 || dataShards + parityShards > RS_MAX_SHARDS) {
        std::fprintf(stderr, "err=%d\n", 1);
        return nullptr;
    }
    const GaloisTables& t = gf();
    const int total = dataShards + parityShards;

    auto coder = std::unique_ptr<ReedSolomonCoder>(new (std::nothrow) ReedSolomonCoder{});
    if (!coder) {
        std::fprintf(stderr, "err=%d\n", 2);
        return nullptr;
    }
    coder->dataShards = dataShards;
    coder->parityShards = parityShards;
    coder->totalShards = total;
    coder->matrix.reset(new (std::nothrow) uint8_t[static_cast<size_t>(total) * dataShards]);
    if (!coder->matrix) {
        std::fprintf(stderr, "err=%d\n", 3);
        return nullptr;
    }

    uint8_t* m = coder->matrix.get();
    std::memset(m, 0, static_cast<size_t>(total) * dataShards);
    for (int i = 0; i < dataShards; i++) {
        m[i * dataShards + i] = 1;
    }
    // A Cauchy matrix: every square submatrix is invertible, so any D of the T shards rebuild the
    // block.
    for (int j = 0; j < parityShards; j++) {
        for (int i = 0; i < dataShards; i++) {
            m[(dataShards + j) * dataShards + i] = t.inverse[(parityShards + i) ^ j];
        }
    }
    return coder.release();
}

void ReedSolomonFree(ReedSolomonCoder* coder)
{
    delete coder;
}

int ReedSolomonSetParityRows(ReedSolomonCoder* coder, const uint8_t* rows, int parityShards,
                             int dataShards)
{
    if (!coder || !rows || parityShards != coder->parityShards || dataShards != coder->dataShards) {
        return -1;
    }
    std::memcpy(coder->matrix.get() + dataShards * dataShards, rows,
                static_cast<size_t>(parityShards) * dataShards);
    return 0;
}

int ReedSolomonReconstruct(const ReedSolomonCoder* coder, uint8_t* const* shards,
                           const uint8_t* marks, int shardCount, int shardSize)
{
    if (!coder || !shards || !marks || shardSize < 0 || shardCount <= 0 ||
        shardCount % coder->totalShards != 0) {
        return -1;
    }
    for (int k = 0; k < shardCount; k++) {
        if (!shards[k]) {
            return -1;
        }
    }
    const int d = coder->dataShards;
    const int p = coder->parityShards;
    const int total = coder->totalShards;
    const int groups = shardCount / total;

    // First every block is checked and its decode rows computed; only then is anything written,
    // so a failing block leaves all buffers as they were.
    int missingTotal = 0;
    for (int g = 0; g < groups; g++) {
        const uint8_t* gm = marks + g * total;
        int missing = 0;
        int parityPresent = 0;
        for (int k = 0; k < d; k++) {
            missing += gm[k] != 0;
        }
        for (int j = 0; j < p; j++) {
            parityPresent += gm[d + j] == 0;
        }
        if (missing > parityPresent) {
            return -1;
        }
        missingTotal += missing;
    }
    if (missingTotal == 0) {
        return 0;
    }

    // Per block: the missing data shards, the D input shards, and the rows rebuilding the former.
    const size_t blockInts = static_cast<size_t>(groups) * d;
    int* missingIdx;
    int* inputIdx;
    int* missingCount;
    uint8_t* rows;
    uint8_t* decode;
    const uint8_t** inputs;
    uint8_t** outputs;
    Inversion inversion;
    Scratch scratch;
    WorkArea work;
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1 && !work.allocate()) {
            return -1;
        }
        missingIdx = work.take<int>(blockInts);
        inputIdx = work.take<int>(blockInts);
        missingCount = work.take<int>(groups);
        rows = work.take<uint8_t>(static_cast<size_t>(missingTotal) * d);
        decode = work.take<uint8_t>(static_cast<size_t>(d) * d);
        inputs = work.take<const uint8_t*>(d);
        outputs = work.take<uint8_t*>(d);
        inversion.carve(work, d);
        scratch.carve(work, d);
    }

    uint8_t* groupRows = rows;
    for (int g = 0; g < groups; g++) {
        const uint8_t* gm = marks + g * total;
        int* missing = missingIdx + g * d;
        int* input = inputIdx + g * d;
        int m = 0;
        int n = 0;
        for (int k = 0; k < d; k++) {
            if (gm[k]) {
                missing[m++] = k;
            } else {
                input[n++] = k;
            }
        }
        missingCount[g] = m;
        if (m == 0) {
            continue;
        }
        for (int j = 0; j < p && n < d; j++) {
            if (!gm[d + j]) {
                input[n++] = d + j;
            }
        }
        for (int r = 0; r < d; r++) {
            std::memcpy(decode + r * d, coder->matrix.get() + input[r] * d, d);
        }
        if (!eliminate(decode, d, inversion)) {
            return -1;
        }
        // Column swaps move no row, and only the rows of the missing shards are used.
        for (int e = 0; e < m; e++) {
            std::memcpy(groupRows + e * d, decode + missing[e] * d, d);
        }
        undoColumnSwaps(groupRows, m, d, inversion);
        groupRows += m * d;
    }

    const DotProductFn dot = dotProduct();
    groupRows = rows;
    for (int g = 0; g < groups; g++) {
        const int m = missingCount[g];
        if (m == 0) {
            continue;
        }
        uint8_t* const* block = shards + g * total;
        for (int c = 0; c < d; c++) {
            inputs[c] = block[inputIdx[g * d + c]];
        }
        for (int e = 0; e < m; e++) {
            outputs[e] = block[missingIdx[g * d + e]];
        }
        dot(groupRows, m, d, inputs, outputs, shardSize, scratch);
        groupRows += m * d;
    }
    return 0;
}

int ReedSolomonEncode(const ReedSolomonCoder* coder, uint8_t* const* shards, int shardSize)
{
    if (!coder || !shards || shardSize < 0) {
        return -1;
    }
    for (int k = 0; k < coder->totalShards; k++) {
        if (!shards[k]) {
            return -1;
        }
    }
    WorkArea work;
    Scratch scratch;
    scratch.carve(work, coder->dataShards);
    if (!work.allocate()) {
        return -1;
    }
    scratch.carve(work, coder->dataShards);
    dotProduct()(coder->parityRows(), coder->parityShards, coder->dataShards, shards,
                 shards + coder->dataShards, shardSize, scratch);
    return 0;
}

int ReedSolomonSelectKernel(RS_KERNEL kernel)
{
    if (!kernelSupported(kernel)) {
        return -1;
    }
    selectedKernel().store(kernel, std::memory_order_relaxed);
    return 0;
}

RS_KERNEL ReedSolomonCurrentKernel(void)
{
    return selectedKernel().load(std::memory_order_relaxed);
}
