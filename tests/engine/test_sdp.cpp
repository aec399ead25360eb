// The stream description announced to the host, byte for byte, across host generations and
// families, and the bit rate "B" it announces.
#include "connection.h"
#include "rtsp.h"
#include "sdp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace {

// Packed audio layout for two channels: the cases expect it announced as numChannels:2 and
// channelMask:3, matching the 2 in bits 8 to 15 and the 3 from bit 16 up; the low byte is the same
// in both layouts.
constexpr int kStereo = 0xCA | (2 << 8) | (0x3 << 16);
// Six channels with mask 0x3F, which the 5.1 case expects announced as numChannels:6 and
// channelMask:63.
constexpr int kSurround51 = 0xCA | (6 << 8) | (0x3F << 16);

// One host setup and the exact text the builder must produce for it, followed by the values the
// builder is expected to leave behind in shared state.
struct SdpCase
{
    const char* name;
    const char* appVersion;
    int clientVersion;
    const char* address; // numeric; IPv6 without brackets
    int width;
    int height;
    // The cases use 0 for a host on the same network and 1 for the remote one; the remote case
    // gets the lower announced bit rate and the QOS_REMOTE traffic types.
    int locality;
    int audioLayout;
    int format;
    int videoCaps;
    int audioCaps;
    // Copied into StreamConfig.encryptionFlags, while encryptionEnabled goes to
    // EncryptionFeaturesEnabled; the 800x480 case sets only this one to 1 and still expects audio
    // encryption on, though it announces encryptionEnabled:0.
    int encryptionFlags;
    uint32_t encryptionEnabled;
    // Serves both as the input HighQualitySurroundSupported and as the expected
    // HighQualitySurroundEnabled after building.
    bool highQualityLayout;
    const char* expected;
    // Read back after building because the builder may change them: the packet size in
    // StreamConfig, the audio packet duration, and whether audio encryption ended up on.
    int packetSizeAfter;
    int packetDurationAfter;
    bool audioEncryptionAfter;
};

// Fills the RemoteAddr global that the builder reads for the announced family and address; a colon
// selects IPv6, anything else is parsed as IPv4, and the port stays zero.
void setRemoteAddress(const char* text)
{
    // Zeroing first clears bytes left by the previous case, which may have been of the other
    // family.
    std::memset(&RemoteAddr, 0, sizeof(RemoteAddr));
    if (std::strchr(text, ':') != nullptr) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&RemoteAddr);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a->sin6_addr);
        // RemoteAddrLen has to match the family just written.
        RemoteAddrLen = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&RemoteAddr);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, text, &a->sin_addr);
        RemoteAddrLen = sizeof(*a);
    }
}

// Session header; family and address go into the origin line verbatim, so IPv6 cases pass the
// address already bracketed here while setRemoteAddress gets it bare.
#define HEAD(version, family, address)                                                             \
    "v=0\r\no=android 0 " version " IN " family " " address "\r\ns=NVIDIA Streaming Radoro\r\n"
// Lines shared by every generation; each attribute line ends in a space before CRLF, and since the
// comparison is byte exact, that space matters as much as the value.
#define VIDEO_BASICS(w, h, packet)                                                                 \
    "a=x-nv-video[0].clientViewportWd:" w " \r\n"                                                  \
    "a=x-nv-video[0].clientViewportHt:" h " \r\n"                                                  \
    "a=x-nv-video[0].maxFPS:60 \r\n"                                                               \
    "a=x-nv-video[0].packetSize:" packet " \r\n"                                                   \
    "a=x-nv-video[0].rateControlMode:4 \r\n"                                                       \
    "a=x-nv-video[0].timeoutLengthMs:7000 \r\n"                                                    \
    "a=x-nv-video[0].framesWithInvalidRefThreshold:0 \r\n"
