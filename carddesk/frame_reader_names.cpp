// The two names of a card reader: the blank-padded slot description of the
// PKCS#11 module (at most 64 bytes, possibly cut short) and the full name
// under which PC/SC lists the reader.

#include "main_frame.h"

#include "pcsc_handles.h"
#include "slot_reader.h"

#include <wx/log.h>

#include <winscard.h>

#include <cstring>

namespace {

// The length of the text without an incomplete UTF-8 sequence at its end
// (a description cut at 64 bytes may end inside a character). Anything else
// that is not UTF-8 is left to the decoder.
size_t CompleteUtf8Length(const unsigned char *text, size_t length)
{
    size_t lead = length;
    size_t continuations = 0;
    while (lead > 0 && continuations < 3 && (text[lead - 1] & 0xC0) == 0x80) {
        --lead;
        ++continuations;
    }
    if (lead == 0)
        return length;
    const unsigned char first = text[lead - 1];
    size_t needed;
    if ((first & 0xE0) == 0xC0)
        needed = 2;
    else if ((first & 0xF0) == 0xE0)
        needed = 3;
    else if ((first & 0xF8) == 0xF0)
        needed = 4;
    else
        return length;
    return continuations + 1 < needed ? lead - 1 : length;
}

void LogListFailure(LONG rv)
{
    wxLogMessage("Failed to get the list of smart card readers, error 0x%.8X",
                 static_cast<unsigned>(rv));
}

// The names of the PC/SC readers in the order PC/SC lists them; false when
// the list cannot be read (logged). No reader at all is an empty list.
bool ListReaders(const eidkd::PcscContext &context, std::vector<std::string> &names)
{
    DWORD size = 0;
    LONG rv = SCardListReaders(context.Get(), nullptr, nullptr, &size);
    if (rv == SCARD_E_NO_READERS_AVAILABLE || (rv == SCARD_S_SUCCESS && size == 0))
        return true;
    if (rv != SCARD_S_SUCCESS) {
        LogListFailure(rv);
        return false;
    }

    std::vector<char> buffer(size, '\0');
    rv = SCardListReaders(context.Get(), nullptr, buffer.data(), &size);
    while (rv == SCARD_E_INSUFFICIENT_BUFFER) {
        buffer.assign(size, '\0');
        rv = SCardListReaders(context.Get(), nullptr, buffer.data(), &size);
    }
    // The readers may have gone since the size was asked for.
    if (rv == SCARD_E_NO_READERS_AVAILABLE)
        return true;
    if (rv != SCARD_S_SUCCESS) {
        LogListFailure(rv);
        return false;
    }
    // One NUL after the list even if the service left it out.
    buffer.push_back('\0');
    for (const char *name = buffer.data(); *name != '\0'; name += std::strlen(name) + 1)
        names.emplace_back(name);
    return true;
}

bool EstablishContext(eidkd::PcscContext &context)
{
    const LONG rv = context.Establish(SCARD_SCOPE_SYSTEM);
    if (rv != SCARD_S_SUCCESS) {
        LogListFailure(rv);
        return false;
    }
    return true;
}

bool BeginsWith(const std::string &name, const std::string &description)
{
    return name.compare(0, description.size(), description) == 0;
}

} // namespace

wxString MyCardDeskFrame::GetCryptokiString(const unsigned char *text, int length, bool trim)
{
    if (text == nullptr || length <= 0)
        return wxString();
    if (trim)
        while (length > 0 && text[length - 1] == ' ')
            --length;
    const size_t complete = CompleteUtf8Length(text, static_cast<size_t>(length));
    return wxString::FromUTF8(reinterpret_cast<const char *>(text), complete);
}

SlotReader ChooseSlotReader(const std::string &description, bool tokenPresent,
                            const std::vector<PcscReaderState> &readers)
{
    SlotReader result;
    std::vector<const PcscReaderState *> candidates;
    for (const PcscReaderState &reader : readers) {
        if (reader.name == description) {
            result.kind = SlotReader::kOne;
            result.name = reader.name;
            return result;
        }
        if (BeginsWith(reader.name, description))
            candidates.push_back(&reader);
    }
    if (candidates.size() == 1) {
        result.kind = SlotReader::kOne;
        result.name = candidates.front()->name;
        return result;
    }

    std::vector<const PcscReaderState *> alike;
    for (const PcscReaderState *reader : candidates)
        if (reader->cardPresent == tokenPresent)
            alike.push_back(reader);
    if (alike.empty())
        return result;
    if (tokenPresent && alike.size() > 1) {
        result.kind = SlotReader::kAmbiguous;
        return result;
    }
    result.kind = SlotReader::kOne;
    result.name = alike.front()->name;
    return result;
}

SlotReader MatchSlotReader(const std::string &description, bool tokenPresent)
{
    eidkd::PcscContext context;
    std::vector<std::string> names;
    if (!EstablishContext(context) || !ListReaders(context, names) || names.empty())
        return SlotReader();

    std::vector<SCARD_READERSTATE> states(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        states[i].szReader = names[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // A card that refuses the power-up holds no token. Without the states no
    // reader counts as holding a card.
    const bool known =
        SCardGetStatusChange(context.Get(), 0, states.data(), static_cast<DWORD>(states.size()))
        == SCARD_S_SUCCESS;
    std::vector<PcscReaderState> readers;
    for (size_t i = 0; i < names.size(); ++i)
        readers.push_back({names[i], known && (states[i].dwEventState & SCARD_STATE_PRESENT) != 0
                                         && (states[i].dwEventState & SCARD_STATE_MUTE) == 0});
    return ChooseSlotReader(description, tokenPresent, readers);
}

bool MyCardDeskFrame::GetMatchingSmartCardReader(const char *description, std::string &reader)
{
    eidkd::PcscContext context;
    std::vector<std::string> names;
    if (!EstablishContext(context) || !ListReaders(context, names))
        return false;
    // The reader of that very name, else the first one that begins with it.
    const std::string wanted = description;
    const std::string *found = nullptr;
    for (const std::string &name : names) {
        if (name == wanted) {
            found = &name;
            break;
        }
        if (found == nullptr && BeginsWith(name, wanted))
            found = &name;
    }
    if (found == nullptr)
        return false;
    reader = *found;
    return true;
}

bool MyCardDeskFrame::GetMatchingSmartCardReader(const wxString &description, wxString &reader)
{
    std::string found;
    if (!GetMatchingSmartCardReader(description.utf8_str().data(), found))
        return false;
    reader = wxString::FromUTF8(found.c_str());
    return true;
}

wxString MyCardDeskFrame::SlotReaderName(const CK_SLOT_INFO &info)
{
    const wxString description =
        GetCryptokiString(info.slotDescription, sizeof info.slotDescription, true);
    const SlotReader reader =
        MatchSlotReader(description.utf8_str().data(), (info.flags & CKF_TOKEN_PRESENT) != 0);
    switch (reader.kind) {
    case SlotReader::kOne:
        return wxString::FromUTF8(reader.name.c_str());
    case SlotReader::kAmbiguous:
        // Named by its description: no reader is claimed that may hold
        // another card.
        wxLogMessage("Several smart card readers whose names begin with \"%s\" hold a card: "
                     "the reader of the slot is not known",
                     description);
        return description;
    case SlotReader::kNone:
        break;
    }
    return description;
}
