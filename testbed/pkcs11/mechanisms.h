// The signature mechanisms of the card's keys, and what the card is given for each.
#pragma once

#include <vector>

#include "module_state.h"

namespace eidkd {

extern const std::vector<CK_MECHANISM_TYPE> kRsaMechanisms;
extern const std::vector<CK_MECHANISM_TYPE> kEcMechanisms;

bool IsRsaMechanism(CK_MECHANISM_TYPE m);
bool IsEcMechanism(CK_MECHANISM_TYPE m);

// The card command's mechanism byte and input for a PKCS#11 mechanism: the
// data itself, its digest, or its DigestInfo for the card's PKCS#1 padding.
bool SignInput(CK_MECHANISM_TYPE mech, const Bytes &data, uint8_t &cardMech, Bytes &input);

CK_ULONG SignatureLength(const Object &key);

} // namespace eidkd
