// Figures of the CardDesk benchmarks: durations in milliseconds and their
// summaries.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to milliseconds as a double, keeping the fraction, so 1500
// microseconds gives 1.5.
inline double Milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes its values by copy, so sorting leaves the caller's vector unchanged. It needs at least one
// value. For an even count it returns the upper middle: {1, 2, 3, 4} gives values[2], which is 3.
inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "median M ms (min, p90, max; N runs)".
inline std::string Summary(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // Picks index floor(q * n), capped at the last element: with 5 runs, the median is index 2 and
    // p90 is index 4, the maximum.
    const auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "median %.1f ms (min %.1f, p90 %.1f, max %.1f; %zu runs)",
                  at(0.5), values.front(), at(0.9), values.back(), values.size());
    return text;
}

// What a command APDU to the virtual card is, by its header.
inline std::string ApduKind(const std::string &apdu)
{
    static const std::map<std::string, std::string> kinds = {
        {"00 A4 04 00 10 F3 71 5C 0A 2E 01", "SELECT token applet"},
        {"00 A4 04 00 10 F3 71 5C 0A 2E 03", "SELECT AIA applet"},
        {"00 A4 04 00 07 A0 00 00 01 51", "SELECT ISD"},
        {"00 CA DF 66", "GET DATA DF66 (applet version, chip)"},
        {"80 CA 9F 7F", "GET DATA 9F7F (chip OS)"},
        {"00 C0", "GET RESPONSE"},
        {"00 20 00", "VERIFY"},
        {"00 20 FF", "LOGOUT"},
        {"80 02", "GET STATE"},
        {"80 F0", "FAILURE LIST"},
        {"80 F1", "FAILURE CONSUME"},
        {"80 10", "TOKEN INFO"},
        {"80 12", "OBJECT LIST"},
        {"80 B0", "READ OBJECT"},
        {"80 2A", "SIGN"},
    };
    // Returns the kind of the first key, in the map's sorted order, that the APDU text starts
    // with.
    for (const auto &[prefix, kind] : kinds)
        if (apdu.rfind(prefix, 0) == 0)
            return kind;
    // Takes the first five characters, the two header bytes with their space, so "80 EC 00 00 00"
    // gives "other (80 EC)".
    return "other (" + apdu.substr(0, 5) + ")";
}

} // namespace bench
