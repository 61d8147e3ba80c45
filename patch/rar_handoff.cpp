#include "patch/rar_handoff.h"

#include "app/report.h"
#include "patch/local_names.h"
#include "patch/rar_stored_crc.h"
#include "platform/win_path.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace {

// How much may be held for the CRC check in game-folder mode: the held files
// take their place on disk only once, but an old game file they replace
// stays until then.
constexpr std::size_t kHeldItemLimit = 65536;
constexpr std::uint64_t kHeldByteLimit = 256u << 20;
// How much may wait below "patcher\" in VFS and workspace mode.
constexpr std::size_t kWaitingItemLimit = 4096;
constexpr std::uint64_t kWaitingByteLimit = 64u << 20;

constexpr const char *kOutside = "it would be written outside its folder";

// Every folder of NAME's key from the top, then its own place ("a", "a\b").
std::vector<std::string> placesOf(const std::string &name) {
  const std::string key = localNameKey(name);
  std::vector<std::string> places;
  if (key.empty()) return places;
  for (size_t at = key.find('\\'); at != std::string::npos; at = key.find('\\', at + 1))
    places.push_back(key.substr(0, at));
  places.push_back(key);
  return places;
}

} // namespace

// libarchive does not check stored items' CRC, so the patch engine does, on
// a second thread that reads the patch with pread while the items are
// unpacked from it.
class StoredCrcCheck {
public:
  explicit StoredCrcCheck(const platform::File &file) {
    try {
      thread_ = std::thread([this, &file] { run(file); });
    } catch (const std::system_error &) { // no thread to be had: the check runs here
      run(file);
    }
  }
  ~StoredCrcCheck() { cancel(); }
  StoredCrcCheck(const StoredCrcCheck &) = delete;
  StoredCrcCheck &operator=(const StoredCrcCheck &) = delete;

  bool done() const { return done_.load(std::memory_order_acquire); }
  // The result, once the walk has ended.
  const StoredRarCrc &wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Ends the walk early (its result no longer matters).
  void cancel() {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
  }

private:
  void run(const platform::File &file) {
    try {
      result_ = checkStoredRarItems(file, &cancel_);
    } catch (const std::exception &e) { // no memory for a header: libarchive judges the patch
      result_ = {StoredRarCrc::Result::Unreadable, "", e.what()};
    }
    done_.store(true, std::memory_order_release);
  }

  std::thread thread_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> done_{false};
  StoredRarCrc result_;
};

RarHandOff::RarHandOff(const RarExtractRequest &request, const platform::GuardedFolder &game, RarItemWriter &writer,
                       const platform::File &patch, CloseArchive closeArchive, Fatal fatal)
    : request_(request), game_(game), writer_(writer), closeArchive_(std::move(closeArchive)), fatal_(std::move(fatal)),
      check_(std::make_unique<StoredCrcCheck>(patch)) {
  holding_ = request.mode == RarMode::GameFolder;
  waiting_ = !holding_;
}

RarHandOff::~RarHandOff() {
  forgetAdds();
  check_.reset();
  for (const Held &item : held_)
    if (!item.tempPath.empty()) game_.deleteFile(item.tempPath);
}

std::string RarHandOff::refusedText(const std::string &name, const char *why) const {
  return "Refused to unpack " + name + " from " + request_.patchPath + ": " + why;
}

MaybeFailure RarHandOff::dropAll() {
  if (MaybeFailure failed = answerAll()) return failed;
  check_->cancel();
  for (const Held &item : held_)
    if (!item.tempPath.empty()) game_.deleteFile(item.tempPath);
  held_.clear();
  heldBytes_ = 0;
  dropCopies(waitingItems_, 0);
  waitingItems_.clear();
  return std::nullopt;
}

Failure RarHandOff::fail(int code, const std::string &detail, bool deleteCopy) {
  // An earlier addition that failed is the one reported.
  if (MaybeFailure earlier = dropAll()) return std::move(*earlier);
  return fatal_(code, detail, deleteCopy);
}

ItemResult RarHandOff::failedWith(MaybeFailure failure) {
  failure_ = std::move(failure);
  return ItemResult::Failed;
}

// Waits for the check; a stored item that does not match its CRC is a
// damaged patch.
MaybeFailure RarHandOff::checkGood() {
  const StoredRarCrc stored = check_->wait();
  if (stored.result == StoredRarCrc::Result::Mismatch)
    return fail(kRarBadData, stored.item + ": stored data does not match its CRC", true);
  return std::nullopt;
}

