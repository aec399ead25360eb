// Test-side video checks: decodes access units with libavcodec into per-frame MD5s computed the way
// the `ffmpeg` command's framemd5 muxer computes them, and runs that command on a file as the
// independent reference. Not thread-safe; one decoder per test thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace videocheck {

enum class Codec
{
    H264,
    HEVC,
    AV1
};

class AccessUnitDecoder
{
public:
    AccessUnitDecoder() = default;
    ~AccessUnitDecoder();
    AccessUnitDecoder(const AccessUnitDecoder&) = delete;
    AccessUnitDecoder& operator=(const AccessUnitDecoder&) = delete;

    // Opens the decoder libavcodec picks by default for the codec (the one the `ffmpeg` command
    // uses too, so checksums agree), single-threaded. Opening again replaces the previous decoder.
    bool open(Codec codec, std::string* why);

    // Feeds one whole access unit (Annex B for H.264/HEVC, trailing zero bytes allowed;
    // low-overhead OBUs for AV1) and appends the lower-case hex MD5 of every frame the decoder puts
    // out. The data is copied; false on a decode error, after appending what was put out before it.
    // The decoder stays usable after an error.
    bool decode(const uint8_t* data, size_t size, std::vector<std::string>* md5s, std::string* why);

    // Drains the frames still held (reordering), appending their MD5s; the decoder then accepts
    // a new stream.
    bool flush(std::vector<std::string>* md5s, std::string* why);

    // The last frame put out, for diagnostics; 0, 0 and "" before the first.
    int width() const { return m_Width; }
    int height() const { return m_Height; }
    const std::string& pixelFormat() const { return m_PixelFormat; }
    // The libavcodec decoder's name, e.g. "h264" or "libdav1d"; "" when not open.
    std::string decoderName() const;

private:
    void close();
    // Moves every frame the decoder has ready into md5s; false on an error other than "need more
    // input" or "drained".
    bool receiveFrames(std::vector<std::string>* md5s, std::string* why);

    AVCodecContext* m_Context = nullptr;
    AVFrame* m_Frame = nullptr;
    AVPacket* m_Packet = nullptr;
    int m_Width = 0;
    int m_Height = 0;
    std::string m_PixelFormat;
};

// MD5s, in output order, of the frames the `ffmpeg` command decodes from the file's first video
// stream (`-f framemd5`, one line per decoded frame). .h264/.264, .hevc/.h265/.265 and .ivf files
// are read with that demuxer forced; anything else is probed.
bool framemd5OfFile(const std::string& path, std::vector<std::string>* md5s, std::string* why);

// Runs argv[0] (searched on PATH) with standard input from /dev/null and collects standard output
// into *out (may be null). Killed after `limit`. False, with the reason and the end of standard
// error, unless it exited with status 0.
bool runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                std::string* out, std::string* why);

} // namespace videocheck
