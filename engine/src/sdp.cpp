/*
 * Builds the SDP-like ANNOUNCE payload from the connection's global state.
 * sdpBuildStreamDescription gathers "a=" attributes into an AttributeList in a fixed order: common
 * video and bit rate fields, a block chosen by host generation, then codec, dynamic-range and
 * audio fields. It wraps them between origin and media lines. Along the way it writes
 * connection-wide decisions back into globals: the video packet size, the audio packet duration
 * and samples per frame, whether high-quality surround is used and, on newer hosts, whether audio
 * is encrypted. It reads what the DESCRIBE step left (HighQualitySurroundSupported,
 * EncryptionFeaturesEnabled, NegotiatedVideoFormat), so those must already be set when it runs.
 */
#include "sdp.h"

#include "connection.h"
#include "log.h"
#include "rtsp.h"
#include "sockets.h"

#include <cstdio>
#include <vector>

namespace {

constexpr int kMaxAnnouncedBitrateKbps = 100000;
constexpr int kRemoteBitrateHeadroomKbps = 500;
// Below this the host gets no high-quality audio and the target URL names no host.
constexpr int kHighQualityAudioMinBitrateKbps = 15000;
// Sinks with flexible audio duration get 10 ms packets only below this rate. For example, 4000
// kbps gives 10 ms and 6000 kbps gives 5 ms.
constexpr int kFlexibleAudioLongPacketBelowKbps = 5000;
constexpr int kShortAudioPacketMs = 5;
constexpr int kLongAudioPacketMs = 10;
// 48 samples per millisecond, so a 5 ms packet carries 240 samples and a 10 ms packet carries 480.
constexpr int kSamplesPerMs = 48;
// Room the video encryption header and tag take from each packet.
constexpr int kVideoEncryptionOverheadBytes = 32;
// Hosts before generation 4 receive video on this fixed port.
constexpr int kLegacyVideoPort = 47996;

// One "a=name:value" line; the value is already text, with numbers formatted before they are
// stored.
struct Attribute
{
    std::string name;
    std::string value;
};

// Compares AppVersion with major.minor.patch field by field and is true only when it is strictly
// older. For example, 7.1.431 is below 7.1.446, but 7.1.446 is not.
bool hostVersionBelow(int major, int minor, int patch)
{
    const HostVersion& v = AppVersion;
    if (v.major != major) {
        return v.major < major;
    }
    if (v.minor != minor) {
        return v.minor < minor;
    }
    return v.patch < patch;
}

// Keeps attributes in the order they were added, which is the order they appear in the text. A
// name added twice is emitted twice, as x-nv-video[0].rateControlMode is for generation 3 hosts.
class AttributeList
{
public:
    void add(const char* name, const std::string& value) { m_List.push_back({name, value}); }
    // Numbers go out in decimal through std::to_string. The uint32_t encryption bits and the
    // unsigned channel mask widen to long long without changing value.
    void add(const char* name, long long value) { add(name, std::to_string(value)); }
    const std::vector<Attribute>& list() const { return m_List; }

private:
    std::vector<Attribute> m_List;
};

// Generation 3 hosts also get their own address and a set of fixed encoded strings, which are sent
// exactly as written.
void addGeneration3Attributes(AttributeList& a, const std::string& hostAddress)
{
    a.add("x-nv-general.serverAddress", hostAddress);
    a.add("x-nv-general.featureFlags", std::string("BwAA"));
    a.add("x-nv-video[0].transferProtocol", std::string("AQAA"));
    a.add("x-nv-video[1].transferProtocol", std::string("AQAA"));
    a.add("x-nv-video[2].transferProtocol", std::string("AQAA"));
    a.add("x-nv-video[3].transferProtocol", std::string("AQAA"));
    a.add("x-nv-video[0].rateControlMode", std::string("BAAA"));
    a.add("x-nv-video[1].rateControlMode", std::string("BQAA"));
    a.add("x-nv-video[2].rateControlMode", std::string("BQAA"));
    a.add("x-nv-video[3].rateControlMode", std::string("BQAA"));
    a.add("x-nv-vqos[0].bw.flags", 14083);
    a.add("x-nv-vqos[0].videoQosMaxConsecutiveDrops", 0);
    a.add("x-nv-vqos[1].videoQosMaxConsecutiveDrops", 0);
    a.add("x-nv-vqos[2].videoQosMaxConsecutiveDrops", 0);
    a.add("x-nv-vqos[3].videoQosMaxConsecutiveDrops", 0);
}

// Hosts at 7.1.431 or later get the reliable-UDP and FEC set, with feature flags that depend on
// audio encryption. Older hosts get the control-channel set, with a lower FEC repair percentage at
// 3840x2160 and above.
void addGeneration5Attributes(AttributeList& a)
{
    if (IsHostVersionAtLeast7_1_431()) {
        const bool audioEncryption = (StreamConfig.encryptionFlags & 0x1) != 0 ||
                                     (EncryptionFeaturesEnabled & kEncryptAudio) != 0;
        // Only ever raised here; the handshake resets it at its start.
        if (audioEncryption) {
            AudioEncryptionEnabled = true;
        }
        a.add("x-nv-general.featureFlags", audioEncryption ? 167 : 135);
        a.add("x-nv-general.useReliableUdp", 13);
        a.add("x-nv-vqos[0].fec.minRequiredFecPackets", 2);
        a.add("x-nv-vqos[0].bllFec.enable", 0);
    } else {
        a.add("x-nv-general.useReliableUdp", 1);
        a.add("x-nv-ri.useControlChannel", 1);
        const bool uhd = StreamConfig.width >= 3840 && StreamConfig.height >= 2160;
        a.add("x-nv-vqos[0].fec.repairPercent", uhd ? 5 : 20);
    }
    // drc is switched on only for hosts at 7.1.446 or later streaming below 720 wide or below 540
    // high. For example, 640x480 enables it with table type 2, while 1280x720 disables it.
    if (hostVersionBelow(7, 1, 446) || (StreamConfig.width >= 720 && StreamConfig.height >= 540)) {
        a.add("x-nv-vqos[0].drc.enable", 0);
    } else {
        a.add("x-nv-vqos[0].drc.enable", 1);
        a.add("x-nv-vqos[0].drc.tableType", 2);
    }
    a.add("x-nv-general.enableRecoveryMode", 0);
}

// Decides the audio quality for the whole connection; returns the AudioQuality attribute.
int chooseAudioQuality(int channels)
{
    const bool slowDecode = (AudioCallbacks.capabilities & CAPABILITY_SLOW_AUDIO_DECODE) != 0;
    int quality = 0;
    // There are three outcomes. Hosts before generation 7 always get normal quality with 5 ms
    // packets. Quality 1 needs at least 15000 kbps, three or more channels, a described
    // high-quality layout and no slow decode. Otherwise normal quality is used, with 10 ms packets
    // for slow decoders or for flexible sinks under 5000 kbps; for example, stereo at 4000 kbps
    // with flexible duration gets 10 ms.
    if (AppVersion.major < 7) {
        HighQualitySurroundEnabled = false;
        AudioPacketDuration = kShortAudioPacketMs;
    } else if (StreamConfig.bitrateKbps < kHighQualityAudioMinBitrateKbps || channels < 3 ||
               !HighQualitySurroundSupported || slowDecode) {
        HighQualitySurroundEnabled = false;
        const bool flexible =
            (AudioCallbacks.capabilities & CAPABILITY_FLEXIBLE_AUDIO_DURATION) != 0 &&
            StreamConfig.bitrateKbps < kFlexibleAudioLongPacketBelowKbps;
        AudioPacketDuration = slowDecode || flexible ? kLongAudioPacketMs : kShortAudioPacketMs;
    } else {
        quality = 1;
        HighQualitySurroundEnabled = true;
        AudioPacketDuration = kShortAudioPacketMs;
    }
    // Both layouts get the same frame size whichever one is chosen: 240 samples at 5 ms or 480 at
    // 10 ms.
    NormalQualityOpusConfig.samplesPerFrame = AudioPacketDuration * kSamplesPerMs;
    HighQualityOpusConfig.samplesPerFrame = AudioPacketDuration * kSamplesPerMs;
    return quality;
}

// The first codec family bit present decides, checked in the order H.264, HEVC, AV1. A format with
// none of these bits reports false.
bool sinkSupportsRfi(int format)
{
    const int caps = VideoCallbacks.capabilities;
    if (format & VFMT_MASK_H264) {
        return (caps & CAPABILITY_RFI_H264) != 0;
    }
    if (format & VFMT_MASK_HEVC) {
        return (caps & CAPABILITY_RFI_HEVC) != 0;
    }
    if (format & VFMT_MASK_AV1) {
        return (caps & CAPABILITY_RFI_AV1) != 0;
    }
    return false;
}

} // namespace

