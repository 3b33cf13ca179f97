// The heap of the memory scan's test program: freed memory is never reused
// nor written to, so that a copy of a secret that its owner freed without
// wiping stays where the scan finds it. (glibc's allocator writes its own
// pointers over the first bytes of a freed block and soon hands the block
// out again: a scan would find such a copy only by chance.)
//
// Defining the malloc family in the program (with glibc's exception
// specifications) replaces glibc's for the whole process, the toolkit's and the PKCS#11 module's
// allocations included. Memory comes from large anonymous mappings and is given back only when the
// process ends; the test program runs for seconds. Sanitizers bring an allocator of their own,
// which keeps freed memory in quarantine anyway.

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t kArenaSize = std::size_t(64) << 20;
constexpr std::size_t kAlignment = 16;

// Each block is preceded by its size, in the 16 bytes before it.
struct Header {
    std::size_t size;
    std::size_t unused;
};
static_assert(sizeof(Header) == kAlignment, "the header keeps blocks aligned");

std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
std::uintptr_t g_next = 0; // first free byte of the current arena
std::uintptr_t g_end = 0;  // end of the current arena

std::uintptr_t AlignUp(std::uintptr_t value, std::size_t alignment)
{
    return (value + alignment - 1) & ~(std::uintptr_t(alignment) - 1);
}

void *Allocate(std::size_t size, std::size_t alignment)
{
    if (alignment < kAlignment)
        alignment = kAlignment;
    if (size > (std::size_t(1) << 40)) {
        errno = ENOMEM;
        return nullptr;
    }
    while (g_lock.test_and_set(std::memory_order_acquire)) { }
    std::uintptr_t block = AlignUp(g_next + sizeof(Header), alignment);
    if (g_next == 0 || block + size > g_end) {
        // A new arena, large enough for this block; the rest of the old one
        // stays unused.
        const std::size_t needed = size + alignment + sizeof(Header);
        const std::size_t length = needed > kArenaSize ? AlignUp(needed, kArenaSize) : kArenaSize;
        void *arena =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (arena == MAP_FAILED) {
            g_lock.clear(std::memory_order_release);
            errno = ENOMEM;
            return nullptr;
        }
        g_next = reinterpret_cast<std::uintptr_t>(arena);
        g_end = g_next + length;
        block = AlignUp(g_next + sizeof(Header), alignment);
    }
    g_next = block + size;
    g_lock.clear(std::memory_order_release);
    reinterpret_cast<Header *>(block - sizeof(Header))->size = size;
    return reinterpret_cast<void *>(block);
}

std::size_t SizeOf(const void *block)
{
    return reinterpret_cast<const Header *>(static_cast<const char *>(block) - sizeof(Header))
        ->size;
}

} // namespace

extern "C" {

void *malloc(std::size_t size) noexcept
{
    return Allocate(size, kAlignment);
}

void free(void *) noexcept
{
    // Kept as it is: nothing is reused, nothing overwritten.
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    if (size != 0 && count > std::size_t(-1) / size) {
        errno = ENOMEM;
        return nullptr;
    }
    // Fresh anonymous memory is zero already.
    return Allocate(count * size, kAlignment);
}

void *realloc(void *old, std::size_t size) noexcept
{
    if (old == nullptr)
        return malloc(size);
    if (size == 0)
        return nullptr;
    void *block = malloc(size);
    if (block != nullptr) {
        const std::size_t oldSize = SizeOf(old);
        std::memcpy(block, old, oldSize < size ? oldSize : size);
    }
    return block;
}

void *reallocarray(void *old, std::size_t count, std::size_t size) noexcept
{
    if (size != 0 && count > std::size_t(-1) / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(old, count * size);
}

void *memalign(std::size_t alignment, std::size_t size) noexcept
{
    return Allocate(size, alignment);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    return Allocate(size, alignment);
}

int posix_memalign(void **out, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *block = Allocate(size, alignment);
    if (block == nullptr)
        return ENOMEM;
    *out = block;
    return 0;
}

void *valloc(std::size_t size) noexcept
{
    return Allocate(size, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
}

void *pvalloc(std::size_t size) noexcept
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return Allocate(AlignUp(size, page), page);
}

std::size_t malloc_usable_size(void *block) noexcept
{
    return block != nullptr ? SizeOf(block) : 0;
}

} // extern "C"

#endif
