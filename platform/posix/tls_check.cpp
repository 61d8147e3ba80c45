#include "platform/tls_check.h"

#include <dlfcn.h>

namespace platform::tls {

// libcurl starts libssh2 (SCP and SFTP, never asked for here), which starts
// OpenSSL's ciphers and configuration: some MiB of resident pages. Starting
// libssh2 first without its crypto leaves that out; OpenSSL still starts
// itself on first use should libssh2 ever need it.
void beforeCurlStart() {
  constexpr int kLibssh2InitNoCrypto = 0x0001; // LIBSSH2_INIT_NO_CRYPTO
  using Init = int (*)(int);
  if (auto init = reinterpret_cast<Init>(::dlsym(RTLD_DEFAULT, "libssh2_init"))) init(kLibssh2InitNoCrypto);
}

// libcurl's OpenSSL or GnuTLS flavour checks the chain and the name itself.
void prepareTransfer(CURL *) {}

std::string serverRefusal(CURL *, const std::string &, bool) { return ""; }

bool checksServers() { return false; }

} // namespace platform::tls
