/*
 * Hashes the whole string in one update and returns the hex digest.
 */
#include "support/sha256_of.h"

#include "platform/sha256.h"

namespace testing_support {

std::string sha256Of(const std::string &bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.hexDigest();
}

} // namespace testing_support
