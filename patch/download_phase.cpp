#include "patch/download_phase.h"

#include "app/front_end.h"
#include "platform/http_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace {

// Thrown out of a worker's front end when something it called would end the
// process (a download returns its failures instead): the worker stops there,
// and the calling thread ends the process once the others have stopped.
struct WorkerEnded {};

// A box a worker waits on until the calling thread has shown it.
struct BoxWait {
  MessageBoxRequest request;
  bool answered = false;
  MessageAnswer answer = MessageAnswer::Cancel;
};

// One report of a worker, made on the calling thread.
struct Report {
  enum Kind { Status, Progress, Event, Range, LogEntry, Box, Scene } kind = Status;
  std::string text; // Status, LogEntry
  // Progress: what one download's bar and its latest step said; each part
  // only when the worker sent it since the last report of another kind.
  std::optional<std::pair<Rgb, Rgb>> colours;
  std::optional<int> position;
  std::optional<ProgressEvent> step; // a download's Step event, with its text
  ProgressEvent event;               // Event: any other progress event
  int low = 0, high = 0;             // Range
  int scene = 0;                     // Scene
  std::shared_ptr<BoxWait> box;      // Box
};

bool isStep(const ProgressEvent &event) {
  return event.kind == ProgressEvent::Kind::Download && event.phase == ProgressEvent::Phase::Step;
}

class Phase;

// The front end of one worker thread: every call becomes a report for the
// calling thread.
class WorkerRelay : public FrontEnd {
public:
  WorkerRelay(Phase &phase, size_t worker) : phase_(phase), worker_(worker) {}
  void showStatusText(const std::string &text) override;
  MessageAnswer showMessageBox(const MessageBoxRequest &request) override;
  void setProgressColours(Rgb bar, Rgb background) override;
  void setProgressRange(int low, int high) override;
  void setProgressPosition(int position) override;
  void showProgress(const ProgressEvent &event) override;
  void showErrorLogEntry(const std::string &text) override;
  void playGuideScene(int event) override;
  [[noreturn]] void endProcess(int exitCode) override;

private:
  Phase &phase_;
  size_t worker_;
};

class Phase {
public:
  Phase(HttpSession &http, const platform::GuardedFolder &game, const PatcherSettings &settings,
        const std::vector<PatchEntry> &entries, Variant variant, size_t workers)
      : http_(http), game_(game), settings_(settings), entries_(entries), variant_(variant), queues_(workers),
        lastStatus_(workers) {}

