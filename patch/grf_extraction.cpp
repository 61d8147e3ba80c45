#include "patch/grf_extraction.h"

#include "app/front_end.h"
#include "app/report.h"
#include "grf/grf_archive.h"
#include "platform/file_ops.h"
#include "platform/win_path.h"

#include <string>

std::string passThroughCodePage(const std::string &name) {
  std::string out;
  const auto *p = reinterpret_cast<const unsigned char *>(name.data());
  const std::size_t n = name.size();
  for (std::size_t i = 0; i < n && out.size() < 255;) {
    const unsigned char c = p[i];
    std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = length != 0 && i + length <= n && !(length == 2 && c < 0xC2);
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (p[i + k] & 0xC0) == 0x80;
    if (!valid || out.size() + length > 255) {
      out.push_back('?'); // the default character
      ++i;
      continue;
    }
    out.append(name, i, length);
    i += length;
  }
  return out;
}

void extractGrfPatch(const std::string &path) {
  GrfError error;
  GrfArchive *archive = grf_archive_open(platform::nativePath(path).c_str(), "r+b", &error);
  if (!archive) {
    reportError(0, "grflib failure message: %s", grf_error_text(error));
    return;
  }
  const int count = static_cast<int>(archive->entry_count);
  frontEnd().setProgressRange(0, count);
  setStatusText("Status: Extracting %s...\r\nInfo:------\r\nProgress:-----", path.c_str());
  for (int i = 0; i < count; ++i) {
    const GrfEntry &entry = archive->entries[i];
    // The entry's name, replaced by its pass through the 8-bit text for the retry.
    std::string name = entry.name;
    bool retried = false;
    for (;;) {
      std::string target = name;
      if (platform::escapesBase(target)) {
        // A name that is absolute or climbs out of the game folder is never
        // written: the patch may only place files below the game folder.
        GrfError refused;
        grf_set_error(&refused, GRF_BAD_ARGUMENTS, "name leaves the game folder", 0, __FILE__, __LINE__);
        logError("Failed to extract %s [code: %d, %s]\n", name.c_str(), refused.code, grf_error_text(refused));
        break;
      }
      for (std::size_t at = target.find('\\'); at != std::string::npos; at = target.find('\\', at + 1))
        platform::createFolder(target.substr(0, at + 1));
      target = platform::nativePath(target);
      if (grf_entry_is_directory(entry)) {
        platform::createFolder(target);
        break;
      }
      if (grf_index_extract(archive, static_cast<std::uint32_t>(i), target.c_str(), &error)) {
        setStatusText("Status: %s...\r\nInfo: %d of %d extracted\r\nProgress:-----", name.c_str(), i, count);
        break;
      }
      if (!retried) {
        name = passThroughCodePage(name);
        retried = true;
        continue;
      }
      logError("Failed to extract %s [code: %d, %s]\n", name.c_str(), error.code, grf_error_text(error));
      break;
    }
    frontEnd().setProgressPosition(i + 1);
  }
  grf_archive_close(archive);
}
