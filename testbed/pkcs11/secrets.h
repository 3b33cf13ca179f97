// The token's secrets (its PIN, and the card's PUK) and the commands on them.
#pragma once

#include <functional>

#include "module_state.h"
#include "secure_wipe.h"
#include "token_info.h"

namespace eidkd {

// A PIN argument of a call, copied into a buffer wiped when it goes away.
class PinArgument
{
public:
    PinArgument(CK_UTF8CHAR_PTR pin, CK_ULONG len)
    {
        if (pin && len)
            m_bytes.get().assign(pin, pin + len);
    }
    const Bytes &bytes() { return m_bytes.get(); }
    size_t size() { return m_bytes.get().size(); }
    // No PIN given: the reader's PIN pad reads it.
    bool empty() { return m_bytes.get().empty(); }

private:
    WipedBytes m_bytes;
};

// The secret a login or PIN change addresses.
uint8_t SecretRef(const TokenInfo &info, Login login);

bool PinLengthFits(const TokenInfo &info, size_t length);

// Maps the applet's answer to a secret operation.
CK_RV SecretResult(uint16_t sw);

// |operation| (kPadVerify, kPadChange, kPadNewPin) on the secret |ref| with
// the reader's PIN pad; CKR_PIN_LEN_RANGE when the token has no PIN pad.
CK_RV OnPinPad(CardLink &link, const TokenInfo &info, uint8_t operation, uint8_t ref,
               Response &resp);

// One command on a secret of |token|, in a card sequence of its own:
// |command| is given the token's information as the card gives it now and
// sends the command; |sw| receives the card's answer to it.
using SecretCommandBody = std::function<CK_RV(CardLink &, const TokenInfo &, Response &)>;
CK_RV SecretCommand(Reader &r, int token, uint16_t &sw, const SecretCommandBody &command);

} // namespace eidkd