  DownloadResult run(const std::atomic<bool> &stop) {
    std::vector<std::unique_ptr<WorkerRelay>> relays;
    std::vector<std::thread> threads;
    // Every session is made here, before any thread starts: the calling
    // thread's session is not used by two threads at once.
    std::vector<std::unique_ptr<HttpSession>> sessions;
    for (size_t w = 0; w < queues_.size(); ++w) {
      relays.emplace_back(new WorkerRelay(*this, w));
      sessions.push_back(http_.sibling(&abort_));
    }
    running_ = queues_.size();
    for (size_t w = 0; w < queues_.size(); ++w) {
      try {
        threads.emplace_back([this, w, &relays, &sessions] { work(w, *relays[w], *sessions[w]); });
      } catch (const std::system_error &) {
        // No more threads: the ones started take every entry between them.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ -= queues_.size() - w;
        break;
      }
    }
    if (threads.empty()) return oneAfterTheOther();
    // Reports are made here until every worker has ended.
    for (;;) {
      if (stop.load()) abort_ = true;
      std::vector<std::deque<Report>> batch(queues_.size());
      bool ended = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(20), [this] { return pending_ || running_ == 0; });
        for (size_t w = 0; w < queues_.size(); ++w)
          batch[w].swap(queues_[w]);
        pending_ = false;
        ended = running_ == 0;
      }
      for (size_t w = 0; w < batch.size(); ++w)
        for (Report &r : batch[w])
          make(w, r);
      if (ended) break;
    }
    for (std::thread &t : threads)
      t.join();
    // Reports made after the last look.
    for (size_t w = 0; w < queues_.size(); ++w)
      for (Report &r : queues_[w])
        make(w, r);
    if (frontFailure_) std::rethrow_exception(frontFailure_);
    if (workerFailure_) std::rethrow_exception(workerFailure_);
    if (failedWorker_) {
      // Why the run ends, last, whatever the others showed while they stopped.
      const std::string &why = lastStatus_[*failedWorker_];
      if (!why.empty() && why != lastShown_) frontEnd().showStatusText(why);
    }
    if (fatalCode_) frontEnd().endProcess(*fatalCode_);
    if (failure_) return DownloadResult::failed(std::move(*failure_));
    if (stop.load() || next_ < entries_.size()) return DownloadResult::stopped();
    return DownloadResult::done();
  }

  // A worker's report; a progress report joins the one before it when that
  // was also progress of the same worker, so a slow front end never holds a
  // download back and the queue stays short.
  template <typename Fill> void post(size_t worker, Report::Kind kind, Fill fill) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Report> &q = queues_[worker];
    if (kind != Report::Progress || q.empty() || q.back().kind != Report::Progress) {
      q.emplace_back();
      q.back().kind = kind;
    }
    fill(q.back());
    pending_ = true;
    wake_.notify_all();
  }

  MessageAnswer box(size_t worker, const MessageBoxRequest &request) {
    auto wait = std::make_shared<BoxWait>();
    wait->request = request;
    post(worker, Report::Box, [&](Report &r) { r.box = wait; });
    std::unique_lock<std::mutex> lock(mutex_);
    answered_.wait(lock, [&] { return wait->answered; });
    return wait->answer;
  }

  [[noreturn]] void fatal(size_t worker, int exitCode) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fatalCode_) {
        fatalCode_ = exitCode;
        failedWorker_ = worker;
      }
    }
    abort_ = true;
    throw WorkerEnded{};
  }

private:
  // Without a worker thread: the downloads on this thread, in list order.
  DownloadResult oneAfterTheOther() {
    for (const PatchEntry &entry : entries_) {
      DownloadResult end = downloadPatch(http_, game_, settings_, entry, variant_);
      if (end.outcome != DownloadOutcome::Done) return end;
    }
    return DownloadResult::done();
  }

  void work(size_t w, WorkerRelay &relay, HttpSession &http) {
    setThreadFrontEnd(&relay);
    try {
      while (!abort_) {
        const size_t i = next_++;
        if (i >= entries_.size()) break;
        DownloadResult end = downloadPatch(http, game_, settings_, entries_[i], variant_);
        if (end.outcome == DownloadOutcome::Done) continue;
        if (end.failure) {
          // The first failure is the phase's; a fatal one is never left
          // behind a quiet one met while the others stopped.
          std::lock_guard<std::mutex> lock(mutex_);
          if (!failure_ || (!isFatal(failure_->reason) && isFatal(end.failure->reason))) {
            failure_ = std::move(end.failure);
            failedWorker_ = w;
          }
        }
        abort_ = true;
        break;
      }
    } catch (const WorkerEnded &) {
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!workerFailure_) workerFailure_ = std::current_exception();
      abort_ = true;
    }
    setThreadFrontEnd(nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    wake_.notify_all();
  }

  // Makes worker W's report R on this thread.
  void make(size_t w, Report &r) {
    FrontEnd &front = frontEnd();
    try {
      switch (r.kind) {
      case Report::Status:
        show(w, r.text);
        break;
      case Report::Progress:
        if (r.colours) front.setProgressColours(r.colours->first, r.colours->second);
        if (r.position) front.setProgressPosition(*r.position);
        if (r.step) showEvent(w, *r.step);
        break;
      case Report::Event:
        showEvent(w, r.event);
        break;
      case Report::Range:
        front.setProgressRange(r.low, r.high);
        break;
      case Report::LogEntry:
        front.showErrorLogEntry(r.text);
        break;
      case Report::Scene:
        // Once for the phase: a scene per download would hold every one of them.
        if (!scenePlayed_) front.playGuideScene(r.scene);
        scenePlayed_ = true;
        break;
      case Report::Box: {
        MessageAnswer answer = MessageAnswer::Cancel;
        try {
          answer = front.showMessageBox(r.box->request);
        } catch (...) {
          answered(*r.box, answer);
          throw;
        }
        answered(*r.box, answer);
        break;
      }
      }
    } catch (...) {
      if (!frontFailure_) frontFailure_ = std::current_exception();
      abort_ = true;
    }
  }

  void show(size_t w, const std::string &text) {
    frontEnd().showStatusText(text);
    lastStatus_[w] = text;
    lastShown_ = text;
  }
  void showEvent(size_t w, const ProgressEvent &event) {
    frontEnd().showProgress(event);
    if (event.text.empty()) return;
    lastStatus_[w] = event.text;
    lastShown_ = event.text;
  }

  void answered(BoxWait &wait, MessageAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    wait.answer = answer;
    wait.answered = true;
    answered_.notify_all();
  }

  HttpSession &http_;
  const platform::GuardedFolder &game_;
  const PatcherSettings &settings_;
  const std::vector<PatchEntry> &entries_;
  const Variant variant_;
  // Set by the first failure, a fatal end or a stop: every worker's session
  // gives up its waits.
  std::atomic<bool> abort_{false};
  std::atomic<size_t> next_{0}; // the next entry a worker takes

  std::mutex mutex_;
  std::condition_variable wake_, answered_;
  std::vector<std::deque<Report>> queues_;
  bool pending_ = false;
  size_t running_ = 0;
  std::optional<int> fatalCode_;
  std::optional<size_t> failedWorker_;
  MaybeFailure failure_; // the phase's failure, with failedWorker_
  std::exception_ptr workerFailure_;

  // The calling thread's own.
  std::vector<std::string> lastStatus_;
  std::string lastShown_;
  bool scenePlayed_ = false;
  std::exception_ptr frontFailure_;
};

