#include "Strm.h"

#include <cstring>

void StrmInitializeStreamConfiguration(PSTREAM_SETTINGS streamSettings)
{
    std::memset(streamSettings, 0, sizeof(*streamSettings));
}

const char* StrmGetLaunchUrlQueryParameters(void)
{
    return "&corever=1";
}
