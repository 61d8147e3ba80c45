// Feeds arbitrary bytes to the signed-list texts a launcher reads from a
// server or a build: the ".sig" file against a list, and public key lines.
// The input is split at its first NUL: the list before it, the signature
// file after it. A fixed key signs nothing here, so no input may verify
// unless it is that key's own signature of the list, which the target checks
// by signing the list itself.
#include "patch/list_signature.h"
#include "platform/ed25519.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const platform::Ed25519Seed &seed() {
  static const platform::Ed25519Seed s = [] {
    platform::Ed25519Seed v{};
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
  }();
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const size_t nul = input.find('\0');
  const std::string list = input.substr(0, nul);
  const std::string signatureFile = nul == std::string::npos ? std::string() : input.substr(nul + 1);

  // Key lines as a build or the environment gives them.
  std::vector<platform::Ed25519PublicKey> parsed;
  std::string error;
  if (parsePublicKeys(input, parsed, error)) {
    if (parsed.size() > 2) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  if (auto key = parsePublicKey(signatureFile)) {
    if (!parsePublicKey(formatPublicKey(*key))) std::abort();
  }
  if (auto sig = parseSignature(signatureFile)) {
    if (!parseSignature(formatSignature(*sig))) std::abort();
  }

  static const auto key = platform::ed25519PublicKeyOf(seed());
  if (!key) std::abort();
  const ListSignatureCheck check = checkListSignature(list, signatureFile, {*key});
  if (check == ListSignatureCheck::Valid) {
    // Only this key's own signature of exactly these bytes may verify
    // (Ed25519 signatures are deterministic).
    const auto own = platform::ed25519Sign(seed(), list.data(), list.size());
    const auto theirs = parseSignature(signatureFile);
    if (!own || !theirs || *own != *theirs) std::abort();
  }
  (void)listSignatureProblem(check);
  return 0;
}
