/*
 * Runs one patch extraction from opening the archive to deleting it, and maps result codes to
 * messages and failure reasons. extractRarPatch opens the patch, starts the hand-off, whose CRC
 * check reads the same open file, and then the reader. Each turn of the loop settles held or
 * waiting items, reads one entry, announces it with begin, tests its name and unpacks it; finish
 * completes what is still pending. Once the hand-off exists, failures go through it, so that its
 * check ends before the file is closed.
 */
#include "patch/rar_extract.h"

#include "app/report.h"
#include "patch/local_names.h"
#include "patch/rar_handoff.h"
#include "patch/rar_item_writer.h"
#include "patch/rar_reader.h"
#include "platform/file_ops.h"
#include "platform/guarded_folder.h"
#include "platform/system_error.h"
#include "platform/win_path.h"

#include <cerrno>
#include <memory>

const char *rarResultMessage(int code) {
  switch (code) {
  case kRarNoMemory:
    return "Not enough memory to open %s";
  case kRarBadData:
    return "Header data broken: %s";
  case kRarBadArchive:
    return "%s is not a valid RAR archive";
  case kRarOpenError:
    return "Cannot open %s";
  default:
    return "Unknown Error: %s";
  }
}

// Codes 12 and 13, like any code not listed, count as a damaged archive.
FailureReason rarFailureReason(int code) {
  switch (code) {
  case kRarNoMemory:
    return FailureReason::NoMemory;
  case kRarOpenError:
  case kRarReadError:
    return FailureReason::DiskRead;
  case kRarCreateError:
  case kRarWriteError:
    return FailureReason::DiskWrite;
  case kRarMissingPassword:
    return FailureReason::EncryptedItem;
  default:
    return FailureReason::DamagedArchive;
  }
}

