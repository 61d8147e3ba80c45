#pragma once
// Signed patch lists: the operator signs the list's exact bytes with an
// Ed25519 key, and publishes the signature beside it (the list's path +
// ".sig"). Every text here is one line:
//
//   public key   "ed25519:" + 64 hex digits (the 32-byte key)
//   secret key   "ed25519-secret:" + 64 hex digits (the 32-byte seed)
//   signature    "ed25519-signature:" + 128 hex digits (R then S)
//
// Hex digits are written in lower case and read in either; a line may end in
// LF or CR LF. A launcher given one or more public keys (separated by blanks,
// two while the operator changes keys) takes a list only when its signature
// verifies with one of them.
#include "platform/ed25519.h"

#include <optional>
#include <string>
#include <vector>

// The signature's path beside the list's: LISTPATH + ".sig".
std::string listSignaturePath(const std::string &listPath);

// A signature file is a line of 147 bytes; anything far larger is refused
// before it is read.
constexpr std::size_t kListSignatureLimit = 1024;

std::string formatPublicKey(const platform::Ed25519PublicKey &key);
std::string formatSecretKey(const platform::Ed25519Seed &seed);
std::string formatSignature(const platform::Ed25519Signature &signature);

// Each reads one line (its LF or CR LF end allowed, nothing else around it);
// none when TEXT is not of the form.
std::optional<platform::Ed25519PublicKey> parsePublicKey(const std::string &text);
std::optional<platform::Ed25519Seed> parseSecretKey(const std::string &text);
std::optional<platform::Ed25519Signature> parseSignature(const std::string &text);

// The keys a launcher trusts, from TEXT: one or two public keys separated by
// blanks; "" gives none (lists are then taken unsigned). False with ERROR set
// when a word is not a public key, or there are more than two.
bool parsePublicKeys(const std::string &text, std::vector<platform::Ed25519PublicKey> &keys, std::string &error);

enum class ListSignatureCheck {
  Valid,     // made by one of the keys over exactly these bytes
  Malformed, // the signature file is not one signature line (cut short, say)
  Mismatch,  // a signature, but not one of these keys' over these bytes
};

// Checks SIGNATUREFILE (the text of the ".sig" file) against LIST.
ListSignatureCheck checkListSignature(const std::string &list, const std::string &signatureFile,
                                      const std::vector<platform::Ed25519PublicKey> &keys);

// The words for a check that failed: "the signature file is not one
// signature line", "the signature does not match the list (or was made with
// another key)".
const char *listSignatureProblem(ListSignatureCheck check);
