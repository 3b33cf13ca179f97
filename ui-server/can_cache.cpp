// The CAN cache.

#include "can_cache.h"

#include "reader_monitor.h"
#include "secure_wipe.h"
#include "threads.h"
#include "trace.h"

#include <cstring>
#include <vector>

namespace uiserver {

using eidkd::SecureWipe;

namespace {

struct CardEntry {
    std::string readerName;
    char can[kCanFieldSize] = {};

    CardEntry(const std::string &name, const char *text) : readerName(name)
    {
        strncpy(can, text, kCanFieldSize - 1);
    }
    CardEntry(const CardEntry &other) : readerName(other.readerName)
    {
        memcpy(can, other.can, kCanFieldSize);
    }
    CardEntry &operator=(const CardEntry &other)
    {
        readerName = other.readerName;
        memcpy(can, other.can, kCanFieldSize);
        return *this;
    }
    ~CardEntry() { SecureWipe(can, kCanFieldSize); }
};

// Used by detached threads that may still run while the process exits, so
// it is created once and never destroyed; ClearCache wipes it at the stop.
std::vector<CardEntry> *const g_cacheList = new std::vector<CardEntry>;

} // namespace

std::recursive_mutex *const g_cs = new std::recursive_mutex;

void AddToCache(const std::string &readerName, const char *can)
{
    std::lock_guard<std::recursive_mutex> lock(*g_cs);
    // A CAN has at most 6 characters; a longer one cannot be right, so it is
    // refused and the cache stays as it was.
    if (strlen(can) > kCanFieldSize - 1) {
        Trace("CAN for reader \"%s\" too long, not cached", readerName.c_str());
        return;
    }
    for (CardEntry &entry : *g_cacheList) {
        if (entry.readerName == readerName) {
            SecureWipe(entry.can, kCanFieldSize);
            memcpy(entry.can, can, strlen(can));
            return;
        }
    }
    if (bStop)
        return; // no new monitor once the stop has begun
    {
        CardEntry entry(readerName, can);
        g_cacheList->push_back(entry);
    }
    // Without a monitor nobody would ever drop the entry.
    if (!StartReaderMonitor(readerName))
        g_cacheList->pop_back();
}

bool GetFromCache(const std::string &readerName, char *destination, int capacity)
{
    std::lock_guard<std::recursive_mutex> lock(*g_cs);
    for (const CardEntry &entry : *g_cacheList) {
        if (entry.readerName == readerName) {
            size_t len = strnlen(entry.can, kCanFieldSize - 1);
            if (capacity <= 0 || len + 1 > static_cast<size_t>(capacity))
                return false;
            memcpy(destination, entry.can, len);
            destination[len] = 0;
            return true;
        }
    }
    return false;
}

void RemoveFromCache(const std::string &readerName)
{
    std::lock_guard<std::recursive_mutex> lock(*g_cs);
    for (auto it = g_cacheList->begin(); it != g_cacheList->end(); ++it) {
        if (it->readerName == readerName) {
            // Wiped here, whatever erasing does with its place: the entries
            // after it move down, and the last slot is destroyed (and wiped).
            SecureWipe(it->can, kCanFieldSize);
            g_cacheList->erase(it);
            return;
        }
    }
}

void ClearCache()
{
    std::lock_guard<std::recursive_mutex> lock(*g_cs);
    g_cacheList->clear();
}

} // namespace uiserver
