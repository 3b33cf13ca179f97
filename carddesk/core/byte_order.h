// Big-endian integer helpers for the services protocol.
#pragma once

#include <cstdint>
#include <vector>

namespace eidkd {

// Reads the four bytes at p, most significant first; the caller must make sure four bytes remain.
// Example: 00 00 01 02 gives 258.
inline uint32_t ReadBigEndian32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void WriteBigEndian32(unsigned char *p, uint32_t value)
{
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// Appends the value as four big-endian bytes, so 258 adds 00 00 01 02.
inline void AppendBigEndian32(std::vector<unsigned char> &out, uint32_t value)
{
    unsigned char bytes[4];
    WriteBigEndian32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

} // namespace eidkd
