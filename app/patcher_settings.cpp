/*
 * Fills one plain settings record, changes its servers and reads them back as a list to try in
 * order. Every server address set or added here goes through parseServerAddress, which refuses
 * what the blank-separated mirror field could not hold. Order matters: setUpdateServer empties the
 * mirrors, so mirrors are added after it, and deriveSkinPaths needs skinFolder already filled.
 */
#include "app/patcher_settings.h"

#include "app/build_config.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

PatcherSettings patcherSettings;
DerivedPaths derivedPaths;

void fillPatcherSettings(PatcherSettings &s, Variant variant) {
  // Zeroing the bytes is allowed only because the record holds nothing but character arrays and
  // integers; a std::string member would break this. It also leaves serverMirrors empty, which
  // addMirrorServer relies on when it appends below.
  std::memset(&s, 0, sizeof s);
  const bool classic = variant == Variant::Classic;
  copyField(s.windowTitle, "Drovik-Pelora");
  copyField(s.noticeUrl, std::string(kBuiltInServerHost) + "/notice/index.php");
  copyField(s.serverHost, kBuiltInServerHost);
  copyField(s.patchListPath, classic ? "/downloads/patchlist.txt" : "/downloads/patchlist1.txt");
  copyField(s.gameProgram, "dProtect.exe");
  copyField(s.patchFolderPath, "/downloads/");
  copyField(s.mainArchiveName, classic ? "3DDATA.vfs" : "3DDATA.VFS");
  if (!classic) copyField(s.vfsArchiveName, "3DDATA.VFS");
  copyField(s.skinFolder, "skin_pelora");
  s.backupMainArchive = classic ? 3 : 1;
  s.startOption = classic ? 1 : 3;
  s.serverPort = kBuiltInServerPort;
  s.savePatchList = 0;
  s.rarPassword[0] = '\0';
  copyField(s.serverScheme, kBuiltInServerScheme);
  s.downloadConcurrency = kBuiltInDownloadConcurrency;
  // Over https the notice address needs its scheme and port spelled out, so the scheme-less form
  // set above is replaced.
  if (std::string(kBuiltInServerScheme) == "https")
    copyField(s.noticeUrl, "https://" + std::string(kBuiltInServerHost) + ":" + std::to_string(kBuiltInServerPort) +
                               "/notice/index.php");
  copyField(s.listPublicKeys, kBuiltInListPublicKeys);
  // Built-in mirrors that do not parse are left out rather than tried.
  std::string mirrors = kBuiltInServerMirrors;
  for (char &c : mirrors)
    if (c == ',') c = ' ';
  size_t at = 0;
  while (at < mirrors.size()) {
    // For the last word find returns npos, which min turns into the length; the next start then
    // lies past the end and the loop stops. Doubled separators give an empty piece, skipped by the
    // test below.
    const size_t end = std::min(mirrors.find(' ', at), mirrors.size());
    if (end > at) addMirrorServer(s, mirrors.substr(at, end - at));
    at = end + 1;
  }
}

void deriveSkinPaths(const PatcherSettings &settings, DerivedPaths &paths) {
  copyField(paths.skinPath, std::string("patcher\\") + settings.skinFolder);
  // Built from the skinPath just written, so the two lines must keep this order.
  copyField(paths.stylePath, std::string(paths.skinPath) + "\\tessarin.style");
}

bool parseServerAddress(const std::string &address, ServerAddress &out) {
  std::string rest = address;
  std::string scheme = "http";
  if (rest.rfind("http://", 0) == 0) {
    rest = rest.substr(7);
  } else if (rest.rfind("https://", 0) == 0) {
    rest = rest.substr(8);
    scheme = "https";
  }
  // Trailing slashes are harmless and dropped: "host:8080//" becomes "host:8080".
  while (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  // Paths, queries and user names are refused, and so are blanks and commas, which separate
  // addresses in the lists.
  if (rest.empty() || rest.find_first_of("/?#@ \t,") != std::string::npos) return false;
  std::string host = rest;
  long port = scheme == "https" ? 443 : 80;
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    const std::string digits = rest.substr(colon + 1);
    // At most five digits keep strtol from overflowing; 65536 passes here and fails the range
    // check below.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    port = std::strtol(digits.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) return false;
  }
  // The host must fit serverHost with its terminator, so copyField never cuts it to another name.
  if (host.empty() || host.size() >= sizeof PatcherSettings{}.serverHost) return false;
  // OUT is written only once every check has passed, so a refused address leaves it as it was.
  out.scheme = scheme;
  out.host = host;
  out.port = static_cast<int>(port);
  return true;
}

