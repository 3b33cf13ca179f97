/*
 * Keeps g_readers in step with the PC/SC reader list and tracks the card in each reader, queueing
 * slot IDs in g_events when a card comes or goes or its reader leaves. Slot bases are remembered
 * by reader name in g_slotBases, so a reader that is unplugged and comes back gets the same pair
 * of slots. On a card change, CardChanged drops the connection and the cached token state and
 * bumps the reader's generation.
 */
#include "readers.h"

#include <algorithm>
#include <vector>

namespace eidkd {

namespace {

std::vector<std::string> ListReaders()
{
    std::vector<std::string> names;
    if (!EstablishContext())
        return names;
    DWORD size = 0;
    // The first call passes a null buffer to ask only for the size of the name list.
    LONG rc = SCardListReaders(g_ctx, nullptr, nullptr, &size);
    // A context left over from a PC/SC service that went away is replaced once, and the listing is
    // retried.
    if (rc == SCARD_E_NO_SERVICE || rc == SCARD_E_INVALID_HANDLE) {
        SCardReleaseContext(g_ctx);
        g_ctx = 0;
        if (!EstablishContext())
            return names;
        rc = SCardListReaders(g_ctx, nullptr, nullptr, &size);
    }
    if (rc != SCARD_S_SUCCESS || size == 0)
        return names;
    std::string buf(size, '\0');
    rc = SCardListReaders(g_ctx, nullptr, &buf[0], &size);
    if (rc != SCARD_S_SUCCESS)
        return names;
    // Each name ends with a NUL and the list ends with one more NUL, so the loop stops at that
    // empty name.
    for (size_t i = 0; i < buf.size() && buf[i];) {
        std::string name(buf.c_str() + i);
        i += name.size() + 1;
        names.push_back(name);
    }
    return names;
}

void PushEvent(const Reader &r)
{
    // Both of the reader's slots get an event, since they are the two tokens of one card.
    g_events.push_back(r.base);
    g_events.push_back(r.base + 1);
}

} // namespace

Reader *FindReader(CK_SLOT_ID slot, int *token)
{
    for (auto &r : g_readers) {
        // Slots come in pairs: base 4 gives token 0 at slot 4 and token 1 at slot 5.
        if (slot == r->base || slot == r->base + 1) {
            if (token)
                *token = static_cast<int>(slot - r->base);
            return r.get();
        }
    }
    return nullptr;
}

Reader *ReaderByName(const std::string &name)
{
    for (auto &r : g_readers)
        if (r->name == name)
            return r.get();
    return nullptr;
}

void Disconnect(Reader &r)
{
    if (r.connected)
        SCardDisconnect(r.handle, SCARD_LEAVE_CARD);
    r.connected = false;
    r.handle = 0;
}

void CardChanged(Reader &r)
{
    Disconnect(r);
    // A new generation marks that the reader now holds a different card from before.
    r.generation++;
    r.checkChannel = true;
    r.switchesRead = false;
    r.switches.clear();
    for (auto &t : r.tokens)
        t = TokenState();
}

bool EstablishContext()
{
    if (g_ctx) {
        if (SCardIsValidContext(g_ctx) == SCARD_S_SUCCESS)
            return true;
        SCardReleaseContext(g_ctx);
        g_ctx = 0;
    }
    return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &g_ctx) == SCARD_S_SUCCESS;
}

void Refresh(bool quiet)
{
    std::vector<std::string> names = ListReaders();
    // Readers that went away.
    for (auto it = g_readers.begin(); it != g_readers.end();) {
        if (std::find(names.begin(), names.end(), (*it)->name) == names.end()) {
            if ((*it)->present && !quiet)
                PushEvent(**it);
            // The reader's card state is cleared before the reader is dropped; if it returns, it
            // gets its old slot numbers back through g_slotBases.
            CardChanged(**it);
            it = g_readers.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &name : names) {
        if (ReaderByName(name))
            continue;
        auto r = std::make_unique<Reader>();
        r->name = name;
        auto known = g_slotBases.find(name);
        if (known != g_slotBases.end()) {
            r->base = known->second;
        } else {
            r->base = g_nextBase;
            // Advancing by two keeps the pairs apart: the first reader gets base 0 and the second
            // gets base 2.
            g_nextBase += 2;
            g_slotBases[name] = r->base;
        }
        g_readers.push_back(std::move(r));
    }
    if (g_readers.empty())
        return;
    std::vector<SCARD_READERSTATE> states(g_readers.size());
    for (size_t i = 0; i < g_readers.size(); ++i) {
        states[i] = SCARD_READERSTATE {};
        states[i].szReader = g_readers[i]->name.c_str();
        // With UNAWARE as the current state and a zero timeout, the call reports the present state
        // at once instead of waiting for a change.
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    LONG rc = SCardGetStatusChange(g_ctx, 0, states.data(), static_cast<DWORD>(states.size()));
    if (rc != SCARD_S_SUCCESS && rc != SCARD_E_TIMEOUT)
        return;
    for (size_t i = 0; i < g_readers.size(); ++i) {
        Reader &r = *g_readers[i];
        DWORD ev = states[i].dwEventState;
        // A mute card, one that does not answer, counts as absent.
        bool present = (ev & SCARD_STATE_PRESENT) && !(ev & SCARD_STATE_MUTE);
        // The upper 16 bits of dwEventState carry the reader's count of card events.
        DWORD count = ev >> 16;
        if (!r.seen) {
            // A reader seen for the first time: its card is news unless we are
            // taking stock at initialisation.
            r.seen = true;
            r.present = present;
            r.eventCount = count;
            if (present && !quiet)
                PushEvent(r);
            continue;
        }
        // The event counter also catches a removal and insertion between two looks.
        if (present != r.present || (present && count != r.eventCount)) {
            Trace("reader %s: card %s", r.name.c_str(), present ? "inserted" : "removed");
            if (!quiet)
                PushEvent(r);
            CardChanged(r);
        }
        // Recorded even when quiet, so the next Refresh compares against this look.
        r.present = present;
        r.eventCount = count;
    }
}

} // namespace eidkd