// Generation 5 and later announce one bit rate in all four attributes; every case passes 16000,
// the announced value for a 20000 request on a local host.
#define GEN5_BITRATES(b)                                                                           \
    "a=x-nv-video[0].initialBitrateKbps:" b " \r\n"                                                \
    "a=x-nv-video[0].initialPeakBitrateKbps:" b " \r\n"                                            \
    "a=x-nv-vqos[0].bw.minimumBitrateKbps:" b " \r\n"                                              \
    "a=x-nv-vqos[0].bw.maximumBitrateKbps:" b " \r\n"
// Local hosts get traffic type 5 for video and 4 for audio; QOS_REMOTE has the same four lines
// with both types set to 0.
#define QOS_LOCAL                                                                                  \
    "a=x-nv-vqos[0].fec.enable:1 \r\n"                                                             \
    "a=x-nv-vqos[0].videoQualityScoreUpdateTime:5000 \r\n"                                         \
    "a=x-nv-vqos[0].qosTrafficType:5 \r\n"                                                         \
    "a=x-nv-aqos.qosTrafficType:4 \r\n"
#define QOS_REMOTE                                                                                 \
    "a=x-nv-vqos[0].fec.enable:1 \r\n"                                                             \
    "a=x-nv-vqos[0].videoQualityScoreUpdateTime:5000 \r\n"                                         \
    "a=x-nv-vqos[0].qosTrafficType:0 \r\n"                                                         \
    "a=x-nv-aqos.qosTrafficType:0 \r\n"
// Used by the cases from 7.1.431 on, which announce reliable UDP as 13 and a minimum FEC packet
// count in place of the useReliableUdp:1, control channel and repair percent lines of older hosts;
// the flags value differs between the plain cases (135) and the extended ones (167).
#define NEW_HOST_FLAGS(flags)                                                                      \
    "a=x-nv-general.featureFlags:" flags " \r\n"                                                   \
    "a=x-nv-general.useReliableUdp:13 \r\n"                                                        \
    "a=x-nv-vqos[0].fec.minRequiredFecPackets:2 \r\n"                                              \
    "a=x-nv-vqos[0].bllFec.enable:0 \r\n"
#define STEREO_AUDIO                                                                               \
    "a=x-nv-audio.surround.numChannels:2 \r\n"                                                     \
    "a=x-nv-audio.surround.channelMask:3 \r\n"                                                     \
    "a=x-nv-audio.surround.enable:0 \r\n"
// Closes with the timing line and the video media line, two spaces after the port; generation 3
// expects 47996 here although the test sets VideoPortNumber to 47998, so for that generation the
// port is not taken from the variable.
#define TAIL(port) "t=0 0\r\nm=video " port "  \r\n"

