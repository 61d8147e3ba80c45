#pragma once
// Seeds that another process cannot guess (for hash tables fed by hostile
// names, temporary names): the system's random source, mixed with the
// process's identity and an address.
#include <cstdint>

namespace platform {

std::uint64_t unpredictableSeed();

// The running process's id.
int processId();

} // namespace platform
