// The host's version text ("appversion", e.g. "7.1.431.-1") read as the client reads it: up to
// four integers, each followed by one separator. The RTSP answers depend on it.
#pragma once

#include <QString>

struct HostVersion
{
    int major = 0; // also the host generation
    int minor = 0;
    int patch = 0;
    int build = 0;

    static HostVersion parse(const QString& text);

    // Extended hosts (fourth number negative) add the x-ss attributes and headers.
    bool extended() const { return build < 0; }
    bool atLeast(int maj, int min, int pat) const
    {
        return major > maj || (major == maj && (minor > min || (minor == min && patch >= pat)));
    }
    // The "X-GS-ClientVersion" a client of this host's generation sends.
    int expectedClientVersion() const;
};
