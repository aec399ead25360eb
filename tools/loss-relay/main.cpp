// loss-relay: sits between a streaming host's UDP media port and the client and drops,
// duplicates and reorders packets by a seeded, reproducible pattern. Links none of the client's
// or the stand-in host's code.
#include "options.h"
#include "relay.h"

#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    // Blocked except while the relay waits, so a stop signal can never slip in between the
    // check of the flag and the wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    RelayOptions options;
    std::string error;
    bool help = false;
    if (!parseOptions(argc, argv, options, error, help)) {
        std::fprintf(stderr, "loss-relay: %s\n", error.c_str());
        return 1;
    }
    if (help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    return runRelay(options);
}
