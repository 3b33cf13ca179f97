// The PC/SC readers behind the slots, and the presence of their cards.
#pragma once

#include <string>

#include "module_state.h"

namespace eidkd {

// The reader of a slot, and in |token| which of the card's two tokens the slot is.
Reader *FindReader(CK_SLOT_ID slot, int *token = nullptr);
Reader *ReaderByName(const std::string &name);

void Disconnect(Reader &r);

// The card in the reader is gone or another one came: forget everything of it.
void CardChanged(Reader &r);

// A valid PC/SC context in g_ctx (a stale one is replaced); false without
// the PC/SC service.
bool EstablishContext();

// Brings the reader list and card presence up to date; |quiet| records the
// state without slot events (at initialisation).
void Refresh(bool quiet);

} // namespace eidkd
