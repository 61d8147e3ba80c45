#pragma once
// The protocol between the VFS controller and pelora-vfs-host, the helper
// that loads the game's Windows library (run through Wine on Linux) and calls
// it on the controller's behalf over the helper's standard input and output.
//
// Every message is one frame: a 32-bit little-endian length N (1 to
// kMaxFrameSize), then N bytes: a one-byte code and the code's fields.
// Integers are 32-bit little-endian; a text is its 32-bit length (at most
// kMaxTextSize) and its bytes, without a NUL. The controller sends a request
// and waits for its answer; the helper answers every request with exactly one
// frame, in order. The first request is Hello; the helper exits when its
// input ends.
//
//   Hello       u32 version            -> HelloAnswer u32 version, u8 bound, text message
//   Open        text index, text mode  -> OpenAnswer u8 opened
//   AddFile     text archive, text diskPath, text name, i32 level
//                                      -> AddFileAnswer u8 added
//   RemoveFile  text name              -> RemoveFileAnswer i32 result
//   any request the helper refuses     -> Refused text reason
//
// AddFile is sent only for a file the controller has just found readable; the
// helper calls the library without opening it first.
// HelloAnswer's bound is 1 when the library and all its functions were bound;
// otherwise the message is the binding's error and the helper answers nothing
// else but Refused. Both sides treat every byte from the other as untrusted:
// lengths are bounded, codes and sizes checked, and a frame that does not
// parse whole ends the conversation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vfs_host {

constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::uint32_t kMaxFrameSize = 64 * 1024;
constexpr std::uint32_t kMaxTextSize = 4096;

enum class Code : std::uint8_t {
  Hello = 1,
  Open = 2,
  AddFile = 3,
  RemoveFile = 4,
  HelloAnswer = 0x81,
  OpenAnswer = 0x82,
  AddFileAnswer = 0x83,
  RemoveFileAnswer = 0x84,
  Refused = 0xFF,
};

// The answer code of request CODE.
Code answerTo(Code request);

// Builds one frame: the code, then fields in order.
class FrameWriter {
public:
  explicit FrameWriter(Code code);
  FrameWriter &u8(std::uint8_t value);
  FrameWriter &u32(std::uint32_t value);
  FrameWriter &i32(std::int32_t value) { return u32(static_cast<std::uint32_t>(value)); }
  FrameWriter &text(const std::string &value);
  // The frame with its length in front; none when a text or the whole frame
  // is over its limit.
  std::optional<std::string> finish() const;

private:
  std::string body_;
  bool tooLong_ = false;
};

// Reads the fields of one frame's body (after its length), each read checked
// against what is left; a failed read makes every later one fail.
class FrameReader {
public:
  explicit FrameReader(std::string body) : body_(std::move(body)) {}
  std::optional<Code> code();
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::int32_t> i32();
  std::optional<std::string> text();
  // True when every byte was read and no read failed.
  bool done() const { return ok_ && pos_ == body_.size(); }

private:
  bool take(std::size_t n, const char **out);
  std::string body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The length in a frame's four-byte head, or none when it is 0 or over
// kMaxFrameSize.
std::optional<std::uint32_t> frameLength(const unsigned char head[4]);

// True when NAME may be opened by the helper: not empty, relative (no leading
// '/' or '\', no drive), no ".." part, no NUL or control character. Names
// given to the library as files are checked so; names inside the archive are
// not files and are passed as they are.
bool isGameFolderPath(const std::string &name);

} // namespace vfs_host
