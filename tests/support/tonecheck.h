// Which tone each channel of interleaved 48 kHz float audio carries, for the tests that play the
// stand-in host's per-channel tones (host channel c sounds at 330 + 140 c Hz).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace ToneCheck {

inline double hostToneHz(int hostChannel)
{
    return 330.0 + 140.0 * hostChannel;
}

// Power of `hz` in channel `channel` of interleaved samples, frames [from, to), by Goertzel's
// filter.
inline double goertzel(const std::vector<float>& pcm, int channels, int channel, size_t from,
                       size_t to, double hz)
{
    const double w = 2 * M_PI * hz / 48000.0;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; i++) {
        const double s0 = pcm[i * size_t(channels) + size_t(channel)] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The client reorders a surround mapping so that the host's last channel (LFE) comes fourth.
inline int hostChannelFor(int clientChannel, int channels)
{
    if (channels < 6 || clientChannel < 3) {
        return clientChannel;
    }
    return clientChannel == 3 ? channels - 1 : clientChannel - 1;
}

struct Verdict
{
    int strongest = -1;  // index into the tones
    double margin = 0.0; // its power over the runner-up's
};

// For each channel, the strongest of `tonesHz` from frame `from` on.
inline std::vector<Verdict> dominantTones(const std::vector<float>& pcm, int channels, size_t from,
                                          const std::vector<double>& tonesHz)
{
    const size_t frames = pcm.size() / size_t(channels);
    std::vector<Verdict> verdicts(static_cast<size_t>(channels));
    for (int c = 0; c < channels; c++) {
        double best = -1, runnerUp = 0;
        for (size_t t = 0; t < tonesHz.size(); t++) {
            const double p = goertzel(pcm, channels, c, from, frames, tonesHz[t]);
            if (p > best) {
                runnerUp = std::max(best, 0.0);
                best = p;
                verdicts[size_t(c)].strongest = int(t);
            } else if (p > runnerUp) {
                runnerUp = p;
            }
        }
        verdicts[size_t(c)].margin = runnerUp > 0 ? best / runnerUp : best > 0 ? 1e9 : 0;
    }
    return verdicts;
}

} // namespace ToneCheck
