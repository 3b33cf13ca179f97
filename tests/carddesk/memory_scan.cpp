#include "memory_scan.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Region {
    std::uintptr_t start;
    std::uintptr_t end;
    std::string path;
    bool locked;
};

// Regions larger than this are a sanitizer's shadow memory, not data.
constexpr std::uintptr_t kLargestRegion = std::uintptr_t(16) << 30;
constexpr std::size_t kChunk = std::size_t(1) << 20;

std::string ProcPath(pid_t pid, const char *file)
{
    return "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/" + file;
}

// The writable mappings, from smaps: each mapping's line as in maps, then
// lines "Name: value", among them VmFlags, where "lo" marks locked memory.
std::vector<Region> WritableRegions(pid_t pid)
{
    std::vector<Region> regions;
    std::ifstream smaps(ProcPath(pid, "smaps"));
    bool writable = false;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (!first.empty() && first.back() == ':') {
            if (first == "VmFlags:" && writable) {
                for (std::string flag; fields >> flag;)
                    if (flag == "lo")
                        regions.back().locked = true;
            }
            continue;
        }
        std::string perms, offset, device, inode, path;
        fields >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        const std::size_t dash = first.find('-');
        writable = perms.size() >= 2 && perms[1] == 'w' && dash != std::string::npos;
        if (!writable)
            continue;
        const std::uintptr_t start = std::stoull(first.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(first.substr(dash + 1), nullptr, 16);
        writable = end - start <= kLargestRegion;
        if (writable)
            regions.push_back({start, end, path.empty() ? "anonymous" : path, false});
    }
    return regions;
}

// The value in one form: characters of `unit` bytes, little-endian (the
// values are ASCII, so a wide character is the byte and three zeros).
struct Form {
    const MaskedValue &value;
    std::size_t unit;

    std::size_t bytes() const { return value.size() * unit; }
    unsigned char ByteAt(std::size_t index) const
    {
        return index % unit == 0 ? static_cast<unsigned char>(value.at(index / unit)) : 0;
    }
};

// Where the blocks searched for begin, in bytes of the form, and their size:
// consecutive blocks, the last one ending with the value.
std::vector<std::size_t> BlockOffsets(const Form &form, std::size_t blockBytes)
{
    std::vector<std::size_t> offsets;
    const std::size_t total = form.bytes();
    for (std::size_t at = 0; at + blockBytes <= total; at += blockBytes)
        offsets.push_back(at);
    if (offsets.empty() || offsets.back() + blockBytes != total)
        offsets.push_back(total - blockBytes);
    return offsets;
}

// Where a copy would start, the mapping that holds it, and whether each block
// found for it sits inside a longer run of other digits (a port number that
// happens to hold four of the value's digits, say).
struct Start {
    std::string place;
    bool withinOtherDigits;
    bool locked;
};

// The blocks of one form searched for, and the copies their hits point to.
struct FormSearch {
    Form form;
    std::size_t blockBytes;
    std::vector<std::size_t> offsets;
    std::map<std::uintptr_t, Start> starts;

    FormSearch(const Form &f, std::size_t block)
        : form(f),
          blockBytes(std::min(block, f.bytes())),
          offsets(BlockOffsets(f, blockBytes))
    {
    }

    // Whether the character of the form at `data` is a digit other than the
    // value's character `index` (an index outside the value: any digit).
    bool OtherDigitAt(const unsigned char *data, std::size_t index) const
    {
        if (data[0] < '0' || data[0] > '9')
            return false;
        for (std::size_t b = 1; b < form.unit; ++b)
            if (data[b] != 0)
                return false;
        return index >= form.value.size() || form.value.at(index) != static_cast<char>(data[0]);
    }
    bool OtherDigitBefore(const unsigned char *data, std::size_t i, std::size_t offset) const
    {
        const std::size_t unit = form.unit;
        return i >= unit && OtherDigitAt(data + i - unit, offset / unit - 1);
    }
    bool OtherDigitAfter(const unsigned char *data, std::size_t length, std::size_t i,
                         std::size_t offset) const
    {
        const std::size_t unit = form.unit;
        return i + blockBytes + unit <= length
               && OtherDigitAt(data + i + blockBytes, (offset + blockBytes) / unit);
    }

