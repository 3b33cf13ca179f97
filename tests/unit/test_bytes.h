// Byte-building helpers for the unit tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// "00 0a ff" or "000aff" to bytes.
inline Bytes Hex(const std::string &text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '|')
            digits += c;
    // Digits are read in pairs, and the bound i + 1 < size drops an odd trailing digit, so "0a f"
    // gives only 0x0a.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// Most significant byte first: Be32(12) gives 00 00 00 0c.
inline Bytes Be32(uint32_t value)
{
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

// Concatenation: Cat({Be32(1), Text("abc")}).
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline const unsigned char *Data(const Bytes &bytes)
{
    // An empty vector yields a null pointer instead of data(), so callers get null with length
    // zero.
    return bytes.empty() ? nullptr : bytes.data();
}

inline unsigned int Size(const Bytes &bytes)
{
    // Narrows to unsigned int for the length parameters these tests pass on.
    return static_cast<unsigned int>(bytes.size());
}
