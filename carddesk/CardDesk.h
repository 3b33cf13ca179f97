// Layout classes of CardDesk's windows, in the style of a GUI designer's
// output: each builds its widgets, wires their events to virtual handlers
// that only let the event go on, and unwires them again when destroyed. The
// My... subclasses give the handlers their behaviour.
#pragma once

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/collpane.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

// Menu item identifiers of the main window.
enum {
    // Menu events are routed by identifier, so each new item needs a value not already used here;
    // the list runs from 1000 up by one, so the next free value is 1009.
    ID_MENU_CARD_READER = 1000,
    ID_MENU_NETWORK = 1001,
    ID_MENU_ENGLISH = 1002,
    ID_MENU_KALDORAN = 1003,
    ID_MENU_HELP_CONTENTS = 1004,
    ID_MENU_LOGS = 1005,
    ID_MENU_TEST_PIN1 = 1006,
    ID_MENU_TEST_PIN2 = 1007,
    ID_MENU_SUPPORT_REPORT = 1008,
};

// Widgets of one certificate page (authentication or signature).
struct CertificatePage {
    // All pointers start as null, so a CertificatePage whose widgets have not been created holds
    // only nullptr and must not be dereferenced.
    wxPanel *panel = nullptr;
    wxStaticText *title = nullptr;
    wxStaticText *issuedToHeading = nullptr;
    wxStaticText *firstNameLabel = nullptr;
    wxTextCtrl *firstName = nullptr;
    wxStaticText *lastNameLabel = nullptr;
    wxTextCtrl *lastName = nullptr;
    wxStaticText *personalNumberLabel = nullptr;
    wxTextCtrl *personalNumber = nullptr;
    wxStaticText *issuedByHeading = nullptr;
    wxStaticText *authorityLabel = nullptr;
    wxTextCtrl *authority = nullptr;
    wxStaticText *validityHeading = nullptr;
    wxStaticText *validFromLabel = nullptr;
    wxTextCtrl *validFrom = nullptr;
    wxStaticText *validToLabel = nullptr;
    wxTextCtrl *validTo = nullptr;
    // The notice of a certificate that expires soon or has expired: hidden
    // while there is none.
    wxStaticText *expiryNotice = nullptr;
    // BuildCertificatePage receives texts for the change and unblock buttons only; no parameter
    // carries a text for changePukButton.
    wxButton *exportButton = nullptr;
    wxButton *detailsButton = nullptr;
    wxButton *changePinButton = nullptr;
    wxButton *unblockPinButton = nullptr;
    wxButton *changePukButton = nullptr;
};

class CardDeskFrame : public wxFrame
{
public:
    // The default style leaves out wxRESIZE_BORDER and wxMAXIMIZE_BOX, which wxDEFAULT_FRAME_STYLE
    // includes, so the user can neither resize nor maximise the 600 by 520 window. The default
    // title passes through _() at each call, so it is translated with the locale active when the
    // frame is created, not when the program starts.
    CardDeskFrame(wxWindow *parent, wxWindowID id = wxID_ANY,
                  const wxString &title = _("eID-KD Middleware"),
                  const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxSize(600, 520),
                  long style = wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX
                               | wxTAB_TRAVERSAL);
    ~CardDeskFrame() override;

protected:
    wxPanel *m_mainPanel;
    wxNotebook *m_notebook;

    // Page 0: Welcome.
    wxPanel *m_welcomePanel;
    wxBoxSizer *m_welcomeSizer;
    wxStaticBitmap *m_welcomeBitmap;
    wxButton *m_cardInfoButton;
    wxButton *m_servicesButton;
    wxButton *m_helpButton;

    // Page 1: Card Information and its certificate notebook.
    wxPanel *m_cardInfoPanel;
    wxNotebook *m_certNotebook;
    // Both pages are held by value, so their pointers live as long as the frame;
    // BuildCertificatePage takes one of them by non-const reference, so one routine serves the
    // authentication and the signature page.
    CertificatePage m_auth;
    CertificatePage m_sign;
    wxPanel *m_parametersPanel;
    wxStaticText *m_parametersTitle;
    wxStaticText *m_aiaInstalledLabel;
    wxTextCtrl *m_aiaInstalled;
    wxStaticText *m_aiaVersionLabel;
    wxTextCtrl *m_aiaVersion;
    wxStaticText *m_aiaStatusLabel;
    wxTextCtrl *m_aiaStatus;
    wxStaticText *m_chipOsVersionLabel;
    wxTextCtrl *m_chipOsVersion;