MaybeFailure RarHandOff::settle() {
  if (holding_ && (check_->done() || held_.size() >= kHeldItemLimit || heldBytes_ >= kHeldByteLimit))
    if (MaybeFailure failed = putHeldInPlace()) return failed;
  if (waiting_ && (check_->done() || waitingItems_.size() >= kWaitingItemLimit || waitingBytes_ >= kWaitingByteLimit))
    return releaseWaiting();
  return std::nullopt;
}

MaybeFailure RarHandOff::begin(const RarEntry &entry) {
  places_.clear();
  if (waiting_ && vfs()) {
    // An item at the place of a waiting copy, above or below it, would meet
    // a copy that the archive's order has not freed yet: the wait ends first.
    places_ = placesOf(entry.name);
    if (meetsWaiting(places_))
      if (MaybeFailure failed = releaseWaiting()) return failed;
  }
  if (waiting_) {
    waitingItems_.push_back({entry.name, entry.type == RarEntryType::Folder, entry.leavesFile(), false, ""});
    return std::nullopt;
  }
  // Nor may it meet a copy whose addition is still in flight.
  if (!inFlight_.empty() && meetsInFlight(placesOf(entry.name)))
    if (MaybeFailure failed = answerAll()) return failed;
  return leaveAfterAnswers(entry.name, entry.type == RarEntryType::Folder, entry.leavesFile());
}

void RarHandOff::refuse(const std::string &name, const char *why) {
  std::string text = refusedText(name, why);
  if (holding_)
    held_.push_back({std::string(), false, std::string(), std::move(text)});
  else
    reportError(0, "%s", text.c_str());
}

ItemResult RarHandOff::unpack(const RarEntry &entry, RarReader &reader) {
  switch (entry.type) {
  case RarEntryType::Folder:
    return folder(entry);
  case RarEntryType::HardLink:
  case RarEntryType::File: {
    const ItemResult result = entry.type == RarEntryType::File ? file(entry, reader) : hardLink(entry);
    if (result == ItemResult::Written) filesOfPatch_.insert(localNameKey(entry.name));
    return result;
  }
  case RarEntryType::Link:
    // The game has no use for links, and a link made here would steer later
    // items, downloads or deletes: never created.
    return ItemResult::RefusedLink;
  case RarEntryType::Other:
    break; // devices, pipes: nothing to unpack
  }
  if (MaybeFailure failed = taken(entry, "")) return failedWith(std::move(failed));
  return ItemResult::Written;
}

ItemResult RarHandOff::folder(const RarEntry &entry) {
  if (holding_) {
    held_.push_back({entry.name, true, std::string(), std::string()});
    return ItemResult::Written;
  }
  const ItemResult result = writer_.makeFolders(entry.name);
  if (result == ItemResult::Written)
    if (MaybeFailure failed = taken(entry, "")) return failedWith(std::move(failed));
  return result;
}

ItemResult RarHandOff::file(const RarEntry &entry, RarReader &reader) {
  if (!holding_) {
    const ItemResult folders = writer_.makeFolders(parentOfItem(entry.name));
    if (folders != ItemResult::Written) return folders;
  }
  platform::TempFile temp;
  const ItemResult result = writer_.unpack(reader, entry, temp);
  if (result != ItemResult::Written) return result;
  if (holding_) {
    // Given up by the object, so that a held file keeps no descriptor.
    std::string tempPath = temp.release();
    if (tempPath.empty()) return writer_.releaseFailed(errno);
    held_.push_back({entry.name, false, std::move(tempPath), std::string()});
    heldBytes_ += static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0));
    return ItemResult::Written;
  }
  return take(entry, temp, static_cast<std::int64_t>(entry.index));
}

