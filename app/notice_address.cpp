#include "app/notice_address.h"

#include <algorithm>
#include <cctype>

namespace {

// The longest address the area follows or hands on.
constexpr size_t kLongestAddress = 4096;

bool hasScheme(const std::string &address) {
  if (address.empty() || !std::isalpha(static_cast<unsigned char>(address[0]))) return false;
  size_t i = 0;
  while (i < address.size() && (std::isalnum(static_cast<unsigned char>(address[i])) || address[i] == '+' ||
                                address[i] == '-' || address[i] == '.'))
    ++i;
  return address.compare(i, 3, "://") == 0;
}

std::string lower(std::string text) {
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A web address's origin: its scheme, host (lower case) and port.
struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin &o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

bool validHost(const std::string &host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // An IPv6 literal.
    if (host.size() < 3 || host.back() != ']') return false;
    for (size_t i = 1; i + 1 < host.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(host[i])) && host[i] != ':' && host[i] != '.') return false;
    return true;
  }
  for (const char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return host.front() != '.' && host.front() != '-';
}

// ADDRESS's origin when it is a well-formed http or https address.
bool webOrigin(const std::string &address, Origin &out) {
  if (address.empty() || address.size() > kLongestAddress) return false;
  for (const char c : address) {
    const auto u = static_cast<unsigned char>(c);
    // Browsers read a backslash as a slash, and skip blanks and controls:
    // the host they would go to is not the one seen here.
    if (u <= 0x20 || u == 0x7f || c == '\\') return false;
  }
  const size_t colon = address.find(':');
  if (colon == std::string::npos) return false;
  out.scheme = lower(address.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") return false;
  if (address.compare(colon + 1, 2, "//") != 0) return false;
  const size_t start = colon + 3;
  const size_t end = std::min(address.find_first_of("/?#", start), address.size());
  const std::string authority = address.substr(start, end - start);
  // A user name before the host dresses one site up as another.
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  out.port = out.scheme == "https" ? 443 : 80;
  const size_t portColon = authority.rfind(':');
  if (portColon != std::string::npos && authority.find(']', portColon) == std::string::npos) {
    host = authority.substr(0, portColon);
    const std::string digits = authority.substr(portColon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    out.port = std::stoi(digits);
    if (out.port < 1 || out.port > 65535) return false;
  }
  host = lower(host);
  // "example.org." is the same host as "example.org".
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (!validHost(host)) return false;
  out.host = host;
  return true;
}

} // namespace

std::string noticePageUri(const std::string &address) {
  if (address.empty()) return {};
  return hasScheme(address) ? address : "http://" + address;
}

NoticeNavigation noticeNavigation(const std::string &noticeUri, const std::string &target, NoticeRequest request) {
  if (lower(target) == "about:blank")
    return request == NoticeRequest::NewWindow ? NoticeNavigation::Refuse : NoticeNavigation::Show;
  Origin to;
  if (!webOrigin(target, to)) return NoticeNavigation::Refuse;
  switch (request) {
  case NoticeRequest::Frame:
    return NoticeNavigation::Show;
  case NoticeRequest::NewWindow:
    return NoticeNavigation::OpenInBrowser;
  case NoticeRequest::Page:
    break;
  }
  Origin notice;
  if (webOrigin(noticeUri, notice) && notice == to) return NoticeNavigation::Show;
  return NoticeNavigation::OpenInBrowser;
}
