// The main window of CardDesk. Its behaviour is spread over the frame_*.cpp
// files, one concern each.
#pragma once

#include "CardDesk.h"
#include "cryptoki.h"
#include "openssl_ptr.h"
#include "server_action.h"
#include "services_wait.h"
#include "settings_keys.h"
#include "support_report.h"
#include "unique_fd.h"

#include <wx/buffer.h>
#include <wx/dynlib.h>
#include <wx/fileconf.h>
#include <wx/hyperlink.h>

#include <openssl/bio.h>
#include <openssl/types.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cwchar>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// The pages of the main notebook.
enum MainPage { PAGE_WELCOME = 0, PAGE_CARD_INFORMATION = 1, PAGE_SERVICES = 2 };

// Which certificate page is meant.
enum tCertType { CERT_TYPE_AUTH = 0, CERT_TYPE_SIGN = 2 };

// Which secret of the card a PIN operation concerns.
enum ePinType { PIN_TYPE_PIN1 = 0, PIN_TYPE_PIN2 = 1, PIN_TYPE_PUK = 2 };

class CPcscReader;

// What the connection to the services server needs, decided on the main
// thread before the worker that connects starts.
struct ServicesConnectPlan {
    SSL_CTX *context = nullptr;
    std::string server; // host, colon, port
    bool viaProxy = false;
    std::string proxyHost;
    std::string proxyPort;
    ServicesWaitLimits limits;
    // Set by Cancel.
    const std::atomic<bool> *cancel = nullptr;
};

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
    // The error box of a failed step, then its record (untranslated).
    void ReportFailure(const wxString &shown, const wxString &logged);
    // The box of a card that could not be read, with `shown`, and the record
    // of the token on `slot` that failed with `logged`.
    void ReportCardReadError(CK_RV shown, CK_SLOT_ID slot, CK_RV logged);
    void ReportCardReadError(CK_RV rv, CK_SLOT_ID slot) { ReportCardReadError(rv, slot, rv); }

    // Forgets the card shown and resets the pages; selects the Welcome page
    // unless stayOnPage.
    void ClearInformation(bool stayOnPage);
    void ClearServicesPanel();
    void CloseSslConnection();
    // Ends what is left of the authentication token's sessions (none may
    // stay logged in after a services attempt or run).
    void CloseAuthSessions();
    // Switches the user interface to a stored language number (60 English,
    // LANGUAGE_ID_KALDORAN Kaldoran) by rebuilding the window.
    void SelectLanguage(int language);

    // Binding of the PKCS#11 module: both true when the module is usable.
    bool LoadPkcs11Module();
    bool InitializePkcs11Module();

    // Reader and card discovery: finds the card to show (or the one in the
    // preferred reader) and reads it; UpdateState drops the card shown when
    // it is gone or no longer in the preferred reader.
    void ProcessCardReading();
    void UpdateState(bool stayOnPage);

    // A blank-padded PKCS#11 text field as a string, trailing blanks removed
    // when trim is asked for.
    wxString GetCryptokiString(const unsigned char *text, int length, bool trim);
    // The full PC/SC name of the first reader whose name begins with the slot
    // description; false (result untouched) when none does.
    static bool GetMatchingSmartCardReader(const char *description, std::string &reader);
    static bool GetMatchingSmartCardReader(const wxString &description, wxString &reader);
    // The reader name of a slot: its trimmed description, or the full PC/SC
    // name of the reader it belongs to.
    wxString SlotReaderName(const CK_SLOT_INFO &info);

    // Card content: both tokens of the card whose first slot is given.
    void ParseCardContent(CK_SLOT_ID slot);
    bool ParseCertificates(CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE> &handles,
                           bool authentication);
    static wxString GetCertDetail(X509 *certificate, int nid, bool issuer);
    static void GetCertValidity(X509 *certificate, wxString &from, wxString &to);
    void UpdateUserPinTab(tCertType type, const wxString &firstName, const wxString &lastName,
                          const wxString &personalNumber, const wxString &authority,
                          const wxString &validFrom, const wxString &validTo,
                          wxMemoryBuffer certificate, wxMemoryBuffer certificateId);

    // PIN status of a token from its flags: tries left of the user PIN and of
    // the PUK (3 for three or more, 0 blocked), the PIN pad flag and the PIN
    // length limits. The result of C_GetTokenInfo; the outputs are set only
    // when it succeeds (0 and false otherwise).
    CK_RV GetPinInformation(CK_SLOT_ID slot, bool &pinPad, int &userTries, int &soTries,
                            unsigned long &minLength, unsigned long &maxLength);
    // Changes PIN1, PIN2 or the PUK, on the keyboard or the reader's PIN pad.
    void HandleChangePin(ePinType type);
    // Sets a new PIN1 (false) or PIN2 (true) after the PUK.
    void HandleUnblockPin(bool pin2);
    // One pass of a PIN change or unblock: done, asked to try again (the
    // status is read anew), or handed on to the keyboard dialog.
    enum class PinStep { Done, Retry, Keyboard };
    // Tells whether the PIN1 or PIN2 typed is right: a login to its token and
    // a logout, on the keyboard or the reader's PIN pad.
    void HandleTestPin(ePinType type);

    // The card's OpenSSL engine, loaded once per process and made the default
    // for every algorithm; false when it cannot be used (the user was told,
    // or the log says why).
    bool InitializeEngine();
    // Opens the TLS connection to the services server with the card's
    // authentication key and certificate (objects of m_servicesSession); on
    // false nothing stays open and the user has been told why.
    bool OpenSslConnection(CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE certificate);
    // The tunnel through the user's HTTP proxy, on the worker that
    // connects: on true `connection` is an SSL BIO for the plan's context on
    // the proxy's socket, not yet handshaken; on false the failure is logged
    // and `box` is the untranslated text to show.
    static bool OpenProxyTunnel(const ServicesConnectPlan &plan, eidkd::BioPtr &connection,
                                const char *&box);
    // The Services page after an HTTP 429 answer.
    void SetServerOverloadedStatus();

    // Carries out one service with the services server on the services
    // worker thread: its request, the card resets and APDU lists relayed to
    // the card through `reader`, until the server ends it. True when the
    // server finished it with a valid ACTION_FINISHED; on false one error
    // text has been queued to `dialog`, and `outOfStep` (when given) tells
    // whether the conversation with the server can no longer go on.
    static bool ExecuteAction(wxEvtHandler *dialog, CPcscReader &reader, CServerAction *service,
                              const char *language, bool *outOfStep = nullptr);

    // Saves a certificate as DER (a name ending in ".cer") or PEM.
    void ExportCert(const wxMemoryBuffer &certificate, const wxString &name);
    // The "Details" dialog of a certificate's DER bytes; nothing without one.
    void ShowCertificateDetails(const wxMemoryBuffer &certificate);
    // Asks the certificate's OCSP service for its status (the "Check Now"
    // button of its details dialog): the row's text. A revoked certificate's
    // page shows the notice until the card is read again.
    wxString CheckCertificateStatus(const wxMemoryBuffer &certificate, CertificatePage &page);
    // The notice of a page whose certificate expires within
    // ExpiryNoticeDays() or has expired; hidden otherwise (and without a
    // certificate). SetExpiryNotice shows `text`, or hides the notice when
    // it is empty.
    void UpdateExpiryNotice(CertificatePage &page, const wxMemoryBuffer &certificate);
    void SetExpiryNotice(CertificatePage &page, const wxString &text);
    // The optional system-wide "Certificates/ExpiryNoticeDays" (default 60).
    long ExpiryNoticeDays() const;
    // Fixes the window's size at `least`, or at what its pages need where
    // the desktop's text is larger.
    void FixSize(wxSize least);
    // What a support report tells, gathered from the window, PC/SC, the
    // module and the log.
    SupportReportData GatherSupportReport();
    // Keeps a holder's names and personal number for the support reports of
    // this run, so that they stay hidden after the card has gone.
    static void RememberHolder(const wxString &firstName, const wxString &lastName,
                               const wxString &personalNumber);

    // Applet and chip information of the card in a PC/SC reader, and the
    // Parameters page that shows it.
    void GetAIAStatus(const wxString &reader, bool &installed, unsigned short &version,
                      unsigned char &status);
    void GetChipOsVersion(const wxString &reader, wxString &chipOs);
    static bool IsChipOsResponse(const unsigned char *response, unsigned long responseLength,
                                 const unsigned char *expected, unsigned long expectedLength);
    void UpdateAiaTab(bool installed, unsigned short version, unsigned char status,
                      const wxString &chipOs);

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

    // I/O on the one services connection (g_sslConnection), each call
    // bounded by g_channelWait, and the logging of OpenSSL's errors; usable
    // from the services workers.
    static int writeSSL(unsigned char *data, int length);
    static int readSSL(unsigned char *buffer, int capacity);
    static void LogOpenSSLError(const wxString &context);
    static void LogOpenSSLError(int index, unsigned long code);
    static void LogSSLCtxError(const wxString &context, SSL *ssl, int result);
    static bool IsHttpTooManyRequestsResponse(const unsigned char *data, int length,
                                              wxString &statusLine);

    // The bound of each read and write on the services connection, what
    // they serve (for the log), and the flag with which Cancel ends them.
    // Set by the main thread before a worker uses the connection.
    struct ChannelWait {
        std::atomic<int> limitMs {30000};
        std::atomic<const char *> purpose {"services list"};
        std::atomic<bool> cancel {false};
    };
    static ChannelWait g_channelWait;
    static void SetChannelWait(int limitMs, const char *purpose);

    // When set, called on the main thread as each step of entering the
    // Services page ends, with the step's name: the benchmark's clock.
    static void (*g_servicesStepEnd)(const char *step);
    static void ServicesStepEnd(const char *step)
    {
        if (g_servicesStepEnd != nullptr)
            g_servicesStepEnd(step);
    }

    // One operation of the user on the stack: a handler that may run a
    // nested event loop (a modal dialog) or yield to the toolkit (the quiet
    // start of a services wait). While one runs, a request to close the
    // window is put off, and carried out once the outermost has ended: the
    // window is never destroyed under a handler that still uses it.
    class FlowScope
    {
    public:
        explicit FlowScope(MyCardDeskFrame &frame);
        ~FlowScope();
        FlowScope(const FlowScope &) = delete;
        FlowScope &operator=(const FlowScope &) = delete;

    private:
        MyCardDeskFrame &m_frame;
    };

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
    void HandleDetailsAuthCert(wxCommandEvent &event) override;
    void HandleDetailsSignCert(wxCommandEvent &event) override;
    void HandleMenuTestPin1(wxCommandEvent &event) override;
    void HandleMenuTestPin2(wxCommandEvent &event) override;
    void HandleUpdateCardMenu(wxUpdateUIEvent &event) override;
    void HandleMenuSupportReport(wxCommandEvent &event) override;
    virtual void handleServicesConnectMessage(wxCommandEvent &event);
    virtual void handleCertsConnectMessage(wxCommandEvent &event);
    // A close request (the close box, the window manager, Exit): put off
    // while a FlowScope is open, otherwise let the window be destroyed.
    void HandleCloseWindow(wxCloseEvent &event);
    // The close put off, once no FlowScope is open any more.
    void CloseAfterFlows();

    // The stored language number, LANGUAGE_ID_KALDORAN_OLD read as
    // LANGUAGE_ID_KALDORAN; 60 when none is stored.
    long CurrentLanguage() const;
    bool IsKaldoranSelected() const;
    // Ends the logged-in session of the services connection, if any.
    void EndServicesSession();
    bool IsPkcs11ModuleBound() const;

    // How an attempt of the Services page ended: with the list shown (or
    // already open), to be closed, or after an HTTP 429 answer.
    enum class ServicesEnd { Listed, Closing, Overloaded };
    ServicesEnd ConnectToServices(int &returnPage);
    void SetServicesConnectingStatus();
    // The status text of the Services page; its size follows the text.
    void SetServicesStatusText(const wxString &text);
    // PIN1 on m_servicesSession, on the keyboard or the PIN pad, as often as
    // the user retries; false when the attempt ends (the user was told).
    bool VerifyPin1(CK_SLOT_ID slot);
    // The authentication certificate's key or certificate object (same
    // CKA_ID) in m_servicesSession; false unless exactly one is found.
    bool FindAuthenticationObject(CK_OBJECT_CLASS objectClass, CK_OBJECT_HANDLE &object);
    void ShowServicesList();
    // An object's CKA_LABEL in m_servicesSession; false when it is missing,
    // empty or longer than the label buffer takes.
    bool ReadObjectLabel(CK_OBJECT_HANDLE object, std::string &label);
    // After a run of the services: the closing steps of a successful one
    // (the module is unloaded and the card forgotten), or of one that left
    // the connection unusable.
    void EndSuccessfulRun();
    void EndBrokenRun();
    // Closes the services connection and the authentication token's
    // sessions, and goes back to the Welcome page.
    void EndServicesConnection();
    // Gives back the engine references this window took.
    void ReleaseEngine();

    // Refreshes the card state before a PIN operation; without a card, says
    // so (the log names `slot`) and returns false.
    bool CardPresentForPin(CK_SLOT_ID slot);
    // The question after a wrong current PIN or PUK; `stopped` is the log
    // record of a No.
    PinStep AskToRetryWrongPin(ePinType type, const wxString &stopped);
    // The box (and, when `logged`, the log record) of a session that a PIN
    // operation could not open.
    void ReportPinSessionFailed(CK_RV rv, bool logged);
    // GetPinInformation that reports its failure.
    bool ReadPinStatus(CK_SLOT_ID slot, bool &pinPad, int &userTries, int &soTries,
                       unsigned long &minLength, unsigned long &maxLength);
    // The attempts of a PIN change or unblock on `slot`: each reads the
    // token's PIN state, stops with the blocked box and record when the
    // tries that count (the PUK's, or the user PIN's) are spent, then runs
    // the PIN pad's attempt when the reader has a pad and the keyboard's
    // when it has none or the pad cannot; again while one asks to retry.
    using PinPadAttempt = std::function<PinStep(int tries)>;
    using KeyboardAttempt =
        std::function<PinStep(int tries, unsigned long minLength, unsigned long maxLength)>;
    void RepeatPinAttempts(CK_SLOT_ID slot, bool pukTriesCount, const wxString &blockedShown,
                           const wxString &blockedLogged, const PinPadAttempt &onPinPad,
                           const KeyboardAttempt &onKeyboard);
    PinStep ChangePinWithKeyboard(ePinType type, CK_SLOT_ID slot, int tries,
                                  unsigned long minLength, unsigned long maxLength);
    PinStep ChangePinWithPinPad(ePinType type, CK_SLOT_ID slot, int tries);
    PinStep UnblockPinWithKeyboard(bool pin2, CK_SLOT_ID slot, int pukTries,
                                   unsigned long minLength, unsigned long maxLength);
    PinStep UnblockPinWithPinPad(bool pin2, CK_SLOT_ID slot, int pukTries);
    // The login of a PIN test on the keyboard or the PIN pad: its CK_RV,
    // nobody logged in afterwards. CKR_FUNCTION_CANCELED when the user gave
    // up, CKR_FUNCTION_NOT_SUPPORTED from a pad that cannot verify.
    CK_RV TestPinOnKeyboard(ePinType type, CK_SLOT_ID slot, int tries, unsigned long minLength,
                            unsigned long maxLength);
    CK_RV TestPinOnPinPad(ePinType type, CK_SLOT_ID slot, int tries);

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
    // Whether m_engine also holds the functional reference of ENGINE_init.
    bool m_engineInitialised = false;
    X509 *m_serverCaCert;
    X509 *m_rootCaCert;
    // The CA certificate the card carries beside its own (empty for none).
    wxMemoryBuffer m_cardCaCert;
    // The last certificate status check of this run, for the support report:
    // its outcome (English) and the status service's host.
    struct StatusCheckSummary {
        bool ran = false;
        std::string outcome;
        std::string host;
    } m_statusCheck;
    std::string m_defaultServer;
    std::vector<CServerAction> m_services;
    bool m_aiaNotAvailable;
    // The card's authentication and signature tokens as ParseCardContent
    // found them (the signature token may come first); all bits set for none.
    CK_SLOT_ID m_authSlot;
    CK_SLOT_ID m_signSlot;
    // FlowScopes open, and whether a close request waits for their end.
    int m_openFlows = 0;
    bool m_closePutOff = false;
};