    // Page 2: Services.
    wxPanel *m_servicesPanel;
    // Five separate members rather than an array, unlike ParametersDlg: code that walks the
    // services must name each check box.
    wxBoxSizer *m_servicesPanelSizer;
    wxStaticBitmap *m_servicesStatusBitmap;
    wxStaticText *m_servicesStatusText;
    // Controls placed in a wxStaticBoxSizer are expected by wxWidgets to have the sizer's
    // GetStaticBox() as their parent, not the panel.
    wxStaticBoxSizer *m_servicesBox;
    wxCheckBox *m_serviceCheckBox1;
    wxCheckBox *m_serviceCheckBox2;
    wxCheckBox *m_serviceCheckBox3;
    wxCheckBox *m_serviceCheckBox4;
    wxCheckBox *m_serviceCheckBox5;
    wxButton *m_startServicesButton;

    wxMenuBar *m_menubar;
    wxMenu *m_settingsMenu;
    wxMenu *m_languageMenu;
    wxMenu *m_cardMenu;
    wxMenu *m_helpMenu;
    wxStatusBar *m_statusBar;

    // Each default handler only calls Skip, so the event goes on to the next handler or to the
    // default processing. An override that does not call Skip consumes the event, and later
    // handlers never see it.
    virtual void HandlePageChanged(wxNotebookEvent &event) { event.Skip(); }
    // A changing event comes before the switch, and calling Veto() on it keeps the current page;
    // the default only skips, so every page switch is allowed.
    virtual void HandlePageChanging(wxNotebookEvent &event) { event.Skip(); }
    virtual void HandleConnectToCardReader(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleMouseEvent(wxMouseEvent &event) { event.Skip(); }
    virtual void HandleServices(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleHelp(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleExportAuthCert(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleChangePin1(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleUnblockPin1(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleChangePUK(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleExportSignCert(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleChangePin2(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleUnblockPin2(wxCommandEvent &event) { event.Skip(); }
    virtual void OnStartActions(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleMenuCardReader(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleMenuNetwork(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleMenuSelectEnglish(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleMenuSelectKaldor(wxCommandEvent &event) { event.Skip(); }
    // Unlike its neighbours this name starts in lower case. An override must match it exactly;
    // without the override keyword, a differently cased name would silently add a new method and
    // leave this Skip-only handler in place.
    virtual void handleMenuExit(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleMenuHelp(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleMenuLogs(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleMenuAbout(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleDetailsAuthCert(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleDetailsSignCert(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleMenuTestPin1(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleMenuTestPin2(wxCommandEvent &event) { event.Skip(); }
    // wxWidgets sends update-UI events before a menu opens and in idle time; an override sets the
    // state of the card menu's items through event.Enable or event.Check, while the default leaves
    // them as they are.
    virtual void HandleUpdateCardMenu(wxUpdateUIEvent &event) { event.Skip(); }
    virtual void HandleMenuSupportReport(wxCommandEvent &event) { event.Skip(); }

private:
    // The build steps are private; subclasses reach the widgets through the protected pointers
    // they fill, not by calling these.
    void BuildWelcomePage();
    void BuildCardInfoPage();
    // The title and button texts come in as parameters, so the authentication and signature pages
    // share one layout and differ only in wording, for example the PIN1 and PIN2 labels.
    void BuildCertificatePage(CertificatePage &page, const wxString &title,
                              const wxString &changePin, const wxString &unblockPin);
    void BuildParametersPage();
    void BuildServicesPage();
    void BuildMenus();
    // The direction is a parameter, so one list of bindings serves both wiring and unwiring; a
    // binding added for true is undone by the same call with false.
    void WireEvents(bool connect);
};

class CardDeskAboutDlg : public wxDialog
{
public:
    // As with the frame, the default title is translated at each call through _().
    CardDeskAboutDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                     const wxString &title = _("About eID-KD Middleware"),
                     const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxDefaultSize,
                     long style = wxDEFAULT_DIALOG_STYLE);
    ~CardDeskAboutDlg() override;

protected:
    wxStaticBitmap *m_logoBitmap;
    wxStaticText *m_versionText;
    wxStaticText *m_taglineText;
    wxStaticText *m_productText;
    wxHyperlinkCtrl *m_officeLink;
    wxHyperlinkCtrl *m_changesLink;
    // A collapsible pane's contents go into the window returned by GetPane(), not into the pane
    // itself.
    wxCollapsiblePane *m_developersPane;
    wxStaticBitmap *m_makerBitmap;
    wxButton *m_okButton;

    // wxHyperlinkCtrl opens its URL in the default browser when the event is skipped, so the
    // default handler keeps that behaviour; an override that does not call Skip stops the browser
    // from opening.
    virtual void HandleLinkClick(wxHyperlinkEvent &event) { event.Skip(); }
    // The lower-case name has to be matched exactly by overrides, as with handleMenuExit.
    virtual void handleChangeLog(wxHyperlinkEvent &event) { event.Skip(); }
};

// The details of one certificate: a two-column grid of labels and read-only
// fields, whose texts can be selected and copied, the certificate's status
// with its "Check Now" button, and the Close button.
class CertificateDetailsDlg : public wxDialog
{
public:
    // No destructor and no virtual handlers are declared, so there is nothing to unwire and
    // wxDialog's virtual destructor is used.
    CertificateDetailsDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                          const wxString &title = _("Certificate Details"),
                          const wxPoint &pos = wxDefaultPosition,
                          const wxSize &size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE);

protected:
    wxTextCtrl *m_subjectText;
    wxTextCtrl *m_issuerText;
    wxTextCtrl *m_serialText;
    wxTextCtrl *m_validFromText;
    wxTextCtrl *m_validToText;
    wxTextCtrl *m_statusText;
    wxButton *m_checkButton;
    wxTextCtrl *m_keyText;
    wxTextCtrl *m_keyUsageText;
    wxTextCtrl *m_extendedKeyUsageText;
    wxTextCtrl *m_policiesText;
    wxTextCtrl *m_sha1Text;
    wxTextCtrl *m_sha256Text;
    wxButton *m_closeButton;
};

// The choice of the preferred reader: a read-only combo box of reader names
// and the OK and Cancel buttons.
class ReaderSelectionDlg : public wxDialog
{
public:
    // The default title is empty, so a caller that passes none gets a blank caption; the other
    // dialogs default to translated titles.
    ReaderSelectionDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                       const wxString &title = wxEmptyString,
                       const wxPoint &pos = wxDefaultPosition,
                       const wxSize &size = wxSize(450, 120), long style = wxDEFAULT_DIALOG_STYLE);
    ~ReaderSelectionDlg() override;

protected:
    wxStaticText *m_readerLabel;
    wxComboBox *m_readerComboBox;
    // A wxStdDialogButtonSizer orders its buttons by platform convention, and only after Realize()
    // has been called on it.
    wxStdDialogButtonSizer *m_buttons;
    wxButton *m_buttonsOK;
    wxButton *m_buttonsCancel;

    // If the OK button carries wxID_OK, skipping lets wxDialog's own handler validate, transfer
    // data and end the dialog with wxID_OK; to keep the dialog open on bad input, an override
    // returns without calling Skip.
    virtual void HandleOkButton(wxCommandEvent &event) { event.Skip(); }
};

// The keyboard dialogs of the PIN operations: a two-column grid of labels
// and digit-only password fields, the tries label below them, and the OK and
// Cancel buttons. Text events of the fields go to HandleTextChange, the OK
// button to HandleOkButton.
class ChangePinDlg : public wxDialog
{
public:
    // The default title names PIN1, so a caller working on PIN2 must pass its own title. The
    // default height, 207, is larger than VerifyPinDlg's 145 to make room for three fields instead
    // of one.
    ChangePinDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                 const wxString &title = _("Change PIN1"), const wxPoint &pos = wxDefaultPosition,
                 const wxSize &size = wxSize(346, 207), long style = wxDEFAULT_DIALOG_STYLE);
    ~ChangePinDlg() override;

protected:
    wxStaticText *m_currentPinLabel;
    wxTextCtrl *m_currentPinText;
    wxStaticText *m_newPinLabel;
    wxTextCtrl *m_newPinText;
    wxStaticText *m_confirmPinLabel;
    wxTextCtrl *m_confirmPinText;
    wxStaticText *m_triesLabel;
    wxStdDialogButtonSizer *m_buttons;
    wxButton *m_buttonsOK;
    wxButton *m_buttonsCancel;

    // Text events fire on every edit, and also when a field's value is set with SetValue;
    // ChangeValue sets it without an event, so code that clears fields from inside this handler
    // avoids calling it again.
    virtual void HandleTextChange(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleOkButton(wxCommandEvent &event) { event.Skip(); }
};

class UnblockPinDlg : public wxDialog
{
public:
    // The default height, 210, is three more than ChangePinDlg's 207 for the same three-field
    // layout.
    UnblockPinDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                  const wxString &title = _("Unblock PIN1"), const wxPoint &pos = wxDefaultPosition,
                  const wxSize &size = wxSize(346, 210), long style = wxDEFAULT_DIALOG_STYLE);
    ~UnblockPinDlg() override;

protected:
    wxStaticText *m_pukLabel;
    wxTextCtrl *m_pukText;
    wxStaticText *m_newPinLabel;
    wxTextCtrl *m_newPinText;
    wxStaticText *m_confirmPinLabel;
    wxTextCtrl *m_confirmPinText;
    wxStaticText *m_triesLabel;
    wxStdDialogButtonSizer *m_buttons;
    wxButton *m_buttonsOK;
    wxButton *m_buttonsCancel;

    virtual void HandleTextChange(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleOkButton(wxCommandEvent &event) { event.Skip(); }
};

class VerifyPinDlg : public wxDialog
{
public:
    VerifyPinDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                 const wxString &title = _("Verify PIN1"), const wxPoint &pos = wxDefaultPosition,
                 const wxSize &size = wxSize(346, 145), long style = wxDEFAULT_DIALOG_STYLE);
    ~VerifyPinDlg() override;

protected:
    wxStaticText *m_pinLabel;
    wxTextCtrl *m_pinText;
    wxStaticText *m_triesLabel;
    wxStdDialogButtonSizer *m_buttons;
    wxButton *m_buttonsOK;
    wxButton *m_buttonsCancel;

    virtual void HandleTextChange(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleOkButton(wxCommandEvent &event) { event.Skip(); }
};

// The dialogs shown while the reader's PIN pad collects the values: the PIN
// pad picture beside the message, the tries label below. A caption only: no
// close box, and close requests go to handleOnClose.
class PinPadDlgLayout : public wxDialog
{
public:
    // No parameter has a default, and the class has no default constructor; each pin pad subclass
    // must therefore pass a message and a tries text to this constructor, since its own signature
    // does not take them.
    PinPadDlgLayout(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                    const wxSize &size, long style, const wxString &message, const wxString &tries);
    ~PinPadDlgLayout() override;

protected:
    wxStaticBitmap *m_pinPadBitmap;
    wxStaticText *m_messageText;
    wxStaticText *m_triesLabel;

    // Skipping lets wxDialog's default close processing run. To keep the dialog up while the PIN
    // pad is busy, an override calls Veto() when CanVeto() is true, because a close that cannot be
    // vetoed must be allowed.
    virtual void handleOnClose(wxCloseEvent &event) { event.Skip(); }
};

class ChangePinPadDlg : public PinPadDlgLayout
{
public:
    // The three pin pad dialogs share the same default size, 455 by 132, and the caption-only
    // style; only the default title differs.
    ChangePinPadDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                    const wxString &title = _("Change PIN1"),
                    const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxSize(455, 132),
                    long style = wxCAPTION);
};

class UnblockPinPadDlg : public PinPadDlgLayout
{
public:
    UnblockPinPadDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                     const wxString &title = _("Unblock PIN1"),
                     const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxSize(455, 132),
                     long style = wxCAPTION);
};

class VerifyPinPadDlg : public PinPadDlgLayout
{
public:
    VerifyPinPadDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                    const wxString &title = _("Verify PIN1"),
                    const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxSize(455, 132),
                    long style = wxCAPTION);
};

// The "Please wait..." dialog shown while the selected services run: the
// waiting picture beside the message. A caption only: no close box, and close
// requests go to handleOnClose.
class ActionStatusDlg : public wxDialog
{
public:
    // A size of (-1, -1) is the same as wxDefaultSize, so the dialog takes whatever size its
    // contents and the platform give it.
    ActionStatusDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                    const wxString &title = _("Please wait..."),
                    const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxSize(-1, -1),
                    long style = wxCAPTION);
    ~ActionStatusDlg() override;

protected:
    wxStaticBitmap *m_waitingBitmap;
    wxStaticText *m_messageText;

    virtual void handleOnClose(wxCloseEvent &event) { event.Skip(); }
};

// The values a service asks for: up to four hidden fields with their labels,
// a description and its link.
class ParametersDlg : public wxDialog
{
public:
    // Both member arrays are sized by kRows, so the valid indices are 0 to 3; a loop over the rows
    // must stop below kRows, and a fifth parameter needs this value raised.
    static constexpr int kRows = 4;

    // Unlike the pin pad and status dialogs, the default style includes wxCLOSE_BOX, so the user
    // can dismiss this dialog from its caption.
    ParametersDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
                  const wxString &title = _("Service Parameters"),
                  const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxSize(346, 267),
                  long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    ~ParametersDlg() override;

protected:
    wxFlexGridSizer *m_grid;
    wxStaticText *m_paramLabels[kRows];
    wxTextCtrl *m_paramTexts[kRows];
    wxStaticText *m_descriptionText;
    wxHyperlinkCtrl *m_link;
    wxStdDialogButtonSizer *m_buttons;
    wxButton *m_buttonsOK;
    wxButton *m_buttonsCancel;

    virtual void HandleTextChange(wxCommandEvent &event) { event.Skip(); }
    // As with the About dialog's links, skipping lets wxHyperlinkCtrl open the link's URL in the
    // default browser.
    virtual void HandleClickLink(wxHyperlinkEvent &event) { event.Skip(); }
    virtual void HandleOkButton(wxCommandEvent &event) { event.Skip(); }

private:
    void WireEvents(bool connect);
};

// The proxy of the services connection: no proxy, or a server and a port.
// The two check boxes act as a pair of radio buttons.
class NetworkSettingsDlg2 : public wxDialog
{
public:
    // The dialog is titled Network Settings while the class name carries the suffix 2; use the
    // name as it stands.
    NetworkSettingsDlg2(wxWindow *parent, wxWindowID id = wxID_ANY,
                        const wxString &title = _("Network Settings"),
                        const wxPoint &pos = wxDefaultPosition,
                        const wxSize &size = wxSize(450, 180),
                        long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    ~NetworkSettingsDlg2() override;

protected:
    wxCheckBox *m_noProxyCheckBox;
    // Check boxes send check box events, not radio events. The base HandleRadioButtonEvent only
    // skips, so nothing here unchecks the other box: the radio-button pairing rests entirely on an
    // override.
    wxCheckBox *m_manualProxyCheckBox;
    wxStaticText *m_serverLabel;
    wxTextCtrl *m_serverText;
    wxStaticText *m_portLabel;
    // The port is held as text; a wxTextCtrl without a validator accepts any characters, so range
    // and digit checks have to be done on its value.
    wxTextCtrl *m_portText;
    wxStdDialogButtonSizer *m_buttons;
    wxButton *m_buttonsOK;
    wxButton *m_buttonsCancel;

    virtual void HandleRadioButtonEvent(wxCommandEvent &event) { event.Skip(); }
    virtual void HandleOkButton(wxCommandEvent &event) { event.Skip(); }

private:
    void WireEvents(bool connect);
};
