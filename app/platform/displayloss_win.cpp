#include "platform/displayloss.h"

namespace Platform {

// The Windows desktop does not go away under a running process; a session that ends ends the
// process with it.
void installDisplayLossHandler(std::function<void()>, int) {}

void watchDisplayConnections() {}

} // namespace Platform
