// Small text helpers shared by the log records of the services and chip code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Bytes as text: each byte as two upper-case hexadecimal digits and a blank
// ("%.2X "), so a non-empty result ends with a blank.
std::string toHex(const unsigned char *data, size_t length);
std::string toHex(const std::vector<unsigned char> &data);