namespace {

constexpr size_t kReadBlockSize = 1 << 20;

// Puts the path in as plain text, so a % in it is not read as a format: "Cannot open %s" with
// "a%d.rar" gives "Cannot open a%d.rar".
std::string formatWithPath(const char *format, const std::string &path) {
  std::string text = format;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

// The patch file and its reader; released on every way out.
struct OpenPatch {
  platform::File file;
  std::unique_ptr<RarReader> reader;
  ~OpenPatch() { close(); }
  // The reader was made over the file, so it goes first. This runs twice on some ways out, for
  // example in failPatch and again in the destructor.
  void close() {
    reader.reset();
    file.close();
  }
};

// Shows the message for CODE, deletes a damaged copy, and gives the failure
// that ends the run.
Failure failPatch(OpenPatch &patch, int code, const std::string &detail, const std::string &patchPath,
                  bool deleteCopy) {
  patch.close();
  // Kept across logError, which may change it, so that reportError starts with the value left by
  // the close.
  const int saved = platform::lastSystemError();
  if (!detail.empty()) logError("%s: %s\n", patchPath.c_str(), detail.c_str());
  platform::setLastSystemError(saved);
  reportError(0, "%s", formatWithPath(rarResultMessage(code), patchPath).c_str());
  if (deleteCopy) platform::deleteFile(patchPath);
  return failureOf(rarFailureReason(code), "Fatal error %s", patchPath.c_str());
}

// The end stays Done for a failure too, so a caller must look at the failure before taking the run
// as complete.
RarExtractResult failed(Failure failure) { return {RarExtractEnd::Done, std::move(failure)}; }

// Why the run must not write the item NAME (a file it keeps), or "".
std::string reservedReason(const RarExtractRequest &request, const std::string &name) {
  if (!request.ownedNames) return "";
  // Game-folder items are game paths; the others land below "patcher".
  return request.mode == RarMode::GameFolder ? reservedNameReason(name, *request.ownedNames)
                                             : reservedWorkspaceItemReason(name, *request.ownedNames);
}

constexpr const char *kOutside = "it would be written outside its folder";

} // namespace

RarExtractResult extractRarPatch(const platform::GuardedFolder &game, const RarExtractRequest &request) {
  const std::string &path = request.patchPath;
  OpenPatch patch;
  // The patch is a game path; a tool may name one by its absolute path.
  patch.file = platform::isAbsolutePath(path) ? platform::File::openForReading(path) : game.openForReading(path);
  if (!patch.file.valid())
    return failed(failPatch(patch, kRarOpenError, platform::systemErrorText(errno), path, false));

  // libarchive does not check stored items' CRC: the hand-off's check reads
  // the patch beside the extraction, and a damaged one is a damaged archive.
  RarItemWriter writer(game, request.mode == RarMode::GameFolder ? "" : "patcher\\", request.stopRequested,
                       request.mode != RarMode::Vfs);
  // Declared after patch, so it is destroyed first: its destructor joins the check's thread, which
  // reads patch.file, before that file is closed.
  RarHandOff handOff(
      request, game, writer, patch.file, [&patch] { patch.close(); },
      [&](int code, const std::string &detail, bool deleteCopy) {
        return failPatch(patch, code, detail, path, deleteCopy);
      });
  patch.reader = std::make_unique<RarReader>(patch.file, request.password, kReadBlockSize);
  RarReader &reader = *patch.reader;
  if (reader.opened() == RarReader::Opened::NoMemory)
    return failed(handOff.fail(kRarNoMemory, reader.errorText(), false));
  if (reader.opened() == RarReader::Opened::NotRar)
    return failed(handOff.fail(kRarBadArchive, reader.errorText(), true));
  if (!game.valid()) return failed(handOff.fail(kRarCreateError, platform::systemErrorText(errno), false));

  for (;;) {
    const auto stopAsked = [&] { return request.stopRequested && request.stopRequested->load(); };
    if (stopAsked()) return handOff.stopped();
    // Settling may hand waiting items on, which takes time: a stop asked
    // meanwhile is honoured before the next item is read.
    if (MaybeFailure failure = handOff.settle()) return failed(std::move(*failure));
    if (stopAsked()) return handOff.stopped();
    RarEntry entry;
    const RarReader::Next next = reader.next(entry);
    if (next == RarReader::Next::End) break;
    if (next == RarReader::Next::Damaged) {
      const std::string why = reader.errorText();
      return failed(handOff.fail(kRarBadData, why.empty() ? "unreadable item header" : why, true));
    }
    // Comes before the name tests so that a refused item also gets its place in the waiting list,
    // where it stays unhandled and is not handed on. While items wait, taken marks the last one in
    // that list, so begin must precede unpack for the same entry.
    if (MaybeFailure failure = handOff.begin(entry)) return failed(std::move(*failure));
    if (entry.encrypted && entry.type != RarEntryType::Folder)
      return failed(handOff.fail(kRarMissingPassword, entry.name + ": encrypted items cannot be unpacked", false));
    if (platform::escapesBase(entry.name)) {
      handOff.refuse(entry.name, kOutside);
      continue;
    }
    const std::string reserved = reservedReason(request, entry.name);
    if (!reserved.empty()) {
      // Additions in flight are answered first, and one that failed is returned in place of the
      // name failure. The check is cancelled as well, so the file can then be closed.
      if (MaybeFailure failure = handOff.dropAll()) return failed(std::move(*failure));
      patch.close();
      return failed(failureOf(FailureReason::UnsafeName, "%s",
                              reservedItemMessage(windowsItemName(entry.name), path, reserved).c_str()));
    }
    switch (handOff.unpack(entry, reader)) {
    case ItemResult::Written:
      break;
    case ItemResult::Refused:
      handOff.refuse(entry.name, kOutside);
      break;
    case ItemResult::RefusedLink:
      handOff.refuse(entry.name, "links are not unpacked");
      break;
    case ItemResult::RefusedCopy:
      handOff.refuse(entry.name, "the item it copies is not in this patch");
      break;
    case ItemResult::Stopped:
      return handOff.stopped();
    case ItemResult::Failed:
      // Set when the hand-off itself failed, for example on a CRC mismatch, and its cleanup has
      // already run.
      if (MaybeFailure failure = handOff.takeFailure()) return failed(std::move(*failure));
      // Here the fault is the writer's. Bad data, code 12, deletes the patch, while a write error,
      // code 18, keeps it.
      return failed(handOff.fail(writer.failure.code, entry.name + ": " + writer.failure.detail,
                                 writer.failure.code == kRarBadData));
    }
  }
  if (MaybeFailure failure = handOff.finish()) return failed(std::move(*failure));
  // finish also returns no failure when a stop cut the release of waiting items short; without
  // this test the patch could be deleted with items not handed on.
  if (handOff.stoppedEarly()) return handOff.stopped();
  patch.close();
  if (!request.keepPatchFile) platform::deleteFile(path);
  return {};
}
