/*
 * Mixes system random bytes with a stack address and the process id in the upper half, so a failed
 * generator still leaves a varying seed.
 */
#include "platform/random_seed.h"

#include <windows.h>

#include <bcrypt.h>

namespace platform {

std::uint64_t unpredictableSeed() {
  std::uint64_t seed = 0;
  if (!BCRYPT_SUCCESS(
          ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&seed), sizeof seed, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    seed = 0;
  return seed ^ reinterpret_cast<std::uintptr_t>(&seed) ^ static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32;
}

int processId() { return static_cast<int>(::GetCurrentProcessId()); }

} // namespace platform
