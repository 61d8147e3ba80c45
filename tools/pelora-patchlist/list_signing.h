#pragma once
// The signing commands of pelora-patchlist: making a key pair, signing a
// list, and the signature check of `check --public-key`. Key and signature
// texts are those of patch/list_signature.h.
#include "app/variant.h"
#include "platform/ed25519.h"
#include "tools/pelora-patchlist/list_check.h"

#include <string>
#include <vector>

namespace cli {
class Tool;
}

namespace listsign {

// keygen: writes a new secret key to KEYFILE (mode 0600, through a temporary
// file; an existing KEYFILE is never replaced) and prints the public key as
// one line on standard output. The exit status.
int keygen(const cli::Tool &tool, const std::string &keyFile);

// sign: writes LISTFILE.sig (atomically) with the secret key in KEYFILE, over
// the list's exact bytes. A list with errors (the checker's), or with a
// download line without sha256=, is not signed. The exit status.
int sign(const cli::Tool &tool, const std::string &keyFile, const std::string &listFile, Variant variant);

// The keys of `--public-key` values: each a key line or a file holding one.
// False with ERROR set when one is neither.
bool readPublicKeys(const std::vector<std::string> &values, std::vector<platform::Ed25519PublicKey> &keys,
                    std::string &error);

// The findings of a check against KEYS: LISTFILE.sig missing, malformed or
// not verifying over TEXT (line 0), and every download line of REPORT without
// sha256= (a launcher with a key refuses such a list).
std::vector<listcheck::Finding> signatureFindings(const std::string &listFile, const std::string &text,
                                                  const std::vector<platform::Ed25519PublicKey> &keys,
                                                  const listcheck::Report &report);

} // namespace listsign
