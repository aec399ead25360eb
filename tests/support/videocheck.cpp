/*
 * Decodes video with libavcodec one access unit at a time, hashing each frame as ffmpeg's framemd5
 * output does, and runs the ffmpeg command itself to get the reference hashes for a file.
 * AccessUnitDecoder owns a codec context, a frame and a packet: open allocates them, decode copies
 * each unit into the packet, sends it and drains every ready frame through frameMd5, flush drains
 * the rest and resets the decoder, and close frees everything. framemd5OfFile builds an ffmpeg
 * command, runs it through runProgram and keeps the hash field of each data line. runProgram
 * spawns a program with pipes on its output, reads both until EOF or a deadline, and kills it when
 * the deadline passes.
 */
#include "videocheck.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace videocheck {
namespace {

// Long enough for a few hundred frames of a small clip on a loaded machine.
constexpr std::chrono::milliseconds kFramemd5Limit{60000};
// Standard error kept for the failure reason.
constexpr size_t kStderrTailBytes = 2000;

// Sets *why when given and always returns false, so callers can write return fail(...).
bool fail(std::string* why, const std::string& reason)
{
    if (why) {
        *why = reason;
    }
    return false;
}

std::string avError(int code)
{
    // Zeroed so the text is terminated even when av_strerror writes nothing.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

// Any other value gives AV_CODEC_ID_NONE, for which open finds no decoder.
AVCodecID codecId(Codec codec)
{
    switch (codec) {
    case Codec::H264:
        return AV_CODEC_ID_H264;
    case Codec::HEVC:
        return AV_CODEC_ID_HEVC;
    case Codec::AV1:
        return AV_CODEC_ID_AV1;
    }
    return AV_CODEC_ID_NONE;
}

// What the rawvideo encoder puts in the packet framemd5 hashes: every plane, rows packed with no
// padding.
bool frameMd5(const AVFrame* frame, std::string* md5, std::string* why)
{
    const auto format = AVPixelFormat(frame->format);
    // Alignment 1 packs the rows: a 320x180 yuv420p frame takes 320*180 + 2*160*90 = 86400 bytes.
    const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
    if (size < 0) {
        return fail(why, "frame has no packed size: " + avError(size));
    }
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    const int copied = av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize,
                                               format, frame->width, frame->height, 1);
    if (copied < 0) {
        return fail(why, "cannot pack frame: " + avError(copied));
    }
    // The 16-byte digest becomes 32 lowercase hex digits, the form isMd5 accepts.
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), packed.size());
    static const char kHex[] = "0123456789abcdef";
    md5->clear();
    for (uint8_t b : digest) {
        md5->push_back(kHex[b >> 4]);
        md5->push_back(kHex[b & 15]);
    }
    return true;
}

