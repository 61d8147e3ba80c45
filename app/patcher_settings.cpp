#include "app/patcher_settings.h"

#include "app/build_config.h"

#include <cstdlib>
#include <cstring>

PatcherSettings patcherSettings;
DerivedPaths derivedPaths;

void fillPatcherSettings(PatcherSettings& s, Variant variant) {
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
}

void deriveSkinPaths(const PatcherSettings& settings, DerivedPaths& paths) {
  copyField(paths.skinPath, std::string("patcher\\") + settings.skinFolder);
  copyField(paths.stylePath, std::string(paths.skinPath) + "\\tessarin.style");
}

bool setUpdateServer(PatcherSettings& settings, const std::string& address) {
  std::string rest = address;
  if (rest.rfind("http://", 0) == 0) rest = rest.substr(7);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find_first_of("/?#@ \t") != std::string::npos) return false;
  std::string host = rest;
  long port = 80;
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    const std::string digits = rest.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    port = std::strtol(digits.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) return false;
  }
  if (host.empty() || host.size() >= sizeof settings.serverHost) return false;
  copyField(settings.serverHost, host);
  const std::string hostPort = port == 80 ? host : host + ":" + std::to_string(port);
  copyField(settings.noticeUrl, hostPort + "/notice/index.php");
  settings.serverPort = static_cast<std::int32_t>(port);
  return true;
}
