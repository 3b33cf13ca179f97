// The Services page: on entering it, the card is checked, PIN1 verified, the
// TLS connection authenticated by the card opened, and the services the
// server offers are listed (at most five). The connection then stays open
// until the services have run or the card data is cleared.
//
// Everything uses the authentication token's slot, as the card's content
// recorded it: the signature token may come first.

#include "main_frame.h"

#include "accessible_name.h"
#include "app.h"
#include "eidkd_lang.h"
#include "http_status.h"
#include "images.h"
#include "pin_dialogs.h"
#include "pkcs11_handles.h"
#include "provisioning_message.h"
#include "text_lookup.h"

#include <wx/dcclient.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <memory>

namespace {

// Size of the buffer for the services-list reply; it is also passed to readSSL as the most it may
// store in one read.
constexpr int kReplyCapacity = 4096;
// Five check boxes exist for services, so only the first five get a box. With seven services,
// boxes 1 to 5 show services 0 to 4, and the last two are not shown.
constexpr size_t kShownServices = 5;

// The web page listing the registry office's branches, named in the warning
// about an expired certificate.
const char kBranchListAddress[] = "https://www.eid.gov.kd/offices";

} // namespace

// This handler only switches the notebook page. The connection, PIN and list work runs in
// handleServicesConnectMessage.
void MyCardDeskFrame::HandleServices(wxCommandEvent &)
{
    m_notebook->SetSelection(PAGE_SERVICES);
}

// Used after an HTTP 429 reply. The panel is cleared first so no service boxes from an earlier
// list stay visible under the overload message. The cancel icon's accessible name says "Not
// connected".
void MyCardDeskFrame::SetServerOverloadedStatus()
{
    ClearServicesPanel();
    SetServicesStatusText(_("Server is overloaded. Please try again after some time"));
    m_servicesStatusBitmap->SetBitmap(*cancel_png_to_wx_bitmap());
    accessible::Describe(m_servicesStatusBitmap, _("Not connected"));
    m_servicesPanelSizer->Layout();
    m_servicesPanel->Layout();
}

void MyCardDeskFrame::SetServicesStatusText(const wxString &text)
{
    // The wrap width is the panel's client width minus the icon's width minus a 40-pixel margin.
    // For example, a 600-pixel panel with a 32-pixel icon gives 528. At 100 or less, for example
    // before the panel has a width, no wrapping is done and only the label's own line breaks
    // apply.
    m_servicesStatusText->SetLabel(text);
    // Lines longer than the row is wide are wrapped, and the text gets the
    // height of all its lines (the layout sized it for its first label).
    const int available =
        m_servicesPanel->GetClientSize().x - m_servicesStatusBitmap->GetBestSize().x - 40;
    if (available > 100)
        m_servicesStatusText->Wrap(available);
    // The minimum size is the measured extent of the label as wrapped, plus 2 pixels each way.
    // This makes the sizer give the text room for every line, not just the first.
    wxClientDC dc(m_servicesStatusText);
    dc.SetFont(m_servicesStatusText->GetFont());
    const wxSize extent = dc.GetMultiLineTextExtent(m_servicesStatusText->GetLabel());
    m_servicesStatusText->SetMinSize(wxSize(extent.x + 2, extent.y + 2));
    m_servicesPanelSizer->Layout();
}

// The services box is hidden while connecting, so check boxes from an earlier list do not show
// during a new attempt.
void MyCardDeskFrame::SetServicesConnectingStatus()
{
    SetServicesStatusText(_("Connecting to the authentication server..."));
    m_servicesPanelSizer->Show(m_servicesBox, false);
    m_servicesPanelSizer->Layout();
}

void MyCardDeskFrame::handleServicesConnectMessage(wxCommandEvent &event)
{
    const FlowScope flow(*this);
    // The event id carries the page to return to after a failure. ConnectToServices changes it to
    // the welcome page when the card has gone.
    int returnPage = event.GetId();
    const ServicesEnd end = ConnectToServices(returnPage);
    // A listed result or a live connection keeps the PKCS#11 session open for running the
    // services. Every other end closes the session that ConnectToServices opened and the
    // authentication sessions.
    if (end == ServicesEnd::Listed || g_sslConnection != nullptr)
        return;

    // Closing steps of an attempt that did not end with the list.
    if (m_cryptoki != nullptr && m_servicesSession != 0) {
        m_cryptoki->m_functionList->C_CloseSession(m_servicesSession);
        m_servicesSession = 0;
    }
    CloseAuthSessions();
    // On Overloaded the user stays on the Services page with the status that
    // SetServerOverloadedStatus set. Any other failure goes back to returnPage with the panel
    // cleared.
    if (end == ServicesEnd::Overloaded)
        return;
    m_notebook->SetSelection(returnPage);
    ClearServicesPanel();
}

