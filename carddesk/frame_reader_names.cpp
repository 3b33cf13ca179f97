// The two names of a card reader: the blank-padded slot description of the
// PKCS#11 module (at most 64 bytes, possibly cut short) and the full name
// under which PC/SC lists the reader.

#include "main_frame.h"

#include <wx/log.h>

#include <winscard.h>

#include <cstring>

wxString MyCardDeskFrame::GetCryptokiString(const unsigned char *text, int length, bool trim)
{
    if (text == nullptr || length <= 0)
        return wxString();
    if (trim)
        while (length > 0 && text[length - 1] == ' ')
            --length;
    return wxString::FromUTF8(reinterpret_cast<const char *>(text), length);
}

namespace {

void LogListFailure(LONG rv)
{
    wxLogMessage("Failed to get the list of smart card readers, error 0x%.8X",
                 static_cast<unsigned>(rv));
}

// The PC/SC readers whose names begin with the description, in the order
// PC/SC lists them; false when the list cannot be read (logged).
bool ReadersBeginningWith(const char *description, std::vector<std::string> &found)
{
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) {
        LogListFailure(rv);
        return false;
    }

    DWORD size = 0;
    rv = SCardListReaders(context, nullptr, nullptr, &size);
    if (rv != SCARD_S_SUCCESS || size == 0) {
        SCardReleaseContext(context);
        if (rv != SCARD_S_SUCCESS)
            LogListFailure(rv);
        return rv == SCARD_S_SUCCESS;
    }

    std::vector<char> names(size, '\0');
    rv = SCardListReaders(context, nullptr, names.data(), &size);
    while (rv == SCARD_E_INSUFFICIENT_BUFFER) {
        names.assign(size, '\0');
        rv = SCardListReaders(context, nullptr, names.data(), &size);
    }
    SCardReleaseContext(context);
    if (rv != SCARD_S_SUCCESS) {
        LogListFailure(rv);
        return false;
    }
    // One NUL after the list even if the service left it out.
    names.push_back('\0');

    const size_t prefixLength = std::strlen(description);
    for (const char *name = names.data(); *name != '\0'; name += std::strlen(name) + 1)
        if (std::strncmp(name, description, prefixLength) == 0)
            found.emplace_back(name);
    return true;
}

// Whether PC/SC sees a card in the reader.
bool CardPresent(const std::string &reader)
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const bool present = SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS
                         && (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    SCardReleaseContext(context);
    return present;
}

} // namespace

bool MyCardDeskFrame::GetMatchingSmartCardReader(const char *description, std::string &reader)
{
    std::vector<std::string> found;
    if (!ReadersBeginningWith(description, found) || found.empty())
        return false;
    reader = found.front();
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
    std::vector<std::string> found;
    if (!ReadersBeginningWith(description.utf8_str().data(), found) || found.empty())
        return description;
    // Readers whose names share the first 64 bytes all begin with the cut
    // description: the one whose card presence is that of the slot is meant.
    // (Two such readers both with a card cannot be told apart; the first
    // listed is taken then.)
    if (found.size() > 1) {
        const bool tokenPresent = (info.flags & CKF_TOKEN_PRESENT) != 0;
        for (const std::string &reader : found)
            if (CardPresent(reader) == tokenPresent)
                return wxString::FromUTF8(reader.c_str());
    }
    return wxString::FromUTF8(found.front().c_str());
}
