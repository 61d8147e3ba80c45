/*
 * Judges a server's certificate with the Windows chain engine, using the certificates libcurl
 * recorded during the connection. prepareTransfer has to run before the transfer, because it turns
 * on the recording that serverRefusal reads afterwards. The presented certificates and those named
 * by SSL_CERT_FILE go into one memory store, and a chain is built from the server's own
 * certificate upwards. The SSL policy then gives the verdict, with a second pass when the chain
 * ends in a named authority. An empty string means no objection; other text is the reason for
 * refusal.
 */
#include "platform/tls_check.h"

#include "platform/win/wide_text.h"

#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform::tls {

namespace {

using Der = std::vector<BYTE>;

// Every "-----BEGIN CERTIFICATE-----" block of PEM, decoded.
std::vector<Der> certificatesIn(const std::string &pem) {
  std::vector<Der> out;
  static const char begin[] = "-----BEGIN CERTIFICATE-----";
  static const char end[] = "-----END CERTIFICATE-----";
  size_t at = 0;
  while ((at = pem.find(begin, at)) != std::string::npos) {
    const size_t stop = pem.find(end, at);
    // A block without its end mark is dropped, and the certificates before it are kept.
    if (stop == std::string::npos) break;
    const std::string block = pem.substr(at, stop + sizeof end - 1 - at);
    DWORD size = 0;
    // The first call only asks for the size, the second decodes. A block that fails either is
    // skipped without giving up the rest.
    if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                               &size, nullptr, nullptr) &&
        size > 0) {
      Der der(size);
      if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                 &size, nullptr, nullptr)) {
        der.resize(size);
        out.push_back(std::move(der));
      }
    }
    at = stop;
  }
  return out;
}

// The server's chain as libcurl collected it ("Cert:" fields, PEM).
std::vector<Der> serverCertificates(CURL *easy) {
  std::vector<Der> out;
  curl_certinfo *info = nullptr;
  // The list belongs to the curl handle, so it is not freed here.
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || !info) return out;
  for (int i = 0; i < info->num_of_certs; ++i)
    for (curl_slist *field = info->certinfo[i]; field; field = field->next)
      if (std::strncmp(field->data, "Cert:", 5) == 0)
        for (Der &der : certificatesIn(field->data + 5))
          out.push_back(std::move(der));
  return out;
}

// The authorities named for this process (SSL_CERT_FILE, as on the other
// systems): trusted besides the system's store.
std::vector<Der> namedAuthorities() {
  const char *file = std::getenv("SSL_CERT_FILE");
  if (!file || !*file) return {};
  // A file that cannot be opened reads as empty text and so names no authorities.
  std::ifstream in(win::wide(file).c_str(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return certificatesIn(text.str());
}

struct Store {
  HCERTSTORE handle = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ~Store() {
    if (handle) ::CertCloseStore(handle, 0);
  }
};

struct Chain {
  PCCERT_CHAIN_CONTEXT context = nullptr;
  ~Chain() {
    if (context) ::CertFreeCertificateChain(context);
  }
};

// Compares the encoded bytes, so the same name encoded in two ways counts as different.
bool sameName(const CERT_NAME_BLOB &a, const CERT_NAME_BLOB &b) {
  return a.cbData == b.cbData && std::memcmp(a.pbData, b.pbData, a.cbData) == 0;
}

// The server's own certificate: the one that issued none of the others.
PCCERT_CONTEXT leafOf(const std::vector<PCCERT_CONTEXT> &certs) {
  for (PCCERT_CONTEXT candidate : certs) {
    bool issuer = false;
    for (PCCERT_CONTEXT other : certs)
      if (other != candidate && sameName(other->pCertInfo->Issuer, candidate->pCertInfo->Subject)) issuer = true;
    if (!issuer) return candidate;
  }
  return certs.empty() ? nullptr : certs.front();
}

std::string hexCode(DWORD code) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
  return text;
}

} // namespace

// A static libcurl with Schannel needs nothing started before it.
void beforeCurlStart() {}

void prepareTransfer(CURL *easy) { curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L); }

bool checksServers() { return true; }

