#pragma once
// The launcher's built-in settings. Filled once at start-up, before any window
// exists, and only read afterwards (windowTitle gets " - Patcher" appended).
// Text fields are zero-terminated 8-bit strings in fixed-width buffers.
#include "app/variant.h"

#include <cstdint>
#include <string>
#include <vector>

struct PatcherSettings {
  char windowTitle[100];
  char noticeUrl[1024]; // update server host + "/notice/index.php", no scheme
  char serverHost[1024];
  char patchListPath[1024];
  char gameProgram[256];
  char patchFolderPath[1024];
  char mainArchiveName[50];
  char vfsArchiveName[50]; // left empty and never read by the Classic build
  char skinFolder[256];
  std::int16_t backupMainArchive;
  std::int16_t startOption;
  std::int32_t serverPort;
  std::int32_t savePatchList;
  char rarPassword[1024];
  // "http" or "https": the scheme of serverHost:serverPort.
  char serverScheme[8];
  // Further update servers tried in turn when one does not answer, as
  // "scheme://host:port" separated by blanks ("" for none).
  char serverMirrors[2048];
  // How many patches a run downloads at a time (1: one after the other, in
  // list order); from the deployment value PELORA_DOWNLOAD_CONCURRENCY.
  std::int32_t downloadConcurrency;
  // The public keys patch lists must be signed with: one, or two while the
  // operator changes keys, separated by a blank ("" for none: lists are
  // taken unsigned, trusted as far as their transport).
  char listPublicKeys[160];
};

// The most downloads a run makes at a time, whatever the settings ask.
constexpr int kMaxDownloadConcurrency = 32;

// Paths derived at start-up from the settings.
struct DerivedPaths {
  char stylePath[260];          // patcher\<skinFolder>\tessarin.style
  char skinPath[260];           // patcher\<skinFolder>
  char guideCharacterPath[256]; // set by the guide character's start-up step
};

// The one settings record and its derived paths.
extern PatcherSettings patcherSettings;
extern DerivedPaths derivedPaths;

// Fills SETTINGS with the built-in values of VARIANT.
void fillPatcherSettings(PatcherSettings &settings, Variant variant);

// Builds stylePath and skinPath from SETTINGS.
void deriveSkinPaths(const PatcherSettings &settings, DerivedPaths &paths);

// Points the settings at another update server, given as "http://host:port",
// "https://host:port", "host:port" or "host" (port 80, or 443 with https);
// the notice address follows the server, and the mirrors are dropped. False
// (settings unchanged) for an address that is not of that form.
bool setUpdateServer(PatcherSettings &settings, const std::string &address);

// Adds a mirror, in the forms setUpdateServer takes. False (settings
// unchanged) for an address of another form, or when the list is full.
bool addMirrorServer(PatcherSettings &settings, const std::string &address);

// ADDRESSES separated by blanks or commas: the first is the update server,
// the others its mirrors. False (settings unchanged) when any is malformed
// or there is none.
bool setUpdateServers(PatcherSettings &settings, const std::string &addresses);

// Replaces the patch list public keys (one or two, separated by blanks, as
// the deployment value takes them). The text is checked by the patch run.
void setListPublicKeys(PatcherSettings &settings, const std::string &keys);

// The environment variable that sets the patch list public keys for tests
// and demonstrations, as PELORA_SERVER_URL sets the servers.
extern const char *const kListPublicKeyVariable;
// Takes the keys from that variable when it is set and not empty, in place
// of the built-in ones. Malformed keys are kept as given: the run then ends
// fatally before any request, never taking lists unsigned instead.
void applyListKeyOverride(PatcherSettings &settings);

// One update server address, split.
struct ServerAddress {
  std::string scheme; // "http" or "https"
  std::string host;
  int port = 0;
  std::string url() const { return scheme + "://" + host + ":" + std::to_string(port); }
};
// Parses one address in the forms setUpdateServer takes; false when malformed.
bool parseServerAddress(const std::string &address, ServerAddress &out);
// The servers of SETTINGS in the order they are tried: the update server, then its mirrors.
std::vector<ServerAddress> updateServers(const PatcherSettings &settings);

// Copies TEXT into a fixed-width field, cut to fit with its terminator.
template <size_t N> void copyField(char (&field)[N], const std::string &text) {
  const size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = '\0';
}
