// Large text: with the desktop's text scaled up (GDK_DPI_SCALE, set by the
// test's command), no label, button, check box or link of the main window and
// the dialogs is given less room than its text needs, and none reaches past
// its parent's edge. Run in English and in Kaldoran. Without a scale set
// they fail: they would prove nothing.

#include "gui_harness.h"

#include "action_status.h"
#include "app.h"
#include "certificate_details_dialog.h"
#include "eidkd_lang.h"
#include "main_frame.h"
#include "network_settings_dialog.h"
#include "parameters_dialog.h"
#include "pin_dialogs.h"
#include "server_action.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/collpane.h>
#include <wx/combobox.h>
#include <wx/filefn.h>
#include <wx/hyperlink.h>
#include <wx/notebook.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

// GTK functions, declared as GTK 3 has them.
extern "C" {
GtkWidget *gtk_notebook_get_tab_label(GtkWidget *notebook, GtkWidget *child);
int gtk_widget_get_child_visible(GtkWidget *widget);
int gtk_widget_get_mapped(GtkWidget *widget);
}

namespace {

std::string Describe(wxWindow *window)
{
    const wxString label = window->GetLabel();
    return std::string(wxString(window->GetClassInfo()->GetClassName()).utf8_str()) + " \""
           + std::string(label.utf8_str()) + "\"";
}

bool CarriesText(wxWindow *window)
{
    return dynamic_cast<wxStaticText *>(window) != nullptr
           || dynamic_cast<wxButton *>(window) != nullptr
           || dynamic_cast<wxCheckBox *>(window) != nullptr
           || dynamic_cast<wxHyperlinkCtrl *>(window) != nullptr;
}

// Every control shown below `parent`: one that carries a text, and a combo
// box, has at least its best size, and none reaches past its parent's client area. The status
// bar ends a long reader name in an ellipsis on purpose and is left out; a
// notebook places its pages itself, and a collapsed pane has no room at all.
void ExpectNothingCut(wxWindow *parent, const std::string &where)
{
    const wxSize room = parent->GetClientSize();
    if (room.x <= 0 || room.y <= 0)
        return;
    const bool placesItsChildren = dynamic_cast<wxBookCtrlBase *>(parent) != nullptr;
    // A notebook on screen shows every tab: GTK hides the tabs that do not fit.
    auto *notebook = dynamic_cast<wxNotebook *>(parent);
    if (notebook != nullptr && gtk_widget_get_mapped(notebook->GetHandle())) {
        for (size_t page = 0; page < notebook->GetPageCount(); ++page)
            EXPECT_TRUE(gtk_widget_get_child_visible(gtk_notebook_get_tab_label(
                notebook->GetHandle(), notebook->GetPage(page)->GetHandle())))
                << where << ": the tab \"" << notebook->GetPageText(page) << "\" is out of sight";
    }
    for (wxWindow *child : parent->GetChildren()) {
        if (!child->IsShown() || child->IsTopLevel() || dynamic_cast<wxStatusBar *>(child))
            continue;
        const wxRect rect = child->GetRect();
        if (CarriesText(child) && !child->GetLabel().empty()) {
            const wxSize best = child->GetBestSize();
            EXPECT_GE(rect.width, best.x) << where << ": " << Describe(child) << " is cut";
            EXPECT_GE(rect.height, best.y) << where << ": " << Describe(child) << " is cut";
        }
        // A combo box shows its entries in full (only fixed texts here).
        if (auto *combo = dynamic_cast<wxComboBox *>(child)) {
            EXPECT_GE(rect.width, combo->GetBestSize().x)
                << where << ": the combo box showing \"" << combo->GetValue().utf8_str()
                << "\" is cut";
        }
        if (!placesItsChildren) {
            EXPECT_LE(rect.GetRight(), room.x - 1)
                << where << ": " << Describe(child) << " reaches past the right edge";
            EXPECT_LE(rect.GetBottom(), room.y - 1)
                << where << ": " << Describe(child) << " reaches past the bottom";
        }
        ExpectNothingCut(child, where);
    }
}

// Lets the toolkit lay out and draw what was just shown.
void Settle()
{
    for (int i = 0; i < 10; ++i) {
        wxYield();
        wxMilliSleep(20);
    }
    ProcessPending();
}

// A modeless dialog made by `make`, shown, checked and destroyed.
void CheckDialog(const std::string &where, const std::function<wxDialog *()> &make)
{
    wxDialog *dialog = make();
    dialog->Show();
    Settle();
    ExpectNothingCut(dialog, where);
    Screenshot(where.c_str());
    dialog->Destroy();
    ProcessPending();
}

// A dialog that a menu item opens modally: checked in its real modal loop.
template <class T> void CheckMenuDialog(const std::string &where, int menu)
{
    wxTEST_DIALOG(ChooseMenu(menu), ExpectRealModal<T>([where](T *dialog) {
                      Settle();
                      ExpectNothingCut(dialog, where);
                      Screenshot(where.c_str());
                      dialog->EndModal(wxID_CANCEL);
                  }));
}

void UseLanguageSettled(long language)
{
    UseLanguage(language);
    Settle();
}

CServerParameter Parameter(const std::string &english, const std::string &kaldoran)
{
    CServerParameter parameter;
    parameter.m_name = "param";
    parameter.m_labels = {{"EN", english}, {"KD", kaldoran}};
    return parameter;
}

// The Services page as a list of five services shows it (the longest name
// of the test server's scenarios among them).
void ShowServices(wxWindow *page)
{
    const wxString names[] = {"Renew my certificates", "Obnova mojih certifikatov",
                              "Posodobitev podatkov kartice", "Update the card data",
                              "Renew the authentication certificate"};
    const auto boxes = FindAll<wxCheckBox>(page);
    for (size_t i = 0; i < boxes.size() && i < 5; ++i) {
        boxes[i]->SetLabel(names[i]);
        boxes[i]->Enable();
        boxes[i]->Show();
    }
    FindAll<wxStaticBox>(page).at(0)->Show();
    page->Layout();
    Settle();
}

class LargeText : public ::testing::TestWithParam<long>
{
protected:
    void SetUp() override
    {
        ASSERT_NE(std::getenv("GDK_DPI_SCALE"), nullptr) << "GDK_DPI_SCALE is not set";
        UseLanguageSettled(GetParam());
    }
    void TearDown() override { UseLanguageSettled(LANGUAGE_ID_ENGLISH_US); }
    std::string Name(const char *what) const
    {
        return std::string(what) + (GetParam() == LANGUAGE_ID_KALDORAN ? "-kd" : "-en");
    }
};

TEST_P(LargeText, MainWindowPages)
{
    wxNotebook *pages = MainNotebook();
    wxNotebook *certificates = CertificateNotebook();
    const char *names[] = {"welcome", "card", "services"};
    for (size_t page = 0; page < pages->GetPageCount(); ++page) {
        // Without events: the page changes of a click would read the card.
        pages->ChangeSelection(page);
        Settle();
        if (page == 1) {
            const char *inner[] = {"card-authentication", "card-signature", "card-parameters"};
            for (size_t sub = 0; sub < certificates->GetPageCount(); ++sub) {
                certificates->ChangeSelection(sub);
                Settle();
                ExpectNothingCut(Frame(), Name(inner[sub]));
                Screenshot(Name(inner[sub]).c_str());
            }
        } else {
            if (page == 2)
                ShowServices(pages->GetPage(page));
            ExpectNothingCut(Frame(), Name(names[page]));
            Screenshot(Name(names[page]).c_str());
        }
    }
    pages->ChangeSelection(0);
}

// The certificate pages of the window, reached through its members.
struct CertificatePages : MyCardDeskFrame {
    static CertificatePage &Page(MyCardDeskFrame *f, int page)
    {
        return page == 0 ? f->*(&CertificatePages::m_auth) : f->*(&CertificatePages::m_sign);
    }
};

// The longest notice (two-digit days) under the validity of both pages.
TEST_P(LargeText, ExpiryNotice)
{
    MainNotebook()->ChangeSelection(1);
    const char *names[] = {"expiry-notice-authentication", "expiry-notice-signature"};
    for (int page : {0, 1}) {
        Frame()->SetExpiryNotice(
            CertificatePages::Page(Frame(), page),
            wxString::Format(
                _("This certificate expires in %d days. You can renew it on the Services page."),
                59));
        CertificateNotebook()->ChangeSelection(page);
        Settle();
        ExpectNothingCut(Frame(), Name(names[page]));
        Screenshot(Name(names[page]).c_str());
    }
    for (int page : {0, 1})
        Frame()->SetExpiryNotice(CertificatePages::Page(Frame(), page), wxEmptyString);
    CertificateNotebook()->ChangeSelection(0);
    MainNotebook()->ChangeSelection(0);
}

TEST_P(LargeText, CertificateDetailsDialog)
{
    std::ifstream in(std::string(EIDKD_SOURCE_DIR) + "/testbed/pki/cards/ilsa-dravek/auth.der",
                     std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(der.empty());
    CheckDialog(Name("certificate-details"), [&] {
        // With its status check, so that "Check Now" is enabled as a user sees it.
        return new MyCertificateDetailsDlg(
            Frame(), reinterpret_cast<const unsigned char *>(der.data()), der.size(),
            [] { return wxString(); });
    });
}

TEST_P(LargeText, PinDialogs)
{
    wxWindow *parent = Frame();
    CheckDialog(Name("change-pin1"),
                [&] { return new MyChangePinDlg(parent, 3, 4, 8, PIN_TYPE_PIN1); });
    CheckDialog(Name("change-pin2"),
                [&] { return new MyChangePinDlg(parent, 3, 4, 8, PIN_TYPE_PIN2); });
    CheckDialog(Name("change-puk"),
                [&] { return new MyChangePinDlg(parent, 3, 8, 8, PIN_TYPE_PUK); });
    CheckDialog(Name("unblock-pin1"), [&] { return new MyUnblockPinDlg(parent, 3, 4, 8, false); });
    CheckDialog(Name("unblock-pin2"), [&] { return new MyUnblockPinDlg(parent, 3, 4, 8, true); });
    CheckDialog(Name("verify-pin1"), [&] { return new MyVerifyPinDlg(parent, 3, 4, 8); });
    CheckDialog(Name("verify-pin2"),
                [&] { return new MyVerifyPinDlg(parent, 3, 6, 8, PIN_TYPE_PIN2); });
    // The PIN pad waits, shown without their modal loop: their call on an
    // invalid session ends at once and nothing waits for it.
    const CK_SESSION_HANDLE none = CK_INVALID_HANDLE;
    CheckDialog(Name("pad-change-pin1"),
                [&] { return new MyChangePinPadDlg(parent, 3, none, PIN_TYPE_PIN1); });
    CheckDialog(Name("pad-change-puk"),
                [&] { return new MyChangePinPadDlg(parent, 3, none, PIN_TYPE_PUK); });
    CheckDialog(Name("pad-unblock-pin2"),
                [&] { return new MyUnblockPinPadDlg(parent, 3, none, true); });
    CheckDialog(Name("pad-verify-pin1"), [&] { return new MyVerifyPinPadDlg(parent, 3, none); });
    CheckDialog(Name("pad-verify-pin2"),
                [&] { return new MyVerifyPinPadDlg(parent, 3, none, PIN_TYPE_PIN2); });
}

TEST_P(LargeText, ServicesDialogs)
{
    wxWindow *parent = Frame();
    CServerAction service;
    service.m_names = {{"EN", "Renew my certificates"}, {"KD", "Obnova mojih certifikatov"}};
    service.m_descriptions = {
        {"EN", "New keys and certificates are made on the card. Keep the card in the reader "
               "until the end. See https://www.eid.gov.kd/renewal for more."},
        {"KD", "Na karti se naredijo novi kljuci in certifikati. Pustite kartico v citalniku do "
               "konca. Glejte https://www.eid.gov.kd/renewal za vec."}};
    service.m_parameters = {Parameter("Mobile phone number", "Mobilni telefon"),
                            Parameter("E-mail address for the notice", "Elektronski naslov")};
    const char *language = GetParam() == LANGUAGE_ID_KALDORAN ? "KD" : "EN";
    CheckDialog(Name("parameters"), [&] { return new MyParametersDlg(parent, service, language); });
    CheckDialog(Name("progress"), [&] { return new MyActionStatusDlg(parent); });
}

TEST_P(LargeText, MenuDialogs)
{
    CheckMenuDialog<MyNetworkSettingsDlg>(Name("network"), ID_MENU_NETWORK);
    CheckMenuDialog<MyCardDeskAboutDlg>(Name("about"), wxID_ABOUT);
    // The reader dialog lists the module's readers: one that knows none.
    App().ReleasePkcs11Module();
    unlink(g_modulePath.c_str());
    ASSERT_TRUE(wxCopyFile(g_modules + "/p11_good.so", g_modulePath));
    CheckMenuDialog<MyReaderSelectionDlg>(Name("reader"), ID_MENU_CARD_READER);
    App().ReleasePkcs11Module();
    unlink(g_modulePath.c_str());
}

INSTANTIATE_TEST_SUITE_P(Languages, LargeText,
                         ::testing::Values(LANGUAGE_ID_ENGLISH_US, LANGUAGE_ID_KALDORAN),
                         [](const ::testing::TestParamInfo<long> &info) {
                             return info.param == LANGUAGE_ID_KALDORAN ? "Kaldoran" : "English";
                         });

} // namespace
