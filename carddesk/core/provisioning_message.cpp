/*
 * Builds and checks the frames of the provisioning protocol. Encode lays out version, length and
 * command big-endian, then a little-endian XOR checksum over those 12 bytes and the payload.
 * Decode checks the length, the version and command pair and the checksum before copying the
 * payload into a new message. CAskForActionListMessage fills its payload with a length-prefixed
 * certificate for the version 1 request.
 */
#include "provisioning_message.h"

#include "byte_order.h"
#include "encoding_helper.h"

#include <algorithm>
#include <utility>

using eidkd::AppendBigEndian32;
using eidkd::ReadBigEndian32;
using eidkd::WriteBigEndian32;

CProvisioningMessage::CProvisioningMessage(int version, int command,
                                           std::vector<unsigned char> payload)
    : m_version(version),
      m_command(command),
      m_payload(std::move(payload))
{
}

void CProvisioningMessage::Encode(std::vector<unsigned char> &out) const
{
    out.assign(m_payload.size() + HeaderSize, 0);
    WriteBigEndian32(&out[0], static_cast<uint32_t>(m_version));
    // The length field counts the command, the checksum and the payload, but not itself or the
    // version. A 4-byte payload gives a 20-byte frame with 12 here.
    WriteBigEndian32(&out[4], static_cast<uint32_t>(m_payload.size() + 8));
    WriteBigEndian32(&out[8], static_cast<uint32_t>(m_command));
    unsigned int checksum = CEncodingHelper::CalculateXOR(0, out.data(), 12);
    checksum = CEncodingHelper::CalculateXOR(checksum, m_payload.data(), m_payload.size());
    // The checksum is the one little-endian field of the frame.
    for (int i = 0; i < 4; ++i)
        out[12 + i] = static_cast<unsigned char>(checksum >> (8 * i));
    if (!m_payload.empty())
        std::copy(m_payload.begin(), m_payload.end(), out.begin() + HeaderSize);
}

CProvisioningMessage *CProvisioningMessage::Decode(const unsigned char *data, unsigned int length)
{
    // The smallest frame the client accepts carries 4 payload bytes.
    if (data == nullptr || length < 20)
        return nullptr;

    const uint32_t version = ReadBigEndian32(data);
    const uint32_t declaredLength = ReadBigEndian32(data + 4);
    const uint32_t command = ReadBigEndian32(data + 8);
    const uint32_t received = uint32_t(data[12]) | (uint32_t(data[13]) << 8)
                              | (uint32_t(data[14]) << 16) | (uint32_t(data[15]) << 24);

    // Same rule as in Encode: a 20-byte frame must declare 12.
    if (declaredLength != length - 8)
        return nullptr;
    // Version 2 is accepted only for ACTION_LIST, whose records then carry a descriptions block.
    const bool supported =
        (version == 1 && command <= END_OF_ACTIONS) || (version == 2 && command == ACTION_LIST);
    if (!supported)
        return nullptr;

    // The header is rebuilt from the checked values rather than read back. The command is at most
    // 10 here, so its low byte alone reproduces the big-endian field.
    unsigned char header[12] = {};
    WriteBigEndian32(header, version);
    WriteBigEndian32(header + 4, length - 8);
    header[11] = static_cast<unsigned char>(command);
    unsigned int checksum = CEncodingHelper::CalculateXOR(0, header, sizeof header);
    checksum = CEncodingHelper::CalculateXOR(checksum, data + HeaderSize, length - HeaderSize);
    if (checksum != received)
        return nullptr;

    return new CProvisioningMessage(static_cast<int>(version), static_cast<int>(command),
                                    std::vector<unsigned char>(data + HeaderSize, data + length));
}

CAskForActionListMessage::CAskForActionListMessage(const unsigned char *certificate,
                                                   unsigned int length)
    : CProvisioningMessage(1, ASK_FOR_ACTION_LIST)
{
    // A null certificate gives a payload of just a zero length, 4 bytes.
    const unsigned int size = certificate != nullptr ? length : 0;
    m_payload.reserve(size + 4UL);
    AppendBigEndian32(m_payload, size);
    if (size != 0)
        m_payload.insert(m_payload.end(), certificate, certificate + size);
}
