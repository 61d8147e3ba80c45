#pragma once
// Progress as data: what the patch engine reports while it downloads,
// extracts and repacks, beside the status text the player reads. Front ends
// take the numbers from here, never from the text, so a change of wording
// cannot break a progress line, a JSON event or a speed.
//
// Events of several downloads may interleave; each names its patch.
#include <cstdint>
#include <string>

struct ProgressEvent {
  enum class Kind {
    Download, // one patch file: bytes
    Extract,  // a GRF folder patch unpacked into the game folder: entries
    Repack,   // the main archive written anew: entries
    Plan,     // the downloads of the run: total = patches, bytes = their bytes (0: unknown)
    Wait,     // a pause before a request is tried again: done = the retry, total = the retries
  };
  enum class Phase {
    Begin,   // Download: its reads start (done = the bytes already kept, a resumed partial's);
             // Extract: the archive is open (total = its entries)
    Step,    // more done
    End,     // Download: complete, checked and in place (done = total)
    Skipped, // Download: a copy with the right size or checksum is here already
    Failed,  // Download: this try broke off (done = the bytes kept)
  };

  Kind kind = Kind::Download;
  Phase phase = Phase::Step;
  std::string name;                  // Download, Wait: the list path; Extract: the archive; Repack: the source archive
  std::string item;                  // Extract, Repack: the entry
  std::uint64_t done = 0, total = 0; // bytes (Download), entries (Extract, Repack)
  std::uint64_t bytes = 0;           // Plan: the bytes of all its downloads, 0 when unknown
  std::string text;                  // the status text that goes with the event, "" for none
};

// Events of one kind, for building them briefly.
ProgressEvent downloadEvent(ProgressEvent::Phase phase, const std::string &listPath, std::uint64_t done,
                            std::uint64_t total);