// A TCP connection to a host (or the user's proxy: numeric port, IPv4
// first) within the plan's connect bound and Cancel, as the services
// connection makes it; invalid when none was made (the reasons are on
// OpenSSL's error queue or logged).
eidkd::UniqueFd ConnectWithinBounds(const std::string &host, const std::string &port, bool proxy,
                                    const ServicesConnectPlan &plan);

// The value of m_cardSlot (and of the token slots) when no card is shown.
constexpr CK_SLOT_ID kNoCardSlot = ~static_cast<CK_SLOT_ID>(0);

// Base64 text with a line feed after every 64 characters and at the end.
wxString toBase64(const unsigned char *data, int length);
// Writes the bytes to the file a chosen path names (through symbolic links),
// replacing it only once everything is written; false when that failed.
bool WriteWhole(const wxString &chosen, const void *data, size_t length);
// A broken-down UTC time turned into local time, in place.
void GmtTimeToLocal(struct tm &time);
// -1 without a certificate or notAfter, 1 when expired, else 0.
int checkExpiration(X509 *certificate);

// The preferred reader's choice: the generated dialog keeps the combo box,
// this class the name chosen (empty for none).
class MyReaderSelectionDlg : public ReaderSelectionDlg
{
    // Fills the combo box and dresses the buttons.
    friend class MyCardDeskFrame;

public:
    MyReaderSelectionDlg(wxWindow *parent, const wxString &title);

    wxString m_selectedReader;

protected:
    void HandleOkButton(wxCommandEvent &event) override;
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