// Ordered by host version. Generation 3 announces its rate without the Kbps attributes and has no
// audio lines; the remote generation 4 host gets its server address as an rtsp URL with
// RtspPortNumber; a fourth version component of -1 goes with the x-qe and x-ss lines; HEVC Main10
// announces dynamicRangeMode 1 and H.264 4:4:4 chromaSamplingType 1; only the H.264 RFI case
// announces 0 reference frames; only the IPv6 encrypted case ends with packet size 992, the value
// its packetSize line carries.
const SdpCase kCases[] = {
    {"generation 3", "3.0.0.0", 10, "192.168.1.5", 1920, 1080, 0, kStereo, VFMT_H264, 0, 0, 0, 0,
     false,
     HEAD("10", "IPv4", "192.168.1.5") VIDEO_BASICS(
         "1920", "1080", "1024") "a=x-nv-vqos[0].bw.minimumBitrate:16000 \r\n"
                                 "a=x-nv-vqos[0].bw.maximumBitrate:16000 \r\n" QOS_LOCAL
                                 "a=x-nv-general.serverAddress:192.168.1.5 \r\n"
                                 "a=x-nv-general.featureFlags:BwAA \r\n"
                                 "a=x-nv-video[0].transferProtocol:AQAA \r\n"
                                 "a=x-nv-video[1].transferProtocol:AQAA \r\n"
                                 "a=x-nv-video[2].transferProtocol:AQAA \r\n"
                                 "a=x-nv-video[3].transferProtocol:AQAA \r\n"
                                 "a=x-nv-video[0].rateControlMode:BAAA \r\n"
                                 "a=x-nv-video[1].rateControlMode:BQAA \r\n"
                                 "a=x-nv-video[2].rateControlMode:BQAA \r\n"
                                 "a=x-nv-video[3].rateControlMode:BQAA \r\n"
                                 "a=x-nv-vqos[0].bw.flags:14083 \r\n"
                                 "a=x-nv-vqos[0].videoQosMaxConsecutiveDrops:0 \r\n"
                                 "a=x-nv-vqos[1].videoQosMaxConsecutiveDrops:0 \r\n"
                                 "a=x-nv-vqos[2].videoQosMaxConsecutiveDrops:0 \r\n"
                                 "a=x-nv-vqos[3].videoQosMaxConsecutiveDrops:0 \r\n" TAIL("47996"),
     1024, 5, false},
    {"generation 4 remote", "4.0.0.0", 11, "203.0.113.7", 1280, 720, 1, kStereo, VFMT_H264, 0, 0, 0,
     0, false,
     HEAD("11", "IPv4", "203.0.113.7") VIDEO_BASICS(
         "1280", "720", "1024") "a=x-nv-video[0].averageBitrate:4 \r\n"
                                "a=x-nv-video[0].peakBitrate:4 \r\n"
                                "a=x-nv-vqos[0].bw.minimumBitrate:15500 \r\n"
                                "a=x-nv-vqos[0].bw.maximumBitrate:15500 \r\n" QOS_REMOTE
                                "a=x-nv-general.serverAddress:rtsp://203.0.113.7:48010 \r\n"
                                "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
                                "a=x-nv-clientSupportHevc:0 \r\n"
                                "a=x-nv-vqos[0].bitStreamFormat:0 \r\n" STEREO_AUDIO TAIL("47998"),
     1024, 5, false},
    {"generation 5 HEVC before split encode", "5.1.0.0", 12, "192.168.1.5", 1920, 1080, 0, kStereo,
     VFMT_HEVC, CAPABILITY_SLICES_PER_FRAME(4), 0, 0, 0, false,
     HEAD("12", "IPv4", "192.168.1.5") VIDEO_BASICS("1920", "1080", "1024") GEN5_BITRATES("16000")
         QOS_LOCAL "a=x-nv-general.useReliableUdp:1 \r\n"
                   "a=x-nv-ri.useControlChannel:1 \r\n"
                   "a=x-nv-vqos[0].fec.repairPercent:20 \r\n"
                   "a=x-nv-vqos[0].drc.enable:0 \r\n"
                   "a=x-nv-general.enableRecoveryMode:0 \r\n"
                   "a=x-nv-video[0].videoEncoderSlicesPerFrame:4 \r\n"
                   "a=x-nv-clientSupportHevc:1 \r\n"
                   "a=x-nv-vqos[0].bitStreamFormat:1 \r\n"
                   "a=x-nv-video[0].encoderFeatureSetting:0 \r\n" STEREO_AUDIO TAIL("47998"),
     1024, 5, false},
    {"generation 6 AV1 at 4K", "6.0.0.0", 13, "192.168.1.5", 3840, 2160, 0, kStereo, VFMT_AV1, 0, 0,
     0, 0, false,
     HEAD("13", "IPv4", "192.168.1.5") VIDEO_BASICS("3840", "2160", "1024") GEN5_BITRATES("16000")
         QOS_LOCAL "a=x-nv-general.useReliableUdp:1 \r\n"
                   "a=x-nv-ri.useControlChannel:1 \r\n"
                   "a=x-nv-vqos[0].fec.repairPercent:5 \r\n"
                   "a=x-nv-vqos[0].drc.enable:0 \r\n"
                   "a=x-nv-general.enableRecoveryMode:0 \r\n"
                   "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
                   "a=x-nv-vqos[0].bitStreamFormat:2 \r\n" STEREO_AUDIO TAIL("47998"),
     1024, 5, false},
    {"generation 7 before 7.1.431, 5.1 high quality", "7.1.400.0", 14, "192.168.1.5", 1920, 1080, 0,
     kSurround51, VFMT_H264, 0, 0, 0, 0, true,
     HEAD("14", "IPv4", "192.168.1.5") VIDEO_BASICS("1920", "1080", "1024") GEN5_BITRATES("16000")
         QOS_LOCAL "a=x-nv-general.useReliableUdp:1 \r\n"
                   "a=x-nv-ri.useControlChannel:1 \r\n"
                   "a=x-nv-vqos[0].fec.repairPercent:20 \r\n"
                   "a=x-nv-vqos[0].drc.enable:0 \r\n"
                   "a=x-nv-general.enableRecoveryMode:0 \r\n"
                   "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
                   "a=x-nv-clientSupportHevc:0 \r\n"
                   "a=x-nv-vqos[0].bitStreamFormat:0 \r\n"
                   "a=x-nv-video[0].dynamicRangeMode:0 \r\n"
                   "a=x-nv-video[0].maxNumReferenceFrames:1 \r\n"
                   "a=x-nv-video[0].clientRefreshRateX100:6000 \r\n"
                   "a=x-nv-audio.surround.numChannels:6 \r\n"
                   "a=x-nv-audio.surround.channelMask:63 \r\n"
                   "a=x-nv-audio.surround.enable:1 \r\n"
                   "a=x-nv-audio.surround.AudioQuality:1 \r\n"
                   "a=x-nv-aqos.packetDuration:5 \r\n"
                   "a=x-nv-video[0].encoderCscMode:2 \r\n" TAIL("47998"),
     1024, 5, false},
    {"7.1.431 GFE with H.264 RFI", "7.1.431.0", 14, "192.168.1.5", 1920, 1080, 0, kStereo,
     VFMT_H264, CAPABILITY_RFI_H264, 0, 0, 0, false,
     HEAD("14", "IPv4", "192.168.1.5") VIDEO_BASICS("1920", "1080", "1024") GEN5_BITRATES("16000")
         QOS_LOCAL NEW_HOST_FLAGS(
             "135") "a=x-nv-vqos[0].drc.enable:0 \r\n"
                    "a=x-nv-general.enableRecoveryMode:0 \r\n"
                    "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
                    "a=x-nv-clientSupportHevc:0 \r\n"
                    "a=x-nv-vqos[0].bitStreamFormat:0 \r\n"
                    "a=x-nv-video[0].dynamicRangeMode:0 \r\n"
                    "a=x-nv-video[0].maxNumReferenceFrames:0 \r\n"
                    "a=x-nv-video[0].clientRefreshRateX100:6000 \r\n" STEREO_AUDIO
                    "a=x-nv-audio.surround.AudioQuality:0 \r\n"
                    "a=x-nv-aqos.packetDuration:5 \r\n"
                    "a=x-nv-video[0].encoderCscMode:2 \r\n" TAIL("47998"),
     1024, 5, false},
    {"extended over IPv6, encrypted, HEVC Main10, slow audio", "7.1.431.-1", 14, "fd00::5", 1920,
     1080, 0, kStereo, VFMT_HEVC_MAIN10, 0, CAPABILITY_SLOW_AUDIO_DECODE, 0, 0x7, false,
     HEAD("14", "IPv6",
          "[fd00::5]") "a=x-qe-general.featureFlags:3 \r\n"
                       "a=x-ss-general.encryptionEnabled:7 \r\n"
                       "a=x-ss-video[0].chromaSamplingType:0 \r\n" VIDEO_BASICS("1920", "1080",
                                                                                "992")
                           GEN5_BITRATES(
                               "16000") "a=x-qe-video.configuredBitrateKbps:20000 \r\n" QOS_LOCAL
                               NEW_HOST_FLAGS(
                                   "167") "a=x-nv-vqos[0].drc.enable:0 \r\n"
                                          "a=x-nv-general.enableRecoveryMode:0 \r\n"
                                          "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
                                          "a=x-nv-clientSupportHevc:1 \r\n"
                                          "a=x-nv-vqos[0].bitStreamFormat:1 \r\n"
                                          "a=x-nv-video[0].dynamicRangeMode:1 \r\n"
                                          "a=x-nv-video[0].maxNumReferenceFrames:1 \r\n"
                                          "a=x-nv-video[0].clientRefreshRateX100:6000 "
                                          "\r\n" STEREO_AUDIO
                                          "a=x-nv-audio.surround.AudioQuality:0 \r\n"
                                          "a=x-nv-aqos.packetDuration:10 \r\n"
                                          "a=x-nv-video[0].encoderCscMode:2 \r\n" TAIL("47998"),
     992, 10, true},
    {"7.1.446 extended below 720x540: dynamic resolution on", "7.1.446.-1", 14, "192.168.1.5", 800,
     480, 0, kStereo, VFMT_H264_444, 0, 0, 1, 0, false,
     HEAD("14", "IPv4",
          "192.168.1.5") "a=x-qe-general.featureFlags:3 \r\n"
                         "a=x-ss-general.encryptionEnabled:0 \r\n"
                         "a=x-ss-video[0].chromaSamplingType:1 \r\n" VIDEO_BASICS("800", "480",
                                                                                  "1024")
                             GEN5_BITRATES(
                                 "16000") "a=x-qe-video.configuredBitrateKbps:20000 \r\n" QOS_LOCAL
                                 NEW_HOST_FLAGS(
                                     "167") "a=x-nv-vqos[0].drc.enable:1 \r\n"
                                            "a=x-nv-vqos[0].drc.tableType:2 \r\n"
                                            "a=x-nv-general.enableRecoveryMode:0 \r\n"
                                            "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
                                            "a=x-nv-clientSupportHevc:0 \r\n"
                                            "a=x-nv-vqos[0].bitStreamFormat:0 \r\n"
                                            "a=x-nv-video[0].dynamicRangeMode:0 \r\n"
                                            "a=x-nv-video[0].maxNumReferenceFrames:1 \r\n"
                                            "a=x-nv-video[0].clientRefreshRateX100:6000 "
                                            "\r\n" STEREO_AUDIO
                                            "a=x-nv-audio.surround.AudioQuality:0 \r\n"
                                            "a=x-nv-aqos.packetDuration:5 \r\n"
                                            "a=x-nv-video[0].encoderCscMode:2 \r\n" TAIL("47998"),
     1024, 5, true},
    {"7.1.446 at 720x540: dynamic resolution off", "7.1.446.0", 14, "192.168.1.5", 720, 540, 0,
     kStereo, VFMT_H264, 0, 0, 0, 0, false,
     HEAD("14", "IPv4", "192.168.1.5") VIDEO_BASICS("720", "540", "1024") GEN5_BITRATES("16000")
         QOS_LOCAL NEW_HOST_FLAGS(
             "135") "a=x-nv-vqos[0].drc.enable:0 \r\n"
                    "a=x-nv-general.enableRecoveryMode:0 \r\n"
                    "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
                    "a=x-nv-clientSupportHevc:0 \r\n"
                    "a=x-nv-vqos[0].bitStreamFormat:0 \r\n"
                    "a=x-nv-video[0].dynamicRangeMode:0 \r\n"
                    "a=x-nv-video[0].maxNumReferenceFrames:1 \r\n"
                    "a=x-nv-video[0].clientRefreshRateX100:6000 \r\n" STEREO_AUDIO
                    "a=x-nv-audio.surround.AudioQuality:0 \r\n"
                    "a=x-nv-aqos.packetDuration:5 \r\n"
                    "a=x-nv-video[0].encoderCscMode:2 \r\n" TAIL("47998"),
     1024, 5, false},
};

