// The main window as a whole: construction, destruction, clearing the card
// data, the Services page reset, page-change notifications and exit.

#include "main_frame.h"

#include "accessible_name.h"
#include "app.h"
#include "carddesk_paths.h"
#include "eidkd_lang.h"
#include "events.h"
#include "images.h"

#include "trust_anchors.h"

#include <wx/config.h>
#include <wx/log.h>

wchar_t MyCardDeskFrame::g_buffer[MyCardDeskFrame::kBufferLength];
SSL_CTX *MyCardDeskFrame::g_sslContext = nullptr;
BIO *MyCardDeskFrame::g_sslConnection = nullptr;
void (*MyCardDeskFrame::g_servicesStepEnd)(const char *) = nullptr;

namespace {

constexpr size_t kCertBufferSize = 1024;

} // namespace

MyCardDeskFrame::MyCardDeskFrame(wxDynamicLibrary &pkcs11Library, CCryptoki *&cryptoki)
    : CardDeskFrame(nullptr, wxID_ANY, _("eID-KD Middleware"), wxDefaultPosition, wxSize(600, 520),
                    wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxTAB_TRAVERSAL),
      m_userConfig(wxConfigBase::Get()),
      m_systemConfig(new wxFileConfig(wxEmptyString, wxEmptyString, wxEmptyString, g_systemIniPath,
                                      wxCONFIG_USE_GLOBAL_FILE)),
      m_pkcs11Library(pkcs11Library),
      m_cryptoki(cryptoki),
      m_cardSlot(kNoCardSlot),
      m_authCert(kCertBufferSize),
      m_authCertId(kCertBufferSize),
      m_signCert(kCertBufferSize),
      m_signCertId(kCertBufferSize),
      m_servicesSession(0),
      m_engine(nullptr),
      m_serverCaCert(nullptr),
      m_rootCaCert(nullptr),
      m_defaultServer(g_defaultServer),
      m_aiaNotAvailable(false),
      m_authSlot(kNoCardSlot),
      m_signSlot(kNoCardSlot)
{
    SetStatusText(_("Not connected"));

    m_preferredReader = m_userConfig->Read(kPreferredReaderKey, wxEmptyString);

    if (IsKaldoranSelected()) {
        m_welcomeBitmap->SetBitmap(*welcome_kd_PNG_to_wx_bitmap());
        m_welcomePanel->Layout();
        Layout();
    }

    m_serverCaCert = DecodeServerCaCertificate();
    m_rootCaCert = DecodeRootCaCertificate();

    ClearServicesPanel();

    Bind(wxEVT_SERVICES_CONNECT, &MyCardDeskFrame::handleServicesConnectMessage, this);
    Bind(wxEVT_CERTS_CONNECT, &MyCardDeskFrame::handleCertsConnectMessage, this);
    Bind(wxEVT_CLOSE_WINDOW, &MyCardDeskFrame::HandleCloseWindow, this);
}

MyCardDeskFrame::~MyCardDeskFrame()
{
    Unbind(wxEVT_SERVICES_CONNECT, &MyCardDeskFrame::handleServicesConnectMessage, this);
    Unbind(wxEVT_CERTS_CONNECT, &MyCardDeskFrame::handleCertsConnectMessage, this);
    Unbind(wxEVT_CLOSE_WINDOW, &MyCardDeskFrame::HandleCloseWindow, this);

    CloseSslConnection();
    ReleaseEngine();

    X509_free(m_serverCaCert);
    X509_free(m_rootCaCert);
    delete m_systemConfig;
    // The module stays bound: the application finalises it at exit.
}

bool MyCardDeskFrame::IsPkcs11ModuleBound() const
{
    return m_pkcs11Library.IsLoaded() && m_cryptoki != nullptr;
}

void MyCardDeskFrame::EndServicesSession()
{
    if (m_servicesSession != 0 && IsPkcs11ModuleBound()) {
        m_cryptoki->m_functionList->C_Logout(m_servicesSession);
        m_cryptoki->m_functionList->C_CloseSession(m_servicesSession);
    }
    m_servicesSession = 0;
}

void MyCardDeskFrame::ClearInformation(bool stayOnPage)
{
    SetStatusText(_("Not connected"));

    for (wxMemoryBuffer *buffer :
         {&m_authCert, &m_authCertId, &m_signCert, &m_signCertId, &m_cardCaCert})
        buffer->SetDataLen(0);

    for (CertificatePage *page : {&m_auth, &m_sign}) {
        for (wxTextCtrl *field : {page->firstName, page->lastName, page->personalNumber,
                                  page->authority, page->validFrom, page->validTo})
            field->Clear();
        for (wxButton *button : {page->exportButton, page->detailsButton, page->changePinButton,
                                 page->unblockPinButton, page->changePukButton})
            button->Enable(false);
        SetExpiryNotice(*page, wxEmptyString);
        page->panel->Enable(false);
    }
    for (wxTextCtrl *field : {m_aiaInstalled, m_aiaVersion, m_aiaStatus, m_chipOsVersion})
        field->Clear();

    m_certNotebook->Enable(false);
    m_cardInfoPanel->Enable(false);

    CloseSslConnection();

    ClearServicesPanel();

    if (!stayOnPage)
        m_notebook->SetSelection(PAGE_WELCOME);
    m_aiaNotAvailable = false;
    m_authSlot = kNoCardSlot;
    m_signSlot = kNoCardSlot;
}

