/*
 * Parses the version text into four integers and maps the major number to the client version that
 * hosts of that generation expect.
 */
#include "hostversion.h"

#include <cstdlib>

HostVersion HostVersion::parse(const QString& text)
{
    const QByteArray bytes = text.toLatin1();
    const char* p = bytes.constData();
    int numbers[4] = {0, 0, 0, 0};
    for (int& number : numbers) {
        if (*p == '\0')
            break;
        char* end = nullptr;
        // Example: "7.1.431.-1" gives 7, 1, 431 and -1. Missing numbers stay 0, and a part with no
        // digits reads as 0, after which one character is skipped.
        number = int(std::strtol(p, &end, 10));
        p = end;
        if (*p != '\0')
            ++p;
    }
    return HostVersion{numbers[0], numbers[1], numbers[2], numbers[3]};
}

int HostVersion::expectedClientVersion() const
{
    // For example, major 5 gives 12, and any major outside 3 to 6 gives 14.
    switch (major) {
    case 3:
        return 10;
    case 4:
        return 11;
    case 5:
        return 12;
    case 6:
        return 13;
    default:
        return 14;
    }
}