// A hard link to an item unpacked before: a copy of it.
ItemResult RarHandOff::hardLink(const RarEntry &entry) {
  // Game-folder mode: the item it copies must be in place.
  if (holding_)
    if (MaybeFailure failed = putHeldInPlace()) return failedWith(std::move(failed));
  const std::string &source = entry.linkSource;
  if (source.empty() || platform::escapesBase(source)) return ItemResult::Refused;
  // A hard link copies an item of its own patch, never whatever file of the
  // game folder has that name (a player's file must not be copied into the
  // game or its VFS archive by a patch that names it).
  if (!filesOfPatch_.count(localNameKey(source))) return ItemResult::RefusedCopy;
  const ItemResult folders = writer_.makeFolders(parentOfItem(entry.name));
  if (folders != ItemResult::Written) return folders;
  platform::TempFile temp;
  std::int64_t dataItem = -1;
  const auto latest = latest_.find(localNameKey(source));
  if (latest != latest_.end()) dataItem = latest->second.dataItem;
  ItemResult result;
  if (latest != latest_.end() && !latest->second.onDisk && dataItem >= 0) // handed on: read from the patch again
    result = writer_.copyItem(request_.patchPath, request_.password, static_cast<std::size_t>(dataItem), temp);
  else
    result = writer_.copyFile(source, temp);
  if (result != ItemResult::Written) return result;
  return take(entry, temp, dataItem);
}

// Puts the complete file TEMP in place of ENTRY and takes it on.
ItemResult RarHandOff::take(const RarEntry &entry, platform::TempFile &temp, std::int64_t dataItem) {
  std::string diskPath;
  const bool spelled = request_.mode != RarMode::GameFolder;
  const ItemResult result = writer_.place(temp, entry.name, spelled ? &diskPath : nullptr);
  if (result != ItemResult::Written) return result;
  if (vfs()) latest_[localNameKey(entry.name)] = Latest{dataItem, true};
  if (MaybeFailure failed = taken(entry, diskPath)) return failedWith(std::move(failed));
  return ItemResult::Written;
}

// ENTRY was unpacked (DISKPATH: where its file is): it waits, or is handed on.
MaybeFailure RarHandOff::taken(const RarEntry &entry, const std::string &diskPath) {
  if (!waiting_) return handOn(entry.name, entry.leavesFile(), diskPath, [] {});
  Waiting &item = waitingItems_.back();
  item.handled = true;
  item.diskPath = diskPath;
  if (!places_.empty()) {
    waitingPlaces_.insert(places_.back());
    waitingFolders_.insert(places_.begin(), places_.end() - 1);
  }
  if (entry.size > 0) waitingBytes_ += static_cast<std::uint64_t>(entry.size);
  return std::nullopt;
}

bool RarHandOff::meetsWaiting(const std::vector<std::string> &places) const {
  if (places.empty()) return false;
  if (waitingPlaces_.count(places.back()) || waitingFolders_.count(places.back())) return true;
  for (std::size_t i = 0; i + 1 < places.size(); ++i)
    if (waitingPlaces_.count(places[i])) return true;
  return false;
}

// The waiting copies from FROM on go: they were never handed on.
void RarHandOff::dropCopies(const std::vector<Waiting> &items, std::size_t from) {
  for (std::size_t i = from; i < items.size(); ++i)
    if (items[i].handled && items[i].file && !items[i].diskPath.empty()) game_.deleteFile(items[i].diskPath);
}

// Ends the hold once the check has found the patch good: the held items are
// put in place in archive order.
MaybeFailure RarHandOff::putHeldInPlace() {
  if (MaybeFailure failed = checkGood()) return failed;
  holding_ = false;
  std::vector<Held> held;
  held.swap(held_);
  heldBytes_ = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    Held &item = held[i];
    if (!item.report.empty()) {
      reportError(0, "%s", item.report.c_str());
      continue;
    }
    ItemResult result = writer_.makeFolders(item.folder ? item.name : parentOfItem(item.name));
    if (result == ItemResult::Written && !item.folder) result = writer_.placeReleased(item.tempPath, item.name);
    if (!item.tempPath.empty() && result != ItemResult::Written) game_.deleteFile(item.tempPath);
    if (result == ItemResult::Refused) reportError(0, "%s", refusedText(item.name, kOutside).c_str());
    if (result == ItemResult::Failed) {
      // The items after it are not put in place either.
      for (std::size_t j = i + 1; j < held.size(); ++j)
        if (!held[j].tempPath.empty()) game_.deleteFile(held[j].tempPath);
      return fail(writer_.failure.code, item.name + ": " + writer_.failure.detail, writer_.failure.code == kRarBadData);
    }
  }
  return std::nullopt;
}

