// Figures of the CardDesk benchmarks: durations in milliseconds and their
// summaries.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "median M ms (min, p90, max; N runs)".
inline std::string Summary(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[std::min(values.size() - 1, static_cast<size_t>(q * values.size()))];
    };
    char text[160];
    std::snprintf(text, sizeof text, "median %.1f ms (min %.1f, p90 %.1f, max %.1f; %zu runs)",
                  at(0.5), values.front(), at(0.9), values.back(), values.size());
    return text;
}

} // namespace bench
