// Throughput of the stream's erasure code beside two independent libraries of the same code:
// jerasure (Cauchy matrix over GF(2^8) with polynomial 0x11D) and Intel's ISA-L (same field,
// given the same Cauchy matrix explicitly). All three work on the same shards.
//
// Bytes processed = bytes written: the parity shards (P × shard size) per encode, the lost shards
// (lost × shard size) per repair. A repair is the whole job (matrix inversion and coding) for
// every library; ISA-L's two steps are also timed apart ("isal_invert": the inversion and its
// tables, nothing written; "isal_code": the coding with tables made once), because its users
// may keep the tables of a loss pattern. Blocks:
//   video: D = 40 / 80 data shards of 1408 bytes, 20 % parity, 2 / 4 data shards lost;
//   audio: D = 4, P = 2, shards of 128 bytes, 2 data shards lost.
#include "fec.h"

#include <benchmark/benchmark.h>

#include <cauchy.h>
#include <isa-l/erasure_code.h>
#include <jerasure.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Shape
{
    const char* name;
    int d, p, size, lost;
};

const Shape kShapes[] = {
    {"video40", 40, 8, 1408, 2},
    {"video80", 80, 16, 1408, 4},
    {"audio", 4, 2, 128, 2},
};

// One block in the three libraries' formats, with the Cauchy rows taken from jerasure.
struct Fixture
{
    explicit Fixture(const Shape& s)
        : shape(s), total(s.d + s.p), buffers(total, std::vector<uint8_t>(s.size)),
          coder(ReedSolomonCreate(s.d, s.p), &ReedSolomonFree),
          cauchy(cauchy_original_coding_matrix(s.d, s.p, 8), &std::free)
    {
        std::mt19937 rng(s.d);
        for (int k = 0; k < s.d; k++) {
            for (auto& b : buffers[k]) {
                b = static_cast<uint8_t>(rng());
            }
        }
        for (auto& b : buffers) {
            shards.push_back(b.data());
        }
        ReedSolomonEncode(coder.get(), shards.data(), s.size);
        original = buffers;
        // Lost data shards spread over the block.
        marks.assign(total, 0);
        for (int e = 0; e < s.lost; e++) {
            const int k = e * s.d / s.lost + 1;
            marks[k] = 1;
            lostShards.push_back(k);
        }
        fullMatrix.assign(static_cast<size_t>(total) * s.d, 0);
        for (int i = 0; i < s.d; i++) {
            fullMatrix[i * s.d + i] = 1;
        }
        for (int i = 0; i < s.p * s.d; i++) {
            fullMatrix[s.d * s.d + i] = static_cast<uint8_t>(cauchy.get()[i]);
        }
    }

    bool dataIntact() const
    {
        for (int k = 0; k < shape.d; k++) {
            if (buffers[k] != original[k]) {
                return false;
            }
        }
        return true;
    }

    void spoilLost()
    {
        for (int k : lostShards) {
            std::memset(buffers[k].data(), 0xEE, shape.size);
        }
    }

    char** dataChars() { return reinterpret_cast<char**>(shards.data()); }
    char** parityChars() { return reinterpret_cast<char**>(shards.data() + shape.d); }

    Shape shape;
    int total;
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<std::vector<uint8_t>> original;
    std::vector<uint8_t*> shards;
    std::vector<uint8_t> marks;
    std::vector<int> lostShards;
    std::unique_ptr<ReedSolomonCoder, decltype(&ReedSolomonFree)> coder;
    std::unique_ptr<int, decltype(&std::free)> cauchy;
    std::vector<uint8_t> fullMatrix; // T × D: identity, then the Cauchy rows
};

void setEncodedBytes(benchmark::State& state, const Shape& s)
{
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.p) * s.size);
}

void setRepairedBytes(benchmark::State& state, const Shape& s)
{
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.lost) * s.size);
}

// Ours, with the kernel picked at start-up (or the scalar loop when `scalar`).
void encodeOurs(benchmark::State& state, const Shape& s, bool scalar)
{
    Fixture f(s);
    const RS_KERNEL before = ReedSolomonCurrentKernel();
    if (scalar) {
        ReedSolomonSelectKernel(RS_KERNEL_SCALAR);
    }
    for (auto _ : state) {
        ReedSolomonEncode(f.coder.get(), f.shards.data(), s.size);
        benchmark::DoNotOptimize(f.shards[s.d][0]);
    }
    ReedSolomonSelectKernel(before);
    setEncodedBytes(state, s);
}

