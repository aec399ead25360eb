#include "platform/stdinguard.h"

namespace Platform {

// The libraries used on Windows do not close descriptor 0.
StandardInputGuard::StandardInputGuard() = default;
StandardInputGuard::~StandardInputGuard() = default;

} // namespace Platform
