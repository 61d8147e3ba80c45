#include "patch/patch_list_fetch.h"

#include "app/front_end.h"
#include "app/report.h"
#include "patch/list_signature.h"
#include "patch/server_choice.h"
#include "platform/http_client.h"
#include "platform/system_error.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <vector>

namespace {

// How reading a whole body ended.
enum class Read { Whole, Short, NoMemory };

// Reads the whole body of REQUEST (LENGTH bytes announced) into TEXT, which
// grows with the bytes that arrive rather than with the announcement.
Read readWhole(HttpRequest &request, std::uint32_t length, std::string &text) {
  constexpr size_t kPiece = 64 * 1024;
  while (text.size() < length) {
    const size_t want = std::min<size_t>(kPiece, length - text.size());
    const size_t at = text.size();
    try {
      text.resize(at + want);
    } catch (const std::bad_alloc &) {
      return Read::NoMemory;
    }
    const HttpRequest::ReadResult got = request.read(&text[at], want);
    text.resize(at + got.bytes);
    if (!got.ok) return Read::Short;
    if (got.bytes < want) break;
  }
  return text.size() == length ? Read::Whole : Read::Short;
}

// How one GET of a small file ended; NoMemory: its bytes found no room.
enum class Got { Body, Failed, Stopped, NoMemory };

// GETs PATH from the current server into BODY, refusing an answer announced
// above LIMIT. On Failed, the failure has been told to TRIES with PREFIX
// before its reason; MISSING (when given) is set for an answer that says the
// file is not there (4xx other than 429).
Got getWhole(HttpSession &http, const std::string &path, std::uint32_t limit, const std::string &limitText,
             ServerTries &tries, const std::string &prefix, std::string &body, bool *missing = nullptr) {
  body.clear();
  auto request = http.open("GET", path);
  const std::optional<std::uint32_t> length = request->contentLength();
  if (request->stopped()) return Got::Stopped;
  if (!length) {
    if (missing && request->failure() == HttpFailure::Status && request->status() >= 400 && request->status() < 500 &&
        request->status() != 429) {
      *missing = true;
      return Got::Failed;
    }
    tries.failed(prefix + request->failureReason(), request->transientFailure(), request->failure());
    return Got::Failed;
  }
  if (*length > limit) {
    tries.failed(prefix + "announced as " + std::to_string(*length) + " bytes, more than " + limitText, false);
    return Got::Failed;
  }
  const Read read = readWhole(*request, *length, body);
  if (read == Read::NoMemory) {
    std::string().swap(body);
    return Got::NoMemory;
  }
  if (read == Read::Short) {
    // A file cut short would be read as a different one: it counts as not received.
    if (request->stopped()) return Got::Stopped;
    if (request->failed())
      tries.failed(prefix + request->failureReason(), request->transientFailure(), request->failure());
    else
      tries.failed(prefix + "body shorter than announced", true);
    body.clear();
    return Got::Failed;
  }
  return Got::Body;
}

// Why a list that arrived whole cannot be used, as the fatal message of a run
// in which every server gave such a list; "" when it can be used.
std::string listProblem(const std::string &text, std::uint32_t stored, KindRule rule, bool signedList) {
  std::vector<PatchEntry> entries;
  std::string unchecked;
  const auto onAccepted = [&](std::uint32_t, const PatchEntry &entry, const std::string &listPath) {
    // A signed list vouches for a patch only through its checksum.
    if (signedList && isDownloadKind(entry.kind) && entry.sha256.empty()) {
      unchecked = "The patch list names " + listPath + " (line " + std::to_string(entry.line) +
                  ") without sha256=; a signed patch list must give every patch's checksum";
      return false;
    }
    return true;
  };
  const PatchListParseResult parsed = parsePatchList(text.data(), text.size(), stored, entries, rule, onAccepted);
  if (!parsed.ok) return parsed.faultMessage;
  return unchecked;
}

} // namespace

