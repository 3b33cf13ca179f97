#include "encoding_helper.h"

#include <cstdint>

unsigned int CEncodingHelper::CalculateXOR(unsigned int seed, const unsigned char *data,
                                           unsigned long length)
{
    uint32_t result = seed;
    if (data == nullptr)
        return result;
    // Byte i of the data lands in byte (i mod 4) of the little-endian word.
    for (unsigned long i = 0; i < length; ++i)
        result ^= uint32_t(data[i]) << (8 * (i % 4));
    return result;
}
