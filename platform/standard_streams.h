#pragma once
// The standard streams as byte channels, for a program that speaks a binary
// protocol over them (pelora-vfs-host).
#include <cstdio>

namespace platform {

// Makes the standard input pass bytes unchanged (no line-end translation
// where the system has one) and takes the standard output for the caller
// alone: returns a binary stream on it, and points the process's standard
// output (the C library's and the system's) at its standard error, so that
// whatever a library loaded later prints cannot mix into the protocol. Call
// once, before loading such a library; none when the streams cannot be
// duplicated.
std::FILE *takeStandardStreamsForProtocol();

} // namespace platform
