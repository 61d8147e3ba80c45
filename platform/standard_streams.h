#pragma once
// The standard streams as byte channels, for programs that speak a binary
// protocol over them (pelora-vfs-host).

namespace platform {

// Makes the C library's stdin and stdout pass bytes unchanged (no line-end
// translation where the system has one).
void setBinaryStandardStreams();

} // namespace platform
