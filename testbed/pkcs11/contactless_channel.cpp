/*
 * Opens a contactless card before its commands run. It reads the applet state and, when the state
 * calls for it, runs PACE with CANs from the CAN request server. checkChannel is cleared once the
 * card needs no PACE or has opened.
 */
#include <string>

#include "can_road.h"
#include "card_sequence.h"
#include "secure_wipe.h"

namespace eidkd {

namespace {

constexpr int kCanAttempts = 3;

} // namespace

CK_RV OpenChannel(Reader &r, CardLink &link)
{
    if (!r.checkChannel)
        return CKR_OK;
    Response resp;
    CK_RV rv = Run(link, 0x80, kInsGetState, 0, 0, {}, true, resp);
    if (rv != CKR_OK)
        return rv;
    // Only a first state byte with bit 0x01 set and bit 0x02 clear leads to the CAN request; any
    // other answer, including non-9000 or no data, marks the card as checked.
    if (!resp.ok() || resp.data.empty() || !(resp.data[0] & 0x01) || (resp.data[0] & 0x02)) {
        r.checkChannel = false;
        return CKR_OK;
    }
    Trace("reader %s: contactless card, asking for the CAN", r.name.c_str());
    CK_RV failure = CKR_OK;
    CanRoadResult road = RunCanRoad(r.name, kCanAttempts, [&](const std::string &can) {
        WipedBytes data;
        data.get().assign(can.begin(), can.end());
        Response answer;
        // Sent through Command, not Run, so a reset during PACE becomes Failed with
        // CKR_DEVICE_ERROR rather than a rerun.
        LinkResult lr = link.Command(0x80, kInsPace, 0, 0, data.get(), false, answer, true);
        if (lr != LinkResult::Ok) {
            failure = LinkError(lr);
            return PaceResult::Failed;
        }
        return answer.ok() ? PaceResult::Opened : PaceResult::Refused;
    });
    switch (road) {
    case CanRoadResult::Opened:
        r.checkChannel = false;
        return CKR_OK;
    case CanRoadResult::Cancelled:
        return CKR_FUNCTION_CANCELED;
    case CanRoadResult::Failed:
        return failure != CKR_OK ? failure : CKR_DEVICE_ERROR;
    // NoServer and Refused both become CKR_TOKEN_NOT_RECOGNIZED.
    default:
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
}

} // namespace eidkd
