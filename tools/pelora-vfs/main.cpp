// pelora-vfs: looks into and changes a game VFS index for operators and tests.
// add and remove go through the VFS library exactly as the patcher calls it;
// create, list and cat read and write the stand-in library's format directly.
#include "platform/file.h"
#include "tools/common/cli.h"
#include "vfs/standin/standin_store.h"
#include "vfs/vfs_controler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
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
                           "this program, then in the installed tree's ../lib/peloraonline.\n"
                           "\n"
                           "  -h, --help  this text\n"
                           "  --version   the version of the build\n"
                           "\n"
                           "Exit status:\n"
                           "  0  done\n"
                           "  1  failed (the reason is on standard error)\n"
                           "  2  bad usage\n";

const cli::Tool tool("pelora-vfs", kUsage);

int failure(const std::string &message) { return tool.failure(message); }

// Null means failure, with the reason in ERROR whichever of the two steps found it; the callers
// just print it. The first open is a probe whose result is thrown away, and Store::open is then
// given the index by name.
std::unique_ptr<vfs_standin::Store> openForReading(const std::string &index, std::string &error) {
  // A file that is not there or not readable in the tools' shared wording.
  if (!platform::File::openForReading(index).valid()) {
    error = cli::cannot("read", index, errno);
    return nullptr;
  }
  return vfs_standin::Store::open(index, false, &error);
}

// Binds the library and opens INDEX for changes as the patcher does ("r+").
int withController(const std::string &index, const std::function<int(VFS_Controler &)> &action) {
  // The constructor binds the library and throws when it cannot, so it stands inside the try
  // together with the action. The controller lives for this one call, and the action's result
  // becomes the exit status.
  try {
    VFS_Controler controller;
    if (!controller.open(index, "r+")) {
      // The library answers 0 alone; the format says why.
      std::string why;
      // The index is opened a second time for its error text alone. When that works, the refusal
      // has another cause, so WHY is emptied and the general message is used.
      if (vfs_standin::Store::open(index, false, &why)) why.clear();
      return failure(why.empty() ? "cannot open the VFS index " + index : why);
    }
    return action(controller);
  } catch (const VFS_Controler::VFS_Exception &e) {
    return failure(e.what());
  }
}

} // namespace

int main(int argc, char **argv) {
  std::string command;
  cli::Args args;
  // The code after the add branch takes the command to be remove without testing it, so a new name
  // in this table needs a branch of its own before that point.
  if (auto end = tool.parseCommand(argc, argv, {{"create", {}}, {"list", {}}, {"cat", {}}, {"add", {}}, {"remove", {}}},
                                   command, args))
    return *end;
  const std::vector<std::string> &op = args.operands;
  std::string error;

  if (command == "create") {
    // The operand count has to be settled before op is indexed. The last argument lets ARCHIVE
    // repeat.
    if (auto end = tool.expectOperands(args, {"INDEX", "ARCHIVE"}, true)) return *end;
    // "create a.idx b.vfs c.vfs" hands over a.idx as the index, and b.vfs and c.vfs as the
    // archives.
    if (!vfs_standin::Store::create(op[0], std::vector<std::string>(op.begin() + 1, op.end()), &error))
      return failure(error);
    return 0;
  }
  if (command == "list") {
    if (auto end = tool.expectOperands(args, {"INDEX"})) return *end;
    const auto store = openForReading(op[0], error);
    if (!store) return failure(error);
    // The lines are gathered first and written in one go; an empty index prints nothing and still
    // succeeds.
    std::string out;
    for (const vfs_standin::StoredFile &f : store->list())
      out += f.name + '\t' + std::to_string(f.size) + '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (command == "cat") {
    if (auto end = tool.expectOperands(args, {"INDEX", "NAME"})) return *end;
    const auto store = openForReading(op[0], error);
    if (!store) return failure(error);
    std::string data;
    // The file is read whole before a byte is written, so a failed read leaves standard output
    // empty. fwrite goes by the length, so NUL bytes in the data come through.
    if (!store->read(op[1], data, &error)) return failure(error);
    std::fwrite(data.data(), 1, data.size(), stdout);
    return 0;
  }
  if (command == "add") {
    if (auto end = tool.expectOperands(args, {"INDEX", "ARCHIVE", "FILE", "NAME"})) return *end;
    // The lambda refers to op in main, which outlives it, as withController runs the action before
    // it returns.
    return withController(op[0], [&](VFS_Controler &c) {
      // The level the patcher passes for every file.
      if (!c.addFile(op[1], op[2], op[3], 255)) return failure("cannot add " + op[2] + " as " + op[3] + " to " + op[1]);
      return 0;
    });
  }
  if (auto end = tool.expectOperands(args, {"INDEX", "NAME"})) return *end;
  return withController(op[0], [&](VFS_Controler &c) {
    // A result of 0 is reported as a missing name.
    if (!c.removeFile(op[1])) return failure(op[1] + " is not in " + op[0]);
    return 0;
  });
}
