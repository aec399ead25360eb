// The video formats a session offers the host, most preferred first, and how the host's codec
// flags map onto them. A value type; no threads of its own.
#pragma once

#include <QList>

namespace VideoFormats {

// Groups over the host's codec-mode flags.
constexpr int kHostAllAv1 = 0x630000;
constexpr int kHostAll10Bit = 0x520200;
constexpr int kHostAllYuv444 = 0x7C0000;

// The formats the host's codec-mode flags name.
int formatsFromHostFlags(int hostCodecModeFlags);

} // namespace VideoFormats

class VideoFormatPreferenceList
{
public:
    // Every format, in the order a session starts from.
    static VideoFormatPreferenceList allFormats();

    VideoFormatPreferenceList() = default;
    explicit VideoFormatPreferenceList(const QList<int>& formats) : m_Formats(formats) {}

    // Removes every entry sharing a bit with `mask`.
    void dropFormats(int mask);
    // Moves every entry sharing a bit with `mask` behind the others, both groups keeping their
    // relative order.
    void demoteFormats(int mask);
    void append(int format) { m_Formats.append(format); }
    void removeFirst() { m_Formats.removeFirst(); }

    // The OR of all entries.
    int unionOfFormats() const;
    // The entries the host's flags name.
    int hostSupportedFormats(int hostCodecModeFlags) const
    {
        return VideoFormats::formatsFromHostFlags(hostCodecModeFlags) & unionOfFormats();
    }

    bool isEmpty() const { return m_Formats.isEmpty(); }
    int first() const { return m_Formats.first(); }
    const QList<int>& formats() const { return m_Formats; }

private:
    QList<int> m_Formats;
};
