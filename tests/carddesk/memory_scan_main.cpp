// The memory scan of another process, for the tests of eidKdUIClient and
// eidKdUIServer: `memory_scan PID VALUE` prints one line of JSON with the
// copies of VALUE in the process's writable memory (memory_scan.h).
// This program's own copies of VALUE do not matter: it searches only PID.

#include "memory_scan.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PID VALUE\n", argv[0]);
        return 2;
    }
    try {
        const MemoryCopies copies =
            FindCopies(MaskedValue(argv[2]), static_cast<pid_t>(std::atol(argv[1])));
        std::string description;
        for (const char c : copies.Describe())
            description += c == '"' || c == '\\' ? '_' : c;
        std::printf("{\"utf8\": %zu, \"wide\": %zu, \"unlocked\": %zu, \"outside_secure\": %zu, "
                    "\"copies\": \"%s\"}\n",
                    copies.utf8.size(), copies.wide.size(), copies.Unlocked(),
                    copies.OutsideSecureMemory(), description.c_str());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "memory_scan: %s\n", error.what());
        return 1;
    }
    return 0;
}