// Takes 80% and truncates toward zero, then removes the remote headroom only when the result is
// above 500, then caps it. For example, remote 20000 gives 16000 and then 15500; remote 600 gives
// 480, which is kept; 200000 gives 160000, capped to 100000.
int sdpAnnouncedBitrateKbps(int bitrateKbps, bool remote)
{
    int b = int(bitrateKbps * 0.8);
    if (remote && b > kRemoteBitrateHeadroomKbps) {
        b -= kRemoteBitrateHeadroomKbps;
    }
    return b > kMaxAnnouncedBitrateKbps ? kMaxAnnouncedBitrateKbps : b;
}

bool sdpBuildStreamDescription(std::string* description)
{
    // The host's major version; each generation block below is gated on it.
    const int generation = AppVersion.major;
    const bool remote = StreamConfig.locality == 1;
    const int format = NegotiatedVideoFormat;
    // The channel count is bits 8-15 of audioLayout; bits 16 and up are sent as the channel mask
    // further down.
    const int channels = (StreamConfig.audioLayout >> 8) & 0xFF;
    char hostAddress[64];
    addrToString(&RemoteAddr, hostAddress, sizeof(hostAddress));

    // This runs on every call, so a second build in the same connection would shrink the packet
    // size by another 32.
    if (EncryptionFeaturesEnabled & kEncryptVideo) {
        StreamConfig.packetSize -= kVideoEncryptionOverheadBytes;
    }

    AttributeList a;
    // The x-qe and x-ss fields go only to extended hosts. Chroma sampling type 1 marks a 4:4:4
    // format.
    if (IsExtendedHost()) {
        a.add("x-qe-general.featureFlags", 3);
        a.add("x-ss-general.encryptionEnabled", EncryptionFeaturesEnabled);
        a.add("x-ss-video[0].chromaSamplingType", (format & VFMT_MASK_YUV444) ? 1 : 0);
    }
    a.add("x-nv-video[0].clientViewportWd", StreamConfig.width);
    a.add("x-nv-video[0].clientViewportHt", StreamConfig.height);
    a.add("x-nv-video[0].maxFPS", StreamConfig.fps);
    a.add("x-nv-video[0].packetSize", StreamConfig.packetSize);
    a.add("x-nv-video[0].rateControlMode", 4);
    a.add("x-nv-video[0].timeoutLengthMs", 7000);
    a.add("x-nv-video[0].framesWithInvalidRefThreshold", 0);

    const int b = sdpAnnouncedBitrateKbps(StreamConfig.bitrateKbps, remote);
    // Before generation 5, the bit rate goes only into the vqos bounds, and remote streams also
    // get fixed average and peak values. Generation 5 and later get it in the Kbps fields, and
    // extended hosts also get the unreduced configured rate.
    if (generation < 5) {
        if (remote) {
            a.add("x-nv-video[0].averageBitrate", 4);
            a.add("x-nv-video[0].peakBitrate", 4);
        }
        a.add("x-nv-vqos[0].bw.minimumBitrate", b);
        a.add("x-nv-vqos[0].bw.maximumBitrate", b);
    } else {
        a.add("x-nv-video[0].initialBitrateKbps", b);
        a.add("x-nv-video[0].initialPeakBitrateKbps", b);
        a.add("x-nv-vqos[0].bw.minimumBitrateKbps", b);
        a.add("x-nv-vqos[0].bw.maximumBitrateKbps", b);
        if (IsExtendedHost()) {
            a.add("x-qe-video.configuredBitrateKbps", StreamConfig.bitrateKbps);
        }
    }
    a.add("x-nv-vqos[0].fec.enable", 1);
    a.add("x-nv-vqos[0].videoQualityScoreUpdateTime", 5000);
    a.add("x-nv-vqos[0].qosTrafficType", remote ? 0 : 5);
    a.add("x-nv-aqos.qosTrafficType", remote ? 0 : 4);

    if (generation == 3) {
        addGeneration3Attributes(a, hostAddress);
    } else if (generation == 4) {
        char serverAddress[128];
        std::snprintf(serverAddress, sizeof(serverAddress), "rtsp://%s:%u", hostAddress,
                      unsigned(RtspPortNumber));
        a.add("x-nv-general.serverAddress", std::string(serverAddress));
    } else if (generation >= 5) {
        addGeneration5Attributes(a);
    }

    if (generation > 3) {
        // The slice count comes from the top byte of the video capabilities; when that byte is 0,
        // 1 is sent.
        const int slices = (unsigned(VideoCallbacks.capabilities) >> 24) & 0xFF;
        a.add("x-nv-video[0].videoEncoderSlicesPerFrame", slices != 0 ? slices : 1);
        if (format & VFMT_MASK_AV1) {
            a.add("x-nv-vqos[0].bitStreamFormat", 2);
        } else if (format & VFMT_MASK_HEVC) {
            a.add("x-nv-clientSupportHevc", 1);
            a.add("x-nv-vqos[0].bitStreamFormat", 1);
            if (hostVersionBelow(7, 1, 408)) {
                // Older GFE corrupts HEVC when it splits the encode across engines.
                StrmLog("Disabling split encode for HEVC on older GFE version");
                a.add("x-nv-video[0].encoderFeatureSetting", 0);
            }
        } else {
            a.add("x-nv-clientSupportHevc", 0);
            a.add("x-nv-vqos[0].bitStreamFormat", 0);
        }
    }
    // Dynamic range, reference-frame limit and refresh rate go only to generation 7 and later.
    if (generation > 6) {
        a.add("x-nv-video[0].dynamicRangeMode", (format & VFMT_MASK_10BIT) ? 1 : 0);
        a.add("x-nv-video[0].maxNumReferenceFrames", sinkSupportsRfi(format) ? 0 : 1);
        a.add("x-nv-video[0].clientRefreshRateX100", StreamConfig.refreshRateX100);
    }
    if (generation > 3) {
        a.add("x-nv-audio.surround.numChannels", channels);
        a.add("x-nv-audio.surround.channelMask", (unsigned(StreamConfig.audioLayout) >> 16));
        a.add("x-nv-audio.surround.enable", channels < 3 ? 0 : 1);
    }
    // Called for every generation, so the packet duration and samples per frame are always set,
    // even though only generation 7 and later are told them.
    const int audioQuality = chooseAudioQuality(channels);
    if (generation >= 7) {
        a.add("x-nv-audio.surround.AudioQuality", audioQuality);
        a.add("x-nv-aqos.packetDuration", AudioPacketDuration);
    }
    if (generation > 6) {
        // For example, colorSpace 2 with colorRange 1 gives mode 5.
        a.add("x-nv-video[0].encoderCscMode",
              StreamConfig.colorSpace * 2 + StreamConfig.colorRange);
    }

    char origin[160];
    // The origin line carries the client's RTSP version and the address family of RemoteAddr.
    std::snprintf(
        origin, sizeof(origin), "v=0\r\no=android 0 %d IN %s %s\r\ns=NVIDIA Streaming Radoro\r\n",
        RtspClientVersion, RemoteAddr.ss_family == AF_INET6 ? "IPv6" : "IPv4", hostAddress);
    std::string text = origin;
    for (const Attribute& attribute : a.list()) {
        // Each attribute line ends with a space before the CRLF.
        text += "a=" + attribute.name + ":" + attribute.value + " \r\n";
    }
    char media[64];
    // Hosts before generation 4 are given the fixed legacy port; newer hosts get the negotiated
    // video port.
    std::snprintf(media, sizeof(media), "t=0 0\r\nm=video %d  \r\n",
                  generation < 4 ? kLegacyVideoPort : int(VideoPortNumber));
    text += media;
    *description = std::move(text);
    return true;
}
