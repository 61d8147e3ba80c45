/*
 * Turns Ed25519 keys and signatures into prefixed hex lines and back, and checks a list's bytes
 * against its signature. The format functions share one hex writer and the parse functions one
 * strict line reader, so what is written here reads back to the same bytes. A launcher's key text
 * goes through parsePublicKeys first, and the resulting keys are then handed to
 * checkListSignature.
 */
#include "patch/list_signature.h"

namespace {

// No prefix is the beginning of another: the eighth character is ':' in the first and '-' in the
// others, so a secret key line never parses as a public key.
const char *const kPublicPrefix = "ed25519:";
const char *const kSecretPrefix = "ed25519-secret:";
const char *const kSignaturePrefix = "ed25519-signature:";

template <std::size_t N> std::string hex(const std::array<unsigned char, N> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PREFIX + 2N hex digits, optionally followed by LF or CR LF, and nothing else.
template <std::size_t N> std::optional<std::array<unsigned char, N>> parseLine(std::string text, const char *prefix) {
  // The LF goes first, since only then is the CR of a CR LF the last character.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const std::string p = prefix;
  // The exact length keeps every index below in range: a signature needs 18 + 128 = 146 characters
  // once its line end is gone.
  if (text.size() != p.size() + 2 * N || text.compare(0, p.size(), p) != 0) return std::nullopt;
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hexValue(text[p.size() + 2 * i]), lo = hexValue(text[p.size() + 2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

} // namespace

std::string listSignaturePath(const std::string &listPath) { return listPath + ".sig"; }

std::string formatPublicKey(const platform::Ed25519PublicKey &key) { return kPublicPrefix + hex(key); }
std::string formatSecretKey(const platform::Ed25519Seed &seed) { return kSecretPrefix + hex(seed); }
std::string formatSignature(const platform::Ed25519Signature &signature) { return kSignaturePrefix + hex(signature); }

std::optional<platform::Ed25519PublicKey> parsePublicKey(const std::string &text) {
  return parseLine<32>(text, kPublicPrefix);
}
std::optional<platform::Ed25519Seed> parseSecretKey(const std::string &text) {
  return parseLine<32>(text, kSecretPrefix);
}
std::optional<platform::Ed25519Signature> parseSignature(const std::string &text) {
  return parseLine<64>(text, kSignaturePrefix);
}

bool parsePublicKeys(const std::string &text, std::vector<platform::Ed25519PublicKey> &keys, std::string &error) {
  std::vector<platform::Ed25519PublicKey> out;
  std::string word;
  // The added blank ends the last word, which would otherwise never be parsed.
  for (const char c : text + " ") {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',') {
      word += c;
      continue;
    }
    // Separators in a row, as in ", ", give no empty word.
    if (word.empty()) continue;
    const auto key = parsePublicKey(word);
    if (!key) {
      error = "'" + word + "' is not a patch list public key (ed25519: and 64 hex digits)";
      return false;
    }
    out.push_back(*key);
    word.clear();
  }
  // Repeated keys count separately; no keys at all passes.
  if (out.size() > 2) {
    error = "more than two patch list public keys";
    return false;
  }
  // Assigned only on success, so a failure leaves the caller's keys as they were.
  keys = out;
  return true;
}

ListSignatureCheck checkListSignature(const std::string &list, const std::string &signatureFile,
                                      const std::vector<platform::Ed25519PublicKey> &keys) {
  const auto signature = parseSignature(signatureFile);
  if (!signature) return ListSignatureCheck::Malformed;
  // With no keys, a well-formed signature ends as Mismatch, not Valid.
  for (const auto &key : keys)
    if (platform::ed25519Verify(key, list.data(), list.size(), *signature)) return ListSignatureCheck::Valid;
  return ListSignatureCheck::Mismatch;
}

const char *listSignatureProblem(ListSignatureCheck check) {
  switch (check) {
  case ListSignatureCheck::Valid:
    return "the signature verifies";
  case ListSignatureCheck::Malformed:
    return "the signature file is not one signature line";
  case ListSignatureCheck::Mismatch:
    break;
  }
  return "the signature does not match the list (or was made with another key)";
}
