// Checksum of the provisioning frame.
#pragma once

class CEncodingHelper
{
public:
    // XORs the data, cut into little-endian 32-bit groups (the last one padded
    // with zero bytes), into the seed and returns the result.
    static unsigned int CalculateXOR(unsigned int seed, const unsigned char *data,
                                     unsigned long length);
};
