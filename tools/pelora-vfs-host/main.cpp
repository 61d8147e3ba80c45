// pelora-vfs-host: binds the game's VFS library from the game folder (its
// working folder) and answers the VFS controller's requests over its standard
// input and output (vfs/host/vfs_host_protocol.h). The Linux launcher runs
// the Windows build through Wine, so that the game's own HarrowVFS.dll writes
// its archive. It opens nothing outside the game folder: the file names it is
// handed are checked to be relative, without "..". It exits when its input
// ends: status 0 then, 2 when the input was not the protocol.
#include "platform/file_ops.h"
#include "platform/standard_streams.h"
#include "vfs/host/vfs_host_protocol.h"
#include "vfs/vfs_controler.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using vfs_host::Code;
using vfs_host::FrameReader;
using vfs_host::FrameWriter;

namespace {

const char *const kUsage = "Usage: pelora-vfs-host\n"
                           "\n"
                           "Run by the launcher in the game folder: binds HarrowVFS from that folder and\n"
                           "answers the launcher's VFS requests on standard input and output.\n";

// The next frame's body; none at the end of input or on a bad frame (BAD set).
std::optional<std::string> readFrame(bool *bad) {
  unsigned char head[4];
  const size_t got = std::fread(head, 1, 4, stdin);
  if (got == 0 && std::feof(stdin)) return std::nullopt;
  *bad = true;
  if (got != 4) return std::nullopt;
  const std::optional<std::uint32_t> n = vfs_host::frameLength(head);
  if (!n) return std::nullopt;
  std::string body(*n, '\0');
  if (std::fread(&body[0], 1, *n, stdin) != *n) return std::nullopt;
  *bad = false;
  return body;
}

// The protocol's own stream: the standard output the launcher reads, which
// nothing else in the process writes to (platform::takeStandardStreamsForProtocol).
std::FILE *answers = nullptr;

bool send(const FrameWriter &frame) {
  const std::optional<std::string> bytes = frame.finish();
  if (!bytes) return false;
  return std::fwrite(bytes->data(), 1, bytes->size(), answers) == bytes->size() && std::fflush(answers) == 0;
}

bool refuse(const std::string &reason) {
  return send(FrameWriter(Code::Refused).text(reason.substr(0, vfs_host::kMaxTextSize)));
}

class Host {
public:
  // One request: true to go on, false when the conversation must end.
  bool serve(const std::string &body) {
    FrameReader in(body);
    const std::optional<Code> code = in.code();
    if (!code) return false;
    if (*code == Code::Hello) return hello(in);
    if (!greeted_) return false;
    if (!controller_) return refuse("HarrowVFS is not bound");
    switch (*code) {
    case Code::Open: {
      const auto index = in.text();
      const auto mode = in.text();
      if (!in.done()) return false;
      if (!vfs_host::isGameFolderPath(*index)) return refuse("not a file of the game folder: " + *index);
      return send(FrameWriter(Code::OpenAnswer).u8(controller_->open(*index, *mode) ? 1 : 0));
    }
    case Code::AddFile: {
      const auto archive = in.text();
      const auto diskPath = in.text();
      const auto name = in.text();
      const auto level = in.i32();
      if (!in.done()) return false;
      if (!vfs_host::isGameFolderPath(*archive)) return refuse("not a file of the game folder: " + *archive);
      if (!vfs_host::isGameFolderPath(*diskPath)) return refuse("not a file of the game folder: " + *diskPath);
      return send(
          FrameWriter(Code::AddFileAnswer).u8(controller_->addReadableFile(*archive, *diskPath, *name, *level)));
    }
    case Code::RemoveFile: {
      const auto name = in.text();
      if (!in.done()) return false;
      return send(FrameWriter(Code::RemoveFileAnswer).i32(controller_->removeFile(*name)));
    }
    default:
      return refuse("unknown request " + std::to_string(static_cast<int>(*code)));
    }
  }

private:
  bool hello(FrameReader &in) {
    const auto version = in.u32();
    if (!in.done() || greeted_) return false;
    greeted_ = true;
    FrameWriter answer(Code::HelloAnswer);
    answer.u32(vfs_host::kProtocolVersion);
    if (*version != vfs_host::kProtocolVersion)
      return send(answer.u8(0).text("pelora-vfs-host speaks protocol version " +
                                    std::to_string(vfs_host::kProtocolVersion) + ", the launcher " +
                                    std::to_string(*version)));
    // The library of the game folder only, by its full path.
    try {
      controller_ = std::make_unique<VFS_Controler>(std::vector<std::string>{platform::currentFolder()});
    } catch (const VFS_Controler::VFS_Exception &e) {
      return send(answer.u8(0).text(e.what()));
    }
    return send(answer.u8(1).text(""));
  }

  bool greeted_ = false;
  std::unique_ptr<VFS_Controler> controller_;
};

} // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // Before the library is loaded: what it prints goes to standard error.
  answers = platform::takeStandardStreamsForProtocol();
  if (!answers) {
    std::perror("pelora-vfs-host: standard output");
    return 2;
  }
  Host host;
  for (;;) {
    bool bad = false;
    const std::optional<std::string> body = readFrame(&bad);
    if (!body) return bad ? 2 : 0;
    if (!host.serve(*body)) {
      std::fputs("pelora-vfs-host: a request that is not the protocol; ending\n", stderr);
      return 2;
    }
  }
}
