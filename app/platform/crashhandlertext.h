// Text for the crash handlers, built without allocating, locking or calling the C library: they
// run inside a signal handler or an exception filter, where none of that is safe.
#pragma once

#include <cstddef>

namespace Platform {

// A fixed buffer of `Capacity` bytes, always NUL-terminated. What does not fit is dropped and
// `truncated()` says so.
template <std::size_t Capacity>
class CrashText
{
public:
    CrashText& append(const char* text)
    {
        while (*text != '\0') {
            appendChar(*text++);
        }
        return *this;
    }

    CrashText& append(const char* text, std::size_t length)
    {
        for (std::size_t i = 0; i < length; i++) {
            appendChar(text[i]);
        }
        return *this;
    }

    CrashText& appendDecimal(unsigned long long value, int minDigits = 1)
    {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (; count < minDigits; minDigits--) {
            appendChar('0');
        }
        while (count > 0) {
            appendChar(digits[--count]);
        }
        return *this;
    }

    CrashText& appendSigned(long long value)
    {
        if (value < 0) {
            appendChar('-');
            // Negate in unsigned arithmetic so that the most negative value survives.
            return appendDecimal(0ULL - static_cast<unsigned long long>(value));
        }
        return appendDecimal(static_cast<unsigned long long>(value));
    }

    // "0x" and the value in lower-case hex, zero-padded to `digits`.
    CrashText& appendHex(unsigned long long value, int digits)
    {
        append("0x");
        for (int shift = 60; shift >= 0; shift -= 4) {
            const unsigned nibble = unsigned(value >> shift) & 0xF;
            if (shift == 0 || shift < digits * 4 || value >> shift != 0) {
                appendChar("0123456789abcdef"[nibble]);
            }
        }
        return *this;
    }

    // The log's time stamp: hours, minutes and seconds of `elapsedNs`, two digits each, the hours
    // growing past 99 rather than wrapping.
    CrashText& appendLogTimestamp(long long elapsedNs)
    {
        const unsigned long long seconds =
            elapsedNs > 0 ? static_cast<unsigned long long>(elapsedNs) / 1000000000ULL : 0;
        appendDecimal(seconds / 3600, 2).appendChar(':');
        appendDecimal(seconds / 60 % 60, 2).appendChar(':');
        return appendDecimal(seconds % 60, 2);
    }

    CrashText& appendChar(char c)
    {
        if (m_Size + 1 < Capacity) {
            m_Buffer[m_Size++] = c;
            m_Buffer[m_Size] = '\0';
        } else {
            m_Truncated = true;
        }
        return *this;
    }

    void clear()
    {
        m_Size = 0;
        m_Buffer[0] = '\0';
        m_Truncated = false;
    }

    const char* data() const { return m_Buffer; }
    std::size_t size() const { return m_Size; }
    bool truncated() const { return m_Truncated; }

private:
    char m_Buffer[Capacity] = {};
    std::size_t m_Size = 0;
    bool m_Truncated = false;
};

} // namespace Platform
