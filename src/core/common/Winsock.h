#pragma once

// Winsock for every Windows file that makes sockets (the channel, discovery, the
// simulator): started once per process and left running until the process ends.
// Declared for Windows only; the definition is in WinsockWindows.cpp.

// Starts Winsock on the first call; returns 0, or the error WSAStartup gave (the same
// on every later call).
int StartWinsock();