void WorkerRelay::showStatusText(const std::string &text) {
  phase_.post(worker_, Report::Status, [&](Report &r) { r.text = text; });
}
MessageAnswer WorkerRelay::showMessageBox(const MessageBoxRequest &request) { return phase_.box(worker_, request); }
void WorkerRelay::setProgressColours(Rgb bar, Rgb background) {
  phase_.post(worker_, Report::Progress, [&](Report &r) { r.colours = std::make_pair(bar, background); });
}
void WorkerRelay::setProgressRange(int low, int high) {
  phase_.post(worker_, Report::Range, [&](Report &r) {
    r.low = low;
    r.high = high;
  });
}
void WorkerRelay::setProgressPosition(int position) {
  phase_.post(worker_, Report::Progress, [&](Report &r) { r.position = position; });
}
void WorkerRelay::showProgress(const ProgressEvent &event) {
  if (isStep(event))
    phase_.post(worker_, Report::Progress, [&](Report &r) { r.step = event; });
  else
    phase_.post(worker_, Report::Event, [&](Report &r) { r.event = event; });
}
void WorkerRelay::showErrorLogEntry(const std::string &text) {
  phase_.post(worker_, Report::LogEntry, [&](Report &r) { r.text = text; });
}
void WorkerRelay::playGuideScene(int event) {
  phase_.post(worker_, Report::Scene, [&](Report &r) { r.scene = event; });
}
void WorkerRelay::endProcess(int exitCode) { phase_.fatal(worker_, exitCode); }

} // namespace

DownloadResult downloadPatches(HttpSession &http, const platform::GuardedFolder &game, const PatcherSettings &settings,
                               const std::vector<PatchEntry> &entries, int concurrency, Variant variant,
                               const std::atomic<bool> &stop) {
  if (entries.empty()) return stop.load() ? DownloadResult::stopped() : DownloadResult::done();
  const size_t workers = std::min<size_t>(entries.size(), static_cast<size_t>(std::max(concurrency, 1)));
  Phase phase(http, game, settings, entries, variant, workers);
  return phase.run(stop);
}
