// One service carried out with the services server, on the services worker
// thread: the request with the user's values, then the server's card resets
// and APDU lists relayed to the card, until the server ends the service.
//
// Nothing here touches a window or the shared message buffer: texts for the
// user are formatted locally and queued to the progress dialog.

#include "main_frame.h"

#include "action_payloads.h"
#include "carddesk_log.h"
#include "carddesk_paths.h"
#include "events.h"
#include "pcsc_reader.h"
#include "provisioning_message.h"
#include "secure_wipe.h"
#include "server_error_message.h"
#include "text_helpers.h"
#include "text_lookup.h"

#include <wx/log.h>

#include <chrono>
#include <memory>

namespace {

constexpr int kReplyCapacity = 4096;
constexpr DWORD kResponseCapacity = 512;
constexpr int kMaxGetResponses = 10;
constexpr size_t kMessageCapacity = MyCardDeskFrame::kBufferLength - 1;

// The command's header for the log: CLA INS P1 P2 and, when there is one,
// the length byte. The data may hold what the user typed.
std::string CommandHeader(const std::vector<unsigned char> &command)
{
    return toHex(command.data(), std::min<size_t>(command.size(), 5));
}

// A transmission that succeeded without an answer of at least a status word:
// the card left the reader during it. The code PC/SC gives the card handle
// now, or SCARD_E_NOT_TRANSACTED when it has none.
LONG MissingAnswerError(SCARDHANDLE card)
{
    char name[256] = {};
    DWORD nameLength = sizeof name, state = 0, protocol = 0, atrLength = MAX_ATR_SIZE;
    unsigned char atr[MAX_ATR_SIZE] = {};
    const LONG rv = SCardStatus(card, name, &nameLength, &state, &protocol, atr, &atrLength);
    return rv != SCARD_S_SUCCESS ? rv : SCARD_E_NOT_TRANSACTED;
}

// A decoded frame of the server, its payload wiped when it goes: an APDU
// list may carry a PIN (VERIFY).
struct WipingMessageDelete {
    void operator()(CProvisioningMessage *message) const
    {
        eidkd::SecureWipe(message->m_payload);
        delete message;
    }
};
using ReceivedMessage = std::unique_ptr<CProvisioningMessage, WipingMessageDelete>;

// The APDUs of a list, wiped when they go: the commands (a VERIFY carries a
// PIN) and the card's answers.
struct WipedApduList {
    std::vector<CServerAPDU> apdus;

    WipedApduList() = default;
    WipedApduList(const WipedApduList &) = delete;
    WipedApduList &operator=(const WipedApduList &) = delete;
    ~WipedApduList()
    {
        for (CServerAPDU &apdu : apdus) {
            eidkd::SecureWipe(apdu.m_commandApdu);
            eidkd::SecureWipe(apdu.m_response);
        }
    }
};

// One service's conversation. A failure hands one error text to the dialog;
// `outOfStep` tells whether the conversation can go on afterwards.
class ActionRun
{
public:
    ActionRun(wxEvtHandler *dialog, CPcscReader &reader, CServerAction &service,
              const char *language)
        : m_dialog(dialog),
          m_reader(reader),
          m_service(service),
          m_language(language)
    {
    }

    bool Run();
    bool OutOfStep() const { return m_outOfStep; }

private:
    enum class Step { Continue, Finished, Failed };

    // Hands the text to the dialog as an error; false.
    bool Fail(const wxString &text);
    // Logs the untranslated text, formatted with the arguments, and fails
    // with its translation formatted alike.
    template <typename... Args> bool LogAndFail(const char *text, Args... args);
    // Sends one command APDU; `answer` (room for kResponseCapacity bytes
    // reserved) becomes the card's answer, status word included. A PC/SC
    // error, or an answer without a status word, is logged and returned.
    LONG Transmit(const std::vector<unsigned char> &command, std::vector<unsigned char> &answer);

    Step MakeCardReset(const CProvisioningMessage &message);
    Step RunApduList(const CProvisioningMessage &message);
    Step ActionFinished(const CProvisioningMessage &message);
    Step ErrorMessage(const CProvisioningMessage &message);
    // Encodes the frame to send next; the payload, taken over, is wiped.
    void SetNext(int command, std::vector<unsigned char> &&payload);