// Each iteration rebuilds the configuration and reassigns every global the cases vary, so no case
// depends on the one before it.
TEST(StreamDescription, IsByteExactForEachHostGenerationAndFamily)
{
    for (const SdpCase& c : kCases) {
        // Tags failures with the case name, because one test body covers all cases.
        SCOPED_TRACE(c.name);
        // Resets to defaults before the assignments below, so every field no case sets starts from
        // the same value.
        StrmInitializeStreamConfiguration(&StreamConfig);
        StreamConfig.width = c.width;
        StreamConfig.height = c.height;
        StreamConfig.fps = 60;
        // A fixed request of 20000; the expected 16000, 15500 and configuredBitrateKbps 20000 all
        // derive from it (announced for local, announced for remote, and the configured value in
        // the extended lines).
        StreamConfig.bitrateKbps = 20000;
        // Every case requests 1024, so packetSizeAfter shows whether the builder lowered it.
        StreamConfig.packetSize = 1024;
        StreamConfig.locality = c.locality;
        StreamConfig.audioLayout = c.audioLayout;
        StreamConfig.refreshRateX100 = 6000;
        StreamConfig.colorSpace = 1;
        StreamConfig.colorRange = 0;
        StreamConfig.encryptionFlags = c.encryptionFlags;
        // Parsed from text so that the -1 fourth component of the extended cases passes through
        // the real parser.
        AppVersion = StrmParseHostVersion(c.appVersion);
        RtspClientVersion = c.clientVersion;
        setRemoteAddress(c.address);
        RtspPortNumber = 48010;
        VideoPortNumber = 47998;
        NegotiatedVideoFormat = c.format;
        VideoCallbacks.capabilities = c.videoCaps;
        AudioCallbacks.capabilities = c.audioCaps;
        EncryptionFeaturesEnabled = c.encryptionEnabled;
        // Cleared because the builder may set it, and the check below reads the value it leaves.
        AudioEncryptionEnabled = false;
        HighQualitySurroundSupported = c.highQualityLayout;

        std::string text;
        // ASSERT ends the loop on a failed build, since comparing text that was never built would
        // only add noise.
        ASSERT_TRUE(sdpBuildStreamDescription(&text));
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(StreamConfig.packetSize, c.packetSizeAfter);
        EXPECT_EQ(AudioPacketDuration, c.packetDurationAfter);
        // The Opus frame size must follow the packet duration at 48 samples per unit: 5 gives 240
        // and 10 gives 480.
        EXPECT_EQ(NormalQualityOpusConfig.samplesPerFrame, c.packetDurationAfter * 48);
        EXPECT_EQ(AudioEncryptionEnabled, c.audioEncryptionAfter);
        // Each case expects the enabled flag to equal its supported input: true only for the 5.1
        // high quality case.
        EXPECT_EQ(HighQualitySurroundEnabled, c.highQualityLayout);
    }
}

// Pins sdpAnnouncedBitrateKbps directly, without building a description.
TEST(StreamDescription, AnnouncedBitrate)
{
    struct
    {
        int bitrate;
        // True stands for a host off the local network, as locality 1 does in the description
        // test.
        bool remote;
        int expected;
    } cases[] = {
        {20000, true, 15500}, {20000, false, 16000}, {200000, false, 100000},
        {500, true, 400},     {625, true, 500},      {10, true, 8},
    };
    // Local 20000 gives 16000, four fifths; remote 20000 gives 15500, 500 less; local 200000 is
    // held to 100000 rather than 160000; the small remote rates 500, 625 and 10 give exactly four
    // fifths (400, 500 and 8), so the 500 reduction seen at 20000 does not reach them.
    for (const auto& c : cases) {
        // Streams the requested rate and the side, so a failure names its case.
        EXPECT_EQ(sdpAnnouncedBitrateKbps(c.bitrate, c.remote), c.expected)
            << c.bitrate << (c.remote ? " remote" : " local");
    }
}

} // namespace