DownloadResult fetchPatchList(HttpSession &http, const PatcherSettings &settings, std::uint32_t stored, KindRule rule,
                              std::string &text) {
  text.clear();
  std::vector<platform::Ed25519PublicKey> keys;
  std::string keyError;
  if (!parsePublicKeys(settings.listPublicKeys, keys, keyError))
    return DownloadResult::failed(
        failureOf(FailureReason::BadSettings, "The patch list public key is malformed: %s", keyError.c_str()));
  const std::string listPath = settings.patchListPath;
  const std::string what = "Failed to get " + listPath;
  // No session to ask with: nothing to show but the failure itself.
  if (!http.valid()) return DownloadResult::failed(failureOf(FailureReason::ListNotReceived, "%s", what.c_str()));

  const ServerPolicy policy = ServerPolicy::of(settings);
  ServerTries tries(http, policy, Fetched::List, what, "patch list");
  // The fatal message for each server's bad list, by server index.
  std::vector<std::string> badLists(http.serverCount());
  const auto bad = [&](const std::string &fatal, const std::string &reason) {
    badLists[http.currentServer()] = fatal;
    tries.badList(reason);
  };
  const auto noMemory = [&] {
    text.clear();
    platform::setLastSystemError(ENOMEM);
    return DownloadResult::failed(failureOf(FailureReason::NoMemory, "Failed to allocate memory."));
  };

  bool received = false;
  while (!received && tries.next()) {
    const Got list =
        getWhole(http, listPath, kPatchListLimit,
                 "the " + std::to_string(kPatchListLimit >> 20) + " MiB a patch list may have", tries, "", text);
    if (list == Got::Stopped) return DownloadResult::stopped();
    if (list == Got::NoMemory) return noMemory();
    if (list == Got::Failed) continue;
    if (!keys.empty()) {
      const std::string signaturePath = listSignaturePath(listPath);
      std::string signature;
      bool missing = false;
      const Got got = getWhole(http, signaturePath, kListSignatureLimit, "a signature may have", tries,
                               "signature " + signaturePath + ": ", signature, &missing);
      if (got == Got::Stopped) return DownloadResult::stopped();
      if (got == Got::NoMemory) return noMemory();
      if (missing) {
        const std::string why = "no signature at " + signaturePath;
        bad("The patch list's signature did not verify (" + why + ")", why);
        continue;
      }
      if (got == Got::Failed) continue;
      const ListSignatureCheck check = checkListSignature(text, signature, keys);
      if (check != ListSignatureCheck::Valid) {
        const std::string why = listSignatureProblem(check);
        bad("The patch list's signature did not verify (" + why + ")", "the signature did not verify: " + why);
        continue;
      }
    }
    const std::string problem = listProblem(text, stored, rule, !keys.empty());
    if (!problem.empty()) {
      bad(problem, problem);
      continue;
    }
    received = true;
  }
  if (received) return DownloadResult::done();
  text.clear();
  if (http.stopRequested()) return DownloadResult::stopped();
  if (tries.everyListBad()) {
    // Every server gave a list that cannot be used: the first in server order
    // (the update server's first) says why.
    const auto first = std::find_if(badLists.begin(), badLists.end(), [](const std::string &m) { return !m.empty(); });
    return DownloadResult::failed(failureOf(FailureReason::BadList, "%s", first->c_str()));
  }
  const std::string reason = tries.lastReason();
  const std::string where = http.serverCount() > 1 ? " from " + tries.currentUrl() : "";
  logError("%s%s: %s\n", what.c_str(), where.c_str(), reason.c_str());
  // The reason stays in the status once the box is answered.
  if (reason.empty())
    setStatusText("Status: Failed to get patch list.\r\nInfo:-----\r\nProgress:-----");
  else
    setStatusText("Status: Failed to get patch list.\r\nInfo: %s\r\nProgress:-----", reason.c_str());
  MessageBoxRequest box;
  box.text = what;
  box.caption = "Error";
  box.icon = MessageIcon::None;
  frontEnd().showMessageBox(box);
  return DownloadResult::failed(failureOf(FailureReason::ListNotReceived, "%s", what.c_str()));
}
