#pragma once
// What each system adds to libcurl for the HTTP client (platform/http_client.cpp):
// its start, and a check of an https server's certificate chain and name of
// our own where the system's TLS layer may not make one (Schannel under Wine
// verifies nothing). Called on the thread that drives the session.
#include <curl/curl.h>

#include <string>

namespace platform::tls {

// Before curl_global_init, once per process.
void beforeCurlStart();

// Sets what an https transfer on EASY needs for serverRefusal (the
// certificates of the server's chain).
void prepareTransfer(CURL *easy);

// Once the transfer on EASY is connected to HOST and before the request is
// sent: why the server must not be trusted, in libcurl's OpenSSL words
// ("unable to get local issuer certificate", "self-signed certificate",
// "certificate has expired", "no alternative certificate subject name matches
// target host name 'x'"), or "" when it may be (or libcurl checked it
// itself). NEW_CONNECTION is false on a connection reused after a check.
std::string serverRefusal(CURL *easy, const std::string &host, bool newConnection);

// True when serverRefusal does the check (libcurl's own does not count).
bool checksServers();

} // namespace platform::tls
