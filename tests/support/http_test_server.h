#pragma once
// A small HTTP/1.1 server for tests: serves one folder on 127.0.0.1 (a free
// port chosen by the system) and can break the answer for chosen paths.
//
//   testing_support::HttpTestServer server(folder() + "/srv");
//   setUpdateServer(settings, server.url());              // "http://127.0.0.1:PORT"
//   server.setFault("/downloads/p1.rar", HttpFault::ShortBody, 100);
//   ... run ...
//   EXPECT_EQ(server.requests()[0], "GET /downloads/patchlist1.txt");
//
// GET and HEAD are answered (a GET with "Range: bytes=N-" with 206 and the rest) from the files below the root (a
// request path maps to root + path; "%XX" is decoded; a query is ignored; ".." and folders give 404). Answers carry
// Content-Length and keep the connection open, so a client can reuse it; connections() counts the connections accepted.
// Content-Type is text/html for .html and .php, text/plain for .txt, else
// application/octet-stream. The server runs on its own threads from the
// constructor to the destructor, which closes every connection (a stalled
// answer included).
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

enum class HttpFault {
  None,
  NoContentLength, // 200 and the body, no Content-Length; the connection closes after it
  NotFound,        // 404 with a small HTML page (with its Content-Length)
  LateNotFound,    // NotFound, answered after faultBytes ms
  ShortBody,       // the full Content-Length, then only faultBytes of the body; then closes
  Stall,           // the full Content-Length, faultBytes of the body, then nothing (held open)
  ServerError,     // 500 with a small HTML page (with its Content-Length)
  Status,          // the status faultBytes (e.g. 503, 429) with a small HTML page
  Drip,            // the full Content-Length, then one byte of the body every faultBytes ms
  DripHeaders,     // a 200 status line, then one header line every faultBytes ms, never ending
  WrongLength,     // Content-Length faultBytes, then the whole file; then closes
  Paced,           // the full Content-Length, then the body in pieces (setPacedFault)
};

class HttpTestServer {
public:
  // Starts serving ROOT. Throws std::runtime_error when no socket can be bound.
  explicit HttpTestServer(std::string root);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer &) = delete;
  HttpTestServer &operator=(const HttpTestServer &) = delete;

  int port() const;
  std::string url() const; // "http://127.0.0.1:PORT"

  // Breaks the answers for PATH (the request path, e.g. "/downloads/a.rar").
  // FAULTBYTES: how much of the body ShortBody and Stall send. HEAD requests
  // see NoContentLength, NotFound and ServerError; ShortBody and Stall break
  // only GET bodies. TIMES: how many requests for PATH see the fault (the
  // ones after are answered normally); negative: all of them.
  void setFault(const std::string &path, HttpFault fault, size_t faultBytes = 0, int times = -1);
  // Sends the bodies of GET answers for PATH in pieces of PIECEBYTES, each
  // after a pause of EVERYMS (a link of a given speed, or a drip).
  void setPacedFault(const std::string &path, size_t pieceBytes, int everyMs, int times = -1);
  // Queues a further fault for PATH, seen once those before it are used up.
  void addFault(const std::string &path, HttpFault fault, size_t faultBytes = 0, int times = -1);
  void clearFaults();

  // "Range: bytes=N-" is answered with 206 and the rest (on by default); off,
  // every GET gets 200 and the whole file.
  void setRangeSupport(bool on);

  // Every request so far, in order, as "METHOD PATH" (PATH as sent, decoded;
  // a client that talks to a proxy sends the whole URL).
  std::vector<std::string> requests() const;
  // The value of header NAME (case ignored) in the last request; "" if absent.
  std::string lastRequestHeader(const std::string &name) const;
  int connections() const;
  // Every answer so far, as "METHOD PATH STATUS BODYBYTES RANGE": the body
  // bytes actually sent, RANGE the request's Range header or "-". An answer
  // is logged after its last byte: waits up to 5 s for ATLEAST of them.
  std::vector<std::string> answers(size_t atLeast = 0) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace testing_support
