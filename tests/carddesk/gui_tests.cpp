// CardDesk's main window, module binding and viewers, driven in-process under
// an X server. The application starts as it does for a user (private HOME),
// the tests run in place of its event loop, and every modal dialog is answered
// by an expectation: a dialog nobody expected fails the test and is cancelled.

#include "gui_harness.h"

#include "app.h"
#include "carddesk_paths.h"
#include "cryptoki.h"
#include "eidkd_lang.h"
#include "events.h"
#include "images.h"
#include "main_frame.h"

#include <gtest/gtest.h>

#include <wx/evtloop.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>
#include <wx/utils.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The About dialog; `whileShown` runs on it before it is closed with OK.
class ExpectAbout : public wxExpectModalBase<MyCardDeskAboutDlg, ExpectAbout>
{
public:
    explicit ExpectAbout(std::function<void(MyCardDeskAboutDlg *)> whileShown)
        : m_whileShown(std::move(whileShown))
    {
    }

protected:
    // wxTEST_DIALOG calls this when a modal dialog of type MyCardDeskAboutDlg is shown. It runs
    // the caller's callback while the dialog is still open, then returns wxID_OK, which becomes
    // the value ShowModal gives back to the code that opened the About box.
    int OnInvoked(MyCardDeskAboutDlg *dialog) const override
    {
        m_whileShown(dialog);
        return wxID_OK;
    }

private:
    // Called once for each About dialog this expectation answers. Tests use it to collect labels
    // and links, or to act on them, before the dialog is closed.
    std::function<void(MyCardDeskAboutDlg *)> m_whileShown;
};

// Returns -1 when the user configuration holds no language entry. The pointer form of Read leaves
// `value` untouched in that case, and this is what the Help test's "none stored" case depends on.
long StoredLanguage()
{
    long value = -1;
    App().m_userConfig->Read(kLanguageKey, &value);
    return value;
}

// Only writes the configuration. The window keeps its language until InitLanguages and CreateGUI
// are run, as ResetToEnglish and OldKaldoranNumberShowsTheKaldoranWelcome do.
void SetStoredLanguage(long value)
{
    App().m_userConfig->Write(kLanguageKey, value);
}

// Brings the window back to English without going through the language
// switch (which the language test checks).
void ResetToEnglish()
{
    // The window is rebuilt only when the stored number is not English. Tests that stayed in
    // English therefore keep the same frame. ProcessPending then runs the events the new window
    // queued before the next test looks at Frame().
    if (StoredLanguage() != LANGUAGE_ID_ENGLISH_US) {
        SetStoredLanguage(LANGUAGE_ID_ENGLISH_US);
        App().InitLanguages();
        App().CreateGUI(wxDefaultPosition);
        ProcessPending();
    }
}

// Compares RGB pixels only, so two bitmaps that differ only in alpha count as the same.
bool SameBitmap(const wxBitmap &a, const wxBitmap &b)
{
    const wxImage x = a.ConvertToImage();
    const wxImage y = b.ConvertToImage();
    // The sizes are checked first so that std::equal never reads past the end of `y`. The byte
    // count is width × height × 3. For the 100×32 arrow this gives 9600 bytes.
    return x.GetSize() == y.GetSize()
           && std::equal(x.GetData(), x.GetData() + x.GetWidth() * x.GetHeight() * 3, y.GetData());
}

// --- The window as built --------------------------------------------------------

TEST(MainWindow, InitialState)
{
    MyCardDeskFrame *frame = Frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetTitle(), "eID-KD Middleware");
    // Minimum and maximum both equal the size. Together with the missing resize border and
    // maximize box, this fixes the frame at 600×600.
    EXPECT_EQ(frame->GetSize(), wxSize(600, 600));
    EXPECT_EQ(frame->GetMinSize(), wxSize(600, 600));
    EXPECT_EQ(frame->GetMaxSize(), wxSize(600, 600));
    EXPECT_FALSE(frame->HasFlag(wxRESIZE_BORDER));
    EXPECT_FALSE(frame->HasFlag(wxMAXIMIZE_BOX));
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Not connected");
    EXPECT_EQ(frame->GetStatusBar()->GetFieldsCount(), 1);

    wxNotebook *pages = MainNotebook();
    // ASSERT rather than EXPECT, because the lookups by index below would go out of range if the
    // page count differed.
    ASSERT_EQ(pages->GetPageCount(), 3u);
    EXPECT_EQ(pages->GetPageText(0), "Welcome");
    EXPECT_EQ(pages->GetPageText(1), "Card Information");
    EXPECT_EQ(pages->GetPageText(2), "Services");
    EXPECT_EQ(pages->GetSelection(), 0);
    // Card Information is reachable only after a card has been read. ShowFakeCard and
    // PageChangesQueueConnectEvents enable it by hand.
    EXPECT_FALSE(pages->GetPage(1)->IsEnabled());

    wxNotebook *certificates = CertificateNotebook();
    EXPECT_TRUE(certificates->HasFlag(wxNB_BOTTOM));
    EXPECT_FALSE(certificates->IsEnabled());
    ASSERT_EQ(certificates->GetPageCount(), 3u);
    EXPECT_EQ(certificates->GetPageText(0), "Authentication Certificate");
    EXPECT_EQ(certificates->GetPageText(1), "Signature Certificate");
    // The spaces are part of the label, so the comparison must match them exactly.
    EXPECT_EQ(certificates->GetPageText(2), "     Parameters     ");
    EXPECT_EQ(certificates->GetSelection(), 0);

    // The ten buttons of the certificate pages start disabled.
    const struct {
        // Each row gives a certificate page index and the five button labels expected on that
        // page.
        int page;
        const char *labels[5];
    } certificateButtons[] = {
        {0, {"Export Certificate", "Details", "Change PIN1", "Unblock PIN1", "Change PUK"}},
        {1, {"Export Certificate", "Details", "Change PIN2", "Unblock PIN2", "Change PUK"}},
    };
    // Only pages 0 and 1 carry buttons. The Parameters page is checked further down, for its field
    // count only.
    for (const auto &row : certificateButtons) {
        wxWindow *page = certificates->GetPage(row.page);
        EXPECT_FALSE(page->IsEnabled()) << row.page;
        for (const char *label : row.labels) {
            wxButton *button = FindButton(page, label);
            ASSERT_NE(button, nullptr) << label;
            EXPECT_FALSE(button->IsEnabled()) << label;
        }
        auto fields = FindAll<wxTextCtrl>(page);
        // Six read-only, empty text fields on each certificate page. ShowFakeCard fills them and
        // ClearInformation must empty them again.
        EXPECT_EQ(fields.size(), 6u);
        for (wxTextCtrl *field : fields) {
            EXPECT_FALSE(field->IsEditable());
            EXPECT_TRUE(field->IsEmpty());
        }
    }
    EXPECT_EQ(FindAll<wxTextCtrl>(certificates->GetPage(2)).size(), 4u);

    // The Services page: five hidden, disabled check boxes and no start.
    wxWindow *services = pages->GetPage(2);
    // The five check boxes have no label and stay hidden until services are listed.
    // ClearInformation hides them again.
    auto checkBoxes = FindAll<wxCheckBox>(services);
    ASSERT_EQ(checkBoxes.size(), 5u);
    for (wxCheckBox *checkBox : checkBoxes) {
        EXPECT_FALSE(checkBox->IsShown());
        EXPECT_FALSE(checkBox->IsEnabled());
        EXPECT_TRUE(checkBox->GetLabel().empty());
    }
    wxButton *start = FindButton(services, "Start selected service(s)");
    ASSERT_NE(start, nullptr);
    EXPECT_FALSE(start->IsEnabled());

    // The navigation buttons carry the arrow and the hand cursor.
    const wxString navigation[] = {"Card Information", "Services",
                                   "Help                                 "};
    // Each of the three Welcome-page buttons is looked up by its exact label, trailing spaces
    // included. Each must carry the shared arrow bitmap and the dark red text colour.
    for (const wxString &label : navigation) {
        wxButton *button = FindButton(pages->GetPage(0), label);
        ASSERT_NE(button, nullptr) << label;
        EXPECT_TRUE(SameBitmap(button->GetBitmap(), *arrow_png_to_wx_bitmap())) << label;
        EXPECT_EQ(button->GetForegroundColour(), wxColour(145, 0, 2));
    }
    // Exactly one picture on the Welcome page. In English it is the welcome_PNG image; the
    // Kaldoran window shows welcome_kd_PNG instead.
    auto pictures = FindAll<wxStaticBitmap>(pages->GetPage(0));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_TRUE(SameBitmap(pictures[0]->GetBitmap(), *welcome_PNG_to_wx_bitmap()));
}

