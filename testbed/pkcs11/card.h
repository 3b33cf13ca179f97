// The module's side of the token applet protocol (see testbed/card/MODULE-PROTOCOL.md).
#pragma once

#include <winscard.h>

#include <cstdint>
#include <string>
#include <vector>

namespace eidkd {

using Bytes = std::vector<uint8_t>;

struct Response {
    Bytes data;
    uint16_t sw = 0;
    bool ok() const { return sw == 0x9000; }
};

// Status words of the applet.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwSecurity = 0x6982;
constexpr uint16_t kSwBlocked = 0x6983;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwNotSupported = 0x6A81;
constexpr uint16_t kSwNoSwitch = 0x6A88;
constexpr uint16_t kSwCancelled = 0x6401;

// Instructions (class 0x80 unless noted).
constexpr uint8_t kInsGetState = 0x02;
constexpr uint8_t kInsTokenInfo = 0x10;
constexpr uint8_t kInsObjectList = 0x12;
constexpr uint8_t kInsReadObject = 0xB0;
constexpr uint8_t kInsSign = 0x2A;
constexpr uint8_t kInsPinPad = 0x30;
constexpr uint8_t kInsPace = 0x86;
constexpr uint8_t kInsFailureList = 0xF0;
constexpr uint8_t kInsFailureConsume = 0xF1;
constexpr uint8_t kInsVerify = 0x20;  // class 0x00
constexpr uint8_t kInsChange = 0x24;  // class 0x00
constexpr uint8_t kInsUnblock = 0x2C; // class 0x00

constexpr uint8_t kRefPuk = 0x03;

constexpr uint8_t kPadVerify = 1;
constexpr uint8_t kPadChange = 2;
constexpr uint8_t kPadNewPin = 3;

constexpr uint8_t kMechRsaPkcs1 = 1;
constexpr uint8_t kMechRsaRaw = 2;
constexpr uint8_t kMechEcdsa = 3;

extern const uint8_t kMainAid[16];

// The result of an exchange with the card's reader.
enum class LinkResult { Ok, Reset, Removed, Error };

// A PC/SC connection to the card in one reader, used inside a transaction.
class CardLink
{
public:
    CardLink(SCARDCONTEXT ctx, SCARDHANDLE handle, DWORD protocol)
        : ctx_(ctx),
          handle_(handle),
          protocol_(protocol)
    {
    }

    // Sends one command; follows 61 xx and 6C xx. |secret| marks commands
    // whose data must be wiped from every buffer afterwards.
    LinkResult Transmit(const Bytes &command, Response &out, bool secret = false);

    // Command with class, instruction, parameters, data and an Le byte;
    // data longer than 255 bytes goes out as a chain.
    LinkResult Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data,
                       bool withLe, Response &out, bool secret = false);

private:
    SCARDCONTEXT ctx_;
    SCARDHANDLE handle_;
    DWORD protocol_;
};

LinkResult FromPcsc(LONG rc);

// Minimal TLV reader for the applet's answers: tag byte, length byte, value.
struct Tlv {
    uint8_t tag;
    Bytes value;
};
std::vector<Tlv> ParseTlv(const Bytes &data);

} // namespace eidkd
