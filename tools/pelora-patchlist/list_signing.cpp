/*
 * Makes Ed25519 key pairs, signs patch lists and checks their signatures. keygen writes the secret
 * key that sign reads, and prints the public key in the form that readPublicKeys takes and
 * signatureFindings checks against. A signature covers the list's exact bytes, so a changed list
 * must be signed again. Both sign and signatureFindings demand sha256= on download entries, so a
 * signature vouches for the patches' contents as well as the list's text. The two commands report
 * a failure and then return 2 through the comma operator.
 */
#include "tools/pelora-patchlist/list_signing.h"

#include "patch/list_signature.h"
#include "platform/file.h"
#include "platform/random_seed.h"
#include "tools/common/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace listsign {

namespace {

// Reads in binary so that the bytes signed or verified are those on disk. ERRNUM is EIO even after
// a successful read, so it means something only when the result is false.
bool readText(const std::string &path, std::string &text, int &errnum) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errnum = errno;
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  errnum = EIO;
  return !in.bad();
}

// Without a newline find gives npos and substr takes the whole text, so "abc" and "abc\ndef" both
// give "abc\n".
std::string firstLine(const std::string &text) { return text.substr(0, text.find('\n')) + "\n"; }

// The secret key is written once and never replaced: a temporary file of
// mode 0600 beside it, synced, then linked to its name (which fails when the
// name is taken) and removed.
bool writeNewSecret(const std::string &path, const std::string &line, int &errnum) {
  std::string temp;
  platform::File file;
  // Another random suffix is tried only when the name was taken (EEXIST); any other error, such as
  // a missing folder, would repeat and ends the loop at once.
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temp = path + "." + std::to_string(platform::unpredictableSeed() % 1000000000u);
    file = platform::File::create(temp, true, 0600); // never readable by others, not even empty
    if (!file.valid() && errno != EEXIST) break;
  }
  if (!file.valid()) {
    errnum = errno;
    return false;
  }
  // The chain stops at the first step that fails, so errno still belongs to that step when it is
  // saved below.
  bool ok = file.setPermissions(0600) && file.write(line.data(), line.size()) && file.sync();
  errnum = ok ? 0 : errno;
  // A failed close can mean lost data, so it fails the write too, but it does not replace the
  // error of an earlier step.
  if (!file.close() && ok) {
    errnum = errno;
    ok = false;
  }
  // The key gets its final name only once its contents are complete and synced, so a half-written
  // key is never seen under PATH.
  if (ok && !platform::linkPath(temp, path)) {
    errnum = errno;
    ok = false;
  }
  // Runs on success and failure alike: after a successful link the key lives on under PATH, and
  // errnum was saved before this call could change errno.
  platform::deletePath(temp);
  return ok;
}

} // namespace

int keygen(const cli::Tool &tool, const std::string &keyFile) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing too. This test
  // gives the clear message early; a file created after it is still kept, because the link in
  // writeNewSecret fails.
  if (std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::u8path(keyFile), ec)))
    return tool.failure(keyFile + " already exists; a key is never replaced (remove it first, or choose another name)"),
           2;
  const auto seed = platform::ed25519NewSeed();
  const auto publicKey = seed ? platform::ed25519PublicKeyOf(*seed) : std::nullopt;
  // A failed seed leaves publicKey empty as well, so this one test covers both and *seed holds a
  // value below.
  if (!publicKey) return tool.failure("cannot make a key: the cryptographic library failed"), 2;
  int errnum = 0;
  // The secret goes to disk before the public key is printed, so a key that could not be saved is
  // never handed out.
  if (!writeNewSecret(keyFile, formatSecretKey(*seed) + "\n", errnum))
    return tool.failure(cli::cannot("write", keyFile, errnum)), 2;
  const std::string line = formatPublicKey(*publicKey) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  tool.say("secret key written to " + keyFile + " (mode 0600); keep it off the web server");
  return 0;
}