    // Searches the chunk read from `at`; a block that begins in the overlap
    // after `chunk` bytes is left to the next chunk.
    void Search(const unsigned char *data, std::size_t length, std::size_t chunk, std::uintptr_t at,
                const Region &region)
    {
        const std::size_t last = std::min(length, chunk + blockBytes - 1);
        for (const std::size_t offset : offsets) {
            const unsigned char first = form.ByteAt(offset);
            for (std::size_t i = 0; i + blockBytes <= last;) {
                const void *hit = std::memchr(data + i, first, last - blockBytes + 1 - i);
                if (hit == nullptr)
                    break;
                i = static_cast<std::size_t>(static_cast<const unsigned char *>(hit) - data);
                std::size_t k = 1;
                while (k < blockBytes && data[i + k] == form.ByteAt(offset + k))
                    ++k;
                if (k == blockBytes) {
                    const std::uintptr_t start = at + i - offset;
                    char where[32];
                    std::snprintf(where, sizeof where, "+0x%zx",
                                  static_cast<std::size_t>(start - region.start));
                    const bool within = OtherDigitBefore(data, i, offset)
                                        || OtherDigitAfter(data, length, i, offset);
                    const auto found =
                        starts.emplace(start, Start {region.path + where, within, region.locked});
                    found.first->second.withinOtherDigits &= within;
                }
                ++i;
            }
        }
    }
};

// Reads the writable memory chunk by chunk through /proc/<pid>/mem into a
// mapping of its own, which is left out of a scan of the own process.
class Scanner
{
public:
    explicit Scanner(pid_t pid)
        : m_pid(pid),
          m_fd(open(ProcPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (m_fd < 0)
            throw std::runtime_error("cannot open " + ProcPath(pid, "mem"));
        void *buffer =
            mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (buffer == MAP_FAILED) {
            close(m_fd);
            throw std::runtime_error("cannot map the scan buffer");
        }
        m_buffer = static_cast<unsigned char *>(buffer);
    }
    ~Scanner()
    {
        std::memset(m_buffer, 0, kBufferSize);
        munmap(m_buffer, kBufferSize);
        close(m_fd);
    }
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    // The copies a search found, each checked for the whole value. A part
    // whose every block sits within a longer run of other digits is a number
    // that shares a few of the value's digits, not a copy.
    std::vector<FoundCopy> Copies(const FormSearch &search)
    {
        std::vector<FoundCopy> copies;
        const std::size_t length = search.form.bytes();
        for (const auto &start : search.starts) {
            bool whole = pread(m_fd, m_buffer, length, static_cast<off_t>(start.first))
                         == static_cast<ssize_t>(length);
            for (std::size_t i = 0; whole && i < length; ++i)
                whole = m_buffer[i] == search.form.ByteAt(i);
            std::memset(m_buffer, 0, length);
            if (!whole && start.second.withinOtherDigits)
                continue;
            copies.push_back({start.first, start.second.place, whole, start.second.locked});
        }
        return copies;
    }

    void Scan(std::vector<FormSearch> &searches)
    {
        // In another process, the scan buffer's address means nothing.
        const auto own = m_pid == 0 ? reinterpret_cast<std::uintptr_t>(m_buffer) : 0;
        for (const Region &region : WritableRegions(m_pid)) {
            // The scan buffer may share its region with a neighbour mapping.
            const std::uintptr_t pieces[2][2] = {
                {region.start, std::max(region.start, std::min(region.end, own))},
                {std::min(region.end, std::max(region.start, own + kBufferSize)), region.end}};
            for (const auto &piece : pieces)
                ScanRange(piece[0], piece[1], region, searches);
        }
    }

private:
    static constexpr std::size_t kOverlap = MaskedValue::kCapacity * 4;
    static constexpr std::size_t kBufferSize = kChunk + kOverlap;

    void ScanRange(std::uintptr_t from, std::uintptr_t to, const Region &region,
                   std::vector<FormSearch> &searches)
    {
        for (std::uintptr_t at = from; at < to; at += kChunk) {
            const std::size_t wanted =
                static_cast<std::size_t>(std::min<std::uintptr_t>(kBufferSize, to - at));
            const ssize_t got = pread(m_fd, m_buffer, wanted, static_cast<off_t>(at));
            if (got <= 0)
                return;
            const std::size_t length = static_cast<std::size_t>(got);
            for (FormSearch &search : searches)
                search.Search(m_buffer, length, kChunk, at, region);
            std::memset(m_buffer, 0, length);
        }
    }

    pid_t m_pid;
    int m_fd;
    unsigned char *m_buffer = nullptr;
};

std::string DescribeCopies(const std::vector<FoundCopy> &copies)
{
    std::size_t whole = 0;
    std::string places;
    for (const FoundCopy &copy : copies) {
        whole += copy.whole ? 1 : 0;
        places +=
            ", " + copy.mapping + (copy.whole ? "" : " (part)") + (copy.locked ? " (locked)" : "");
    }
    return std::to_string(whole) + " whole" + places;
}

} // namespace

