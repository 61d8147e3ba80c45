// The two launcher programs as built: each carries its own version record in
// the ELF section ".pelora_version", and its desktop entry names the same
// versions; the Classic program contains no VFS controller.
#include "support/test_support.h"

#include <gmock/gmock.h>

#include <cstring>
#include <elf.h>
#include <map>
#include <sstream>

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::binPath;
using testing_support::readFile;
using testing_support::runCommand;

namespace {

// The bytes of section NAME of the 64-bit ELF file at PATH; empty when absent.
std::string elfSection(const std::string &path, const std::string &name) {
  const std::string file = readFile(path);
  if (file.size() < sizeof(Elf64_Ehdr) || file.compare(0, 4, ELFMAG) != 0 || file[EI_CLASS] != ELFCLASS64) return "";
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  auto sectionAt = [&](size_t i) {
    Elf64_Shdr s{};
    const size_t at = header.e_shoff + i * header.e_shentsize;
    if (at + sizeof s <= file.size()) std::memcpy(&s, file.data() + at, sizeof s);
    return s;
  };
  const Elf64_Shdr names = sectionAt(header.e_shstrndx);
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr s = sectionAt(i);
    if (names.sh_offset + s.sh_name >= file.size()) continue;
    if (std::strcmp(file.c_str() + names.sh_offset + s.sh_name, name.c_str()) != 0) continue;
    if (s.sh_offset + s.sh_size > file.size()) return "";
    return file.substr(s.sh_offset, s.sh_size);
  }
  return "";
}

// "Key=Value" lines as a map; the record ends at its terminator.
std::map<std::string, std::string> fieldsOf(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text.substr(0, text.find('\0')));
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && line[0] != '#' && line[0] != '[') out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct Program {
  const char *name;
  const char *desktopFile; // below the source tree
  std::map<std::string, std::string> record;
};

const Program kPrograms[] = {
    {"PeloraOnline",
     "assets/PeloraOnline.desktop",
     {{"ProductName", "PeloraOnline"},
      {"FileVersion", "1.0.0.0"},
      {"ProductVersion", "1.0.0.0"},
      {"FileVersionString", "1, 0, 0, 0"},
      {"ProductVersionString", "1, 0, 0, 0"}}},
    {"PeloraOnlineClassic",
     "classic/PeloraOnlineClassic.desktop",
     {{"ProductName", "PeloraOnlineClassic"},
      {"FileVersion", "2.0.0.0"},
      {"ProductVersion", "2.1.0.0"},
      {"FileVersionString", "2, 0, 0, 0"},
      {"ProductVersionString", "2, 1, 0, 0"}}},
};

TEST(LauncherPrograms, VersionRecordInTheBinaryAndTheDesktopEntry) {
  for (const Program &p : kPrograms) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(fieldsOf(elfSection(binPath(p.name), ".pelora_version")), p.record);
    // readelf shows it too, for whoever looks at a deployed program.
    const auto shown = runCommand({"/usr/bin/readelf", "-p", ".pelora_version", binPath(p.name)});
    EXPECT_THAT(shown.out, HasSubstr("FileVersionString=" + p.record.at("FileVersionString")));

    const auto desktop = fieldsOf(readFile(std::string(PELORA_SOURCE_DIR) + "/" + p.desktopFile));
    EXPECT_EQ(desktop.at("Type"), "Application");
    EXPECT_EQ(desktop.at("Exec"), p.name);
    for (const auto &[field, value] : p.record)
      EXPECT_EQ(desktop.at("X-Pelora-" + field), value) << field;
  }
}

TEST(LauncherPrograms, OnlyTheFullBuildContainsTheVfsController) {
  const auto classic = runCommand({"/usr/bin/nm", "-C", binPath("PeloraOnlineClassic")});
  const auto full = runCommand({"/usr/bin/nm", "-C", binPath("PeloraOnline")});
  ASSERT_EQ(classic.status, 0) << classic.err;
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_THAT(full.out, HasSubstr("VFS_Controler"));
  EXPECT_THAT(classic.out, Not(HasSubstr("VFS_Controler")));
  EXPECT_THAT(classic.out, Not(HasSubstr("startVfsController")));
  // Nor does it name the game's VFS library anywhere.
  EXPECT_THAT(readFile(binPath("PeloraOnlineClassic")), Not(HasSubstr("HarrowVFS")));
  EXPECT_THAT(readFile(binPath("PeloraOnline")), HasSubstr("HarrowVFS"));
}

} // namespace