int sign(const cli::Tool &tool, const std::string &keyFile, const std::string &listFile, Variant variant) {
  std::string keyText, list;
  int errnum = 0;
  if (!readText(keyFile, keyText, errnum)) return tool.failure(cli::cannot("read", keyFile, errnum)), 2;
  const auto seed = parseSecretKey(keyText);
  if (!seed) return tool.failure(keyFile + " is not a secret key (one line: ed25519-secret: and 64 hex digits)"), 2;
  const std::optional<unsigned> keyMode = platform::permissionsOf(keyFile);
  // Tests the group and other bits: 0644 & 077 is 044 and warns, 0600 gives 0. Signing goes on
  // either way, and an unknown mode gives no warning.
  if (keyMode && (*keyMode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", *keyMode);
    tool.say("warning: " + keyFile + " can be read by others (mode " + mode + "); chmod 600 it");
  }
  if (!readText(listFile, list, errnum)) return tool.failure(cli::cannot("read", listFile, errnum)), 2;

  // Only a list the launcher takes is signed.
  listcheck::Options options;
  // With no folders given, the check covers the list's text alone and needs no patches at hand.
  options.variant = variant;
  listcheck::Report report = listcheck::checkList(list, options);
  std::vector<listcheck::Finding> errors;
  // Warnings are dropped here, so they neither stop the signing nor get printed.
  for (const listcheck::Finding &f : report.findings)
    if (f.severity == listcheck::Severity::Error) errors.push_back(f);
  for (const listcheck::NumberedEntry &n : report.entries)
    if (isDownloadKind(n.entry.kind) && n.entry.sha256.empty())
      errors.push_back({n.entry.line, listcheck::Severity::Error,
                        n.entry.listPath + " has no sha256=: a signed list must give every patch's checksum "
                                           "(pelora-patchlist check --patches DIR --write-checksums adds them)"});
  if (!errors.empty()) {
    for (const listcheck::Finding &f : errors)
      std::fprintf(stderr, "%s:%u: error: %s\n", listFile.c_str(), f.line, f.text.c_str());
    return tool.failure(listFile + " not signed"), 2;
  }

  // These are the same bytes that were checked above; reading the file again here could sign a
  // list that changed in between.
  const auto signature = platform::ed25519Sign(*seed, list.data(), list.size());
  const auto publicKey = platform::ed25519PublicKeyOf(*seed);
  // The new signature must verify with the key derived from the same seed before anything is
  // written, so a bad one does not replace an existing signature file.
  if (!signature || !publicKey || !platform::ed25519Verify(*publicKey, list.data(), list.size(), *signature))
    return tool.failure("cannot sign: the cryptographic library failed"), 2;
  const std::string signatureFile = listSignaturePath(listFile);
  if (!cli::replaceFileContents(signatureFile, formatSignature(*signature) + "\n", errnum))
    return tool.failure(cli::cannot("write", signatureFile, errnum)), 2;
  tool.say("signed " + listFile + ": " + signatureFile + " (key " + formatPublicKey(*publicKey) + ")");
  return 0;
}

bool readPublicKeys(const std::vector<std::string> &values, std::vector<platform::Ed25519PublicKey> &keys,
                    std::string &error) {
  keys.clear();
  for (const std::string &value : values) {
    // A value is tried as a key line first and as a file name second. On failure KEYS may already
    // hold the keys before the bad value.
    if (auto key = parsePublicKey(value)) {
      keys.push_back(*key);
      continue;
    }
    std::string text;
    int errnum = 0;
    // A value that starts with "ed25519" is not opened as a file, so a mistyped key gets the
    // message below. A file with such a name can be given as ./ed25519.pub.
    if (value.rfind("ed25519", 0) != 0 && readText(value, text, errnum)) {
      if (auto key = parsePublicKey(firstLine(text))) {
        keys.push_back(*key);
        continue;
      }
      error = value + " does not hold a public key (one line: ed25519: and 64 hex digits)";
      return false;
    }
    error = "'" + value + "' is neither a public key (ed25519: and 64 hex digits) nor a file holding one";
    return false;
  }
  return true;
}

std::vector<listcheck::Finding> signatureFindings(const std::string &listFile, const std::string &text,
                                                  const std::vector<platform::Ed25519PublicKey> &keys,
                                                  const listcheck::Report &report) {
  std::vector<listcheck::Finding> out;
  const std::string signatureFile = listSignaturePath(listFile);
  std::string signature;
  int errnum = 0;
  struct stat st {};
  // The size is tested before reading, so an oversized file is not loaded.
  if (::stat(signatureFile.c_str(), &st) != 0) {
    out.push_back({0, listcheck::Severity::Error,
                   "no signature " + signatureFile + " (pelora-patchlist sign --key KEY " + listFile + ")"});
  } else if (st.st_size > static_cast<off_t>(kListSignatureLimit) || !readText(signatureFile, signature, errnum)) {
    // errnum is still 0 when the size test alone refused the file, since readText was not called;
    // EFBIG then names the reason.
    out.push_back({0, listcheck::Severity::Error, cli::cannot("read", signatureFile, errnum ? errnum : EFBIG)});
  } else {
    const ListSignatureCheck check = checkListSignature(text, signature, keys);
    if (check != ListSignatureCheck::Valid)
      out.push_back({0, listcheck::Severity::Error,
                     signatureFile + " does not verify with the key given: " + listSignatureProblem(check)});
  }
  for (const listcheck::NumberedEntry &n : report.entries)
    if (isDownloadKind(n.entry.kind) && n.entry.sha256.empty())
      out.push_back({n.entry.line, listcheck::Severity::Error,
                     n.entry.listPath + " has no sha256=: a launcher with a list key refuses a list without every "
                                        "patch's checksum"});
  return out;
}

} // namespace listsign