// The mnemonic of a menu label: the character after its single '&'.
wxChar MnemonicOf(const wxString &label)
{
    // The loop stops one character early because a trailing '&' has nothing after it. A "&&" pair
    // is a literal ampersand, so both characters are skipped. For "Save && &Load", the first pair
    // is skipped and 'L' is returned. The result is upper-cased so that 'l' and 'L' collide, and 0
    // means no mnemonic was found.
    for (size_t i = 0; i + 1 < label.length(); ++i) {
        if (label[i] != '&')
            continue;
        if (label[i + 1] != '&')
            return wxToupper(label[i + 1]);
        ++i;
    }
    return 0;
}

// Every menu title and every item of a menu has a mnemonic of its own, so
// that its key reaches it at once.
void ExpectDistinctMnemonics(wxMenuBar *bar)
{
    // Group 0 holds the menu-bar titles. Each menu and each submenu then gets a group of its own,
    // because mnemonics only have to be distinct among siblings.
    std::vector<std::vector<wxString>> groups(1);
    for (size_t i = 0; i < bar->GetMenuCount(); ++i)
        groups[0].push_back(bar->GetMenuLabel(i));
    // `menus` works as a queue. Submenus found while scanning are appended to it, and the loop
    // rereads its size, so nested menus at any depth are visited.
    std::vector<wxMenu *> menus;
    for (size_t i = 0; i < bar->GetMenuCount(); ++i)
        menus.push_back(bar->GetMenu(i));
    for (size_t m = 0; m < menus.size(); ++m) {
        groups.emplace_back();
        for (wxMenuItem *item : menus[m]->GetMenuItems()) {
            if (item->IsSeparator())
                continue;
            // GetItemLabel keeps the '&' markers, which MnemonicOf needs. GetItemLabelText would
            // strip them.
            groups.back().push_back(item->GetItemLabel());
            if (item->IsSubMenu())
                menus.push_back(item->GetSubMenu());
        }
    }
    for (const auto &labels : groups) {
        // A new map for each group, so the same key in two different menus is allowed.
        std::map<wxChar, wxString> seen;
        for (const wxString &label : labels) {
            const wxChar key = MnemonicOf(label);
            EXPECT_NE(key, 0) << label;
            // emplace refuses a key that is already present. `at` then points to the label that
            // took the key first, and both labels are named in the failure.
            const auto [at, added] = seen.emplace(key, label);
            EXPECT_TRUE(added) << label << " and " << at->second;
        }
    }
}

TEST(MainWindow, Menus)
{
    wxMenuBar *bar = Frame()->GetMenuBar();
    // Three menus. Their labels are compared without the '&' markers, and their mnemonics are
    // checked apart from that.
    ASSERT_EQ(bar->GetMenuCount(), 3u);
    EXPECT_EQ(bar->GetMenuLabelText(0), "Settings");
    EXPECT_EQ(bar->GetMenuLabelText(1), "Card");
    EXPECT_EQ(bar->GetMenuLabelText(2), "Help");
    ExpectDistinctMnemonics(bar);

    // Columns are the command id, the label without markers, the status-bar help text, and whether
    // the item shows a bitmap.
    const struct {
        int id;
        const char *label;
        const char *help;
        bool image;
    } items[] = {
        {1000, "Card Reader", "Select your prefered smart card reader", true},
        {1001, "Network", "Network settings to be use by Services panel", false},
        {1002, "English", "Choose English as a display language", true},
        {1003, "Kaldoran", "Choose Kaldoran as a display language", true},
        {wxID_EXIT, "Exit", "Exit eID-KD Middleware", true},
        {1004, "Help Contents", "Display help for eID-KD Middleware", true},
        {1005, "Logs", "Display logs for eID-KD Middleware", true},
        {wxID_ABOUT, "About", "About eID-KD Middleware", true},
        {ID_MENU_TEST_PIN1, "Test PIN1...", "Check the PIN1 of the card without changing it",
         false},
        {ID_MENU_TEST_PIN2, "Test PIN2...", "Check the PIN2 of the card without changing it",
         false},
        {ID_MENU_SUPPORT_REPORT, "Save support report...",
         "Save a report on this computer and its card readers for the support", false},
    };
    for (const auto &item : items) {
        // wxMenuBar::FindItem searches submenus too. This is how the language items inside
        // Settings › Language are found by id.
        wxMenuItem *found = bar->FindItem(item.id);
        ASSERT_NE(found, nullptr) << item.label;
        EXPECT_EQ(found->GetItemLabelText(), item.label);
        EXPECT_EQ(found->GetHelp(), item.help);
        EXPECT_EQ(found->GetBitmap().IsOk(), item.image) << item.label;
    }
    // English and Kaldoran live in the Language submenu of Settings.
    wxMenu *settings = bar->GetMenu(0);
    // The inner FindItem returns the id of the "Language" item, and the outer one turns that id
    // into the item itself.
    wxMenuItem *language = settings->FindItem(settings->FindItem("Language"));
    ASSERT_NE(language, nullptr);
    ASSERT_TRUE(language->IsSubMenu());
    EXPECT_NE(language->GetSubMenu()->FindItem(1002), nullptr);
    EXPECT_NE(language->GetSubMenu()->FindItem(1003), nullptr);
    // The support report comes after the Help menu's earlier items.
    EXPECT_EQ(bar->GetMenu(2)->FindItemByPosition(3)->GetId(), ID_MENU_SUPPORT_REPORT);

    // The PIN tests wait for a card.
    Frame()->UpdateWindowUI();
    EXPECT_FALSE(bar->FindItem(ID_MENU_TEST_PIN1)->IsEnabled());
    EXPECT_FALSE(bar->FindItem(ID_MENU_TEST_PIN2)->IsEnabled());
}

