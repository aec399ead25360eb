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
// filter over a Hann window.
inline double goertzel(const std::vector<float>& pcm, int channels, int channel, size_t from,
                       size_t to, double hz)
{
    const double w = 2 * M_PI * hz / 48000.0;
    const double coefficient = 2 * std::cos(w);
    const double span = double(to - from);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to; i++) {
        const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(i - from) / span);
        const double s0 =
            hann * pcm[i * size_t(channels) + size_t(channel)] + coefficient * s1 - s2;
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

// For each channel, the strongest of `tonesHz` from frame `from` on. The audio is judged in
// blocks of 100 ms: the tone that wins most blocks, and the median over all blocks of its power
// over the strongest other tone's. A sound server starved by a loaded machine plays short gaps
// whose clicks spread over every frequency; judged whole, a few of them smear the margin of the
// entire recording, judged in blocks they spoil only the blocks they fall in. Silent blocks are
// left out.
inline std::vector<Verdict> dominantTones(const std::vector<float>& pcm, int channels, size_t from,
                                          const std::vector<double>& tonesHz)
{
    const size_t kBlock = 4800;
    const size_t frames = pcm.size() / size_t(channels);
    std::vector<Verdict> verdicts(static_cast<size_t>(channels));
    for (int c = 0; c < channels; c++) {
        std::vector<std::vector<double>> blocks; // per block, the power of each tone
        std::vector<int> wins(tonesHz.size(), 0);
        for (size_t start = from; start + kBlock <= frames; start += kBlock) {
            double energy = 0;
            for (size_t i = start; i < start + kBlock; i++) {
                const double v = pcm[i * size_t(channels) + size_t(c)];
                energy += v * v;
            }
            if (energy / double(kBlock) < 1e-8) {
                continue;
            }
            std::vector<double> powers;
            for (double hz : tonesHz) {
                powers.push_back(goertzel(pcm, channels, c, start, start + kBlock, hz));
            }
            wins[size_t(std::max_element(powers.begin(), powers.end()) - powers.begin())]++;
            blocks.push_back(std::move(powers));
        }
        if (blocks.empty()) {
            continue; // silence: no verdict
        }
        const size_t top = size_t(std::max_element(wins.begin(), wins.end()) - wins.begin());
        std::vector<double> ratios;
        for (const std::vector<double>& powers : blocks) {
            double other = 0;
            for (size_t t = 0; t < powers.size(); t++) {
                if (t != top) {
                    other = std::max(other, powers[t]);
                }
            }
            ratios.push_back(other > 0 ? powers[top] / other : 1e9);
        }
        std::nth_element(ratios.begin(), ratios.begin() + long(ratios.size() / 2), ratios.end());
        verdicts[size_t(c)].strongest = int(top);
        verdicts[size_t(c)].margin = ratios[ratios.size() / 2];
    }
    return verdicts;
}

} // namespace ToneCheck
