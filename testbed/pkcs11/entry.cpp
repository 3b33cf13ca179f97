/*
 * Resolves a slot to its reader and token, and gets a token's card present before its failure
 * switch runs.
 */
#include "entry.h"

#include "readers.h"

namespace eidkd {

CK_RV FindSlot(CK_SLOT_ID slot, Reader *&r, int &token)
{
    r = FindReader(slot, &token);
    return r ? CKR_OK : CKR_SLOT_ID_INVALID;
}

CK_RV OpenToken(const char *function, Reader &r, int token)
{
    if (!r.present) {
        // Looks for readers once more before answering absent.
        Refresh(false);
        if (!r.present)
            return CKR_TOKEN_NOT_PRESENT;
    }
    return Switch(r, function, token);
}

} // namespace eidkd
