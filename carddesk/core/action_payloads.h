// Payloads of the messages that carry out one service: EXECUTE_ACTION,
// MAKE_CARD_RESET, CARD_RESET_RESULT, APDU_LIST, APDU_LIST_RESULT and
// ACTION_FINISHED. Integers are unsigned 32-bit big-endian.
#pragma once

#include "server_action.h"
#include "server_apdu.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// EXECUTE_ACTION: sequence number, unique identifier, length of the parameter
// section, then '#' name '#' value '#' for each parameter (nothing escaped).
std::vector<unsigned char> EncodeExecuteAction(const CServerAction &service);

enum ResetType {
    COLD_RESET = 1, // power the card down and up
    WARM_RESET = 2
};

enum MakeCardResetResult {
    MAKE_CARD_RESET_OK,
    MAKE_CARD_RESET_BAD_SIZE, // the payload is not 4 bytes long
    MAKE_CARD_RESET_BAD_TYPE  // the reset type is neither 1 nor 2
};

// MAKE_CARD_RESET: exactly 4 bytes, the reset type. resetType receives the
// value read whenever the size is right.
MakeCardResetResult DecodeMakeCardReset(const unsigned char *data, unsigned int length,
                                        uint32_t &resetType);

// CARD_RESET_RESULT: the length of the answer-to-reset and its bytes.
std::vector<unsigned char> EncodeCardResetResult(const unsigned char *atr, unsigned int length);

// APDU_LIST: count, then entries of identifier, command length, command,
// expected response length, expected response. A defect ends the list early;
// out (emptied first) gets the entries that fit, each with its expected
// response in m_response.
void DecodeApduList(const unsigned char *data, unsigned int length, std::vector<CServerAPDU> &out);

// APDU_LIST_RESULT: the APDU's identifier, the length of the card's answer
// (m_response) and the answer.
std::vector<unsigned char> EncodeApduListResult(const CServerAPDU &apdu);

enum ActionFinishedResult {
    ACTION_FINISHED_OK,
    ACTION_FINISHED_BAD_SIZE,              // neither 36 bytes nor at least 40
    ACTION_FINISHED_BAD_SEQUENCE_NUMBER,   // not the service's sequence number
    ACTION_FINISHED_BAD_UNIQUE_IDENTIFIER, // not the service's identifier
    ACTION_FINISHED_MESSAGE_TOO_LONG       // the message length exceeds the payload
};

struct ActionFinishedPayload {
    uint32_t m_sequenceNumber = 0; // as found in the payload
    bool m_hasMessage = false;     // a message for the user follows
    // The message per language code: a text map when it begins with '#' and
    // decodes as one, otherwise the whole message under "EN".
    std::map<std::string, std::string> m_messages;
};

// ACTION_FINISHED: checks the payload against the service that was run.
ActionFinishedResult ParseActionFinished(const unsigned char *data, unsigned int length,
                                         const CServerAction &service, ActionFinishedPayload &out);
