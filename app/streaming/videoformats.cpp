/*
 * Turns the host's codec-mode flags into video format bits, and reorders or trims a preference
 * list of those format bits. Each list entry is a format bit matched against masks by bitwise AND.
 */
#include "streaming/videoformats.h"

#include "Strm.h"

namespace VideoFormats {

int formatsFromHostFlags(int hostCodecModeFlags)
{
    static const struct
    {
        int hostFlag;
        int format;
    } kMapping[] = {
        {SCM_H264, VFMT_H264},
        {SCM_H264_HIGH8_444, VFMT_H264_444},
        {SCM_HEVC, VFMT_HEVC},
        {SCM_HEVC_MAIN10, VFMT_HEVC_MAIN10},
        {SCM_HEVC_REXT8_444, VFMT_HEVC_444},
        {SCM_HEVC_REXT10_444, VFMT_HEVC_444_10},
        {SCM_AV1_MAIN8, VFMT_AV1},
        {SCM_AV1_MAIN10, VFMT_AV1_MAIN10},
        {SCM_AV1_HIGH8_444, VFMT_AV1_444},
        {SCM_AV1_HIGH10_444, VFMT_AV1_444_10},
    };
    // Flags with no table entry are ignored, so zero flags give zero formats.
    int formats = 0;
    for (const auto& entry : kMapping) {
        if (hostCodecModeFlags & entry.hostFlag) {
            formats |= entry.format;
        }
    }
    return formats;
}

} // namespace VideoFormats

VideoFormatPreferenceList VideoFormatPreferenceList::allFormats()
{
    // The 10-bit formats come before the 8-bit ones, AV1 before HEVC, and 4:4:4 before the plain
    // profile of each codec, with H.264 last.
    return VideoFormatPreferenceList({VFMT_AV1_444_10, VFMT_AV1_MAIN10, VFMT_HEVC_444_10,
                                      VFMT_HEVC_MAIN10, VFMT_AV1_444, VFMT_AV1, VFMT_HEVC_444,
                                      VFMT_HEVC, VFMT_H264_444, VFMT_H264});
}

void VideoFormatPreferenceList::dropFormats(int mask)
{
    m_Formats.removeIf([mask](int format) { return (format & mask) != 0; });
}

void VideoFormatPreferenceList::demoteFormats(int mask)
{
    QList<int> kept;
    QList<int> demoted;
    for (int format : m_Formats) {
        ((format & mask) ? demoted : kept).append(format);
    }
    // A stable partition: a mask of zero leaves the order unchanged.
    m_Formats = kept + demoted;
}

int VideoFormatPreferenceList::unionOfFormats() const
{
    // An empty list gives 0.
    int all = 0;
    for (int format : m_Formats) {
        all |= format;
    }
    return all;
}
