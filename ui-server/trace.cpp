// The trace file and the server's own files.

#include "trace.h"

#include "eidkd_paths.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

// Compile-time settings; a test build overrides them to point into its own
// tree and to switch the trace on.
#ifndef UISERVER_TRACE_FILE
#define UISERVER_TRACE_FILE EIDKD_TRACE_FILE
#endif
#ifndef UISERVER_ENABLE_LOG
#define UISERVER_ENABLE_LOG 0
#endif

namespace uiserver {

namespace {

const bool g_bEnableLog = UISERVER_ENABLE_LOG != 0;

// Only a tracing build ever takes the trace lock. Never destroyed: detached
// threads may still trace while the process exits.
std::recursive_mutex *const g_csLog = g_bEnableLog ? new std::recursive_mutex : nullptr;

} // namespace

int OpenOwnFile(const char *path, int extraFlags)
{
    eidkd::UniqueFd fd(
        open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags, 0666));
    if (!fd.valid())
        return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()
        || st.st_nlink != 1)
        return -1;
    return fd.release();
}

void Trace(const char *format, ...)
{
    if (!g_bEnableLog)
        return;
    std::lock_guard<std::recursive_mutex> lock(*g_csLog);
    int fd = OpenOwnFile(UISERVER_TRACE_FILE, O_APPEND);
    if (fd < 0)
        return;
    FILE *f = fdopen(fd, "a");
    if (!f) {
        close(fd);
        return;
    }
    char timeText[128] = {};
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        strftime(timeText, sizeof(timeText), "%Y-%m-%d %H:%M:%S", &local);
    fprintf(f, "%s (TID=%.16llX) ", timeText, static_cast<unsigned long long>(gettid()));
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
    fputc('\n', f);
    fclose(f);
}

} // namespace uiserver