std::string serverRefusal(CURL *easy, const std::string &host, bool newConnection) {
  // False skips the whole check, so the caller must pass true for the first transfer on each
  // connection.
  if (!newConnection) return "";
  const std::vector<Der> presented = serverCertificates(easy);
  if (presented.empty()) return "no certificate from the server";
  Store extra;
  if (!extra.handle) return "cannot check the certificate (" + hexCode(::GetLastError()) + ")";
  std::vector<PCCERT_CONTEXT> certs;
  // Each context kept here is a reference to free at the end. Certificates that do not parse are
  // left out; if none remains, there is no leaf and the server is refused.
  for (const Der &der : presented) {
    PCCERT_CONTEXT added = nullptr;
    if (::CertAddEncodedCertificateToStore(extra.handle, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                           CERT_STORE_ADD_ALWAYS, &added))
      certs.push_back(added);
  }
  const std::vector<Der> named = namedAuthorities();
  // The extra store only helps to find issuers. It grants no trust, which is why a named root
  // needs the second pass below.
  for (const Der &der : named)
    ::CertAddEncodedCertificateToStore(extra.handle, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_USE_EXISTING, nullptr);
  PCCERT_CONTEXT leaf = leafOf(certs);
  std::string refusal;
  if (!leaf) {
    refusal = "unreadable server certificate";
  } else {
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    Chain chain;
    if (!::CertGetCertificateChain(nullptr, leaf, nullptr, extra.handle, &para, 0, nullptr, &chain.context)) {
      refusal = "cannot build the certificate chain (" + hexCode(::GetLastError()) + ")";
    } else {
      // The policy structure holds a plain pointer into this string, so it must outlive both
      // policy calls.
      std::wstring name = win::wide(host);
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.pwszServerName = &name[0];
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      // The return value tells only whether the policy could be evaluated; the verdict is in
      // status.dwError. A failed call is turned into a chaining error so that it cannot pass as 0.
      if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.context, &policy, &status))
        status.dwError = static_cast<DWORD>(CERT_E_CHAINING);
      // Elements run from the leaf at 0 to the last issuer found. That last one is a real root
      // only if it names itself as issuer; otherwise the chain stopped early.
      const CERT_SIMPLE_CHAIN *simple = chain.context->cChain ? chain.context->rgpChain[0] : nullptr;
      const DWORD elements = simple ? simple->cElement : 0;
      PCCERT_CONTEXT root = elements ? simple->rgpElement[elements - 1]->pCertContext : nullptr;
      const bool rootSelfSigned = root && sameName(root->pCertInfo->Issuer, root->pCertInfo->Subject);
      if (status.dwError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) && root && rootSelfSigned) {
        // An authority named for this process is trusted: the rest of the
        // policy (names, times, usage) is checked as for the system's.
        for (const Der &der : named)
          if (root->cbCertEncoded == der.size() && std::memcmp(root->pbCertEncoded, der.data(), der.size()) == 0) {
            // This flag excuses only the unknown root, so a wrong name or an expired date still
            // shows up in the fresh status.
            policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
            status = CERT_CHAIN_POLICY_STATUS{};
            status.cbSize = sizeof status;
            if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.context, &policy, &status))
              status.dwError = static_cast<DWORD>(CERT_E_CHAINING);
            break;
          }
      }
      switch (status.dwError) {
      case 0:
        break;
      case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
      case static_cast<DWORD>(CERT_E_CHAINING):
      case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
        // One self-signed element is the server's own certificate; three elements ending in a
        // self-signed one point to an untrusted root; any other ending means an issuer was not
        // found.
        if (elements <= 1 && rootSelfSigned)
          refusal = "self-signed certificate";
        else if (rootSelfSigned)
          refusal = "self-signed certificate in certificate chain";
        else
          refusal = "unable to get local issuer certificate";
        break;
      case static_cast<DWORD>(CERT_E_EXPIRED):
        refusal = "certificate has expired";
        break;
      case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
        refusal = "no alternative certificate subject name matches target host name '" + host + "'";
        break;
      case static_cast<DWORD>(CERT_E_REVOKED):
        refusal = "certificate revoked";
        break;
      case static_cast<DWORD>(CERT_E_WRONG_USAGE):
        refusal = "unsuitable certificate purpose";
        break;
      default:
        refusal = "certificate refused by the system's policy (" + hexCode(status.dwError) + ")";
      }
    }
  }
  // The contexts are released before the store closes, which happens when this function returns.
  for (PCCERT_CONTEXT cert : certs)
    ::CertFreeCertificateContext(cert);
  return refusal;
}

} // namespace platform::tls
