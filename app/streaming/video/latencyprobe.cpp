#include "latencyprobe.h"

#include "Strm.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace LatencyProbe {

namespace {

constexpr int kMinCell = 8;
constexpr int kCellsPerWidth = 120;
// A stamp older than this is stale or garbage, not a latency.
constexpr uint32_t kMaxPlausibleMs = 10000;
// Samples kept for a benchmark at most (about three minutes at 60 fps).
constexpr size_t kMaxSamples = 10000;

std::atomic<int> s_Enabled{-1}; // -1: not read from the environment yet

std::mutex s_SamplesLock;
std::vector<Sample> s_Samples;
int s_DecodedFrames = 0;
// Decode times by frame number, for the frames between the decoder and the screen (at most the
// pacer's two queues and the frame being drawn).
constexpr int kDecodedSlots = 64;
struct DecodedSlot
{
    int frameNumber = -1;
    int64_t decodedUs = 0;
};
DecodedSlot s_Decoded[kDecodedSlots];

} // namespace

bool enabled()
{
    int state = s_Enabled.load();
    if (state < 0) {
        const char* value = std::getenv("HALVEX_LATENCY_PROBE");
        state = value != nullptr && std::strcmp(value, "1") == 0 ? 1 : 0;
        s_Enabled = state;
    }
    return state == 1;
}

void setEnabled(bool on)
{
    s_Enabled = on ? 1 : 0;
}

int cellSize(int width)
{
    const int size = (width / kCellsPerWidth) & ~1;
    return size < kMinCell ? kMinCell : size;
}

int64_t readStamp(const AVFrame* frame)
{
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) ||
        (desc->flags & AV_PIX_FMT_FLAG_RGB) || frame->data[0] == nullptr) {
        return -1;
    }
    const int cell = cellSize(frame->width);
    const int cells = 2 * kStampBits;
    if ((cells + 2) * cell > frame->width || 3 * cell > frame->height) {
        return -1;
    }
    // Luma samples are bytes, or 16-bit words above 8 bits (P010 keeps them in the high bits).
    const int depth = desc->comp[0].depth;
    const bool wide = depth > 8;
    const int shift = desc->comp[0].shift;
    const uint32_t middle = 1u << (depth - 1);
    const int y = frame->height - 2 * cell + cell / 2;
    const uint8_t* row = frame->data[0] + ptrdiff_t(y) * frame->linesize[0];
    uint64_t bits = 0;
    for (int i = 0; i < cells; i++) {
        const int x = cell + i * cell + cell / 2;
        uint32_t luma;
        if (wide) {
            uint16_t word;
            std::memcpy(&word, row + 2 * x, sizeof(word));
            luma = uint32_t(word) >> shift;
        } else {
            luma = row[x];
        }
        bits = bits << 1 | (luma >= middle ? 1 : 0);
    }
    const uint32_t value = uint32_t(bits >> kStampBits);
    const uint32_t inverted = uint32_t(bits);
    if (value != ~inverted) {
        return -1;
    }
    return value;
}

int64_t nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void frameDecoded(int frameNumber)
{
    const int64_t now = nowUs();
    std::lock_guard<std::mutex> guard(s_SamplesLock);
    s_DecodedFrames++;
    if (enabled()) {
        DecodedSlot& slot = s_Decoded[unsigned(frameNumber) % kDecodedSlots];
        slot.frameNumber = frameNumber;
        slot.decodedUs = now;
    }
}

void framePresented(const AVFrame* frame, int64_t renderStartUs, int64_t* packetToPresentMs,
                    int64_t* captureToPresentMs)
{
    const int64_t presentedUs = nowUs();
    const uint64_t now = StrmGetMillis();
    // The decoder's tags: pts = the engine time the frame's last packet arrived.
    *packetToPresentMs =
        frame->pts > 0 && uint64_t(frame->pts) <= now ? int64_t(now - frame->pts) : -1;
    *captureToPresentMs = -1;
    if (!enabled()) {
        return;
    }
    const int64_t stamp = readStamp(frame);
    if (stamp >= 0) {
        // Both clocks are the machine's monotonic clock in ms; the stamp keeps 32 bits.
        const uint32_t elapsed = uint32_t(now) - uint32_t(stamp);
        if (elapsed < kMaxPlausibleMs) {
            *captureToPresentMs = elapsed;
        }
    }
    const int frameNumber = int(reinterpret_cast<intptr_t>(frame->opaque));
    std::lock_guard<std::mutex> guard(s_SamplesLock);
    if (s_Samples.size() < kMaxSamples) {
        const DecodedSlot& slot = s_Decoded[unsigned(frameNumber) % kDecodedSlots];
        s_Samples.push_back(
            {frameNumber, uint32_t(*packetToPresentMs < 0 ? 0 : *packetToPresentMs),
             int32_t(*captureToPresentMs), *packetToPresentMs < 0 ? 0 : frame->pts * 1000,
             slot.frameNumber == frameNumber ? slot.decodedUs : 0, renderStartUs, presentedUs});
    }
}

std::vector<Sample> takeSamples(int* decodedFrames)
{
    std::lock_guard<std::mutex> guard(s_SamplesLock);
    std::vector<Sample> taken;
    taken.swap(s_Samples);
    if (decodedFrames != nullptr) {
        *decodedFrames = s_DecodedFrames;
    }
    s_DecodedFrames = 0;
    return taken;
}

} // namespace LatencyProbe
