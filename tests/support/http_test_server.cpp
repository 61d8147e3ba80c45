#include "support/http_test_server.h"

#include "support/test_sockets.h"

#include "platform/file.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace testing_support {

namespace {

struct FaultPlan {
  HttpFault fault = HttpFault::None;
  size_t bytes = 0;
  int times = -1;
  int everyMs = 0; // Paced: the pause before each piece
};

// The value of header NAME (lower case) in the request head HEAD; "" if absent.
std::string headerValue(const std::string &head, const std::string &name) {
  // Starting at the first line end skips the request line. The head comes without its closing
  // blank line, so the last header has no line end and runs to the end of the text.
  size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      for (char &c : key)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) {
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
          ++v;
        size_t e = line.size();
        while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t'))
          --e;
        return line.substr(v, e - v);
      }
    }
    start = end;
  }
  return "";
}

std::string decodePath(const std::string &raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    // An escape that is cut short or not hexadecimal is kept as it stands: "a%20b" becomes "a b",
    // but "a%2" and "a%zz" stay unchanged.
    if (raw[i] == '%' && i + 2 < raw.size() && isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
        isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string contentType(const std::string &path) {
  auto endsWith = [&](const char *ext) {
    const size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (endsWith(".html") || endsWith(".php")) return "text/html";
  if (endsWith(".txt")) return "text/plain";
  return "application/octet-stream";
}

// Compares whole path segments, so "/a/../b" is caught while "/a..b" is not. It has to run on the
// decoded path, or "%2e%2e" would pass as an ordinary name.
bool escapes(const std::string &path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

} // namespace

struct HttpTestServer::Impl {
  std::string root;
  int listenFd = -1;
  int wake = -1; // readable once the server stops
  int port = 0;
  std::thread acceptor;
  mutable std::mutex mutex;
  std::vector<std::thread> workers;
  std::map<std::string, std::deque<FaultPlan>> faults;
  bool rangeSupport = true;
  std::vector<std::string> answers;
  std::vector<std::string> requests;
  std::string lastHead; // the header block of the last request
  // Counts accepted connections, not requests: three requests over one kept connection add 1.
  std::atomic<int> connections{0};
  std::atomic<bool> stopping{false};

  // Waits until FD is ready for EVENTS or the server stops; false on stop.
  bool waitFor(int fd, short events) { return sockets::waitFor(fd, events, wake, -1) == 1; }

  bool sendAll(int fd, const char *data, size_t n) {
    while (n > 0) {
      if (!waitFor(fd, sockets::kWritable)) return false;
      const long w = sockets::sendSome(fd, data, n);
      if (w == 0) continue;
      if (w < 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  bool sendText(int fd, const std::string &text) { return sendAll(fd, text.data(), text.size()); }

  // Waits MS milliseconds; true when the server stops or the client hangs up first.
  bool sleepUnlessStopped(int fd, size_t ms) {
    return sockets::waitFor(fd, sockets::kReadable, wake, static_cast<int>(ms)) != 0;
  }

  static std::string readWhole(const std::string &path) {
    std::string out;
    platform::File in = platform::File::openForReading(path);
    if (!in.valid()) return out;
    char buf[65536];
    std::int64_t n;
    while ((n = in.read(buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // Streams LIMIT bytes of the file PATH from byte FROM on.
  bool sendFile(int fd, const std::string &path, size_t limit, size_t from = 0) {
    platform::File in = platform::File::openForReading(path);
    if (!in.valid()) return false;
    std::vector<char> buf(256 * 1024);
    bool ok = true;
    while (limit > 0 && ok) {
      const std::int64_t n = in.readAt(buf.data(), std::min(buf.size(), limit), from);
      if (n <= 0) break;
      ok = sendAll(fd, buf.data(), static_cast<size_t>(n));
      limit -= static_cast<size_t>(n);
      from += static_cast<size_t>(n);
    }
    return ok;
  }

  // Answers one request; false when the connection must close.
  bool answer(int fd, const std::string &method, const std::string &rawPath, const std::string &rangeHeader) {
    std::string path = rawPath;
    const size_t query = path.find('?');
    if (query != std::string::npos) path.resize(query);
    path = decodePath(path);
    FaultPlan plan;
    bool ranges = true;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ranges = rangeSupport;
      requests.push_back(method + " " + path);
      auto it = faults.find(path);
      if (it != faults.end()) {
        auto &queue = it->second;
        while (!queue.empty() && queue.front().times == 0)
          queue.pop_front();
        if (!queue.empty()) {
          plan = queue.front();
          if (queue.front().times > 0) --queue.front().times;
        }
      }
    }
    // What was answered, for answers(): status, body bytes sent, the Range asked for.
    int status = 0;
    size_t sent = 0;
    struct Logged {
      Impl *self;
      std::string line;
      int &status;
      size_t &sent;
      std::string range;
      ~Logged() {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->answers.push_back(line + " " + std::to_string(status) + " " + std::to_string(sent) + " " +
                                (range.empty() ? "-" : range));
      }
    } logged{this, method + " " + path, status, sent, rangeHeader};
    const bool head = method == "HEAD";
    auto page = [&](int code, const char *reason) {
      status = code;
      const std::string body = "<html><body><h1>" + std::to_string(code) + " " + reason + "</h1></body></html>\n";
      std::string text = "HTTP/1.1 " + std::to_string(code) + " " + reason +
                         "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (!head) text += body;
      return sendText(fd, text);
    };
    if (method != "GET" && !head) return page(405, "Method Not Allowed");
    if (plan.fault == HttpFault::NotFound) return page(404, "Not Found");
    if (plan.fault == HttpFault::LateNotFound) {
      if (sleepUnlessStopped(fd, plan.bytes)) return false;
      return page(404, "Not Found");
    }
    if (plan.fault == HttpFault::ServerError) return page(500, "Internal Server Error");
    if (plan.fault == HttpFault::Status) return page(static_cast<int>(plan.bytes), "Fault");
    if (plan.fault == HttpFault::DripHeaders) {
      if (!sendText(fd, "HTTP/1.1 200 OK\r\n")) return false;
      for (;;) {
        if (sleepUnlessStopped(fd, plan.bytes)) return false;
        if (!sendText(fd, "X-Drip: a\r\n")) return false;
      }
    }

    const std::string file = root + path;
    struct stat st;
    if (path.empty() || path[0] != '/' || escapes(path) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return page(404, "Not Found");
    const size_t fileSize = static_cast<size_t>(st.st_size);
    const std::string type = "Content-Type: " + contentType(path) + "\r\n";
    // "Range: bytes=N-" inside the file: 206 with the rest (faults count
    // from the start of what is sent).
    size_t from = 0;
    std::string statusLine = "HTTP/1.1 200 OK\r\n";
    std::string rangeLine;
    if (ranges && !head && rangeHeader.rfind("bytes=", 0) == 0 && rangeHeader.back() == '-') {
      const std::string digits = rangeHeader.substr(6, rangeHeader.size() - 7);
      if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
        const unsigned long long n = std::stoull(digits);
        if (n >= fileSize) return page(416, "Range Not Satisfiable");
        from = static_cast<size_t>(n);
        statusLine = "HTTP/1.1 206 Partial Content\r\n";
        rangeLine = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(fileSize - 1) + "/" +
                    std::to_string(fileSize) + "\r\n";
      }
    }
    status = from > 0 ? 206 : 200;
    const size_t size = fileSize - from;
    auto sendFile = [&](int out, const std::string &name, size_t limit) {
      const bool ok = this->sendFile(out, name, limit, from);
      sent += std::min(limit, size);
      return ok;
    };

    if (plan.fault == HttpFault::NoContentLength) {
      if (!sendText(fd, statusLine + type + rangeLine + "Connection: close\r\n\r\n")) return false;
      if (!head) sendFile(fd, file, size);
      return false;
    }
    const size_t announced = plan.fault == HttpFault::WrongLength ? plan.bytes : size;
    if (!sendText(fd, statusLine + type + rangeLine + "Content-Length: " + std::to_string(announced) + "\r\n\r\n"))
      return false;
    if (head) return plan.fault != HttpFault::WrongLength;
    if (plan.fault == HttpFault::WrongLength) {
      sendFile(fd, file, size);
      return false;
    }
    if (plan.fault == HttpFault::Drip) {
      const std::string body = readWhole(file).substr(from);
      for (char c : body) {
        ++sent;
        if (sleepUnlessStopped(fd, plan.bytes) || !sendAll(fd, &c, 1)) return false;
      }
      return true;
    }
    if (plan.fault == HttpFault::Paced) {
      const std::string body = readWhole(file).substr(from);
      for (size_t at = 0; at < body.size(); at += plan.bytes) {
        const size_t n = std::min(plan.bytes, body.size() - at);
        if (sleepUnlessStopped(fd, static_cast<size_t>(plan.everyMs)) || !sendAll(fd, body.data() + at, n))
          return false;
        sent += n;
      }
      return true;
    }
    if (plan.fault == HttpFault::ShortBody) {
      sendFile(fd, file, std::min(plan.bytes, size));
      return false;
    }
    if (plan.fault == HttpFault::Stall) {
      sendFile(fd, file, std::min(plan.bytes, size));
      // Nothing more until the client gives up or the server stops.
      char sink[4096];
      while (waitFor(fd, sockets::kReadable) && sockets::receive(fd, sink, sizeof sink) > 0) {
      }
      return false;
    }
    return sendFile(fd, file, size);
  }

  void serve(int fd) {
    std::string buffer;
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!waitFor(fd, sockets::kReadable)) return sockets::closeSocket(fd), void();
        char chunk[8192];
        const long n = sockets::receive(fd, chunk, sizeof chunk);
        if (n <= 0) return sockets::closeSocket(fd), void();
        buffer.append(chunk, static_cast<size_t>(n));
      }
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      {
        std::lock_guard<std::mutex> lock(mutex);
        lastHead = head;
      }
      const size_t sp1 = head.find(' ');
      const size_t sp2 = head.find(' ', sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) break;
      if (!answer(fd, head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1), headerValue(head, "range"))) break;
    }
    sockets::closeSocket(fd);
  }

  void acceptLoop() {
    while (waitFor(listenFd, sockets::kReadable)) {
      const int fd = sockets::acceptClient(listenFd);
      if (fd < 0) continue;
      ++connections;
      std::lock_guard<std::mutex> lock(mutex);
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }
};

HttpTestServer::HttpTestServer(std::string root) : impl_(new Impl) {
  impl_->root = std::move(root);
  while (!impl_->root.empty() && impl_->root.back() == '/')
    impl_->root.pop_back();
  impl_->wake = sockets::makeWake();
  if (impl_->wake < 0) throw std::runtime_error("no wake socket");
  std::string error;
  impl_->listenFd = sockets::listenOnLoopback(impl_->port, error);
  if (impl_->listenFd < 0) throw std::runtime_error("cannot bind 127.0.0.1: " + error);
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  impl_->stopping = true;
  sockets::wake(impl_->wake);
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (std::thread &t : workers)
    t.join();
  sockets::closeSocket(impl_->listenFd);
  sockets::closeWake(impl_->wake);
}

int HttpTestServer::port() const { return impl_->port; }
std::string HttpTestServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void HttpTestServer::setFault(const std::string &path, HttpFault fault, size_t faultBytes, int times) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Replaces whatever was queued for the path, whereas addFault appends and so builds a sequence.
  impl_->faults[path] = std::deque<FaultPlan>{FaultPlan{fault, faultBytes, times}};
}

void HttpTestServer::setPacedFault(const std::string &path, size_t pieceBytes, int everyMs, int times) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults[path] = std::deque<FaultPlan>{FaultPlan{HttpFault::Paced, pieceBytes, times, everyMs}};
}

void HttpTestServer::addFault(const std::string &path, HttpFault fault, size_t faultBytes, int times) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults[path].push_back(FaultPlan{fault, faultBytes, times});
}

void HttpTestServer::setRangeSupport(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->rangeSupport = on;
}

std::vector<std::string> HttpTestServer::answers(size_t atLeast) const {
  // An answer is logged once its last byte is sent, which a client may see first.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      // Returns a copy, after five seconds even if fewer answers have arrived, so the caller must
      // still check the count. The sleep is outside the lock so that workers can add their lines.
      if (impl_->answers.size() >= atLeast || std::chrono::steady_clock::now() > end) return impl_->answers;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void HttpTestServer::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.clear();
}

std::vector<std::string> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Requests are recorded before they are answered, so one that is still stalled or dripping is
  // already listed here but not yet in answers().
  return impl_->requests;
}

int HttpTestServer::connections() const { return impl_->connections.load(); }

std::string HttpTestServer::lastRequestHeader(const std::string &name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const std::string &head = impl_->lastHead;
  size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    start += 2;
    size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = line.find(':');
    // The colon's position is compared first, which guarantees that the line is at least as long
    // as the name before std::equal reads it. Both sides are lowered, so the caller may write the
    // name in any case.
    if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ')
        ++v;
      return line.substr(v);
    }
    start = end;
  }
  return "";
}

} // namespace testing_support