std::string lowerExtension(const std::string& path)
{
    // The extension keeps its dot and is empty when there is none: "clip.H264" gives ".h264".
    std::string ext = std::filesystem::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

// Raw elementary streams carry no signature a short file is reliably probed by.
const char* demuxerFor(const std::string& path)
{
    // nullptr leaves ffmpeg to probe the format itself.
    const std::string ext = lowerExtension(path);
    if (ext == ".h264" || ext == ".264") {
        return "h264";
    }
    if (ext == ".hevc" || ext == ".h265" || ext == ".265") {
        return "hevc";
    }
    if (ext == ".ivf") {
        return "ivf";
    }
    return nullptr;
}

bool isMd5(const std::string& s)
{
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string trimmed(const std::string& s)
{
    // Strips spaces, tabs and carriage returns, so CRLF lines compare like LF ones; an all-blank
    // string gives an empty one.
    const size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return {};
    }
    const size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

} // namespace

AccessUnitDecoder::~AccessUnitDecoder()
{
    close();
}

// The free functions accept and null already-null pointers, so close can run on an unopened or
// already closed decoder; it also clears the reported size and format.
void AccessUnitDecoder::close()
{
    avcodec_free_context(&m_Context);
    av_frame_free(&m_Frame);
    av_packet_free(&m_Packet);
    m_Width = 0;
    m_Height = 0;
    m_PixelFormat.clear();
}

bool AccessUnitDecoder::open(Codec codec, std::string* why)
{
    // Closing first means reopening starts a new stream rather than continuing the old one.
    close();
    // The same lookup the ffmpeg command makes, so both sides use the same decoder (libdav1d
    // rather than the hardware-only native one for AV1).
    const AVCodec* decoder = avcodec_find_decoder(codecId(codec));
    if (!decoder) {
        return fail(why, "libavcodec has no decoder for this codec");
    }
    m_Context = avcodec_alloc_context3(decoder);
    m_Frame = av_frame_alloc();
    m_Packet = av_packet_alloc();
    if (!m_Context || !m_Frame || !m_Packet) {
        close();
        return fail(why, "out of memory");
    }
    // With one thread the decoder does not hold frames back for frame threading, so each unit can
    // yield its frame at once.
    m_Context->thread_count = 1;
    const int rc = avcodec_open2(m_Context, decoder, nullptr);
    if (rc < 0) {
        close();
        return fail(why, std::string("cannot open decoder ") + decoder->name + ": " + avError(rc));
    }
    return true;
}

std::string AccessUnitDecoder::decoderName() const
{
    return m_Context && m_Context->codec ? m_Context->codec->name : "";
}

// Takes frames until EAGAIN (more input needed) or EOF (drained), hashing each and keeping the
// size and format of the latest; md5s may be null to discard the hashes.
bool AccessUnitDecoder::receiveFrames(std::vector<std::string>* md5s, std::string* why)
{
    for (;;) {
        const int rc = avcodec_receive_frame(m_Context, m_Frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return true;
        }
        if (rc < 0) {
            return fail(why, "decoding failed: " + avError(rc));
        }
        m_Width = m_Frame->width;
        m_Height = m_Frame->height;
        const char* name = av_get_pix_fmt_name(AVPixelFormat(m_Frame->format));
        m_PixelFormat = name ? name : "";
        std::string md5;
        const bool ok = frameMd5(m_Frame, &md5, why);
        // The frame is released before the result is checked, so no frame stays referenced after a
        // return.
        av_frame_unref(m_Frame);
        if (!ok) {
            return false;
        }
        if (md5s) {
            md5s->push_back(md5);
        }
    }
}

bool AccessUnitDecoder::decode(const uint8_t* data, size_t size, std::vector<std::string>* md5s,
                               std::string* why)
{
    if (!m_Context) {
        return fail(why, "decoder not open");
    }
    // An empty packet would start draining.
    if (!data || size == 0) {
        return fail(why, "empty access unit");
    }
    // av_new_packet takes an int and adds the padding, so a unit must leave room for it below
    // INT_MAX.
    if (size > size_t(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        return fail(why, "access unit too large");
    }
    // A copy with the zeroed padding libavcodec's bitstream readers may read into.
    const int allocated = av_new_packet(m_Packet, int(size));
    if (allocated < 0) {
        return fail(why, "cannot allocate packet: " + avError(allocated));
    }
    memcpy(m_Packet->data, data, size);

    int rc = avcodec_send_packet(m_Context, m_Packet);
    // Pending output is taken and the same unit is offered once more; a second refusal is handled
    // with any other error below.
    if (rc == AVERROR(EAGAIN)) {
        // Output still pending; take it and offer the unit once more.
        if (!receiveFrames(md5s, why)) {
            av_packet_unref(m_Packet);
            return false;
        }
        rc = avcodec_send_packet(m_Context, m_Packet);
    }
    av_packet_unref(m_Packet);
    if (rc < 0) {
        // Frames finished before the bad unit still count.
        std::string ignored;
        // Collects what the decoder finished before the rejected unit; errors from that are
        // dropped for the rejection's own reason.
        receiveFrames(md5s, &ignored);
        return fail(why, "decoder rejected access unit: " + avError(rc));
    }
    return receiveFrames(md5s, why);
}

bool AccessUnitDecoder::flush(std::vector<std::string>* md5s, std::string* why)
{
    if (!m_Context) {
        return fail(why, "decoder not open");
    }
    // A null packet starts draining; AVERROR_EOF means the decoder was already draining.
    const int rc = avcodec_send_packet(m_Context, nullptr);
    if (rc < 0 && rc != AVERROR_EOF) {
        return fail(why, "cannot drain decoder: " + avError(rc));
    }
    const bool ok = receiveFrames(md5s, why);
    // Leaves draining mode so the next unit starts a new stream.
    avcodec_flush_buffers(m_Context);
    return ok;
}

bool framemd5OfFile(const std::string& path, std::vector<std::string>* md5s, std::string* why)
{
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    if (const char* demuxer = demuxerFor(path)) {
        argv.insert(argv.end(), {"-f", demuxer});
    }
    // "file:" keeps a name with a colon from being taken for a protocol. Passthrough gives one
    // line per decoded frame whatever frame rate the demuxer guesses.
    argv.insert(argv.end(), {"-i", "file:" + path, "-map", "0:v:0", "-fps_mode", "passthrough",
                             "-f", "framemd5", "-"});
    std::string out;
    if (!runProgram(argv, kFramemd5Limit, &out, why)) {
        return false;
    }
    std::vector<std::string> found;
    size_t start = 0;
    // Lines starting with '#' are header comments; in the others the last comma-separated field is
    // the hash. A line without a comma is taken whole, since rfind's npos plus 1 wraps to 0.
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = trimmed(out.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::string md5 = trimmed(line.substr(line.rfind(',') + 1));
        if (!isMd5(md5)) {
            return fail(why, "unexpected framemd5 line: " + line);
        }
        found.push_back(md5);
    }
    // Appended only when every line parsed, so a failure leaves md5s as it was.
    if (md5s) {
        md5s->insert(md5s->end(), found.begin(), found.end());
    }
    return true;
}

bool runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                std::string* out, std::string* why)
{
    if (argv.empty()) {
        return fail(why, "no program given");
    }
    // One deadline covers reading the output and reaping the program.
    const auto deadline = std::chrono::steady_clock::now() + limit;

    // Close-on-exec, so the child holds only the ends duplicated onto 1 and 2 and EOF arrives
    // when it exits.
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec pipes need the Linux pipe2 call.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return fail(why, std::string("pipe: ") + strerror(errno));
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return fail(why, std::string("pipe: ") + strerror(err));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin is /dev/null and its stdout and stderr are the pipes' write ends.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns an error number instead of setting errno. The parent
    // then closes its write ends, so each read sees EOF once every holder of the other ends has
    // exited.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return fail(why, "cannot run " + argv[0] + ": " + strerror(spawned));
    }

    std::string text[2];
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Counts pipes not yet at EOF; the loop ends when both are, or at the deadline.
    int open = 2;
    bool timedOut = false;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // The extra millisecond keeps a truncated timeout from waking just before the deadline;
        // the cap keeps the value within poll's int.
        const int ready = poll(fds, 2, int(std::min<int64_t>(left.count() + 1, INT_MAX)));
        // A poll error other than an interrupted call is handled like a timeout, so the program is
        // killed.
        if (ready < 0 && errno != EINTR) {
            timedOut = true;
            break;
        }
        for (int i = 0; i < 2 && ready > 0; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[8192];
            const ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
            // A read of 0 is EOF; any error other than EINTR or EAGAIN also ends that pipe.
            if (n > 0) {
                text[i].append(chunk, size_t(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (pollfd& p : fds) {
        if (p.fd >= 0) {
            ::close(p.fd);
        }
    }

    int status = 0;
    pid_t reaped = 0;
    // Both pipes can close before the program ends, so reaping is polled against the same
    // deadline.
    while (!timedOut && (reaped = waitpid(pid, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The killed program is reaped with a blocking wait, retried when interrupted, so none is left
    // as a zombie.
    if (timedOut) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    } else if (reaped < 0) {
        return fail(why, std::string("waitpid: ") + strerror(errno));
    }

    // Keeps the last 2000 bytes of stderr: 5000 bytes of stderr leave bytes 3000 to 4999.
    std::string tail = text[1].size() > kStderrTailBytes
                           ? text[1].substr(text[1].size() - kStderrTailBytes)
                           : text[1];
    tail = trimmed(tail);
    const std::string suffix = tail.empty() ? "" : ": " + tail;
    if (timedOut) {
        return fail(why,
                    argv[0] + " killed after " + std::to_string(limit.count()) + " ms" + suffix);
    }
    if (WIFSIGNALED(status)) {
        return fail(why,
                    argv[0] + " killed by signal " + std::to_string(WTERMSIG(status)) + suffix);
    }
    // A nonzero exit fails with stderr's tail; stdout is handed over only on success.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail(why, argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)) +
                             suffix);
    }
    if (out) {
        *out = std::move(text[0]);
    }
    return true;
}

} // namespace videocheck
