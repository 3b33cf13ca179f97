/*
 * Talks to the card over PC/SC. Transmit sends one APDU and follows 61 xx with GET RESPONSE and 6C
 * xx with a resend. Command builds short APDUs and splits long data into a chain. FromPcsc maps
 * PC/SC codes to LinkResult, and ParseTlv splits the applet's answers. Commands marked secret have
 * their buffer copies cleansed after each send.
 */
#include "card.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace eidkd {

const uint8_t kMainAid[16] = {0xF3, 0x71, 0x5C, 0x0A, 0x2E, 0x01, 0x08, 0x00,
                              0x07, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x01, 0x00};

LinkResult FromPcsc(LONG rc)
{
    switch (rc) {
    case SCARD_S_SUCCESS:
        return LinkResult::Ok;
    case SCARD_W_RESET_CARD:
        return LinkResult::Reset;
    case SCARD_W_REMOVED_CARD:
    case SCARD_E_NO_SMARTCARD:
    case SCARD_W_UNPOWERED_CARD:
    case SCARD_W_UNRESPONSIVE_CARD:
    case SCARD_E_READER_UNAVAILABLE:
    case SCARD_E_UNKNOWN_READER:
        return LinkResult::Removed;
    default:
        return LinkResult::Error;
    }
}

namespace {
void Wipe(Bytes &b)
{
    if (!b.empty())
        OPENSSL_cleanse(b.data(), b.size());
}
} // namespace

LinkResult CardLink::Transmit(const Bytes &command, Response &out, bool secret)
{
    // Any protocol other than T=0 uses the T=1 PCI.
    const SCARD_IO_REQUEST *pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    Bytes cmd = command;
    out.data.clear();
    out.sw = 0;
    // At most 64 exchanges per command; a card that keeps answering 61 xx or 6C xx ends in Error.
    for (int round = 0; round < 64; ++round) {
        uint8_t buf[258 + 2];
        DWORD len = sizeof buf;
        LONG rc = SCardTransmit(handle_, pci, cmd.data(), static_cast<DWORD>(cmd.size()), nullptr,
                                buf, &len);
        if (secret)
            Wipe(cmd);
        if (rc != SCARD_S_SUCCESS) {
            if (getenv("EIDKD_PKCS11_DEBUG"))
                fprintf(stderr, "eidkd-pkcs11: SCardTransmit: 0x%08lX\n",
                        static_cast<unsigned long>(rc));
            return FromPcsc(rc);
        }
        if (len < 2)
            return LinkResult::Error;
        uint8_t sw1 = buf[len - 2], sw2 = buf[len - 1];
        // The data of every round is appended, so a 61 xx chain returns all parts joined.
        out.data.insert(out.data.end(), buf, buf + len - 2);
        if (secret)
            OPENSSL_cleanse(buf, sizeof buf);
        if (sw1 == 0x61) {
            // GET RESPONSE asking for the sw2 bytes that are pending.
            cmd = {0x00, 0xC0, 0x00, 0x00, sw2};
            continue;
        }
        // A secret command is never sent a second time; its 6C status is returned as is.
        if (sw1 == 0x6C && !secret) {
            cmd = command;
            // The last byte is taken as Le when the command is longer than the header; a
            // header-only 00 B0 00 00 answered with 6C 10 becomes 00 B0 00 00 10.
            if (cmd.size() > 4)
                cmd.back() = sw2;
            else
                cmd.push_back(sw2);
            // Data from the rejected round is dropped before the resend.
            out.data.clear();
            continue;
        }
        out.sw = static_cast<uint16_t>(sw1 << 8 | sw2);
        return LinkResult::Ok;
    }
    return LinkResult::Error;
}

LinkResult CardLink::Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data,
                             bool withLe, Response &out, bool secret)
{
    size_t offset = 0;
    // Chained parts first: class bit 0x10, 255 bytes each.
    while (data.size() - offset > 255) {
        Bytes part = {static_cast<uint8_t>(cla | 0x10), ins, p1, p2, 255};
        part.insert(part.end(), data.begin() + offset, data.begin() + offset + 255);
        offset += 255;
        LinkResult r = Transmit(part, out, secret);
        if (secret)
            Wipe(part);
        // A part answered with anything but 9000 stops the chain; the result is Ok with that
        // status in |out|.
        if (r != LinkResult::Ok || !out.ok())
            return r;
    }
    // Sized at once: a buffer that grew would leave the secret behind.
    Bytes apdu;
    apdu.reserve(4 + 1 + (data.size() - offset) + 1);
    apdu.insert(apdu.end(), {cla, ins, p1, p2});
    // Lc and data only when data is left, so a command without data is header plus optional Le.
    if (data.size() > offset) {
        apdu.push_back(static_cast<uint8_t>(data.size() - offset));
        apdu.insert(apdu.end(), data.begin() + offset, data.end());
    }
    if (withLe)
        apdu.push_back(0x00);
    LinkResult r = Transmit(apdu, out, secret);
    if (secret)
        Wipe(apdu);
    return r;
}

// Tag and length are one byte each. Parsing stops quietly at an element running past the end, so
// 01 02 AA BB 03 gives one element and drops the last byte.
std::vector<Tlv> ParseTlv(const Bytes &data)
{
    std::vector<Tlv> out;
    size_t i = 0;
    while (i + 2 <= data.size()) {
        uint8_t tag = data[i], len = data[i + 1];
        if (i + 2 + len > data.size())
            break;
        out.push_back({tag, Bytes(data.begin() + i + 2, data.begin() + i + 2 + len)});
        i += 2 + len;
    }
    return out;
}

} // namespace eidkd