void reconstructOurs(benchmark::State& state, const Shape& s, bool scalar)
{
    Fixture f(s);
    const RS_KERNEL before = ReedSolomonCurrentKernel();
    if (scalar) {
        ReedSolomonSelectKernel(RS_KERNEL_SCALAR);
    }
    f.spoilLost();
    for (auto _ : state) {
        if (ReedSolomonReconstruct(f.coder.get(), f.shards.data(), f.marks.data(), f.total,
                                   s.size) != 0) {
            state.SkipWithError("repair failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    ReedSolomonSelectKernel(before);
    if (!f.dataIntact()) {
        state.SkipWithError("repair gave wrong data");
    }
    setRepairedBytes(state, s);
}

void encodeJerasure(benchmark::State& state, const Shape& s)
{
    Fixture f(s);
    for (auto _ : state) {
        jerasure_matrix_encode(s.d, s.p, 8, f.cauchy.get(), f.dataChars(), f.parityChars(), s.size);
        benchmark::DoNotOptimize(f.shards[s.d][0]);
    }
    if (f.buffers != f.original) {
        state.SkipWithError("jerasure parity differs");
    }
    setEncodedBytes(state, s);
}

void reconstructJerasure(benchmark::State& state, const Shape& s)
{
    Fixture f(s);
    std::vector<int> erasures = f.lostShards;
    erasures.push_back(-1);
    f.spoilLost();
    for (auto _ : state) {
        if (jerasure_matrix_decode(s.d, s.p, 8, f.cauchy.get(), 0, erasures.data(), f.dataChars(),
                                   f.parityChars(), s.size) != 0) {
            state.SkipWithError("jerasure repair failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    if (!f.dataIntact()) {
        state.SkipWithError("jerasure repair gave wrong data");
    }
    setRepairedBytes(state, s);
}

// ISA-L's tables depend only on the matrix, so an encoder prepares them once.
void encodeIsal(benchmark::State& state, const Shape& s)
{
    Fixture f(s);
    std::vector<uint8_t> tables(32 * s.d * s.p);
    ec_init_tables(s.d, s.p, f.fullMatrix.data() + s.d * s.d, tables.data());
    for (auto _ : state) {
        ec_encode_data(s.size, s.d, s.p, tables.data(), f.shards.data(), f.shards.data() + s.d);
        benchmark::DoNotOptimize(f.shards[s.d][0]);
    }
    if (f.buffers != f.original) {
        state.SkipWithError("ISA-L parity differs");
    }
    setEncodedBytes(state, s);
}

// A repair with ISA-L as its users write it: the first D surviving rows, inverted, the lost
// rows of the inverse turned into tables (`prepare`), then one pass over the survivors (`code`).
struct IsalRepair
{
    explicit IsalRepair(Fixture& f)
        : f(f), d(f.shape.d), decode(d * d), inverse(d * d), rows(f.shape.lost * d),
          tables(32 * d * f.shape.lost), survivors(d), outputs(f.shape.lost)
    {}

    bool prepare()
    {
        int n = 0;
        for (int k = 0; k < f.total && n < d; k++) {
            if (!f.marks[k]) {
                std::memcpy(&decode[n * d], &f.fullMatrix[k * d], d);
                survivors[n++] = f.shards[k];
            }
        }
        if (gf_invert_matrix(decode.data(), inverse.data(), d) != 0) {
            return false;
        }
        for (int e = 0; e < f.shape.lost; e++) {
            std::memcpy(&rows[e * d], &inverse[f.lostShards[e] * d], d);
            outputs[e] = f.shards[f.lostShards[e]];
        }
        ec_init_tables(d, f.shape.lost, rows.data(), tables.data());
        return true;
    }

    void code()
    {
        ec_encode_data(f.shape.size, d, f.shape.lost, tables.data(), survivors.data(),
                       outputs.data());
    }

    Fixture& f;
    const int d;
    std::vector<uint8_t> decode, inverse, rows, tables;
    std::vector<uint8_t*> survivors, outputs;
};

enum class IsalStep
{
    Whole,
    Invert,
    Code,
};

void reconstructIsal(benchmark::State& state, const Shape& s, IsalStep step)
{
    Fixture f(s);
    f.spoilLost();
    IsalRepair repair(f);
    if (step == IsalStep::Code && !repair.prepare()) {
        state.SkipWithError("ISA-L inversion failed");
        return;
    }
    for (auto _ : state) {
        if (step != IsalStep::Code && !repair.prepare()) {
            state.SkipWithError("ISA-L inversion failed");
            break;
        }
        if (step != IsalStep::Invert) {
            repair.code();
        }
        benchmark::ClobberMemory();
    }
    if (step == IsalStep::Invert) {
        repair.code(); // once, for the check below
    } else {
        setRepairedBytes(state, s);
    }
    if (!f.dataIntact()) {
        state.SkipWithError("ISA-L repair gave wrong data");
    }
}

void registerAll()
{
    for (const Shape& s : kShapes) {
        const std::string n = s.name;
        benchmark::RegisterBenchmark(("encode/" + n + "/ours").c_str(), encodeOurs, s, false);
        benchmark::RegisterBenchmark(("encode/" + n + "/ours_scalar").c_str(), encodeOurs, s, true);
        benchmark::RegisterBenchmark(("encode/" + n + "/jerasure").c_str(), encodeJerasure, s);
        benchmark::RegisterBenchmark(("encode/" + n + "/isal").c_str(), encodeIsal, s);
        benchmark::RegisterBenchmark(("reconstruct/" + n + "/ours").c_str(), reconstructOurs, s,
                                     false);
        benchmark::RegisterBenchmark(("reconstruct/" + n + "/ours_scalar").c_str(), reconstructOurs,
                                     s, true);
        benchmark::RegisterBenchmark(("reconstruct/" + n + "/jerasure").c_str(),
                                     reconstructJerasure, s);
        benchmark::RegisterBenchmark(("reconstruct/" + n + "/isal").c_str(), reconstructIsal, s,
                                     IsalStep::Whole);
        benchmark::RegisterBenchmark(("reconstruct/" + n + "/isal_invert").c_str(), reconstructIsal,
                                     s, IsalStep::Invert);
        benchmark::RegisterBenchmark(("reconstruct/" + n + "/isal_code").c_str(), reconstructIsal,
                                     s, IsalStep::Code);
    }
}

} // namespace

int main(int argc, char** argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