    wxEvtHandler *m_dialog;
    CPcscReader &m_reader;
    CServerAction &m_service;
    const char *m_language;
    // The frame to send next; the first carries the user's values.
    eidkd::WipedBytes m_next;
    bool m_outOfStep = true;
};

bool ActionRun::Fail(const wxString &text)
{
    DisplayMessage(m_dialog, MESSAGE_ERROR, text.Left(kMessageCapacity));
    return false;
}

template <typename... Args> bool ActionRun::LogAndFail(const char *text, Args... args)
{
    if constexpr (sizeof...(Args) == 0) {
        wxLogMessage("%s", text);
        return Fail(wxGetTranslation(text));
    } else {
        wxLogMessage(text, args...);
        return Fail(wxString::Format(wxGetTranslation(text), args...));
    }
}

LONG ActionRun::Transmit(const std::vector<unsigned char> &command,
                         std::vector<unsigned char> &answer)
{
    answer.resize(kResponseCapacity);
    DWORD length = kResponseCapacity;
    LONG rv = m_reader.transmit(command.data(), static_cast<DWORD>(command.size()), answer.data(),
                                &length);
    if (rv == SCARD_S_SUCCESS && length < 2)
        rv = MissingAnswerError(m_reader.m_hCard);
    if (rv != SCARD_S_SUCCESS) {
        wxLogMessage("PC/SC error 0x%.8X was returned while sending APDU %s",
                     static_cast<unsigned int>(rv), CommandHeader(command));
        return rv;
    }
    answer.resize(length);
    return rv;
}

void ActionRun::SetNext(int command, std::vector<unsigned char> &&payload)
{
    m_next.Wipe();
    CProvisioningMessage message(1, command, std::move(payload));
    message.Encode(m_next.get());
    eidkd::SecureWipe(message.m_payload);
}

bool ActionRun::Run()
{
    SetNext(EXECUTE_ACTION, EncodeExecuteAction(m_service));
    for (;;) {
        const size_t frameLength = m_next.get().size();
        // The server's frame, wiped once handled.
        eidkd::WipedBytes received;
        std::vector<unsigned char> &reply = received.get();
        const int written =
            MyCardDeskFrame::writeSSL(m_next.get().data(), static_cast<int>(frameLength));
        // Sent or not, the request with the user's values is not kept.
        m_next.Wipe();
        for (CServerParameter &parameter : m_service.m_parameters)
            eidkd::SecureWipe(parameter.m_value);
        bool answered = written >= static_cast<int>(frameLength);
        if (answered) {
            reply.assign(kReplyCapacity, 0);
            const int length = MyCardDeskFrame::readSSL(reply.data(), kReplyCapacity);
            answered = length > 0;
            reply.resize(answered ? static_cast<size_t>(length) : 0);
        }
        if (!answered)
            return Fail(_("SSL communication error occurred with server"));

        const ReceivedMessage message(
            CProvisioningMessage::Decode(reply.data(), static_cast<unsigned int>(reply.size())));
        if (!message) {
            wxString statusLine;
            if (MyCardDeskFrame::IsHttpTooManyRequestsResponse(
                    reply.data(), static_cast<int>(reply.size()), statusLine)) {
                wxLogMessage("HTTP 429 received from server: %s", statusLine);
                return Fail(_("Server is overloaded. Please try again after some time"));
            }
            return LogAndFail(wxTRANSLATE("Failed to decode server message"));
        }

        Step step;
        switch (message->m_command) {
        case MAKE_CARD_RESET:
            step = MakeCardReset(*message);
            break;
        case APDU_LIST:
            step = RunApduList(*message);
            break;
        case ACTION_FINISHED:
            return ActionFinished(*message) == Step::Finished;
        case ERROR_MESSAGE:
            ErrorMessage(*message);
            return false;
        default:
            wxLogMessage("Unexpected command ID found in response (found %d))", message->m_command);
            return Fail(wxString::Format(_("Unexpected command ID found in response (found %d)"),
                                         message->m_command));
        }
        if (step != Step::Continue)
            return false;
    }
}

ActionRun::Step ActionRun::MakeCardReset(const CProvisioningMessage &message)
{
    uint32_t type = 0;
    switch (DecodeMakeCardReset(message.m_payload.data(),
                                static_cast<unsigned int>(message.m_payload.size()), type)) {
    case MAKE_CARD_RESET_BAD_SIZE:
        LogAndFail(wxTRANSLATE("Unexpected data size found in MAKE_CARD_RESET message (found %d "
                               "instead of 4)"),
                   static_cast<int>(message.m_payload.size()));
        return Step::Failed;
    case MAKE_CARD_RESET_BAD_TYPE:
        LogAndFail(
            wxTRANSLATE("Unexpected value for Reset Type found (found %d instead of 1 or 2)"),
            static_cast<int>(type));
        return Step::Failed;
    case MAKE_CARD_RESET_OK:
        break;
    }

    LONG rv = m_reader.connect();
    if (rv == SCARD_S_SUCCESS)
        rv = SCardReconnect(m_reader.m_hCard, SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            type == COLD_RESET ? SCARD_UNPOWER_CARD : SCARD_RESET_CARD,
                            &m_reader.m_dwActiveProtocol);
    unsigned char atr[38] = {};
    DWORD atrLength = sizeof atr;
    if (rv == SCARD_S_SUCCESS) {
        char readerName[256] = {};
        DWORD readerLength = sizeof readerName;
        DWORD state = 0, protocol = 0;
        rv = SCardStatus(m_reader.m_hCard, readerName, &readerLength, &state, &protocol, atr,
                         &atrLength);
    }
    if (rv != SCARD_S_SUCCESS) {
        LogAndFail(wxTRANSLATE("PC/SC Error 0x%.8X returned while resetting the card"),
                   static_cast<unsigned int>(rv));
        return Step::Failed;
    }
    SetNext(CARD_RESET_RESULT, EncodeCardResetResult(atr, static_cast<unsigned int>(atrLength)));
    return Step::Continue;
}

ActionRun::Step ActionRun::RunApduList(const CProvisioningMessage &message)
{
    WipedApduList list;
    std::vector<CServerAPDU> &apdus = list.apdus;
    DecodeApduList(message.m_payload.data(), static_cast<unsigned int>(message.m_payload.size()),
                   apdus);
    wxLogMessage("Starting APDU list processing: %d APDUs to process",
                 static_cast<int>(apdus.size()));
    if (apdus.empty()) {
        // No APDU to send and none to report: the answer names none, and the
        // card is left alone.
        wxLogMessage("APDU list processing finished successfully");
        SetNext(APDU_LIST_RESULT, EncodeApduListResult(CServerAPDU()));
        return Step::Continue;
    }

    bool held = false;
    LONG rv = m_reader.beginTransaction(std::chrono::milliseconds(g_cardTransactionWaitMs), &held);
    if (held)
        wxLogMessage("The card stayed reserved by another program for %ld seconds: no transaction "
                     "began",
                     g_cardTransactionWaitMs / 1000);
    wxLogMessage("Transaction started with return code 0x%.8X", static_cast<unsigned int>(rv));
    if (held) {
        // Nothing reached the card; the run ends as on any PC/SC error.
        wxLogMessage("APDU sending stopped because a PC/SC error 0x%.8X was returned while "
                     "sending APDU",
                     static_cast<unsigned int>(rv));
        Fail(wxString::Format(_("PC/SC error 0x%.8X returned while sending APDU"),
                              static_cast<unsigned int>(rv)));
        return Step::Failed;
    }

    LONG pcscError = SCARD_S_SUCCESS;
    bool checkFailed = false;
    size_t stopped = 0;
    for (size_t i = 0; i < apdus.size(); ++i) {
        CServerAPDU &apdu = apdus[i];
        stopped = i;
        // The card's answer, with room for every chained part: it never moves
        // (leaving a copy behind) while it grows.
        eidkd::WipedBytes collected;
        std::vector<unsigned char> &answer = collected.get();
        answer.reserve(kResponseCapacity * (kMaxGetResponses + 1));
        rv = Transmit(apdu.m_commandApdu, answer);
        if (rv != SCARD_S_SUCCESS) {
            pcscError = rv;
            break;
        }
        for (int chained = 0; chained < kMaxGetResponses && CServerAPDU::HasMoreData(answer);
             ++chained) {
            const std::vector<unsigned char> getResponse =
                CServerAPDU::GetResponseCommand(answer.back());
            eidkd::WipedBytes part;
            std::vector<unsigned char> &next = part.get();
            next.reserve(kResponseCapacity);
            rv = Transmit(getResponse, next);
            if (rv != SCARD_S_SUCCESS) {
                pcscError = rv;
                break;
            }
            CServerAPDU::AppendChainedResponse(answer, next);
        }
        if (pcscError != SCARD_S_SUCCESS)
            break;

        eidkd::WipedBytes expectedBytes;
        std::vector<unsigned char> &expected = expectedBytes.get();
        expected = std::move(apdu.m_response);
        apdu.m_response = std::move(answer);
        switch (CServerAPDU::CheckResponse(expected, apdu.m_response)) {
        case CServerAPDU::RESPONSE_TOO_SHORT:
            wxLogMessage("APDU sending stopped because card response is too short: expected %d "
                         "bytes, got %d bytes",
                         static_cast<int>(expected.size()),
                         static_cast<int>(apdu.m_response.size()));
            checkFailed = true;
            break;
        case CServerAPDU::RESPONSE_MISMATCH:
            wxLogMessage("APDU sending stopped because card response does not match the expected "
                         "response: expected %d bytes, got %d bytes",
                         static_cast<int>(expected.size()),
                         static_cast<int>(apdu.m_response.size()));
            checkFailed = true;
            break;
        case CServerAPDU::RESPONSE_OK:
            break;
        }
        if (checkFailed)
            break;
    }

    if (m_reader.m_hCard != 0) {
        SCardEndTransaction(m_reader.m_hCard, SCARD_LEAVE_CARD);
        wxLogMessage("Transaction ended.");
    }
    if (pcscError != SCARD_S_SUCCESS) {
        wxLogMessage("APDU sending stopped because a PC/SC error 0x%.8X was returned while "
                     "sending APDU",
                     static_cast<unsigned int>(pcscError));
        Fail(wxString::Format(_("PC/SC error 0x%.8X returned while sending APDU"),
                              static_cast<unsigned int>(pcscError)));
        return Step::Failed;
    }
    if (checkFailed)
        wxLogMessage("APDU sending stopped because a response check failed");
    else
        wxLogMessage("APDU list processing finished successfully");
    SetNext(APDU_LIST_RESULT, EncodeApduListResult(apdus[stopped]));
    return Step::Continue;
}

ActionRun::Step ActionRun::ActionFinished(const CProvisioningMessage &message)
{
    // The server ended the service itself: whatever our checks say, the
    // conversation is in step.
    m_outOfStep = false;
    ActionFinishedPayload finished;
    switch (ParseActionFinished(message.m_payload.data(),
                                static_cast<unsigned int>(message.m_payload.size()), m_service,
                                finished)) {
    case ACTION_FINISHED_BAD_SIZE:
        LogAndFail(wxTRANSLATE("Error : Action finished message should be 36 bytes long"));
        return Step::Failed;
    case ACTION_FINISHED_BAD_SEQUENCE_NUMBER:
        LogAndFail(wxTRANSLATE("Error : invalid sequence number found in Action finished message "
                               "(found %u instead of %u)"),
                   static_cast<unsigned int>(finished.m_sequenceNumber),
                   static_cast<unsigned int>(m_service.m_sequenceNumber));
        return Step::Failed;
    case ACTION_FINISHED_BAD_UNIQUE_IDENTIFIER:
        LogAndFail(
            wxTRANSLATE("Error : mismatch between expected unique identifier expected and the one "
                        "found in Action finished message"));
        return Step::Failed;
    case ACTION_FINISHED_MESSAGE_TOO_LONG:
        LogAndFail(wxTRANSLATE(
            "Error : custom message length value is larger than expectedt size in Action "
            "finished message"));
        return Step::Failed;
    case ACTION_FINISHED_OK:
        break;
    }

    const wxString name = wxString::FromUTF8(m_service.GetName(m_language).c_str());
    if (!finished.m_hasMessage) {
        wxLogMessage("Action %s finished!", name);
        return Step::Finished;
    }
    const std::string text = LookupText(finished.m_messages, m_language);
    DisplayMessage(m_dialog, MESSAGE_INFO,
                   wxString::FromUTF8(text.data(), text.size()).Left(kMessageCapacity));
    wxLogMessage("Action %s finished and custom message displayed!", name);
    return Step::Finished;
}

ActionRun::Step ActionRun::ErrorMessage(const CProvisioningMessage &message)
{
    // The server ended the service: the conversation is in step.
    m_outOfStep = false;
    std::unique_ptr<CServerErrorMessage> error(CServerErrorMessage::Decode(
        message.m_payload.data(), static_cast<unsigned int>(message.m_payload.size())));
    if (!error) {
        LogAndFail(wxTRANSLATE("Failed to parse the ERROR_MESSAGE sent by server"));
        return Step::Failed;
    }
    const std::string description = error->GetErrorDescription(m_language);
    const wxString text = wxString::FromUTF8(description.data(), description.size());
    const int code = static_cast<int>(error->m_errorCode);
    wxLogMessage("Error %d received from server :\"%s\"", code, text);
    Fail(wxString::Format(_("Error %d received from server :\n\"%s\""), code, text));
    return Step::Failed;
}

} // namespace

bool MyCardDeskFrame::ExecuteAction(wxEvtHandler *dialog, CPcscReader &reader,
                                    CServerAction *service, const char *language, bool *outOfStep)
{
    // The run's records reach the file as they are made, not when the main
    // thread is next idle.
    const WorkerLogScope directLog;
    ActionRun run(dialog, reader, *service, language);
    const bool finished = run.Run();
    if (outOfStep != nullptr)
        *outOfStep = !finished && run.OutOfStep();
    return finished;
}