TEST(MainWindow, ExitClosesTheWindow)
{
    // The pointer is kept because Frame() no longer returns this window once it has closed.
    MyCardDeskFrame *const frame = Frame();
    ChooseMenu(wxID_EXIT);
    // wxWidgets destroys top-level windows at idle time. The frame must therefore still be queued
    // for deletion before ProcessPending runs.
    EXPECT_TRUE(wxPendingDelete.Member(frame)); // destroyed at idle time
    ProcessPending();
    EXPECT_EQ(wxTheApp->GetTopWindow(), nullptr);
    // The module was not touched by closing the window.
    EXPECT_FALSE(App().m_pkcs11Library.IsLoaded());

    // Every later test reaches the window through Frame(), so a new window is built before this
    // test ends.
    App().CreateGUI(wxDefaultPosition);
    ProcessPending();
    ASSERT_NE(Frame(), nullptr);
}

TEST(Images, SizesAndFormats)
{
    // Each row gives a name for failure messages, the accessor that returns the image, and its
    // expected size in pixels.
    const struct {
        const char *name;
        wxBitmap *(*bitmap)();
        int width, height;
    } images[] = {
        {"welcome_PNG", welcome_PNG_to_wx_bitmap, 398, 107},
        {"welcome_kd_PNG", welcome_kd_PNG_to_wx_bitmap, 398, 107},
        {"arrow_png", arrow_png_to_wx_bitmap, 100, 32},
        {"ok_png", ok_png_to_wx_bitmap, 24, 24},
        {"cancel_png", cancel_png_to_wx_bitmap, 24, 24},
        {"connecting_png", connecting_png_to_wx_bitmap, 24, 24},
        {"connected_png", connected_png_to_wx_bitmap, 24, 24},
        {"waiting_png", waiting_png_to_wx_bitmap, 24, 24},
        {"pinpad_png", pinpad_png_to_wx_bitmap, 32, 32},
        {"settings_png", settings_png_to_wx_bitmap, 16, 16},
        {"exit_png", exit_png_to_wx_bitmap, 16, 16},
        {"help_png", help_png_to_wx_bitmap, 16, 16},
        {"logs_png", logs_png_to_wx_bitmap, 16, 16},
        {"about_png", about_png_to_wx_bitmap, 16, 16},
        {"us_png", us_png_to_wx_bitmap, 16, 16},
        {"kd_png", kd_png_to_wx_bitmap, 16, 16},
        {"carddesk_ico", carddesk_ico_to_wx_bitmap, 32, 32},
        {"quorvane_png", quorvane_png_to_wx_bitmap, 145, 37},
    };
    for (const auto &image : images) {
        // A null or invalid bitmap stops this test at once, before GetSize is called on it.
        wxBitmap *bitmap = image.bitmap();
        ASSERT_TRUE(bitmap != nullptr && bitmap->IsOk()) << image.name;
        EXPECT_EQ(bitmap->GetSize(), wxSize(image.width, image.height)) << image.name;
        // One bitmap for the whole run.
        EXPECT_EQ(image.bitmap(), bitmap) << image.name;
    }
    // The Kaldoran welcome picture is a picture of its own.
    EXPECT_FALSE(SameBitmap(*welcome_PNG_to_wx_bitmap(), *welcome_kd_PNG_to_wx_bitmap()));
    // The application icon of the window.
    const wxIcon icon = Frame()->GetIcon();
    ASSERT_TRUE(icon.IsOk());
    EXPECT_EQ(icon.GetWidth(), 32);
    EXPECT_EQ(icon.GetHeight(), 32);
}

// --- Page changes -----------------------------------------------------------------

TEST(MainWindow, PageChangesQueueConnectEvents)
{
    MyCardDeskFrame *frame = Frame();
    wxNotebook *pages = MainNotebook();
    // The page is enabled so that it can be selected. It is disabled again at the end of the test,
    // because later tests expect it disabled.
    pages->GetPage(1)->Enable(true);

    std::vector<int> servicesEvents, certsEvents;
    // Taken here: the Services page's connection has tests of its own.
    auto onServices = [&](wxCommandEvent &event) { servicesEvents.push_back(event.GetId()); };
    // This handler calls Skip, so the frame's own handler for the certificate connection still
    // runs after the id is recorded.
    auto onCerts = [&](wxCommandEvent &event) {
        certsEvents.push_back(event.GetId());
        event.Skip();
    };
    frame->Bind(wxEVT_SERVICES_CONNECT, onServices);
    frame->Bind(wxEVT_CERTS_CONNECT, onCerts);

    // A module that knows no card: leaving the Welcome page looks for the
    // card first, finds none and stays.
    App().ReleasePkcs11Module();
    unlink(g_modulePath.c_str());
    ASSERT_TRUE(wxCopyFile(g_modules + "/p11_good.so", g_modulePath));

    // The queued event's id is the page being left. Going 1→2 queues a Services event with id 1,
    // and going 2→1 queues a certificate event with id 2. Moving to Welcome queues nothing.
    // Leaving Welcome is vetoed because there is no card, and the selection stays on 0.
    const struct {
        int from, to;
        std::vector<int> services; // identifiers of the queued events
        std::vector<int> certs;
        bool vetoed; // by the card check on leaving the Welcome page
    } cases[] = {
        {0, 2, {}, {}, true},  {1, 2, {1}, {}, false}, {2, 1, {}, {2}, false},
        {2, 0, {}, {}, false}, {0, 1, {}, {}, true},   {1, 0, {}, {}, false},
    };
    for (const auto &c : cases) {
        // ChangeSelection sends no page-changing events, so placing the notebook on `from` queues
        // nothing.
        pages->ChangeSelection(c.from); // no events
        ProcessPending();
        servicesEvents.clear();
        certsEvents.clear();
        std::vector<ShownMessage> shown;
        if (c.vetoed) {
            // Exactly one message box is expected, and wxTEST_DIALOG fails the test if a different
            // number appears. The veto comes from the handler of the page change that SetSelection
            // triggers.
            wxTEST_DIALOG(pages->SetSelection(c.to), ExpectMessage(shown));
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].message, "No smart card detected on your machine");
        } else {
            pages->SetSelection(c.to); // as a click on the tab
        }
        // Queued, not handled during the page change itself.
        EXPECT_TRUE(servicesEvents.empty() && certsEvents.empty()) << c.from << "->" << c.to;
        // The connect events are dispatched only here. The emptiness check just above proves they
        // were posted rather than handled during SetSelection.
        ProcessPending();
        EXPECT_EQ(pages->GetSelection(), c.vetoed ? c.from : c.to) << c.from << "->" << c.to;
        EXPECT_EQ(servicesEvents, c.services) << c.from << "->" << c.to;
        EXPECT_EQ(certsEvents, c.certs) << c.from << "->" << c.to;
    }
    // The module and its file are removed so that the ModuleBinding tests start with nothing
    // bound.
    App().ReleasePkcs11Module();
    unlink(g_modulePath.c_str());

    // The certificate notebook's page changes reach the same handler and are
    // ignored there.
    pages->ChangeSelection(2);
    servicesEvents.clear();
    certsEvents.clear();
    // These page changes reach the frame's page-change handler, which must queue nothing for them.
    CertificateNotebook()->SetSelection(2);
    CertificateNotebook()->SetSelection(0);
    ProcessPending();
    EXPECT_TRUE(servicesEvents.empty());
    EXPECT_TRUE(certsEvents.empty());

    // Unbinding lets the frame's own handlers act alone again in later tests. Page 0 and the
    // disabled Card Information page restore the state as built.
    frame->Unbind(wxEVT_SERVICES_CONNECT, onServices);
    frame->Unbind(wxEVT_CERTS_CONNECT, onCerts);
    pages->ChangeSelection(0);
    pages->GetPage(1)->Enable(false);
}

