// Which PC/SC reader holds a PKCS#11 slot. The module describes a slot by
// the reader's name cut to 64 bytes, so readers whose names share their
// first 64 bytes cannot be told apart by the description alone.
#pragma once

#include <string>
#include <vector>

// A reader as PC/SC lists it, and whether it holds a card.
struct PcscReaderState {
    std::string name;
    bool cardPresent;
};

// The answer of the rule: no reader, one reader, or several readers that
// begin with the description and hold a card (the slot's reader is not
// known then; a caller that talks to the card must refuse).
struct SlotReader {
    enum Kind { kNone, kOne, kAmbiguous };
    Kind kind = kNone;
    std::string name; // the reader, for kOne
};

// The rule, on readers in PC/SC's order:
//  - a reader whose name equals the description is the slot's reader;
//  - otherwise the readers whose names begin with the description are the
//    candidates: one candidate is the reader;
//  - of several, those whose card presence is the slot's count: for a slot
//    with a card, exactly one of them is the reader, more than one is
//    ambiguous and none gives no reader; for a slot without a card the
//    first of them is taken (such a slot is only named, never used).
SlotReader ChooseSlotReader(const std::string &description, bool tokenPresent,
                            const std::vector<PcscReaderState> &readers);

// The rule on the readers PC/SC lists now. A list that cannot be read is
// logged and gives kNone; an empty list gives kNone without a log record.
SlotReader MatchSlotReader(const std::string &description, bool tokenPresent);
