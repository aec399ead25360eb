// The parsers of what the host says while the RTSP handshake runs: the DESCRIBE reply's attributes,
// its audio channel layouts and its video formats, the SETUP replies' "Transport" port, and the
// session URL of the launch reply that names the RTSP target. The first byte picks the parser, the
// next ones the client's settings it is read against; the rest is the host's text.
#include "rtsp.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum Mode
{
    kAttribute,
    kSurround,
    kVideoFormat,
    kServerPort,
    kSessionUrl,
    kModeCount
};

constexpr size_t kSettingsBytes = 6;
constexpr int kAudioLayoutMagic = 0xCA;
constexpr int kMaxChannels = 8; // checked before the handshake starts

bool hasControlCharacter(const std::string& text)
{
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 + kSettingsBytes) {
        return 0;
    }
    const int mode = data[0] % kModeCount;
    const uint8_t* settings = data + 1;
    // The payload, as the handshake holds it: a string whose c_str() the parsers read.
    const std::string text(reinterpret_cast<const char*>(data) + 1 + kSettingsBytes,
                           size - 1 - kSettingsBytes);

    switch (mode) {
    case kAttribute:
        for (const char* name : {"x-ss-general.featureFlags", "x-ss-general.encryptionSupported",
                                 "x-ss-general.encryptionRequested"}) {
            const uint32_t value = rtspReadAttribute(text.c_str(), name);
            if (value != 0 && std::strstr(text.c_str(), name) == nullptr) {
                std::abort(); // a value out of nothing
            }
        }
        break;
    case kSurround: {
        const int channels = settings[0] % (kMaxChannels + 1);
        const int layout = kAudioLayoutMagic | (channels << 8) | (settings[1] << 16);
        if (rtspParseSurroundParameters(text.c_str(), layout) == 0) {
            for (const AUDIO_STREAM_PARAMS* params :
                 {&NormalQualityOpusConfig, &HighQualityOpusConfig}) {
                if (params->channelCount > kMaxChannels) {
                    std::abort();
                }
            }
            if (HighQualitySurroundSupported &&
                HighQualityOpusConfig.channelCount != NormalQualityOpusConfig.channelCount) {
                std::abort();
            }
        }
        break;
    }
    case kVideoFormat: {
        const int clientFormats = settings[0] | (settings[1] << 8);
        const int hostModes = settings[2] | (settings[3] << 8) | (settings[4] << 16);
        const int side = (settings[5] & 1) ? 8192 : 1920;
        rtspChooseVideoFormat(text.c_str(), clientFormats, hostModes, side, side);
        break;
    }
    case kServerPort: {
        const uint16_t fallback = uint16_t(settings[0] | (settings[1] << 8));
        const uint16_t port = rtspParseServerPort(&text, fallback);
        if (port == 0 && fallback != 0) {
            std::abort(); // port 0 is never taken from the host
        }
        if (text.find("server_port=") == std::string::npos && port != fallback) {
            std::abort();
        }
        break;
    }
    case kSessionUrl: {
        RtspTargetInputs inputs{};
        inputs.bitrateKbps = (settings[0] & 1) ? 20000 : 5000;
        inputs.slowAudioDecode = (settings[0] & 2) != 0;
        inputs.remote = (settings[0] & 4) != 0;
        inputs.audioChannels = (settings[0] & 8) ? 6 : 2;
        inputs.overEnet = (settings[0] & 16) != 0;
        inputs.sessionUrl = text.c_str();
        inputs.hostAddressText = "192.0.2.1";
        inputs.rtspPort = uint16_t(settings[1] | (settings[2] << 8));
        std::string target;
        std::string hostText;
        if (rtspBuildTarget(inputs, &target, &hostText)) {
            // Both go into request lines and headers as they are.
            if (target.size() > 255 || hostText.size() > 66 || hasControlCharacter(target) ||
                hasControlCharacter(hostText)) {
                std::abort();
            }
        }
        break;
    }
    }
    return 0;
}