// --- Clearing the card data --------------------------------------------------------

// Fills the card pages as a card reading would.
void ShowFakeCard()
{
    // Enables everything that the card pages disable, fills every field, and enables every button.
    // ClearInformation then has something to undo.
    wxNotebook *pages = MainNotebook();
    wxNotebook *certificates = CertificateNotebook();
    pages->GetPage(1)->Enable(true);
    certificates->Enable(true);
    for (size_t i = 0; i < certificates->GetPageCount(); ++i) {
        certificates->GetPage(i)->Enable(true);
        // ChangeValue sets the text without sending a text-changed event, so no handler reacts to
        // these fake values.
        for (wxTextCtrl *field : FindAll<wxTextCtrl>(certificates->GetPage(i)))
            field->ChangeValue("value");
        for (wxButton *button : FindAll<wxButton>(certificates->GetPage(i)))
            button->Enable(true);
    }
    Frame()->SetStatusText("Connected to \"Reader 00 00\"");
    // Card Information is selected without events, which skips the card check that SetSelection
    // would trigger.
    pages->ChangeSelection(1);
}

TEST(MainWindow, ClearInformation)
{
    // ClearInformation(true) keeps page 1 selected, while false returns to the Welcome page. Both
    // calls must reset the fields, buttons, status text and check boxes in the same way.
    for (bool stayOnPage : {true, false}) {
        ShowFakeCard();
        Frame()->ClearInformation(stayOnPage);
        ProcessPending();

        wxNotebook *pages = MainNotebook();
        wxNotebook *certificates = CertificateNotebook();
        EXPECT_EQ(pages->GetSelection(), stayOnPage ? 1 : 0) << stayOnPage;
        EXPECT_FALSE(pages->GetPage(1)->IsEnabled());
        EXPECT_FALSE(certificates->IsEnabled());
        EXPECT_EQ(Frame()->GetStatusBar()->GetStatusText(0), "Not connected");
        for (size_t i = 0; i < certificates->GetPageCount(); ++i) {
            for (wxTextCtrl *field : FindAll<wxTextCtrl>(certificates->GetPage(i)))
                EXPECT_TRUE(field->IsEmpty()) << i;
            for (wxButton *button : FindAll<wxButton>(certificates->GetPage(i)))
                EXPECT_FALSE(button->IsEnabled()) << i << " " << button->GetLabel();
        }
        EXPECT_FALSE(certificates->GetPage(0)->IsEnabled());
        EXPECT_FALSE(certificates->GetPage(1)->IsEnabled());
        for (wxCheckBox *checkBox : FindAll<wxCheckBox>(pages->GetPage(2)))
            EXPECT_FALSE(checkBox->IsShown());
    }
}

// --- Message boxes --------------------------------------------------------------------

TEST(MainWindow, MessageBoxes)
{
    // The expectations are consumed in order, one for each box. An optional second argument gives
    // the button pressed. Without it the box is answered with OK, which is what answers[0]
    // receives.
    std::vector<ShownMessage> shown;
    int answers[3] = {};
    // Error's second argument switches the box to Yes/No, and the call returns the button the
    // expectation chose.
    wxTEST_DIALOG(
        {
            answers[0] = Frame()->Error("first");
            answers[1] = Frame()->Error("second", true);
            answers[2] = Frame()->Error("third", true);
            Frame()->Warning("fourth");
            Frame()->Info("fifth");
        },
        ExpectMessage(shown), ExpectMessage(shown, wxID_YES), ExpectMessage(shown, wxID_NO),
        ExpectMessage(shown), ExpectMessage(shown));
    EXPECT_EQ(answers[0], wxID_OK);
    EXPECT_EQ(answers[1], wxID_YES);
    EXPECT_EQ(answers[2], wxID_NO);

    const struct {
        const char *caption;
        const char *message;
        long buttons;
        long icon;
    } expected[] = {
        {"Error", "first", wxOK, wxICON_ERROR},
        {"Error", "second", wxYES_NO, wxICON_ERROR},
        {"Error", "third", wxYES_NO, wxICON_ERROR},
        {"Warning", "fourth", wxOK, wxICON_WARNING},
        {"Information", "fifth", wxOK, wxICON_INFORMATION},
    };
    ASSERT_EQ(shown.size(), 5u);
    for (size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i].caption, expected[i].caption) << i;
        EXPECT_EQ(shown[i].message, expected[i].message) << i;
        // Only the button bits are compared, so other style flags on the box do not matter.
        EXPECT_EQ(shown[i].style & (wxOK | wxYES_NO), expected[i].buttons) << i;
        // The icon is tested as a single bit that must be set, not as an exact style value.
        EXPECT_TRUE(shown[i].style & expected[i].icon) << i;
    }
}

TEST(MainWindow, FormattedMessagesAreCutToTheBuffer)
{
    // 5000 characters plus the "!" will not fit. The result comes back cut to 2047 characters, so
    // the "!" is lost.
    const wxString longText(5000, 'x');
    const wchar_t *text = MyCardDeskFrame::FormatMessage("%s!", longText);
    // FormatMessage returns the shared static buffer g_buffer, so each call overwrites the text of
    // the previous one.
    EXPECT_EQ(text, MyCardDeskFrame::g_buffer);
    EXPECT_EQ(std::wcslen(text), 2047u);
    EXPECT_EQ(std::wstring(MyCardDeskFrame::FormatMessage("Error %s occured", L"CKR_X")),
              L"Error CKR_X occured");
}

// --- Return-code names ----------------------------------------------------------------

