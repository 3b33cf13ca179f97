// Object management: finding a token's objects and reading their attributes.

#include <cstring>

#include "attributes.h"
#include "entry.h"
#include "token_objects.h"

using namespace eidkd;

namespace {

// An object matches when every template attribute exists on it with the same length and bytes. A
// template with ulCount 0 matches every object, and a zero-length template value matches an empty
// attribute without reading pValue.
bool Matches(const Object &o, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    for (CK_ULONG a = 0; a < ulCount; ++a) {
        auto v = Attribute(o, pTemplate[a].type, nullptr);
        const auto *p = static_cast<const uint8_t *>(pTemplate[a].pValue);
        if (!(v && v->size() == pTemplate[a].ulValueLen
              && (v->empty() || (p && memcmp(v->data(), p, v->size()) == 0))))
            return false;
    }
    return true;
}

} // namespace

EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount)
{
    // Rejects a missing template for a non-zero count, and refuses a second find while one is
    // still open on the session.
    auto checks = [&](Session &s, Reader &) {
        if (ulCount && !pTemplate)
            return CKR_ARGUMENTS_BAD;
        return s.find.active ? CKR_OPERATION_ACTIVE : CKR_OK;
    };
    return ObjectsCall("C_FindObjectsInit", hSession, checks, [&](Session &s, Reader &r) {
        // The matching handles are collected here, so C_FindObjects pages through this list rather
        // than through the token's objects.
        FindState f;
        f.active = true;
        const auto &objects = r.tokens[s.token].objects;
        for (size_t i = 0; i < objects.size(); ++i)
            if (Matches(objects[i], pTemplate, ulCount))
                f.found.push_back(HandleOf(s.token, i));
        // Replacing the whole state also resets pos to 0.
        s.find = f;
        return CKR_OK;
    });
}

EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                           CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    auto checks = [&](Session &s, Reader &) {
        if (!pulObjectCount || (ulMaxObjectCount && !phObject))
            return CKR_ARGUMENTS_BAD;
        return s.find.active ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    };
    return SessionCall("C_FindObjects", hSession, checks, [&](Session &s, Reader &) {
        CK_ULONG n = 0;
        // Hands out at most ulMaxObjectCount handles, starting at pos. For example, 5 found with a
        // maximum of 2 gives 2, 2 and 1 handles, then 0 on every later call.
        while (n < ulMaxObjectCount && s.find.pos < s.find.found.size())
            phObject[n++] = s.find.found[s.find.pos++];
        *pulObjectCount = n;
        return CKR_OK;
    });
}

EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return SessionCall(hSession, [&](Session &s, Reader &) {
        if (!s.find.active)
            return CKR_OPERATION_NOT_INITIALIZED;
        // Clears active, the found list and pos, so a new C_FindObjectsInit can follow.
        s.find = FindState();
        return CKR_OK;
    });
}

EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    auto checks = [&](Session &, Reader &) {
        return ulCount && !pTemplate ? CKR_ARGUMENTS_BAD : CKR_OK;
    };
    return ObjectsCall("C_GetAttributeValue", hSession, checks, [&](Session &s, Reader &r) {
        const Object *o = ObjectOf(r, s.token, hObject);
        if (!o)
            return CKR_OBJECT_HANDLE_INVALID;
        CK_RV result = CKR_OK;
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            CK_ATTRIBUTE &a = pTemplate[i];
            bool sensitive = false;
            // When no value comes back, sensitive decides which of the two errors is reported.
            auto v = Attribute(*o, a.type, &sensitive);
            if (!v) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                // The loop goes on after a failure so the other entries are still filled; the call
                // returns the last error it met.
                result = sensitive ? CKR_ATTRIBUTE_SENSITIVE : CKR_ATTRIBUTE_TYPE_INVALID;
                continue;
            }
            // A null pValue asks only for the length, for example 256 for a 256-byte value.
            if (!a.pValue) {
                a.ulValueLen = static_cast<CK_ULONG>(v->size());
            } else if (a.ulValueLen < v->size()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_BUFFER_TOO_SMALL;
            } else {
                if (!v->empty())
                    memcpy(a.pValue, v->data(), v->size());
                a.ulValueLen = static_cast<CK_ULONG>(v->size());
            }
        }
        return result;
    });
}
