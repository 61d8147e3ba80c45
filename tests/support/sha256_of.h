#pragma once
// The SHA-256 of some bytes as patch lists write it (64 lower-case hex digits).
#include <string>

namespace testing_support {

std::string sha256Of(const std::string &bytes);

} // namespace testing_support
