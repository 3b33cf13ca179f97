/*
 * Asks the card in a reader, once per card, which module functions its profile can make fail, and
 * asks again for each call of a listed function what that call should return. Switch keeps the
 * list in the reader's switchesRead and switches fields, so the list command runs only until one
 * read succeeds. SwitchAll applies the card-wide switch (token -1) to each reader in turn and
 * stops at the first one that fires.
 */
#include "failure_switches.h"

#include <cstring>
#include <set>
#include <string>

#include "card_sequence.h"

namespace eidkd {

namespace {

// The names of the functions the card's profile has switches for, one a line.
std::set<std::string> SwitchNames(const Bytes &list)
{
    // Splits on newlines and drops empty lines, so "a\n\nb\n" gives {a, b}; a last name without a
    // newline is still taken.
    std::set<std::string> names;
    std::string text(list.begin(), list.end());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            names.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

} // namespace

CK_RV Switch(Reader &r, const char *function, int token)
{
    // An empty reader never fails a call.
    if (!r.present)
        return CKR_OK;
    if (!r.switchesRead) {
        std::set<std::string> names;
        CK_RV rv = WithCard(
            r,
            [&](CardLink &link) {
                Response resp;
                CK_RV rv2 = Run(link, 0x80, kInsFailureList, 0, 0, {}, true, resp);
                if (rv2 == CKR_OK && resp.ok())
                    names = SwitchNames(resp.data);
                return rv2;
            },
            false);
        // A failed read leaves switchesRead false, so the next call asks again while this one
        // passes. An applet that refused the select (CKR_TOKEN_NOT_RECOGNIZED) counts as read,
        // with no switches.
        if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED)
            return CKR_OK;
        r.switches = names;
        r.switchesRead = true;
    }
    if (!r.switches.count(function))
        return CKR_OK;
    CK_RV result = CKR_OK;
    WithCard(
        r,
        [&](CardLink &link) {
            Response resp;
            Bytes name(function, function + strlen(function));
            // P1 carries the token, 0xFF for the card as a whole; the function name is the command
            // data.
            CK_RV rv = Run(link, 0x80, kInsFailureConsume,
                           static_cast<uint8_t>(token < 0 ? 0xFF : token), 0, name, true, resp);
            // The four answer bytes are a big-endian CK_RV, e.g. 00 00 00 30 gives 0x30. Any other
            // answer or a failed exchange leaves CKR_OK, and the call goes on.
            if (rv == CKR_OK && resp.ok() && resp.data.size() == 4)
                result = static_cast<CK_RV>(resp.data[0]) << 24 | resp.data[1] << 16
                         | resp.data[2] << 8 | resp.data[3];
            return rv;
        },
        false);
    if (result != CKR_OK)
        Trace("%s: failure switch 0x%lX", function, result);
    return result;
}

// Only the first reader whose switch fires is reported; readers after it are not asked.
CK_RV SwitchAll(const char *function)
{
    for (auto &r : g_readers) {
        CK_RV rv = Switch(*r, function, -1);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

} // namespace eidkd
