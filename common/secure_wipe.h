// Overwriting secrets (CANs, PINs) in memory with zeros, in a way the
// compiler cannot drop as a dead store, and buffers that do it themselves.
// Free of the toolkit, so that every program can use it.
#pragma once

#include <cstddef>
#include <memory>
#include <string.h>
#include <vector>

namespace eidkd {

inline void SecureWipe(void *data, std::size_t size)
{
    if (data != nullptr && size != 0)
        explicit_bzero(data, size);
}

// A fixed-size byte array, zeroed at creation and wiped when it goes away.
template <std::size_t N> struct WipedArray {
    char data[N] = {};

    WipedArray() = default;
    WipedArray(const WipedArray &) = delete;
    WipedArray &operator=(const WipedArray &) = delete;
    ~WipedArray() { SecureWipe(data, N); }

    static constexpr std::size_t size() { return N; }
};

// A heap byte buffer of run-time size, zeroed at creation and wiped on
// release.
class WipedBuffer
{
public:
    explicit WipedBuffer(std::size_t size) : m_data(new char[size]()), m_size(size) { }
    WipedBuffer(const WipedBuffer &) = delete;
    WipedBuffer &operator=(const WipedBuffer &) = delete;
    ~WipedBuffer() { SecureWipe(m_data.get(), m_size); }

    char *get() { return m_data.get(); }
    const char *get() const { return m_data.get(); }
    std::size_t size() const { return m_size; }

private:
    std::unique_ptr<char[]> m_data;
    std::size_t m_size;
};

// Bytes that may carry what the user typed, wiped when they go away and
// whenever the vector is about to be replaced.
class WipedBytes
{
public:
    WipedBytes() = default;
    WipedBytes(const WipedBytes &) = delete;
    WipedBytes &operator=(const WipedBytes &) = delete;
    ~WipedBytes() { Wipe(); }

    std::vector<unsigned char> &get() { return m_bytes; }
    // Zeroes the bytes (capacity included) and empties the vector.
    void Wipe()
    {
        m_bytes.resize(m_bytes.capacity());
        SecureWipe(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
    }

private:
    std::vector<unsigned char> m_bytes;
};

// Zeroes a byte vector (capacity included) and empties it.
inline void SecureWipe(std::vector<unsigned char> &bytes)
{
    bytes.resize(bytes.capacity());
    SecureWipe(bytes.data(), bytes.size());
    bytes.clear();
}

} // namespace eidkd
