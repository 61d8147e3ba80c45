#pragma once
// Opens a web address in the desktop's browser, the way the desktop opens
// addresses (xdg-open, else GIO's default handler). The address is passed as
// one argument, never through a shell. False when nothing could open it.
bool openWebAddress(const char *url);
