// Frame of the provisioning protocol spoken with the services server:
// a 16-byte header (version, length, command, checksum) and a payload.
#pragma once

#include <vector>

// Command identifiers of the provisioning protocol.
enum ProvisioningCommand {
    ASK_FOR_ACTION_LIST = 1,
    ACTION_LIST = 2,
    EXECUTE_ACTION = 3,
    MAKE_CARD_RESET = 4,
    CARD_RESET_RESULT = 5,
    APDU_LIST = 6,
    APDU_LIST_RESULT = 7,
    ACTION_FINISHED = 8,
    ERROR_MESSAGE = 9,
    END_OF_ACTIONS = 10
};

class CProvisioningMessage
{
public:
    static const unsigned int HeaderSize = 16;

    CProvisioningMessage() = default;
    CProvisioningMessage(int version, int command, std::vector<unsigned char> payload = {});

    // Writes the frame into out, which ends up exactly payload size + 16 bytes long.
    void Encode(std::vector<unsigned char> &out) const;

    // A new message taken from one received frame, or null when the bytes are
    // not a valid frame. The caller deletes the result.
    static CProvisioningMessage *Decode(const unsigned char *data, unsigned int length);

    int m_version = 1;
    int m_command = 0;
    std::vector<unsigned char> m_payload;
};

// The request for the services list: the card's authentication certificate,
// preceded by its length.
class CAskForActionListMessage : public CProvisioningMessage
{
public:
    CAskForActionListMessage(const unsigned char *certificate, unsigned int length);
};