MaskedValue::MaskedValue(const std::string &text) : m_masked {}, m_length(text.size())
{
    if (text.size() > kCapacity)
        throw std::invalid_argument("value too long");
    for (std::size_t i = 0; i < text.size(); ++i)
        m_masked[i] = static_cast<unsigned char>(text[i] ^ Key(i));
}

char MaskedValue::at(std::size_t i) const
{
    const volatile unsigned char *masked = m_masked.data();
    return static_cast<char>(masked[i] ^ Key(i));
}

bool MaskedValue::MatchesAt(const std::string &text, std::size_t offset) const
{
    if (offset + m_length > text.size())
        return false;
    for (std::size_t i = 0; i < m_length; ++i)
        if (text[offset + i] != at(i))
            return false;
    return true;
}

bool MaskedValue::FoundIn(const std::string &text) const
{
    for (std::size_t offset = 0; offset + m_length <= text.size(); ++offset)
        if (MatchesAt(text, offset))
            return true;
    return false;
}

std::size_t MemoryCopies::Unlocked() const
{
    std::size_t count = 0;
    for (const auto *found : {&utf8, &wide})
        for (const FoundCopy &copy : *found)
            count += copy.locked ? 0 : 1;
    return count;
}

std::size_t MemoryCopies::OutsideSecureMemory() const
{
    if (kMlockWorks)
        return Unlocked();
    const std::size_t all = utf8.size() + wide.size();
    return all == 0 ? 0 : all - 1;
}

std::string MemoryCopies::Describe() const
{
    return std::to_string(utf8.size()) + " UTF-8 (" + DescribeCopies(utf8) + "), "
           + std::to_string(wide.size()) + " wide (" + DescribeCopies(wide) + ")";
}

MemoryCopies FindCopies(const MaskedValue &value, pid_t pid)
{
    for (std::size_t i = 0; i < value.size(); ++i)
        if (static_cast<unsigned char>(value.at(i)) >= 0x80)
            throw std::invalid_argument("the values searched for are ASCII");
    std::vector<FormSearch> searches = {FormSearch(Form {value, 1}, 8),
                                        FormSearch(Form {value, 4}, 4 * 4)};
    Scanner scanner(pid);
    scanner.Scan(searches);
    MemoryCopies copies;
    copies.utf8 = scanner.Copies(searches[0]);
    copies.wide = scanner.Copies(searches[1]);
    return copies;
}