TEST(CryptokiNames, Table)
{
    // Unknown codes appear as "0x" followed by eight upper-case hexadecimal digits, for example
    // 0x8000ABCD. Known codes give their CKR_ name, and 0 gives "No error".
    const struct {
        CK_RV rv;
        const wchar_t *name;
    } cases[] = {
        {0x000, L"No error"},
        {0x001, L"CKR_CANCEL"},
        {0x003, L"CKR_SLOT_ID_INVALID"},
        {0x004, L"0x00000004"}, // a gap in the numbering
        {0x00A, L"CKR_CANT_LOCK"},
        {0x0A0, L"CKR_PIN_INCORRECT"},
        {0x0A4, L"CKR_PIN_LOCKED"},
        {0x0F0, L"CKR_UNWRAPPING_KEY_HANDLE_INVALID"},
        {0x150, L"CKR_BUFFER_TOO_SMALL"},
        {0x191, L"CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x1A1, L"CKR_MUTEX_NOT_LOCKED"},
        {0x200, L"CKR_FUNCTION_REJECTED"},
        // Codes of later PKCS#11 versions are not names of this table.
        {0x1B0, L"0x000001B0"},
        {0x1B8, L"0x000001B8"},
        {0x80000000, L"0x80000000"},
        {0x8000ABCD, L"0x8000ABCD"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(std::wstring(CK_RVtoName(c.rv)), c.name) << std::hex << c.rv;

    // Exactly the 85 codes of v2.20 have names.
    int named = 0;
    // rfind(L"CKR_", 0) == 0 is a prefix test. The scan covers codes 1 to 0x300, so CKR_OK at 0 is
    // left out of the count.
    for (CK_RV rv = 1; rv <= 0x300; ++rv)
        if (std::wstring(CK_RVtoName(rv)).rfind(L"CKR_", 0) == 0)
            ++named;
    EXPECT_EQ(named, 84); // and CKR_OK, whose text is "No error"

    // Unknown codes share one buffer.
    const wchar_t *first = CK_RVtoName(0x1B8);
    EXPECT_EQ(first, CK_RVtoName(0x9999));
    EXPECT_EQ(std::wstring(first), L"0x00009999");
}

// --- The module binding --------------------------------------------------------------

class ModuleBinding : public ::testing::Test
{
protected:
    // Each test starts unbound, with no module file and an empty event log. The environment
    // variable names the file that ModuleEvents reads back.
    void SetUp() override
    {
        App().ReleasePkcs11Module();
        unlink(g_modulePath.c_str());
        m_moduleLog = g_home + "/module.log";
        unlink(m_moduleLog.c_str());
        setenv("CARDDESK_TEST_MODULE_LOG", m_moduleLog.c_str(), 1);
    }

    // Releases the module even when a test failed midway, so that the next test does not inherit a
    // bound library.
    void TearDown() override
    {
        App().ReleasePkcs11Module();
        unsetenv("CARDDESK_TEST_MODULE_LOG");
    }

    // Puts a stand-in module where CardDesk looks for it (a new file, so that
    // a library loaded before is not taken for it).
    void InstallModule(const std::string &kind)
    {
        // The old file is unlinked first, so the copy is a new file rather than a rewrite of the
        // one a library may still have open.
        unlink(g_modulePath.c_str());
        ASSERT_TRUE(wxCopyFile(g_modules + "/p11_" + kind + ".so", g_modulePath));
    }

    std::string ModuleEvents() const { return ReadFile(m_moduleLog); }

    // One access to a module that cannot be used: it fails with one error box,
    // given back in `shown`.
    void ExpectFailedAccess(std::vector<ShownMessage> &shown)
    {
        // `ok` starts true, so the check below also fails if the assignment inside wxTEST_DIALOG
        // never ran.
        bool ok = true;
        wxTEST_DIALOG(ok = Frame()->InitializePkcs11Module(), ExpectMessage(shown));
        EXPECT_FALSE(ok);
        // A fatal assertion, so callers wrap this in ASSERT_NO_FATAL_FAILURE to stop before they
        // index `shown[0]`.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "Error");
    }

    // Bound means both a loaded library and a wrapper object. A module that fails to bind must
    // leave neither.
    bool Bound() const { return App().m_pkcs11Library.IsLoaded() && App().m_cryptoki != nullptr; }

    std::string m_moduleLog;
};

TEST_F(ModuleBinding, MissingFileIsReportedOnEveryAttempt)
{
    // Two attempts. Nothing about the failure is remembered, so the second attempt must show the
    // same box and write the same single record.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // LogWatch is created inside the loop, so each attempt sees only its own records.
        LogWatch log;
        std::vector<ShownMessage> shown;
        ASSERT_NO_FATAL_FAILURE(ExpectFailedAccess(shown));
        EXPECT_FALSE(Bound());
        EXPECT_TRUE(shown[0].style & wxICON_ERROR);
        const wxString prefix =
            "The PKCS#11 module couldn't be loaded. Please check your installation.\nError ";
        EXPECT_TRUE(shown[0].message.StartsWith(prefix)) << shown[0].message;
        EXPECT_NE(shown[0].message.find("No such file or directory"), wxString::npos)
            << shown[0].message;

        const auto records = log.Records();
        ASSERT_EQ(records.size(), 1u);
        // The record repeats the box's error text after the prefix, in quotes. For a message
        // ending in "Error X", the record is "Failed to load <path>. Error \"X\"".
        EXPECT_EQ(records[0], "Failed to load " + g_modulePath + ". Error \""
                                  + shown[0].message.Mid(prefix.length()).ToStdString() + "\"");
    }
}

// A module that cannot be bound is reported at each access and unloaded
// without a single call, so the shutdown finds nothing to finalise; a
// corrected module is picked up without a restart.
TEST_F(ModuleBinding, ModuleThatCannotBeBoundIsReportedAndUnloaded)
{
    // For each module kind there is the expected box text and the log record that follows the
    // "loaded OK" record.
    struct Case {
        const char *module;
        std::string box;
        std::string record;
    } const cases[] = {
        {"no_entry",
         "\"C_GetFunctionList\" Entry point missing from the PKCS#11 dll. Please check your "
         "installation.",
         "Unexpected fatal error : Entry point \"C_GetFunctionList\" not found on " + g_modulePath},
        {"list_fails",
         "C_GetFunctionList failed with error CKR_FUNCTION_FAILED. Please check your installation.",
         "Unexpected fatal error : \"C_GetFunctionList\" failed with error CKR_FUNCTION_FAILED."},
        // C_GetFunctionList succeeds but gives no list: a failed C_GetFunctionList.
        {"null_list",
         "C_GetFunctionList failed with error CKR_GENERAL_ERROR. Please check your installation.",
         "Unexpected fatal error : \"C_GetFunctionList\" failed with error CKR_GENERAL_ERROR."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        // The module event log is emptied for each case, so ModuleEvents holds only this case's
        // loads and unloads.
        WriteFile(m_moduleLog, "");
        InstallModule(c.module);
        // Each attempt loads and unloads the library again. The events below therefore show two
        // load/unload pairs, with no C_Initialize and no C_Finalize.
        for (int attempt = 0; attempt < 2; ++attempt) {
            LogWatch log;
            std::vector<ShownMessage> shown;
            ASSERT_NO_FATAL_FAILURE(ExpectFailedAccess(shown));
            EXPECT_FALSE(App().m_pkcs11Library.IsLoaded());
            EXPECT_EQ(App().m_cryptoki, nullptr);
            EXPECT_EQ(shown[0].message, c.box);
            EXPECT_EQ(log.Records(),
                      (std::vector<std::string> {g_modulePath + " loaded OK", c.record}));
        }
        // Nothing is bound at this point, so the release adds no event, which the check below
        // confirms.
        App().ReleasePkcs11Module();
        EXPECT_EQ(ModuleEvents(), "load\nunload\nload\nunload\n");

        // After a failed module, the corrected module binds on the next access without any
        // restart.
        InstallModule("good");
        EXPECT_TRUE(Frame()->InitializePkcs11Module());
        EXPECT_TRUE(Bound());
        App().ReleasePkcs11Module();
    }
}

// C_Initialize fails the first time and succeeds the second time. The library is loaded only once,
// and the wrapper created with it is reused for the retry.
TEST_F(ModuleBinding, FailedInitialisationIsTriedAgainAtTheNextAccess)
{
    InstallModule("init_fails_once");
    LogWatch log;
    std::vector<ShownMessage> shown;
    bool ok = true;
    wxTEST_DIALOG(ok = Frame()->InitializePkcs11Module(), ExpectMessage(shown));
    EXPECT_FALSE(ok);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message,
              "Error CKR_DEVICE_ERROR occured while initilizing the PKCS#11 module.");
    // Library and wrapper stay.
    EXPECT_TRUE(Bound());

    EXPECT_TRUE(Frame()->InitializePkcs11Module());
    EXPECT_EQ(log.Records(),
              (std::vector<std::string> {
                  g_modulePath + " loaded OK", "CCryptoki object created successfully",
                  "Error CKR_DEVICE_ERROR occured while initilizing the PKCS#11 module.",
                  "PKCS#11 initialization OK"}));
    EXPECT_EQ(ModuleEvents(),
              "load\nC_Initialize(CKF_OS_LOCKING_OK)\nC_Initialize(CKF_OS_LOCKING_OK)\n");
}

// The module is used from worker threads too: it is asked to lock, and one
// that cannot is still used.
TEST_F(ModuleBinding, ModuleThatCannotLockIsInitialisedWithoutArguments)
{
    // The first C_Initialize asks for OS locking and the module refuses. A second C_Initialize
    // with no arguments is then made, and it succeeds.
    InstallModule("cant_lock");
    LogWatch log;
    EXPECT_TRUE(Frame()->InitializePkcs11Module());
    EXPECT_EQ(ModuleEvents(), "load\nC_Initialize(CKF_OS_LOCKING_OK)\nC_Initialize(NULL)\n");
    EXPECT_EQ(log.Records(),
              (std::vector<std::string> {
                  g_modulePath + " loaded OK", "CCryptoki object created successfully",
                  "The PKCS#11 module cannot lock for threads (CKR_CANT_LOCK): it is used by one "
                  "thread at a time",
                  "PKCS#11 initialization OK"}));
}

TEST_F(ModuleBinding, AlreadyInitialisedModuleIsUsedSilently)
{
    // This module reports that it is already initialised. Both accesses succeed with no box and
    // without the "initialization OK" record.
    InstallModule("already_initialized");
    LogWatch log;
    EXPECT_TRUE(Frame()->InitializePkcs11Module());
    EXPECT_TRUE(Frame()->InitializePkcs11Module());
    EXPECT_TRUE(Bound());
    EXPECT_EQ(log.Records(), (std::vector<std::string> {g_modulePath + " loaded OK",
                                                        "CCryptoki object created successfully"}));
}

TEST_F(ModuleBinding, BoundOnceFinalisedAndUnloadedOnRelease)
{
    // Every access calls C_Initialize again, which gives two records and two C_Initialize events.
    // The library is loaded only once.
    InstallModule("good");
    LogWatch log;
    EXPECT_TRUE(Frame()->InitializePkcs11Module());
    EXPECT_TRUE(Frame()->InitializePkcs11Module());
    EXPECT_EQ(log.Records(), (std::vector<std::string> {g_modulePath + " loaded OK",
                                                        "CCryptoki object created successfully",
                                                        "PKCS#11 initialization OK",
                                                        "PKCS#11 initialization OK"}));

    // Release calls C_Finalize once and then unloads the library, in that order.
    App().ReleasePkcs11Module();
    EXPECT_FALSE(App().m_pkcs11Library.IsLoaded());
    EXPECT_EQ(App().m_cryptoki, nullptr);
    EXPECT_EQ(ModuleEvents(), "load\nC_Initialize(CKF_OS_LOCKING_OK)\nC_Initialize(CKF_OS_LOCKING_"
                              "OK)\nC_Finalize\nunload\n");

    // Nothing bound: nothing to finalise.
    App().ReleasePkcs11Module();
    EXPECT_EQ(ModuleEvents(), "load\nC_Initialize(CKF_OS_LOCKING_OK)\nC_Initialize(CKF_OS_LOCKING_"
                              "OK)\nC_Finalize\nunload\n");
}

// The window's preferred reader.
struct PreferredReader : MyCardDeskFrame {
    // Naming the member through the derived class gets past protected access, and the member
    // pointer is then applied to any MyCardDeskFrame. PreferredReader itself is never
    // instantiated.
    static wxString &Of(MyCardDeskFrame *f) { return f->*(&PreferredReader::m_preferredReader); }
};

TEST_F(ModuleBinding, CardPulledBetweenTheTwoSlotCounts)
{
    // Two slots with a card are counted, then the list comes back empty:
    // there is no card, whether a reader is preferred or not.
    InstallModule("slots_vanish");
    // The case is run once with no preferred reader and once with a named one. Both paths must
    // reach the same "no card" outcome.
    for (const wxString preferred : {"", "Kaldor Test Reader 00 00"}) {
        PreferredReader::Of(Frame()) = preferred;
        LogWatch log;
        std::vector<ShownMessage> shown;
        // Clicking the Welcome button for Card Information runs the same card check that leaving
        // the Welcome tab does.
        wxTEST_DIALOG(Click(FindButton(MainNotebook()->GetPage(0), "Card Information")),
                      ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 1u) << preferred;
        EXPECT_EQ(shown[0].caption, "Warning") << preferred;
        EXPECT_EQ(shown[0].message, "No smart card detected on your machine") << preferred;
        const auto records = log.Records();
        ASSERT_FALSE(records.empty()) << preferred;
        // Only the last record is checked. Earlier records depend on how many slots the module
        // reports.
        EXPECT_EQ(records.back(), "No smart card detected on your machine") << preferred;
        EXPECT_EQ(MainNotebook()->GetSelection(), 0) << preferred;
    }
    PreferredReader::Of(Frame()).clear();
}

// --- Languages ---------------------------------------------------------------------------

class Languages : public ModuleBinding
{
protected:
    // The window is reset to English before the module is released. ResetToEnglish rebuilds the
    // window only if the stored language changed.
    void TearDown() override
    {
        ResetToEnglish();
        ModuleBinding::TearDown();
    }
};

TEST_F(Languages, SwitchRebuildsTheWindowAndKeepsTheModule)
{
    InstallModule("good");
    ASSERT_TRUE(Frame()->InitializePkcs11Module());
    // The wrapper is kept so the test can show that switching languages does not create a new one.
    CCryptoki *const wrapper = App().m_cryptoki;

    MainNotebook()->GetPage(1)->Enable(true);
    // ChangeSelection avoids the Welcome card check. The switch must still land on Welcome
    // afterwards.
    MainNotebook()->ChangeSelection(2); // the Services page, without its card check
    ProcessPending();

    // The language in use: nothing happens.
    MyCardDeskFrame *const english = Frame();
    {
        LogWatch log;
        // Choosing English while English is already in use must not rebuild the window or write
        // any log record.
        wxCommandEvent event(wxEVT_MENU, 1002);
        english->ProcessWindowEvent(event);
        ProcessPending();
        EXPECT_EQ(Frame(), english);
        EXPECT_TRUE(log.Records().empty());
    }

    LogWatch log;
    // Choosing Kaldoran rebuilds the window, and ProcessPending completes the replacement of the
    // old frame.
    ChooseMenu(1003);
    ProcessPending();
    MyCardDeskFrame *const kaldoran = Frame();
    ASSERT_NE(kaldoran, nullptr);
    EXPECT_NE(kaldoran, english);
    EXPECT_EQ(wxTheApp->GetTopWindow(), kaldoran);
    EXPECT_EQ(StoredLanguage(), LANGUAGE_ID_KALDORAN);
    EXPECT_EQ(log.Records(), std::vector<std::string> {"New GUI language = Kaldoran"});

    // The new window speaks Kaldoran, shows no card and the Welcome page.
    EXPECT_EQ(kaldoran->GetTitle(), wxString::FromUTF8("eID-KD Mezvara"));
    EXPECT_EQ(MainNotebook()->GetPageText(0), wxString::FromUTF8("Bonvenë"));
    EXPECT_EQ(MainNotebook()->GetSelection(), 0);
    EXPECT_FALSE(MainNotebook()->GetPage(1)->IsEnabled());
    EXPECT_EQ(kaldoran->GetStatusBar()->GetStatusText(0), wxString::FromUTF8("Ne spojenë"));
    auto pictures = FindAll<wxStaticBitmap>(MainNotebook()->GetPage(0));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_TRUE(SameBitmap(pictures[0]->GetBitmap(), *welcome_kd_PNG_to_wx_bitmap()));
    EXPECT_EQ(kaldoran->GetSize(), wxSize(600, 600));
    EXPECT_EQ(kaldoran->GetMenuBar()->GetMenuLabelText(1), "Karto");
    ExpectDistinctMnemonics(kaldoran->GetMenuBar());
    // About names the build's version in the catalogue's form.
    std::vector<wxString> aboutTexts;
    // The About dialog is opened from the Kaldoran window. Its labels are collected while it is
    // shown.
    wxTEST_DIALOG(ChooseMenu(wxID_ABOUT), ExpectAbout([&](MyCardDeskAboutDlg *dialog) {
                      for (wxStaticText *text : FindAll<wxStaticText>(dialog))
                          aboutTexts.push_back(text->GetLabel());
                  }));
    EXPECT_NE(std::find(aboutTexts.begin(), aboutTexts.end(),
                        wxString::FromUTF8("eID-KD Mezvara " CARDDESK_VERSION)),
              aboutTexts.end());

    // The module stays bound: no new load record at the next access.
    EXPECT_EQ(App().m_cryptoki, wrapper);
    LogWatch access;
    EXPECT_TRUE(kaldoran->InitializePkcs11Module());
    EXPECT_EQ(access.Records(), std::vector<std::string> {"PKCS#11 initialization OK"});

    // Boxes speak Kaldoran, the log stays English.
    std::vector<ShownMessage> shown;
    // The module is released and a failing one installed, so that a Kaldoran error box can be
    // seen. The log record is checked in English.
    App().ReleasePkcs11Module();
    InstallModule("list_fails");
    LogWatch failure;
    wxTEST_DIALOG(kaldoran->InitializePkcs11Module(), ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, wxString::FromUTF8("Falë"));
    EXPECT_EQ(shown[0].message,
              wxString::FromUTF8("C_GetFunctionList nesukë s falë CKR_FUNCTION_FAILED. Velim "
                                 "provjerë tuan instalaciju."));
    EXPECT_EQ(failure.Records().back(),
              "Unexpected fatal error : \"C_GetFunctionList\" failed with error "
              "CKR_FUNCTION_FAILED.");
    // The name for code 0 follows the language in use, while the CKR_ names stay as they are.
    EXPECT_EQ(std::wstring(CK_RVtoName(0)), L"Ne falë");

    // And back.
    ChooseMenu(1002);
    ProcessPending();
    EXPECT_EQ(StoredLanguage(), LANGUAGE_ID_ENGLISH_US);
    EXPECT_EQ(Frame()->GetTitle(), "eID-KD Middleware");
}

TEST_F(Languages, OldKaldoranNumberShowsTheKaldoranWelcome)
{
    SetStoredLanguage(LANGUAGE_ID_KALDORAN_OLD);
    EXPECT_EQ(App().InitLanguages(), LANGUAGE_ID_KALDORAN);
    App().CreateGUI(wxDefaultPosition);
    ProcessPending();
    EXPECT_EQ(StoredLanguage(), LANGUAGE_ID_KALDORAN_OLD);
    auto pictures = FindAll<wxStaticBitmap>(MainNotebook()->GetPage(0));
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_TRUE(SameBitmap(pictures[0]->GetBitmap(), *welcome_kd_PNG_to_wx_bitmap()));

    // Choosing Kaldoran again changes nothing.
    MyCardDeskFrame *const before = Frame();
    // The language in effect is already Kaldoran, so choosing it does nothing and the old stored
    // number stays.
    ChooseMenu(1003);
    ProcessPending();
    EXPECT_EQ(Frame(), before);
    EXPECT_EQ(StoredLanguage(), LANGUAGE_ID_KALDORAN_OLD);
}

// --- Help, logs and About ------------------------------------------------------------------

// Stand-ins for the desktop's programs on a PATH of their own; each records
// its arguments, one per line, in <name>.args and fails.
class Viewers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Kept so that TearDown can restore PATH. An unset PATH is restored as empty.
        m_savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The directory is named after the test, so no test sees another test's .args files.
        m_dir = g_home + "/bin-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        wxFileName::Mkdir(m_dir, 0755, wxPATH_MKDIR_FULL);
        // PATH is replaced, not extended, so only the scripts added by AddProgram can be found.
        setenv("PATH", m_dir.c_str(), 1);
        // Started elsewhere, the program still finds its files beside itself.
        m_savedCwd = wxGetCwd();
        // The working directory becomes "/". Files that the program looks for beside its
        // executable are then not found through the working directory.
        wxSetWorkingDirectory("/");
    }

    void TearDown() override
    {
        setenv("PATH", m_savedPath.c_str(), 1);
        wxSetWorkingDirectory(m_savedCwd);
        // The Help test stores several language numbers, and some of them are not English.
        SetStoredLanguage(LANGUAGE_ID_ENGLISH_US);
    }

    void AddProgram(const std::string &name)
    {
        // The script writes each argument on its own line to a .tmp file and then renames it. The
        // .args file therefore appears only when it is complete, and Arguments never reads half of
        // it.
        WriteFile(m_dir + "/" + name,
                  "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"${0%/*}/" + name
                      + ".args.tmp\"\n/bin/mv \"${0%/*}/" + name + ".args.tmp\" \"${0%/*}/" + name
                      + ".args\"\nexit 1\n",
                  0755);
    }

    // The arguments a stand-in was started with (waits for it).
    std::string Arguments(const std::string &name)
    {
        const std::string path = m_dir + "/" + name + ".args";
        // Waits at most 100 × 50 ms, about 5 s. Pending events are processed while waiting so the
        // program's process handling can run. If the file never appears, the result is an empty
        // string.
        for (int i = 0; i < 100 && !wxFileExists(path); ++i) {
            wxMilliSleep(50);
            wxTheApp->ProcessPendingEvents();
        }
        std::string text = ReadFile(path);
        // The file is deleted so that the next call waits for a new run. Tests read "xdg-open"
        // twice in a row this way.
        unlink(path.c_str());
        return text;
    }

    bool Started(const std::string &name) const
    {
        // Checks only once, without waiting. It is used after the other Arguments calls have
        // already waited.
        return wxFileExists(m_dir + "/" + name + ".args");
    }

    static std::string ExeDir()
    {
        return wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath().ToStdString();
    }

    std::string m_dir;
    std::string m_savedPath;
    wxString m_savedCwd;
};

// The desktop opener gets a path or a file URL.
::testing::AssertionResult Names(const std::string &arguments, const std::string &path)
{
    if (arguments == path + "\n" || arguments == "file://" + path + "\n")
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "arguments \"" << arguments << "\", expected " << path;
}

TEST_F(Viewers, HelpOpensThePageOfTheLanguage)
{
    AddProgram("xdg-open");
    AddProgram("firefox");
    // The stored number, with -1 meaning the entry is deleted, and the help page expected under
    // the executable's directory. Only the two Kaldoran numbers give the kd page. The number 61
    // and no entry at all both give the English page.
    const struct {
        long stored; // -1: none stored
        const char *page;
    } cases[] = {
        {LANGUAGE_ID_ENGLISH_US, "/help/en/index.htm"},
        {LANGUAGE_ID_KALDORAN, "/help/kd/index.htm"},
        {LANGUAGE_ID_KALDORAN_OLD, "/help/kd/index.htm"},
        {61, "/help/en/index.htm"},
        {-1, "/help/en/index.htm"},
    };
    for (const auto &c : cases) {
        if (c.stored < 0)
            App().m_userConfig->DeleteEntry(kLanguageKey);
        else
            SetStoredLanguage(c.stored);
        // The page is resolved beside the executable even though the working directory is "/".
        const std::string page = ExeDir() + c.page;
        // The button and the menu item open the same page.
        Click(FindButton(MainNotebook()->GetPage(0), "Help                                 "));
        EXPECT_TRUE(Names(Arguments("xdg-open"), page)) << c.stored;
        ChooseMenu(1004);
        EXPECT_TRUE(Names(Arguments("xdg-open"), page)) << c.stored;
    }
    // The opener was found, so the fallback program was never started.
    EXPECT_FALSE(Started("firefox"));
}

TEST_F(Viewers, WithoutTheDesktopOpenerTheFallbacksAreStarted)
{
    // With no xdg-open on PATH, Help goes to the browser fallback with a plain path, and Logs goes
    // to the editor fallback.
    AddProgram("firefox");
    AddProgram("gedit");
    Click(FindButton(MainNotebook()->GetPage(0), "Help                                 "));
    EXPECT_EQ(Arguments("firefox"), ExeDir() + "/help/en/index.htm\n");
    ChooseMenu(1005);
    EXPECT_EQ(Arguments("gedit"), App().m_logFilePath.ToStdString() + "\n");
}

TEST_F(Viewers, LogsOpenTheLogFile)
{
    // With the opener present, Logs must use it and never the editor fallback.
    AddProgram("xdg-open");
    AddProgram("gedit");
    ChooseMenu(1005);
    EXPECT_TRUE(Names(Arguments("xdg-open"), App().m_logFilePath.ToStdString()));
    // The log file sits under the private HOME in .CardDesk-data.
    EXPECT_EQ(App().m_logFilePath, wxString(g_home + "/.CardDesk-data/CardDeskLogs.txt"));
    EXPECT_FALSE(Started("gedit"));
}

TEST_F(Viewers, AboutDialogAndItsLinks)
{
    AddProgram("xdg-open");
    AddProgram("gedit");
    AddProgram("firefox");
    wxString title, officeAddress;
    std::vector<wxString> texts;
    bool developersCollapsed = false;
    std::string changes, office;
    // Everything is read and clicked inside the callback, because the dialog is closed with OK
    // when the callback returns.
    wxTEST_DIALOG(ChooseMenu(wxID_ABOUT), ExpectAbout([&](MyCardDeskAboutDlg *dialog) {
                      title = dialog->GetTitle();
                      for (wxStaticText *text : FindAll<wxStaticText>(dialog))
                          texts.push_back(text->GetLabel());
                      auto panes = FindAll<wxCollapsiblePane>(dialog);
                      // Stays false unless there is exactly one collapsible pane and it is
                      // collapsed.
                      developersCollapsed = panes.size() == 1 && panes[0]->IsCollapsed();
                      auto links = FindAll<wxHyperlinkCtrl>(dialog);
                      // An ASSERT inside the callback returns only from the callback. The dialog
                      // is still closed with OK, and the checks after wxTEST_DIALOG then fail on
                      // the empty values.
                      ASSERT_EQ(links.size(), 2u);
                      officeAddress = links[0]->GetURL();
                      EXPECT_EQ(links[1]->GetLabel(), "Version History");
                      EXPECT_EQ(links[1]->GetURL(), "CHANGES.txt");
                      // Each link index maps to the string that receives the opener's arguments
                      // for that link.
                      std::string *opened[] = {&office, &changes};
                      for (int i = 0; i < 2; ++i) {
                          // The hyperlink event is sent as a click on the link would send it. The
                          // dialog's handler then starts the opener, and Arguments waits for the
                          // opener before the dialog closes.
                          wxHyperlinkEvent event(links[i], links[i]->GetId(), links[i]->GetURL());
                          links[i]->ProcessWindowEvent(event);
                          *opened[i] = Arguments("xdg-open");
                      }
                  }));
    EXPECT_EQ(title, "About eID-KD Middleware");
    // The version of this build, not one written into the dialog.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "eID-KD Middleware " CARDDESK_VERSION),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "eID-KD Middleware"), texts.end());
    EXPECT_TRUE(developersCollapsed);
    // Only the scheme is checked. The exact address is read from the link itself and must reach
    // the opener unchanged.
    EXPECT_TRUE(officeAddress.StartsWith("https://"));
    EXPECT_EQ(office, officeAddress.ToStdString() + "\n");
    // CHANGES.txt beside the program, not in the working directory.
    EXPECT_TRUE(Names(changes, ExeDir() + "/CHANGES.txt"));
    // Both links went through xdg-open, so neither fallback program ran.
    EXPECT_FALSE(Started("firefox"));
    EXPECT_FALSE(Started("gedit"));
}

// --- The runner -----------------------------------------------------------------------

} // namespace
