// Searching a process's writable memory (the test's own, or a program's it
// started) for a value that was typed, in the two forms it takes there: UTF-8
// (the toolkit's entry buffers, PKCS#11, the protocol) and wide characters
// (wxString holds wchar_t here).
//
// A test that searches its own memory must hold no copy: the value is kept
// XOR-masked, and its characters are unmasked one at a time, as they are
// typed or compared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class MaskedValue
{
public:
    static constexpr std::size_t kCapacity = 64;

    // Masked at compile time (declare the object constexpr): the clear text
    // never reaches the program's data.
    template <std::size_t N>
    constexpr explicit MaskedValue(const char (&text)[N]) : m_masked {},
                                                            m_length(N - 1)
    {
        static_assert(N - 1 <= kCapacity, "value too long");
        for (std::size_t i = 0; i + 1 < N; ++i)
            m_masked[i] = static_cast<unsigned char>(text[i] ^ Key(i));
    }
    // A value given at run time, for a search of another process's memory.
    explicit MaskedValue(const std::string &text);

    std::size_t size() const { return m_length; }
    // One character, unmasked at run time: the compiler cannot fold the
    // characters into a constant copy of the value (on the stack, say).
    char at(std::size_t i) const;

    // Whether `text` holds the value at `offset`, compared character by
    // character.
    bool MatchesAt(const std::string &text, std::size_t offset) const;
    bool FoundIn(const std::string &text) const;

private:
    static constexpr unsigned char Key(std::size_t i)
    {
        return static_cast<unsigned char>(0xA5 ^ (i * 29));
    }

    std::array<unsigned char, kCapacity> m_masked;
    std::size_t m_length;
};

// One copy found: where it starts, the mapping that holds it, and whether
// it holds the whole value (or only a part, a prefix typed so far, say).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMlockWorks = false;
#else
constexpr bool kMlockWorks = true;
#endif

struct FoundCopy {
    std::uintptr_t address;
    std::string mapping; // the path of /proc/<pid>/maps, "[heap]", or "anonymous"
    bool whole;
    bool locked; // in a mapping locked in memory (mlock: never swapped out)
};

struct MemoryCopies {
    std::vector<FoundCopy> utf8;
    std::vector<FoundCopy> wide;

    bool empty() const { return utf8.empty() && wide.empty(); }
    // The copies outside locked memory, in either form.
    std::size_t Unlocked() const;
    // The copies beside a secret field's own, where that one is expected in
    // locked memory: those outside it. A sanitized build has no locked
    // memory (its runtime makes mlock a no-op, as locking its huge shadow
    // mappings could stall the kernel), so there every copy but one counts.
    std::size_t OutsideSecureMemory() const;
    // "2 UTF-8 (1 whole: [heap]+0x..., ...), 1 wide (...)".
    std::string Describe() const;
};

// The copies of `value` in the process's writable memory. A copy is counted
// also when only a part of it is left (a freed buffer whose first bytes the
// allocator reused): the value is searched in blocks (8 bytes of UTF-8, 4
// wide characters), and blocks that line up count as one copy. A part whose
// blocks all sit within a longer run of other digits is another number that
// shares a few of the value's digits, and is left out. `pid` 0 searches the
// calling process.
MemoryCopies FindCopies(const MaskedValue &value, pid_t pid = 0);
