#pragma once
// HTTP client over libcurl in place of the system's internet client.
// Placeholder: the session is written with the downloads.
class HttpSession {
public:
  virtual ~HttpSession() = default;
};