// Ends the wait of VFS and workspace items: the check has ended.
MaybeFailure RarHandOff::releaseWaiting() {
  if (MaybeFailure failed = checkGood()) return failed;
  waiting_ = false;
  std::vector<Waiting> items;
  items.swap(waitingItems_);
  waitingBytes_ = 0;
  waitingPlaces_.clear();
  waitingFolders_.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A stop is honoured between items, as while they are unpacked.
    if (i > 0 && request_.stopRequested && request_.stopRequested->load()) {
      dropCopies(items, i);
      stoppedEarly_ = true;
      return std::nullopt;
    }
    const Waiting &item = items[i];
    if (MaybeFailure failed = leaveAfterAnswers(item.name, item.folder, item.file, [&] { dropCopies(items, i); }))
      return failed;
    if (!item.handled) continue;
    // A folder entry is made again when an emptied folder was removed since.
    if (item.folder && writer_.makeFolders(item.name) == ItemResult::Failed) {
      dropCopies(items, i + 1);
      return fail(writer_.failure.code, item.name + ": " + writer_.failure.detail, false);
    }
    if (MaybeFailure failed = handOn(item.name, item.file, item.diskPath, [&] { dropCopies(items, i + 1); }))
      return failed;
  }
  return std::nullopt;
}

// Hands the unpacked item NAME on. BEFORE_FATAL runs before a failure is
// returned.
MaybeFailure RarHandOff::handOn(const std::string &name, bool file, const std::string &diskPath,
                                const std::function<void()> &beforeFatal) {
  if (!file || diskPath.empty()) return std::nullopt;
  RarItem item;
  item.name = windowsItemName(name);
  item.diskPath = diskPath;
  if (request_.mode == RarMode::Workspace) {
    if (request_.onUnpacked) request_.onUnpacked(item);
    return std::nullopt;
  }
  if (vfs()) return startAdd(name, item, beforeFatal);
  return std::nullopt;
}

// Starts adding ITEM, the copy of the item NAME; past the limit in flight,
// the oldest answer is taken.
MaybeFailure RarHandOff::startAdd(const std::string &name, const RarItem &item,
                                  const std::function<void()> &beforeFatal) {
  const bool started = request_.startVfsAdd && request_.vfsAddAnswer;
  if (started)
    request_.startVfsAdd(item);
  else
    addedAtOnce_.push_back(request_.addToVfs && request_.addToVfs(item));
  inFlight_.push_back({false, false, name, item.diskPath});
  ++addsInFlight_;
  const std::size_t limit = started ? std::max<std::size_t>(request_.vfsAddsInFlight, 1) : 1;
  if (limit > 1) flightPlaces(name, 1);
  while (addsInFlight_ >= limit)
    if (MaybeFailure failed = answerOldest(beforeFatal)) return failed;
  return std::nullopt;
}

bool RarHandOff::takeAnswer() {
  if (request_.startVfsAdd && request_.vfsAddAnswer) return request_.vfsAddAnswer();
  if (addedAtOnce_.empty()) return false;
  const bool added = addedAtOnce_.front();
  addedAtOnce_.pop_front();
  return added;
}

// Takes the oldest addition's answer, with the folder looks due before and
// after it. A failed one ends the patch: the additions after it are answered
// first and their copies go; BEFORE_FATAL runs before that.
MaybeFailure RarHandOff::answerOldest(const std::function<void()> &beforeFatal) {
  bool answered = false;
  while (!inFlight_.empty()) {
    if (inFlight_.front().look) {
      const InFlight look = std::move(inFlight_.front());
      inFlight_.pop_front();
      leaveAddedFolder(look.name, look.folder);
      continue;
    }
    if (answered) break;
    answered = true;
    const InFlight item = std::move(inFlight_.front());
    inFlight_.pop_front();
    --addsInFlight_;
    if (!flightPlaces_.empty()) flightPlaces(item.name, -1);
    if (!takeAnswer()) {
      beforeFatal();
      forgetAdds();
      check_->cancel();
      closeArchive_();
      return failureOf(FailureReason::Vfs, "Fatal error : can't compact file \"%s\" in \"%s\" from \"%s\" !",
                       windowsItemName(item.name).c_str(), request_.vfsArchiveName.c_str(), item.diskPath.c_str());
    }
    // The copy is not freed but kept for the next one.
    platform::TempFile spare = game_.takeAsTemporary(item.diskPath);
    if (spare.valid())
      writer_.keepSpare(std::move(spare));
    else
      game_.deleteFile(item.diskPath);
    latest_[localNameKey(item.name)].onDisk = false;
    // The folder it was in goes when it is left empty; the workspace folder
    // itself stays.
    const std::string folder = parentOfItem(item.name);
    if (!folder.empty()) {
      addedFolderKey_ = localNameKey(folder);
      addedFolderPath_ = parentOfItem(item.diskPath);
    }
  }
  return std::nullopt;
}

