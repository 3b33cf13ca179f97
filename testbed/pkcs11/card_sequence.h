// Command sequences on the card of a reader.
#pragma once

#include <functional>

#include "module_state.h"

namespace eidkd {

CK_RV LinkError(LinkResult lr);

// A command sequence on the card of |r| inside a PC/SC transaction, with the
// token applet selected and, with |openChannel|, a contactless card opened
// (OpenChannel). A reset card is reconnected and the sequence run again; the
// card's verified secrets are gone after a reset.
CK_RV WithCard(Reader &r, const std::function<CK_RV(CardLink &)> &body, bool openChannel = true);

// Runs one command inside WithCard; a reset seen here restarts the sequence.
CK_RV Run(CardLink &link, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data,
          bool withLe, Response &out, bool secret = false);

// A contactless card opens only after PACE with the right CAN, which the
// CAN request server gets from its cache or from the user.
CK_RV OpenChannel(Reader &r, CardLink &link);

} // namespace eidkd