// The steps run in order: card check, certificate presence, reuse of an open connection, expiry
// check, engine, session, PIN1, key objects, TLS connection, list exchange, decoding. The first
// step that fails reports its error and returns Closing, except a 429 reply, which returns
// Overloaded.
MyCardDeskFrame::ServicesEnd MyCardDeskFrame::ConnectToServices(int &returnPage)
{
    // The card still there, or read again.
    if (m_cardSlot != kNoCardSlot) {
        // The slot is saved before UpdateState, which may reset m_cardSlot, so the removal error
        // names the slot that was in use.
        const CK_SLOT_ID slot = m_cardSlot;
        {
            wxBusyCursor busy;
            UpdateState(true);
        }
        // If the refresh lost the card, it is read once more. Only if the slot is still empty
        // after that is the card treated as removed.
        if (m_cardSlot == kNoCardSlot)
            ProcessCardReading();
        ServicesStepEnd("card check");
        if (m_cardSlot == kNoCardSlot) {
            SetServicesConnectingStatus();
            returnPage = PAGE_WELCOME;
            ReportCardReadError(CKR_DEVICE_REMOVED, slot);
            return ServicesEnd::Closing;
        }
    }
    // The certificate's id is required as well, because FindAuthenticationObject finds the key and
    // the certificate by that CKA_ID.
    if (m_authCert.GetDataLen() == 0 || m_authCertId.GetDataLen() == 0) {
        SetServicesConnectingStatus();
        ReportFailure(_("No authentication certificate found on the card"),
                      "No authentication certificate found on the card. Services panel can't be "
                      "used");
        return ServicesEnd::Closing;
    }
    // An open connection means the list was already retrieved. Nothing is sent again and the list
    // already shown stays.
    if (g_sslConnection != nullptr)
        return ServicesEnd::Listed;

    {
        // d2i_X509 advances der, so a local copy of the pointer is passed and m_authCert is left
        // untouched. The parsed certificate serves only the expiry check and is freed right after.
        const auto *der = static_cast<const unsigned char *>(m_authCert.GetData());
        X509 *certificate = d2i_X509(nullptr, &der, static_cast<long>(m_authCert.GetDataLen()));
        if (certificate == nullptr) {
            ReportFailure(_("Invalid certificate found on the card"),
                          "Invalid certificate found on the card");
            return ServicesEnd::Closing;
        }
        const int expired = checkExpiration(certificate);
        X509_free(certificate);
        // Only a result of 1 stops the attempt; any other value from checkExpiration goes on.
        if (expired == 1) {
            Warning(wxString(_("Your authentication certificate has expired. To renew your "
                               "certificates, please visit one of the territorial offices of the "
                               "Varnholt Registry Office"))
                    + " (" + kBranchListAddress + ").");
            wxLogMessage("The authentication certificate has expired.");
            return ServicesEnd::Closing;
        }
    }

    SetServicesConnectingStatus();
    CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;
    const CK_SLOT_ID slot = m_authSlot;
    {
        wxBusyCursor busy;
        // Before the login: the engine's enumeration ends the module's
        // sessions, which logs the token out.
        if (!InitializeEngine())
            return ServicesEnd::Closing;
        ServicesStepEnd("engine enumeration");
        // Release moves the open handle into m_servicesSession. VerifyPin1,
        // FindAuthenticationObject and ReadObjectLabel use it, and handleServicesConnectMessage
        // closes it after a failed attempt.
        eidkd::Pkcs11Session session(functions);
        const CK_RV rv = session.Open(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        if (rv != CKR_OK) {
            ReportFailure(
                FormatMessage(_("Error \"%s\" occured while opening a session on the smart card"),
                              CK_RVtoName(rv)),
                wxString::Format("Error \"%s\" occured while opening a session on the smart card",
                                 CK_RVtoName(rv)));
            return ServicesEnd::Closing;
        }
        m_servicesSession = session.Release();
        ServicesStepEnd("session");
    }

    if (!VerifyPin1(slot))
        return ServicesEnd::Closing;
    wxLogMessage("User logged in.");

    wxBusyCursor busy;
    CK_OBJECT_HANDLE key = 0, certificate = 0;
    // Both objects must match the authentication certificate's id. A missing certificate object
    // reports the same private-key message.
    if (!FindAuthenticationObject(CKO_PRIVATE_KEY, key)
        || !FindAuthenticationObject(CKO_CERTIFICATE, certificate)) {
        ReportFailure(_("Authentication private key not found on the card"),
                      "Authentication private key not found on the card");
        return ServicesEnd::Closing;
    }
    ServicesStepEnd("key objects");

    if (!OpenSslConnection(key, certificate))
        return ServicesEnd::Closing;

    SetServicesStatusText(_("Secure connection to the authentication server "
                            "established. \nRetrieving services list..."));
    m_servicesStatusBitmap->SetBitmap(*connected_png_to_wx_bitmap());
    accessible::Describe(m_servicesStatusBitmap, _("Connected"));
    m_servicesPanelSizer->Layout();
    // Update paints the connected status now, before the list exchange starts.
    m_servicesPanel->Update();
    ServicesStepEnd("status shown");

    // This is the shared end for an incomplete send, an empty reply or an unusable message. It
    // closes the connection, shows the error and gives Closing.
    const auto communicationError = [this] {
        CloseSslConnection();
        Error(_("Unexpected communication error with server. Please check the logs for more "
                "details"));
        wxLogMessage("Unexpected communication error with server. Closing connection.");
        return ServicesEnd::Closing;
    };
    // The request carries the card's authentication certificate as its DER bytes.
    CAskForActionListMessage request(static_cast<const unsigned char *>(m_authCert.GetData()),
                                     static_cast<unsigned int>(m_authCert.GetDataLen()));
    std::vector<unsigned char> frame;
    request.Encode(frame);
    // The request and its answer on the worker, each wait bounded; the
    // window stays alive meanwhile.
    SetChannelWait(ReadServicesWaitLimits(m_systemConfig).exchangeMs, "services list");
    std::vector<unsigned char> reply(kReplyCapacity);
    bool sent = false;
    int length = 0;
    const bool cancelled =
        RunServicesWork(this, g_channelWait.cancel, [&frame, &reply, &sent, &length] {
            sent = writeSSL(frame.data(), static_cast<int>(frame.size()))
                   >= static_cast<int>(frame.size());
            if (sent)
                length = readSSL(reply.data(), kReplyCapacity);
        });
    if (cancelled && sent && length > 0) {
        // The list came just as the user cancelled: the user's choice holds.
        wxLogMessage("Request canceled by user");
        length = 0;
    }
    // A zero length, including one forced by a cancel just above, ends the attempt as a
    // communication error.
    if (!sent || length == 0)
        return communicationError();
    ServicesStepEnd("services list exchange");

    wxString statusLine;
    // The raw reply is checked for HTTP 429 before any decoding. Its status line goes to the log,
    // and the Overloaded result keeps the user on this page.
    if (IsHttpTooManyRequestsResponse(reply.data(), length, statusLine)) {
        CloseSslConnection();
        SetServerOverloadedStatus();
        Error(_("Server is overloaded. Please try again after some time"));
        wxLogMessage("HTTP 429 received from server while retrieving services list: %s",
                     statusLine);
        return ServicesEnd::Overloaded;
    }
    std::unique_ptr<CProvisioningMessage> message(
        CProvisioningMessage::Decode(reply.data(), static_cast<unsigned int>(length)));
    // A message that fails to decode, or any command other than the action list, is a
    // communication error.
    if (!message || message->m_command != ACTION_LIST)
        return communicationError();
    // m_services is filled from the payload, read according to the message's version. A parse
    // failure closes the connection.
    if (!CServerAction::getInstance(
            static_cast<unsigned int>(message->m_version), message->m_payload.data(),
            static_cast<unsigned int>(message->m_payload.size()), m_services)) {
        CloseSslConnection();
        Error(_("Failed to parse services list from server"));
        wxLogMessage("Failed to parse services list from server. Closing connection.");
        return ServicesEnd::Closing;
    }
    // An empty list also closes the connection, but it is reported as information, not as an
    // error.
    if (m_services.empty()) {
        CloseSslConnection();
        Info(_("No services received from server"));
        wxLogMessage("No services received from server. Closing connection.");
        return ServicesEnd::Closing;
    }

    ShowServicesList();
    ServicesStepEnd("list shown");
    return ServicesEnd::Listed;
}

bool MyCardDeskFrame::VerifyPin1(CK_SLOT_ID slot)
{
    CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;
    // Each pass reads the PIN status again, so every dialog shows the current tries count. Only a
    // wrong PIN that the user chooses to retry loops.
    for (;;) {
        bool pinPad = false;
        int tries = 0, pukTries = 0;
        unsigned long minLength = 0, maxLength = 0;
        const CK_RV status = GetPinInformation(slot, pinPad, tries, pukTries, minLength, maxLength);
        ServicesStepEnd("PIN1 status");
        if (status != CKR_OK) {
            ReportCardReadError(status, slot);
            return false;
        }
        // A tries count of zero means PIN1 is blocked, so no dialog is shown.
        if (tries == 0) {
            ReportFailure(_("PIN1 of the card is blocked"), "PIN1 of the card is blocked");
            return false;
        }

        // rv starts as not supported, so without a PIN pad the keyboard branch runs. A pad dialog
        // that returns not supported falls through to it as well.
        CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
        const char *stopped = "Verifying PIN stopped";
        if (pinPad) {
            MyVerifyPinPadDlg dialog(this, tries, m_servicesSession);
            dialog.SetIcon(GetIcon());
            rv = PinPadResult(dialog.ShowModal());
            stopped = "PinPAD login stopped";
            if (rv == CKR_FUNCTION_CANCELED) {
                wxLogMessage("Request canceled by user");
                return false;
            }
        }
        // Without a PIN pad, or with one that cannot do it: the keyboard.
        if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
            MyVerifyPinDlg dialog(this, tries, minLength, maxLength);
            dialog.SetIcon(GetIcon());
            ServicesStepEnd("PIN1 dialog built");
            if (dialog.ShowModal() != wxID_OK) {
                wxLogMessage("Request canceled by user");
                return false;
            }
            ServicesStepEnd("PIN1 dialog shown");
            stopped = "Verifying PIN stopped";
            wxBusyCursor busy;
            // The PIN bytes are used by reference inside the dialog's buffer; no copy is made
            // here.
            std::vector<unsigned char> &pin = dialog.Pin().get();
            rv = LoginEndingOtherLogins(functions, m_servicesSession, CKU_USER, pin.data(),
                                        pin.size());
            ServicesStepEnd("login");
        }

        switch (rv) {
        case CKR_OK:
            return true;
        case CKR_PIN_INCORRECT:
            // `stopped` names whichever path was used last, PIN pad or keyboard, for the retry
            // prompt.
            if (AskToRetryWrongPin(PIN_TYPE_PIN1, stopped) != PinStep::Retry)
                return false;
            continue;
        case CKR_PIN_LOCKED:
            ReportFailure(_("The PIN1 of the card is locked."), "The PIN1 of the card is locked.");
            return false;
        default:
            ReportFailure(
                FormatMessage(_("Error \"%s\" while authenticating to the card"), CK_RVtoName(rv)),
                wxString::Format("Error \"%s\" while authenticating to the card", CK_RVtoName(rv)));
            return false;
        }
    }
}