MaybeFailure RarHandOff::answerAll(const std::function<void()> &beforeFatal) {
  while (!inFlight_.empty())
    if (MaybeFailure failed = answerOldest(beforeFatal)) return failed;
  return std::nullopt;
}

// The answers still due are taken and not acted on (a failure ends the
// patch, or the hand-off is dropped): the copies go.
void RarHandOff::forgetAdds() {
  while (!inFlight_.empty()) {
    const InFlight item = std::move(inFlight_.front());
    inFlight_.pop_front();
    if (item.look) continue;
    try {
      takeAnswer();
    } catch (...) { // a fatal report of the access while unwinding: the rest are not asked for
      addedAtOnce_.clear();
    }
    game_.deleteFile(item.diskPath);
  }
  addsInFlight_ = 0;
  flightPlaces_.clear();
  flightFolders_.clear();
}

// The places of copies in flight, as meetsWaiting asks of waiting ones.
bool RarHandOff::meetsInFlight(const std::vector<std::string> &places) const {
  if (places.empty()) return false;
  if (flightPlaces_.count(places.back()) || flightFolders_.count(places.back())) return true;
  for (std::size_t i = 0; i + 1 < places.size(); ++i)
    if (flightPlaces_.count(places[i])) return true;
  return false;
}

void RarHandOff::flightPlaces(const std::string &name, int change) {
  const std::vector<std::string> places = placesOf(name);
  for (std::size_t i = 0; i < places.size(); ++i) {
    auto &counts = i + 1 == places.size() ? flightPlaces_ : flightFolders_;
    const auto it = counts.emplace(places[i], 0).first;
    it->second += change;
    if (it->second <= 0) counts.erase(it);
  }
}

// The look at the added file's folder before the item NAME comes in archive
// order: after the answers in flight. A folder entry or an item that leaves
// no file would find the folder in the state the answers leave it, so it
// waits for them.
MaybeFailure RarHandOff::leaveAfterAnswers(const std::string &name, bool folder, bool file,
                                           const std::function<void()> &beforeFatal) {
  if (!inFlight_.empty() && (folder || !file))
    if (MaybeFailure failed = answerAll(beforeFatal)) return failed;
  if (inFlight_.empty())
    leaveAddedFolder(name, folder);
  else
    inFlight_.push_back({true, folder, name, ""});
  return std::nullopt;
}

// VFS mode: before the item NAME, the folder of the last file added goes when
// the item is not a file of that folder and the folder is left empty. So a
// folder of many files is not removed and made again for each of them, and
// the folders left in the end are the same as when looking after every file.
void RarHandOff::leaveAddedFolder(const std::string &name, bool folder) {
  if (addedFolderKey_.empty()) return;
  if (folder || localNameKey(parentOfItem(name)) != addedFolderKey_) removeAddedFolderIfEmpty();
}

void RarHandOff::removeAddedFolderIfEmpty() {
  if (addedFolderKey_.empty()) return;
  // Only this one folder is looked at, not its parents.
  const auto names = game_.listFolder(addedFolderPath_);
  if (!names || names->empty()) {
    game_.deleteTree(addedFolderPath_);
    // A later item in it makes it again.
    writer_.forgetFolder(addedFolderKey_);
  }
  addedFolderKey_.clear();
  addedFolderPath_.clear();
}

MaybeFailure RarHandOff::finish() {
  if (holding_)
    if (MaybeFailure failed = putHeldInPlace()) return failed;
  if (waiting_)
    if (MaybeFailure failed = releaseWaiting()) return failed;
  if (MaybeFailure failed = answerAll()) return failed;
  removeAddedFolderIfEmpty();
  return std::nullopt;
}

RarExtractResult RarHandOff::stopped() {
  if (MaybeFailure failed = answerAll()) return {RarExtractEnd::Done, std::move(failed)};
  dropCopies(waitingItems_, 0);
  waitingItems_.clear();
  removeAddedFolderIfEmpty();
  return {RarExtractEnd::Stopped, std::nullopt};
}
