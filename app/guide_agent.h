#pragma once
// The agent layer the guide character's scenes talk to: a server that loads
// characters, and the character's requests. Every call answers with a 32-bit
// result code in the usual form: 0 or another value with the top bit clear is
// success, a value with the top bit set is a failure (shown to the player as
// "code = 0x%x"). Requests are queued and played one after another by the
// agent; a call returns once its request is queued.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using AgentResult = std::uint32_t;

namespace agent_result {
constexpr AgentResult ok = 0;
constexpr AgentResult notImplemented = 0x80004001;
constexpr AgentResult failed = 0x80004005;
constexpr AgentResult fileNotFound = 0x80070002;
constexpr AgentResult invalidData = 0x8007000D; // a character file we cannot read
constexpr AgentResult outOfMemory = 0x8007000E;
constexpr AgentResult invalidArgument = 0x80070057;   // e.g. an unknown character id
constexpr AgentResult timedOut = 0x800705B4;          // the display's thread did not answer
constexpr AgentResult serverUnavailable = 0x80040154; // no agent here (no display)
} // namespace agent_result

inline bool agentFailed(AgentResult result) { return (result & 0x80000000u) != 0; }

// The language the scenes set: English (United States).
constexpr std::uint16_t kGuideLanguageEnglishUs = 0x409;

class GuideCharacter {
public:
  virtual ~GuideCharacter() = default;
  virtual AgentResult setLanguage(std::uint16_t languageId) = 0;
  virtual AgentResult show(bool fast) = 0;
  // Moves the character's top left corner to X, Y (screen pixels) in SPEED ms.
  virtual AgentResult moveTo(int x, int y, int speed) = 0;
  // Says TEXT (UTF-8) in the speech balloon.
  virtual AgentResult speak(const std::string &text) = 0;
  virtual AgentResult play(const std::string &animation) = 0;
  virtual AgentResult hide(bool fast) = 0;
};

class GuideAgentServer {
public:
  virtual ~GuideAgentServer() = default; // unloads what is still loaded
  // The agent's own default character.
  virtual AgentResult loadDefault(std::int32_t &characterId) = 0;
  // A character described by the file at PATH (Windows-style or native).
  virtual AgentResult loadFromFile(const std::string &path, std::int32_t &characterId) = 0;
  // The loaded character CHARACTERID; it belongs to the server until unloaded.
  virtual AgentResult getCharacter(std::int32_t characterId, GuideCharacter *&character) = 0;
  virtual AgentResult unload(std::int32_t characterId) = 0;
};

// Connects to an agent: fills SERVER on success.
using GuideServerFactory = std::function<AgentResult(std::unique_ptr<GuideAgentServer> &server)>;
