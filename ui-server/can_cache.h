// The CAN cache: one CAN per reader, kept until the card leaves the reader
// (a reader monitor per entry drops it).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace uiserver {

// A CAN field: 6 characters and a zero byte.
constexpr size_t kCanFieldSize = 7;

// Guards the cache and a whole CAN request. Recursive: a request holds it and
// looks in the cache.
extern std::recursive_mutex *const g_cs;

// Inserts or replaces the reader's CAN; a new reader gets a monitor. A CAN of
// more than 6 characters is refused. Adds nothing once the server stops.
void AddToCache(const std::string &readerName, const char *can);

// Copies the reader's CAN with its zero byte. A CAN that does not fit the
// destination is reported as not cached: a shortened CAN would be a wrong one.
bool GetFromCache(const std::string &readerName, char *destination, int capacity);

void RemoveFromCache(const std::string &readerName);

// Wipes and drops every entry.
void ClearCache();

} // namespace uiserver