void MyCardDeskFrame::ClearServicesPanel()
{
    for (wxCheckBox *checkBox : {m_serviceCheckBox1, m_serviceCheckBox2, m_serviceCheckBox3,
                                 m_serviceCheckBox4, m_serviceCheckBox5}) {
        checkBox->SetLabel(wxEmptyString);
        checkBox->SetValue(false);
        checkBox->Enable(false);
        checkBox->Hide();
    }
    m_servicesBox->Layout();
    m_startServicesButton->Enable(false);
    SetServicesStatusText(_("Connecting to the authentication server..."));
    m_servicesStatusBitmap->SetBitmap(*connecting_png_to_wx_bitmap());
    accessible::Describe(m_servicesStatusBitmap, _("Connecting"));
    m_servicesPanelSizer->Show(m_servicesBox, false);
    m_servicesPanelSizer->Layout();
}

void MyCardDeskFrame::CloseSslConnection()
{
    if (g_sslConnection != nullptr) {
        // The whole chain: the SSL BIO and the buffering and socket BIOs
        // below it, so that the socket is closed too.
        BIO_free_all(g_sslConnection);
        g_sslConnection = nullptr;
    }
    if (g_sslContext != nullptr) {
        SSL_CTX_free(g_sslContext);
        g_sslContext = nullptr;
    }
    EndServicesSession();
}

void MyCardDeskFrame::CloseAuthSessions()
{
    if (IsPkcs11ModuleBound() && m_authSlot != kNoCardSlot)
        m_cryptoki->m_functionList->C_CloseAllSessions(m_authSlot);
}

void MyCardDeskFrame::HandlePageChanged(wxNotebookEvent &event)
{
    // Page changes of the certificate notebook come up here as well.
    if (event.GetEventObject() == m_notebook) {
        const int newPage = event.GetSelection();
        const int oldPage = event.GetOldSelection();
        // Queued, so that the connection work starts once the page is shown.
        if (newPage == PAGE_SERVICES)
            QueueEvent(new wxCommandEvent(wxEVT_SERVICES_CONNECT, oldPage));
        else if (newPage == PAGE_CARD_INFORMATION && oldPage == PAGE_SERVICES)
            QueueEvent(new wxCommandEvent(wxEVT_CERTS_CONNECT, PAGE_SERVICES));
    }
    event.Skip();
}

void MyCardDeskFrame::HandleMouseEvent(wxMouseEvent &event)
{
    event.Skip();
}

void MyCardDeskFrame::handleMenuExit(wxCommandEvent &)
{
    Close(true);
}

MyCardDeskFrame::FlowScope::FlowScope(MyCardDeskFrame &frame) : m_frame(frame)
{
    ++m_frame.m_openFlows;
}

MyCardDeskFrame::FlowScope::~FlowScope()
{
    // Queued: the handler that opened this scope has not returned yet.
    if (--m_frame.m_openFlows == 0 && m_frame.m_closePutOff)
        m_frame.CallAfter(&MyCardDeskFrame::CloseAfterFlows);
}

void MyCardDeskFrame::HandleCloseWindow(wxCloseEvent &event)
{
    if (m_openFlows == 0) {
        // The toolkit's own handler destroys the window.
        event.Skip();
        return;
    }
    // The toolkit hands the window manager's close to a handler that waits
    // for the services worker (it yields), and the window must outlive that
    // handler. A close that may not be vetoed is put off just the same.
    if (!m_closePutOff)
        wxLogMessage("Close requested while an operation runs: the window closes when it ends");
    m_closePutOff = true;
    if (event.CanVeto())
        event.Veto();
}

void MyCardDeskFrame::CloseAfterFlows()
{
    // Another operation may have begun before this call came.
    if (m_openFlows != 0 || !m_closePutOff)
        return;
    m_closePutOff = false;
    Close(true);
}

void MyCardDeskFrame::FixSize(wxSize least)
{
    // What the sizers need, as a window size. The frame's own best size is
    // not used: once its maximum is set, it no longer grows with its pages.
    least.IncTo(ClientToWindowSize(GetSizer()->CalcMin()));
    if (least == GetSize() && least == GetMinSize() && least == GetMaxSize())
        return;
    SetMinSize(least);
    SetMaxSize(least);
    SetSize(least);
    Layout();
}
