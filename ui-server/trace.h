// The server's trace file, and the opening of the files it writes in
// world-writable directories (the trace and the port file).
#pragma once

namespace uiserver {

// Appends one line, with the time and the thread, to the trace file; does
// nothing unless the build switched the trace on.
__attribute__((format(printf, 1, 2))) void Trace(const char *format, ...);

// Opens a file for writing without following a symbolic link and only when
// it is a regular file of our own user with no other name, so that nobody
// can redirect what the server writes: a hard link made by another user to
// one of our files elsewhere would otherwise pass as ours. Returns -1 when
// the file cannot or must not be used.
int OpenOwnFile(const char *path, int extraFlags);

} // namespace uiserver