bool setUpdateServer(PatcherSettings &settings, const std::string &address) {
  ServerAddress a;
  if (!parseServerAddress(address, a)) return false;
  copyField(settings.serverHost, a.host);
  copyField(settings.serverScheme, a.scheme);
  settings.serverMirrors[0] = '\0';
  // The notice keeps its old scheme-less form over http.
  if (a.scheme == "https") {
    copyField(settings.noticeUrl, a.url() + "/notice/index.php");
  } else {
    // Port 80 is left out: "h:80" gives "h/notice/index.php", while "h:8080" keeps its port.
    const std::string hostPort = a.port == 80 ? a.host : a.host + ":" + std::to_string(a.port);
    copyField(settings.noticeUrl, hostPort + "/notice/index.php");
  }
  settings.serverPort = static_cast<std::int32_t>(a.port);
  return true;
}

const char *const kListPublicKeyVariable = "PELORA_LIST_PUBLIC_KEY";

void setListPublicKeys(PatcherSettings &settings, const std::string &keys) {
  // Keys too long for the field are kept malformed rather than cut to a shorter valid set.
  copyField(settings.listPublicKeys, keys.size() < sizeof settings.listPublicKeys ? keys : std::string("too long"));
}

void applyListKeyOverride(PatcherSettings &settings) {
  const char *keys = std::getenv(kListPublicKeyVariable);
  if (keys && *keys) setListPublicKeys(settings, keys);
}

bool addMirrorServer(PatcherSettings &settings, const std::string &address) {
  ServerAddress a;
  if (!parseServerAddress(address, a)) return false;
  std::string list = settings.serverMirrors;
  if (!list.empty()) list += ' ';
  list += a.url();
  // A mirror that does not fit whole, with the terminator, is refused rather than cut. The list is
  // a local copy, so the settings are still untouched here.
  if (list.size() >= sizeof settings.serverMirrors) return false;
  copyField(settings.serverMirrors, list);
  return true;
}

bool setUpdateServers(PatcherSettings &settings, const std::string &addresses) {
  std::vector<std::string> words;
  std::string word;
  // The added blank closes the last word; without it the final address would be lost.
  for (const char c : addresses + " ") {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (words.empty()) return false;
  // Changes go to a copy, so a malformed third address does not leave the first two applied.
  PatcherSettings changed = settings;
  if (!setUpdateServer(changed, words[0])) return false;
  for (size_t i = 1; i < words.size(); ++i)
    if (!addMirrorServer(changed, words[i])) return false;
  settings = changed;
  return true;
}

std::vector<ServerAddress> updateServers(const PatcherSettings &settings) {
  std::vector<ServerAddress> out;
  ServerAddress first;
  // Any stored scheme other than "https" counts as http.
  first.scheme = std::string(settings.serverScheme) == "https" ? "https" : "http";
  first.host = settings.serverHost;
  first.port = settings.serverPort;
  out.push_back(first);
  const std::string mirrors = settings.serverMirrors;
  size_t at = 0;
  while (at < mirrors.size()) {
    const size_t end = std::min(mirrors.find(' ', at), mirrors.size());
    ServerAddress a;
    // A mirror that does not parse is skipped. The update server is added above without a check,
    // so the result is never empty.
    if (end > at && parseServerAddress(mirrors.substr(at, end - at), a)) out.push_back(a);
    at = end + 1;
  }
  return out;
}
