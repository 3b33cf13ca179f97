/*
 * Defines the module-wide state declared in the header, plus three helpers: a stderr trace
 * switched on by EIDKD_PKCS11_DEBUG, the check for EIDKD_PKCS11_HOTPLUG_SLOT, and a blank-padded
 * copy into fixed PKCS#11 text fields.
 */
#include "module_state.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace eidkd {

std::recursive_mutex g_lock;
bool g_initialized = false;
SCARDCONTEXT g_ctx = 0;
std::vector<std::unique_ptr<Reader>> g_readers;
std::map<std::string, CK_SLOT_ID> g_slotBases;
// Bases are handed out two at a time, so each reader's slots are base and base + 1.
CK_SLOT_ID g_nextBase = 0;
std::deque<CK_SLOT_ID> g_events;
std::map<CK_SESSION_HANDLE, Session> g_sessions;
// Starts at 1 because 0 is CK_INVALID_HANDLE in PKCS#11.
CK_SESSION_HANDLE g_nextSession = 1;

namespace {

bool Debug()
{
    // Read once, on the first call; setting the variable later in the process changes nothing.
    static const bool on = getenv("EIDKD_PKCS11_DEBUG") != nullptr;
    return on;
}

} // namespace

void Trace(const char *fmt, ...)
{
    if (!Debug())
        return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "eidkd-pkcs11: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
}

bool HotplugSlotWanted()
{
    const char *v = getenv("EIDKD_PKCS11_HOTPLUG_SLOT");
    // Any non-empty value other than "0" turns the slot on, for example "1" or "yes".
    return v && *v && strcmp(v, "0") != 0;
}

void Pad(CK_UTF8CHAR *field, size_t size, const std::string &text)
{
    // Blanks go in first, so 5 bytes of text in a 32-byte field leave 27 trailing spaces; a longer
    // text is cut at size bytes, with no terminator.
    memset(field, ' ', size);
    memcpy(field, text.data(), std::min(size, text.size()));
}

} // namespace eidkd
