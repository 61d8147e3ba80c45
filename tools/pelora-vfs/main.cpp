// pelora-vfs: looks into and changes a game VFS index for operators and tests.
// add and remove go through the VFS library exactly as the patcher calls it;
// create, list and cat read and write the stand-in library's format directly.
#include "vfs/standin/standin_store.h"
#include "vfs/vfs_controler.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char *const kUsage = "Usage: pelora-vfs create INDEX ARCHIVE [ARCHIVE...]\n"
                           "       pelora-vfs list INDEX\n"
                           "       pelora-vfs cat INDEX NAME\n"
                           "       pelora-vfs add INDEX ARCHIVE FILE NAME\n"
                           "       pelora-vfs remove INDEX NAME\n"
                           "\n"
                           "  create  a new empty index naming new, empty archives beside it\n"
                           "  list    one line a file: name, a tab, size in bytes\n"
                           "  cat     the bytes of the file NAME on standard output\n"
                           "  add     adds FILE as NAME to ARCHIVE (replacing NAME), through the VFS library\n"
                           "  remove  removes NAME, through the VFS library\n"
                           "\n"
                           "The VFS library HarrowVFS.so is looked for in the working folder, then beside\n"
                           "this program. Exit status: 0 done, 1 failed, 2 bad usage.\n";

int usageError(const std::string &message) {
  std::fprintf(stderr, "pelora-vfs: %s\n%s", message.c_str(), kUsage);
  return 2;
}

int failure(const std::string &message) {
  std::fprintf(stderr, "pelora-vfs: %s\n", message.c_str());
  return 1;
}

std::unique_ptr<vfs_standin::Store> openForReading(const std::string &index, std::string &error) {
  return vfs_standin::Store::open(index, false, &error);
}

// Binds the library and opens INDEX for changes as the patcher does ("r+").
int withController(const std::string &index, int (*action)(VFS_Controler &, char **), char **args) {
  try {
    VFS_Controler controller;
    if (!controller.open(index, "r+")) return failure("cannot open the VFS index " + index);
    return action(controller, args);
  } catch (const VFS_Controler::VFS_Exception &e) {
    return failure(e.what());
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2) return usageError("no command given");
  const std::string command = argv[1];
  const int operands = argc - 2;
  std::string error;

  if (command == "create") {
    if (operands < 2) return usageError("create needs INDEX and ARCHIVE");
    if (!vfs_standin::Store::create(argv[2], std::vector<std::string>(argv + 3, argv + argc), &error))
      return failure(error);
    return 0;
  }
  if (command == "list") {
    if (operands != 1) return usageError("list needs INDEX");
    const auto store = openForReading(argv[2], error);
    if (!store) return failure(error);
    std::string out;
    for (const vfs_standin::StoredFile &f : store->list())
      out += f.name + '\t' + std::to_string(f.size) + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (command == "cat") {
    if (operands != 2) return usageError("cat needs INDEX and NAME");
    const auto store = openForReading(argv[2], error);
    if (!store) return failure(error);
    std::string data;
    if (!store->read(argv[3], data, &error)) return failure(error);
    std::fwrite(data.data(), 1, data.size(), stdout);
    return 0;
  }
  if (command == "add") {
    if (operands != 4) return usageError("add needs INDEX, ARCHIVE, FILE and NAME");
    return withController(
        argv[2],
        [](VFS_Controler &c, char **a) {
          // The level the patcher passes for every file.
          if (!c.addFile(a[3], a[4], a[5], 255))
            return failure(std::string("cannot add ") + a[4] + " as " + a[5] + " to " + a[3]);
          return 0;
        },
        argv);
  }
  if (command == "remove") {
    if (operands != 2) return usageError("remove needs INDEX and NAME");
    return withController(
        argv[2],
        [](VFS_Controler &c, char **a) {
          if (!c.removeFile(a[3])) return failure(std::string(a[3]) + " is not in " + a[2]);
          return 0;
        },
        argv);
  }
  return usageError("unknown command '" + command + "'");
}
