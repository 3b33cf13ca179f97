// The main window of CardDesk. Its behaviour is spread over the frame_*.cpp
// files, one concern each.
#pragma once

#include "CardDesk.h"
#include "cryptoki.h"
#include "server_action.h"

#include <wx/buffer.h>
#include <wx/dynlib.h>
#include <wx/fileconf.h>
#include <wx/hyperlink.h>

#include <openssl/bio.h>
#include <openssl/types.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cwchar>
#include <string>
#include <vector>

class MyCardDeskFrame : public CardDeskFrame
{
    // Decorates the navigation buttons of each new window.
    friend class MyApp;

public:
    // Only MyApp::CreateGUI builds the window; library and wrapper are the
    // application's, so that a module bound here outlives the window.
    MyCardDeskFrame(wxDynamicLibrary &pkcs11Library, CCryptoki *&cryptoki);
    ~MyCardDeskFrame() override;

    // Modal message boxes; Error returns wxID_OK, or wxID_YES / wxID_NO when
    // asked for a yes or no answer.
    int Error(const wxString &message, bool askYesNo = false);
    void Warning(const wxString &message);
    void Info(const wxString &message);

    // Forgets the card shown and resets the pages; selects the Welcome page
    // unless stayOnPage.
    void ClearInformation(bool stayOnPage);
    void ClearServicesPanel();
    void CloseSslConnection();
    // Switches the user interface to a stored language number (60 English,
    // LANGUAGE_ID_KALDORAN Kaldoran) by rebuilding the window.
    void SelectLanguage(int language);

    // Binding of the PKCS#11 module: both true when the module is usable.
    bool LoadPkcs11Module();
    bool InitializePkcs11Module();

    // Formats a translated message into g_buffer, cut to its size.
    template <typename... Args>
    static const wchar_t *FormatMessage(const wxString &format, Args... args)
    {
        const wxString text = wxString::Format(format, args...);
        std::wcsncpy(g_buffer, text.wc_str(), kBufferLength - 1);
        g_buffer[kBufferLength - 1] = L'\0';
        return g_buffer;
    }

    static constexpr size_t kBufferLength = 2048;
    static wchar_t g_buffer[kBufferLength];
    static SSL_CTX *g_sslContext;
    static BIO *g_sslConnection;

    // Blocking I/O on the one services connection (g_sslConnection) and the
    // logging of OpenSSL's errors; usable from the services worker thread.
    static int writeSSL(unsigned char *data, int length);
    static int readSSL(unsigned char *buffer, int capacity);
    static void LogOpenSSLError(const wxString &context);
    static void LogOpenSSLError(int index, unsigned long code);
    static void LogSSLCtxError(const wxString &context, SSL *ssl, int result);
    static bool IsHttpTooManyRequestsResponse(const unsigned char *data, int length,
                                              wxString &statusLine);

protected:
    void HandlePageChanged(wxNotebookEvent &event) override;
    void HandlePageChanging(wxNotebookEvent &event) override;
    void HandleConnectToCardReader(wxCommandEvent &event) override;
    void HandleMouseEvent(wxMouseEvent &event) override;
    void HandleServices(wxCommandEvent &event) override;
    void HandleHelp(wxCommandEvent &event) override;
    void HandleExportAuthCert(wxCommandEvent &event) override;
    void HandleChangePin1(wxCommandEvent &event) override;
    void HandleUnblockPin1(wxCommandEvent &event) override;
    void HandleChangePUK(wxCommandEvent &event) override;
    void HandleExportSignCert(wxCommandEvent &event) override;
    void HandleChangePin2(wxCommandEvent &event) override;
    void HandleUnblockPin2(wxCommandEvent &event) override;
    void OnStartActions(wxCommandEvent &event) override;
    void HandleMenuCardReader(wxCommandEvent &event) override;
    void HandleMenuNetwork(wxCommandEvent &event) override;
    void HandleMenuSelectEnglish(wxCommandEvent &event) override;
    void HandleMenuSelectKaldor(wxCommandEvent &event) override;
    void handleMenuExit(wxCommandEvent &event) override;
    void HandleMenuHelp(wxCommandEvent &event) override;
    void HandleMenuLogs(wxCommandEvent &event) override;
    void HandleMenuAbout(wxCommandEvent &event) override;
    virtual void handleServicesConnectMessage(wxCommandEvent &event);
    virtual void handleCertsConnectMessage(wxCommandEvent &event);

    // The stored language number, LANGUAGE_ID_KALDORAN_OLD read as
    // LANGUAGE_ID_KALDORAN; 60 when none is stored.
    long CurrentLanguage() const;
    bool IsKaldoranSelected() const;
    // Ends the logged-in session of the services connection, if any.
    void EndServicesSession();
    bool IsPkcs11ModuleBound() const;

    wxConfigBase *m_userConfig;
    wxFileConfig *m_systemConfig;
    wxDynamicLibrary &m_pkcs11Library;
    CCryptoki *&m_cryptoki;
    wxString m_preferredReader;
    CK_SLOT_ID m_cardSlot;
    wxMemoryBuffer m_authCert;
    wxMemoryBuffer m_authCertId;
    wxMemoryBuffer m_signCert;
    wxMemoryBuffer m_signCertId;
    CK_SESSION_HANDLE m_servicesSession;
    ENGINE *m_engine;
    X509 *m_serverCaCert;
    X509 *m_rootCaCert;
    std::string m_defaultServer;
    std::vector<CServerAction> m_services;
    bool m_aiaNotAvailable;
};

// Opens documents through the desktop and, when that fails, through a fixed
// program started directly (no shell, not waited for).
namespace desktop {
// Web pages and help: the default browser in a new window, else "firefox".
void OpenInBrowser(const wxString &target);
// Text files: the default application, else "gedit".
void OpenDocument(const wxString &path);
// The directory of the running program.
wxString ExecutableDir();
} // namespace desktop

class MyCardDeskAboutDlg : public CardDeskAboutDlg
{
public:
    explicit MyCardDeskAboutDlg(wxWindow *parent);

protected:
    void HandleLinkClick(wxHyperlinkEvent &event) override;
    void handleChangeLog(wxHyperlinkEvent &event) override;
};