bool MyCardDeskFrame::FindAuthenticationObject(CK_OBJECT_CLASS objectClass,
                                               CK_OBJECT_HANDLE &object)
{
    // objectClass is a by-value parameter, so its address stays valid for the whole search.
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &objectClass, sizeof objectClass},
        {CKA_ID, m_authCertId.GetData(), static_cast<CK_ULONG>(m_authCertId.GetDataLen())},
    };
    eidkd::Pkcs11ObjectSearch objects(m_cryptoki->m_functionList, m_servicesSession);
    if (objects.Begin(search, 2) != CKR_OK)
        return false;
    CK_ULONG found = 0;
    // Only one handle is asked for. Success requires exactly one returned, so no match gives
    // false, and with several matches the first one returned is used.
    return objects.Next(&object, 1, found) == CKR_OK && found == 1;
}

void MyCardDeskFrame::ShowServicesList()
{
    m_servicesPanelSizer->Show(m_servicesBox, true);
    long setting = 0;
    // A missing language setting is passed on as absent, and ServicesLanguageCode chooses the
    // language for the names.
    const bool present = m_userConfig->Read(kLanguageKey, &setting);
    const char *language = ServicesLanguageCode(present, setting);
    wxCheckBox *checkBoxes[] = {m_serviceCheckBox1, m_serviceCheckBox2, m_serviceCheckBox3,
                                m_serviceCheckBox4, m_serviceCheckBox5};
    // Boxes for listed services get the UTF-8 name, are unchecked and enabled. Boxes beyond the
    // list's length are hidden, so a shorter new list leaves no stale entries.
    for (size_t i = 0; i < kShownServices; ++i) {
        wxCheckBox *checkBox = checkBoxes[i];
        if (i < m_services.size()) {
            checkBox->SetLabel(wxString::FromUTF8(m_services[i].GetName(language)));
            checkBox->SetValue(false);
            checkBox->Enable(true);
            checkBox->Show();
        } else {
            checkBox->Hide();
        }
    }
    m_servicesBox->Layout();
    SetServicesStatusText(
        _("Secure connection to the authentication server established. \nServices list "
          "retrieved"));
    // The start button is enabled only here, once a list is shown.
    m_startServicesButton->Enable(true);
    m_servicesPanel->Enable(true);
    m_servicesPanelSizer->Layout();
    m_servicesPanel->Layout();
    Layout();
}
