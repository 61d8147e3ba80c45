#pragma once
// A program's version record, carried in its own ELF section ".pelora_version"
// so that tools can read it without running the program (which reads no
// command line): `readelf -p .pelora_version PROGRAM`. One line per field.
#define PELORA_VERSION_RECORD(productName, fileVersion, productVersion, fileVersionText, productVersionText)           \
  extern "C" __attribute__((section(".pelora_version"), used, aligned(1))) const char peloraVersionRecord[] =          \
      "ProductName=" productName "\n"                                                                                  \
      "FileVersion=" fileVersion "\n"                                                                                  \
      "ProductVersion=" productVersion "\n"                                                                            \
      "FileVersionString=" fileVersionText "\n"                                                                        \
      "ProductVersionString=" productVersionText "\n"

// The full build's record, shared by the launcher and the operators' tools
// (which print it with --version).
#define PELORA_FULL_VERSION_RECORD()                                                                                   \
  PELORA_VERSION_RECORD("PeloraOnline", "1.0.0.0", "1.0.0.0", "1, 0, 0, 0", "1, 0, 0, 0")
