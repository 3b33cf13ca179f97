// CardDesk's PIN management against virtual cards with real tries counters:
// the tries shown, the dialogs' OK rules, changes and unblocks on the
// keyboard and on the PIN pad, the logins they leave behind, a card pulled
// at each step, and the secrets that must never reach a log.

#include "card_fixture.h"
#include "gui_harness.h"

#include "app.h"
#include "carddesk_paths.h"
#include "eidkd_lang.h"
#include "main_frame.h"
#include "pin_dialogs.h"
#include "pkcs11_handles.h"

#include <wx/filename.h>
#include <wx/validate.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

// Returns the function list held by the application's cryptoki object. The sessions, logins and
// logouts the tests make themselves therefore go through the module the window calls.
CK_FUNCTION_LIST_PTR Functions()
{
    return App().m_cryptoki->m_functionList;
}

// What a dialog showed: its title and the texts of its labels.
struct SeenDialog {
    wxString title;
    // These are the labels in the order FindAll yields them. Expectations compare whole vectors
    // and take the tries label as the last one (texts.back()), so this order is part of what they
    // assume.
    std::vector<wxString> texts;
};

SeenDialog See(wxDialog *dialog)
{
    // The title and labels are copied into the record, so they can still be read after the dialog
    // has been destroyed.
    SeenDialog seen {dialog->GetTitle(), {}};
    for (wxStaticText *text : FindAll<wxStaticText>(dialog))
        seen.texts.push_back(text->GetLabel());
    return seen;
}

wxButton *OkButton(wxDialog *dialog)
{
    // dynamic_cast yields null when the window with wxID_OK is missing or is not a wxButton. The
    // callers use the result directly, so each dialog tested here needs a wxButton with that id.
    return dynamic_cast<wxButton *>(dialog->FindWindow(wxID_OK));
}

// Types the values into the dialog's fields, in order (each change goes
// through the dialog's text handler).
void Fill(wxDialog *dialog, const std::vector<std::string> &values)
{
    std::vector<wxTextCtrl *> fields = FindAll<wxTextCtrl>(dialog);
    // A mismatch in the number of fields is a nonfatal failure. Typing still goes on over the
    // shorter of the two lists, because the loop's bound keeps both indexes in range.
    EXPECT_EQ(fields.size(), values.size());
    // SetValue makes no character event, so a character validator is not asked about these values.
    // Type below sends real character events.
    for (size_t i = 0; i < fields.size() && i < values.size(); ++i)
        fields[i]->SetValue(values[i]);
}

// Fills the fields and presses OK as a user would; the dialog's answer.
int FillAndOk(wxDialog *dialog, const std::vector<std::string> &values)
{
    Fill(dialog, values);
    wxButton *ok = OkButton(dialog);
    // If the case's values leave OK disabled, that shows up here as a failure naming the dialog's
    // title. The click is still delivered.
    EXPECT_TRUE(ok->IsEnabled()) << dialog->GetTitle();
    // The click goes through the button's own event processing, so the dialog's handler for
    // wxID_OK runs as it would for a user's click.
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(ok);
    ok->ProcessWindowEvent(click);
    // The answer handed back to the expectation is wxID_OK, whatever the click's handler did.
    return wxID_OK;
}

// Answers for the keyboard dialogs.
template <class T>
ExpectDialog<T> Enter(std::vector<std::string> values, SeenDialog *seen = nullptr)
{
    // The lambda copies the values but keeps only the pointer to seen. The SeenDialog must
    // therefore outlive the dialog run; the tests pass locals of the same scope.
    return ExpectDialog<T>([values, seen](T *dialog) {
        // The dialog is recorded before anything is typed, so the tries label is the one shown as
        // the dialog opened.
        if (seen != nullptr)
            *seen = See(dialog);
        return FillAndOk(dialog, values);
    });
}

template <class T> ExpectDialog<T> Cancel(SeenDialog *seen = nullptr)
{
    return ExpectDialog<T>([seen](T *dialog) {
        if (seen != nullptr)
            *seen = See(dialog);
        // No field is touched. Tests use this to read a dialog's labels, most often the tries
        // left, without acting on the card.
        return wxID_CANCEL;
    });
}

// A PIN pad dialog whose worker really waits for the virtual pad.
template <class T>
ExpectRealModal<T> Pad(SeenDialog *seen = nullptr, std::function<void(T *)> meanwhile = nullptr)
{
    // Unlike Enter and Cancel, the callback returns no answer. It only records the dialog and runs
    // meanwhile, which tests use to read a style flag, send a close request or pull the card while
    // the pad waits.
    return ExpectRealModal<T>([seen, meanwhile](T *dialog) {
        if (seen != nullptr)
            *seen = See(dialog);
        if (meanwhile)
            meanwhile(dialog);
    });
}

// The secret-related commands the card received (first four bytes: class,
// instruction, P1 and the secret), in order.
std::vector<std::string> SecretCommands(VirtualCard &card)
{
    // Each APDU is a text of hex bytes separated by single spaces. Four bytes therefore span 11
    // characters: "00 24 00 01" is 2×4 digits plus 3 spaces.
    std::vector<std::string> commands;
    // rfind at position 0 only matches the prefix at the start. The four prefixes differ, so an
    // APDU is pushed at most once. 00 20, 00 24 and 00 2C are the ISO 7816-4 VERIFY, CHANGE
    // REFERENCE DATA and RESET RETRY COUNTER commands; 80 30 is the class-80 command the pad
    // constants below use.
    for (const std::string &apdu : card.Apdus())
        for (const char *start : {"00 20", "00 24", "00 2C", "80 30"})
            if (apdu.rfind(start, 0) == 0)
                commands.push_back(apdu.substr(0, 11));
    return commands;
}

// The card's command bytes for a secret: 01 PIN1, 02 PIN2, 03 PUK.
const char kVerifyPin1[] = "00 20 00 01";
// This is the verify of the PUK. PukChangeWhileAUserIsLoggedIn expects it as the security
// officer's login, right before the PUK change.
const char kVerifyPuk[] = "00 20 00 03";
// P1 FF with PIN1's reference is what PukChangeWhileAUserIsLoggedIn expects as the user's logout.
// "00 20 FF 03" plays the same part for the PUK in the pad tests.
const char kLogoutPin1[] = "00 20 FF 01";
const char kChangePin1[] = "00 24 00 01";
const char kChangePin2[] = "00 24 00 02";
const char kChangePuk[] = "00 24 00 03";
// Unblocks use P1 02 with the reference of the PIN being unblocked. This is how
// SignatureFirstCardTouchesTheRightSecrets tells PIN1's unblock from PIN2's.
const char kUnblockPin1[] = "00 2C 02 01";
const char kUnblockPin2[] = "00 2C 02 02";

// Tests that loop over cases call Insert at the top of every case. Each case therefore starts from
// a card configured afresh, not from the state the previous case left.
class PinManagement : public CardWindowTest
{
protected:
    // A card of the profile with some keys changed, read by the window.
    void Insert(const std::string &edits, const std::string &base = "token-ilsa")
    {
        // edits is a JSON object of keys to change in the profile, or empty to use the profile as
        // it is. Besides the default, the tests use "token-pinpad" and "token-sigfirst".
        InsertCard(base, edits);
    }

    VirtualCard &Card() { return *m_card; }

    // Both slots are read from the frame on every call. After a card is pulled and read again,
    // they follow what the window holds now.
    static CK_SLOT_ID AuthSlot() { return FrameState::AuthSlot(Frame()); }
    static CK_SLOT_ID SignSlot() { return FrameState::SignSlot(Frame()); }

    // Presses a button of the authentication (0) or signature (1) page.
    static void Press(int page, const char *label)
    {
        // Page 0 is the authentication page and page 1 the signature page. Some labels, such as
        // "Change PUK", are pressed on either page.
        wxButton *button = FindButton(CertificateNotebook()->GetPage(page), label);
        // A failed ASSERT here only ends Press. The wxTEST_DIALOG around the call then reports the
        // expected dialogs that never appeared.
        ASSERT_NE(button, nullptr) << label;
        Click(button);
        // Runs the events the click queued, so work posted by the click is done before Press
        // returns.
        ProcessPending();
    }

    // A login with a value on a fresh session of its own, logged out again.
    static CK_RV Login(CK_SLOT_ID slot, CK_USER_TYPE user, const std::string &value)
    {
        eidkd::Pkcs11Session session(Functions());
        // The session is opened read-write whichever user type logs in.
        CK_RV rv = session.Open(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        if (rv != CKR_OK)
            return rv;
        // C_Login takes a non-const pointer, so the value is copied into a string the call may
        // point into.
        std::string copy = value;
        rv = Functions()->C_Login(session.Get(), user, reinterpret_cast<CK_UTF8CHAR_PTR>(&copy[0]),
                                  copy.size());
        // The helper logs out only after a success, so checking a new value leaves no login behind
        // for NobodyLoggedIn to find. The result is C_Login's, or Open's when the session did not
        // open; tests compare it with CKR_OK or CKR_PIN_INCORRECT.
        if (rv == CKR_OK)
            Functions()->C_Logout(session.Get());
        return rv;
    }

    // Nobody is logged in on either token: a fresh session is public.
    static ::testing::AssertionResult NobodyLoggedIn()
    {
        // The authentication token is checked first, then the signature token. The first failing
        // result is returned as NobodyLoggedInOn gave it.
        for (CK_SLOT_ID slot : {AuthSlot(), SignSlot()}) {
            ::testing::AssertionResult result = NobodyLoggedInOn(slot);
            if (!result)
                return result;
        }
        return ::testing::AssertionSuccess();
    }
};

// Builds edits that set the three tries counters. For example, Tries(0, 3, 3) gives
// {"token.secrets.pin1.tries": 0, "token.secrets.pin2.tries": 3, "token.secrets.puk.tries": 3},
// which the blocked-secret test answers with "PIN1 of the card is blocked".
std::string Tries(int pin1, int pin2, int puk)
{
    return "{\"token.secrets.pin1.tries\": " + std::to_string(pin1)
           + ", \"token.secrets.pin2.tries\": " + std::to_string(pin2)
           + ", \"token.secrets.puk.tries\": " + std::to_string(puk) + "}";
}

// --- Tries and refusals ---------------------------------------------------------------

TEST_F(PinManagement, TriesShownForEachSecret)
{
    // Each secret has a counter of its own, so that each label shows which
    // counter it reads.
    struct Case {
        int pin1, pin2, puk;
    };
    // Each case is an ordering of 1, 2 and 3. Within a case the three counters differ, and across
    // the cases each secret takes every value, so a label reading the wrong counter fails in at
    // least one case.
    for (const Case c : {Case {3, 2, 1}, Case {2, 1, 3}, Case {1, 3, 2}}) {
        SCOPED_TRACE(Tries(c.pin1, c.pin2, c.puk));
        // Every case inserts the card again, so the counters come only from this case's edits.
        ASSERT_NO_FATAL_FAILURE(Insert(Tries(c.pin1, c.pin2, c.puk)));
        SeenDialog pin1, pin2, puk, unblock;
        wxTEST_DIALOG(Press(0, "Change PIN1"), Cancel<MyChangePinDlg>(&pin1));
        wxTEST_DIALOG(Press(1, "Change PIN2"), Cancel<MyChangePinDlg>(&pin2));
        // "Change PUK" is pressed on the signature page here, and its dialog must show the PUK
        // counter c.puk.
        wxTEST_DIALOG(Press(1, "Change PUK"), Cancel<MyChangePinDlg>(&puk));
        // The unblock dialog shows the PUK's counter, not PIN2's: its last label is compared with
        // c.puk.
        wxTEST_DIALOG(Press(1, "Unblock PIN2"), Cancel<MyUnblockPinDlg>(&unblock));
        // Formats a count the way the labels show it. For example, 2 becomes "2", which is joined
        // into "PIN2 Tries Left = 2".
        const auto n = [](int tries) { return wxString::Format("%d", tries); };
        // The table holds references to the four SeenDialogs, so it reads what the presses above
        // recorded.
        const struct {
            const SeenDialog &seen;
            const char *title;
            std::vector<wxString> texts;
        } expected[] = {
            {pin1,
             "Change PIN1",
             {"Current PIN1 : ", "New PIN1 : ", "Confirm New PIN1 : ",
              "PIN1 Tries Left = " + n(c.pin1)}},
            {pin2,
             "Change PIN2",
             {"Current PIN2 : ", "New PIN2 : ", "Confirm New PIN2 : ",
              "PIN2 Tries Left = " + n(c.pin2)}},
            {puk,
             "Change PUK",
             {"Current PUK : ", "New PUK : ", "Confirm New PUK : ",
              "PUK Tries Left = " + n(c.puk)}},
            {unblock,
             "Unblock PIN2",
             {"PUK : ", "New PIN2 : ", "Confirm New PIN2 : ", "PUK Tries Left = " + n(c.puk)}},
        };
        for (const auto &e : expected) {
            // Both the title and every label, in order, must match.
            EXPECT_EQ(e.seen.title, e.title);
            EXPECT_EQ(e.seen.texts, e.texts);
        }
    }
}

TEST_F(PinManagement, BlockedSecretsAreRefusedBeforeAnyDialog)
{
    // Each case gives a card whose counter for the needed secret is 0, the page, the button and
    // the expected error text.
    struct Case {
        std::string tries;
        int page;
        const char *button;
        const char *message;
    };
    // Unblocking PIN1 needs the PUK, so with PIN1 and PUK both at 0 the refusal names the PUK.
    // "Change PUK" is pressed on the authentication page in this test.
    const Case cases[] = {
        {Tries(0, 3, 3), 0, "Change PIN1", "PIN1 of the card is blocked"},
        {Tries(3, 0, 3), 1, "Change PIN2", "PIN2 of the card is blocked"},
        {Tries(3, 3, 0), 0, "Change PUK", "PUK of the card is blocked"},
        {Tries(0, 3, 0), 0, "Unblock PIN1", "PUK of the card is blocked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        ASSERT_NO_FATAL_FAILURE(Insert(c.tries));
        std::vector<ShownMessage> shown;
        // The watch is made after Insert, so it sees only what the press logs.
        LogWatch log;
        // No PIN dialog is expected; the only dialog is the error box.
        wxTEST_DIALOG(Press(c.page, c.button), ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, c.message);
        EXPECT_EQ(shown[0].caption, "Error");
        // The refusal is logged with the same text as the box shows.
        EXPECT_TRUE(Contains(log.Records(), c.message));
        // Not one verify, change or unblock reached the card, so the refusal comes from the
        // counters alone.
        EXPECT_TRUE(SecretCommands(Card()).empty());
    }
}

// --- The dialogs' rules ---------------------------------------------------------------

TEST(PinDialogs, OkRules)
{
    // The dialogs are built directly, without a card. The second constructor argument is the tries
    // count shown, followed by the minimum and maximum lengths.
    struct Case {
        const char *what;
        std::function<wxDialog *()> make;
        std::vector<std::string> values;
        bool ok;
    };
    // These factories build one dialog per case, with the tries fixed at 3 and the type or flag
    // given.
    const auto change = [](ePinType type, unsigned long min, unsigned long max) {
        return [=] { return new MyChangePinDlg(Frame(), 3, min, max, type); };
    };
    const auto unblock = [](unsigned long min, unsigned long max) {
        // With false, the keyboard unblock dialog is the one for PIN1; DialogsInEnglishAndKaldoran
        // expects a PIN1 title for it.
        return [=] { return new MyUnblockPinDlg(Frame(), 3, min, max, false); };
    };
    const auto verify = [](unsigned long min, unsigned long max) {
        return [=] { return new MyVerifyPinDlg(Frame(), 3, min, max); };
    };
    // These cases pin down the OK rules. Each field needs at least the minimum, and at least one
    // character even when the minimum is 0. The new value must equal its confirmation but may
    // equal the current one. A PUK field wants eight digits even on a token whose maximum is 6, so
    // change(PIN_TYPE_PUK, 8, 6) takes "12345678" while an unblock with minimum 4 refuses a
    // seven-digit PUK.
    const Case cases[] = {
        {"change: current too short", change(PIN_TYPE_PIN1, 4, 8), {"123", "5678", "5678"}, false},
        {"change: new too short", change(PIN_TYPE_PIN1, 4, 8), {"1234", "567", "567"}, false},
        {"change: confirmation shorter",
         change(PIN_TYPE_PIN1, 4, 8),
         {"1234", "56789", "5678"},
         false},
        {"change: confirmation differs",
         change(PIN_TYPE_PIN1, 4, 8),
         {"1234", "5678", "5679"},
         false},
        {"change: long enough and confirmed",
         change(PIN_TYPE_PIN1, 4, 8),
         {"1234", "56789", "56789"},
         true},
        {"change: new equal to current",
         change(PIN_TYPE_PIN1, 4, 8),
         {"1234", "1234", "1234"},
         true},
        {"change: no minimum, empty", change(PIN_TYPE_PIN1, 0, 8), {"", "", ""}, false},
        {"change: no minimum, empty new PIN", change(PIN_TYPE_PIN1, 0, 8), {"1", "", ""}, false},
        {"change: no minimum, one digit", change(PIN_TYPE_PIN1, 0, 8), {"1", "2", "2"}, true},
        {"PUK change: seven digits",
         change(PIN_TYPE_PUK, 8, 8),
         {"1234567", "87654321", "87654321"},
         false},
        {"PUK change: eight digits",
         change(PIN_TYPE_PUK, 8, 8),
         {"12345678", "87654321", "87654321"},
         true},
        {"PUK change: eight digits on a token of six",
         change(PIN_TYPE_PUK, 8, 6),
         {"12345678", "87654321", "87654321"},
         true},
        {"unblock: seven-digit PUK", unblock(4, 8), {"1234567", "5678", "5678"}, false},
        {"unblock: eight-digit PUK", unblock(4, 8), {"12345678", "5678", "5678"}, true},
        {"unblock: PIN too short", unblock(4, 8), {"12345678", "567", "567"}, false},
        {"unblock: confirmation differs", unblock(4, 8), {"12345678", "5678", "5670"}, false},
        {"unblock: PUK on a token of six", unblock(4, 6), {"12345678", "5678", "5678"}, true},
        {"unblock: no minimum, empty PIN", unblock(0, 8), {"12345678", "", ""}, false},
        {"verify: three of four", verify(4, 8), {"123"}, false},
        {"verify: fourth digit", verify(4, 8), {"1234"}, true},
        {"verify: no minimum, empty", verify(0, 8), {""}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The dialog is built fresh for each case and destroyed when the case ends, so no field
        // keeps text from the case before.
        std::unique_ptr<wxDialog> dialog(c.make());
        // In every case, OK is disabled before anything is typed.
        EXPECT_FALSE(OkButton(dialog.get())->IsEnabled());
        Fill(dialog.get(), c.values);
        // The fields are read back after filling.
        std::vector<wxString> kept;
        for (wxTextCtrl *field : FindAll<wxTextCtrl>(dialog.get()))
            kept.push_back(field->GetValue());
        // Every value fits its field.
        EXPECT_EQ(kept, std::vector<wxString>(c.values.begin(), c.values.end()));
        // OK is enabled exactly when the case says, judged on the values that were kept.
        EXPECT_EQ(OkButton(dialog.get())->IsEnabled(), c.ok);
    }
}

TEST(PinDialogs, FieldsHoldNoMoreThanTheTokenAllows)
{
    // A token of at most six digits: PIN fields stop there, PUK fields at 8.
    MyChangePinDlg pin(Frame(), 3, 4, 6, PIN_TYPE_PIN1);
    // This PUK change sits on a token of at most six digits: minimum 8, maximum 6. All three of
    // its fields still hold eight digits.
    MyChangePinDlg puk(Frame(), 3, 8, 6, PIN_TYPE_PUK);
    // Only the first field, the PUK, holds eight digits; the new PIN and its confirmation stop at
    // six.
    MyUnblockPinDlg unblock(Frame(), 3, 4, 6, false);
    MyVerifyPinDlg verify(Frame(), 3, 4, 6);
    // Each entry lists the expected maximum for every field, in FindAll's order.
    const std::vector<std::pair<wxDialog *, std::vector<size_t>>> dialogs = {
        {&pin, {6, 6, 6}}, {&puk, {8, 8, 8}}, {&unblock, {8, 6, 6}}, {&verify, {6}}};
    for (const auto &dialog : dialogs) {
        SCOPED_TRACE(dialog.first->GetTitle());
        const std::vector<wxTextCtrl *> fields = FindAll<wxTextCtrl>(dialog.first);
        // The ASSERT ends the test at the first dialog with an unexpected number of fields.
        ASSERT_EQ(fields.size(), dialog.second.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            // The first n digits of "1234567890" must be kept whole. For example, with n of 6,
            // "123456" stays and "1234561" must not.
            const wxString fits = wxString("1234567890").Left(dialog.second[i]);
            fields[i]->SetValue(fits);
            EXPECT_EQ(fields[i]->GetValue(), fits) << i;
            const wxString tooLong = fits + "1";
            fields[i]->SetValue(tooLong);
            // This only checks that the longer text was not kept as typed. Whether the field then
            // holds the old text or a cut one is left open.
            EXPECT_NE(fields[i]->GetValue(), tooLong) << i;
        }
    }
}

// Keys typed into a field as the toolkit delivers them: a character event,
// the character inserted only when no handler (the field's validator) has
// taken the event.
void Type(wxTextCtrl *field, const std::string &keys)
{
    // Each character becomes a wxEVT_CHAR that carries it as both key code and Unicode character.
    for (char key : keys) {
        wxKeyEvent event(wxEVT_CHAR);
        event.m_keyCode = key;
        event.m_uniChar = key;
        event.SetEventObject(field);
        // ProcessWindowEvent returns false when no handler took the event; only then is the
        // character written at the insertion point.
        if (!field->ProcessWindowEvent(event))
            field->WriteText(wxString(key));
    }
}

TEST(PinDialogs, TypedCharactersOtherThanDigitsHaveNoEffect)
{
    struct Case {
        const char *what;
        std::function<wxDialog *()> make;
        // With "1234" in every field, the change and verify dialogs pass. The PUK change and the
        // unblock dialog do not, because their PUK fields want eight digits.
        bool ok; // OK once every field holds 1234
    };
    const Case cases[] = {
        {"change", [] { return new MyChangePinDlg(Frame(), 3, 4, 8, PIN_TYPE_PIN1); }, true},
        {"PUK change", [] { return new MyChangePinDlg(Frame(), 3, 8, 8, PIN_TYPE_PUK); }, false},
        {"unblock", [] { return new MyUnblockPinDlg(Frame(), 3, 4, 8, true); }, false},
        {"verify", [] { return new MyVerifyPinDlg(Frame(), 3, 4, 8); }, true},
    };
    // The bell setting is saved and then silenced, so refused keys make no sound. The loop holds
    // only EXPECT checks, so the restore at the end is always reached.
    const bool silent = wxValidator::IsSilent();
    wxValidator::SuppressBellOnError(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each dialog is built fresh and destroyed at the end of its case.
        std::unique_ptr<wxDialog> dialog(c.make());
        for (wxTextCtrl *field : FindAll<wxTextCtrl>(dialog.get())) {
            // Only the digits 1, 2, 3 and 4 are kept. Letters, the space, the signs and the dot
            // are taken by the validator, which leaves the field as "1234".
            Type(field, "1a2 B-3+4.e");
            EXPECT_EQ(field->GetValue(), "1234");
        }
        // The OK state after typing follows the same length rules as in OkRules.
        EXPECT_EQ(OkButton(dialog.get())->IsEnabled(), c.ok);
    }
    wxValidator::SuppressBellOnError(silent);
}

// --- Keyboard changes -----------------------------------------------------------------

TEST_F(PinManagement, ChangesThatSucceed)
{
    // user is the type that must open the token with the new value: CKU_SO for the PUK. signToken
    // picks the slot for that check.
    struct Case {
        int page;
        const char *button;
        std::vector<std::string> values;
        const char *message;
        const char *command;
        CK_USER_TYPE user;
        bool signToken;
    };
    const Case cases[] = {
        {0,
         "Change PIN1",
         {"1234", "4321", "4321"},
         "PIN1 has been changed successfully",
         kChangePin1,
         CKU_USER,
         false},
        {1,
         "Change PIN2",
         {"123456", "654321", "654321"},
         "PIN2 has been changed successfully",
         kChangePin2,
         CKU_USER,
         true},
        {0,
         "Change PUK",
         {"12345678", "87654321", "87654321"},
         "PUK has been changed successfully",
         kChangePuk,
         CKU_SO,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        // Each case starts from the profile's own values.
        ASSERT_NO_FATAL_FAILURE(Insert(""));
        std::vector<ShownMessage> shown;
        LogWatch log;
        // Only the change dialog and then one box may appear.
        wxTEST_DIALOG(Press(c.page, c.button), Enter<MyChangePinDlg>(c.values),
                      ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, c.message);
        EXPECT_EQ(shown[0].caption, "Information");
        const auto records = log.Records();
        // c.button + 7 skips "Change " (seven characters), so "Change PIN1" gives the record
        // "Change of PIN1 requested".
        EXPECT_TRUE(Contains(records, std::string("Change of ") + (c.button + 7) + " requested"));
        EXPECT_TRUE(Contains(records, c.message));
        // Exactly one change command for this secret reached the card.
        EXPECT_EQ(Count(SecretCommands(Card()), c.command), 1u);
        EXPECT_TRUE(NobodyLoggedIn());
        // The new value opens the token; the old one no longer does.
        const CK_SLOT_ID slot = c.signToken ? SignSlot() : AuthSlot();
        // The new value is the second field and the old one the first. Login logs out after a
        // success, so the old value is tried on a public session, and its CKR_PIN_INCORRECT shows
        // the card no longer takes it.
        EXPECT_EQ(Login(slot, c.user, c.values[1]), CKR_OK);
        EXPECT_EQ(Login(slot, c.user, c.values[0]), CKR_PIN_INCORRECT);
    }
}

// The signature token's session does not open while the card is read: the
// authentication page is shown, and its PIN operations act on its token.
TEST_F(PinManagement, PinOperationsAfterAPartialRead)
{
    std::vector<ShownMessage> shown;
    // The failure switch fails C_OpenSession once on token 1. Reading the card shows this error
    // box, yet the authentication page still works.
    wxTEST_DIALOG(Insert(R"({"token.failures": {"C_OpenSession": {"rv": "CKR_DEVICE_ERROR",
                                                                  "times": 1, "token": 1}}})"),
                  ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message,
              "Error \"CKR_DEVICE_ERROR\" occured while opening a session on the smart card");
    // The commands from reading the card are dropped, so the counts below see only the change's
    // commands.
    Card().Apdus();
    shown.clear();
    wxTEST_DIALOG(Press(0, "Change PIN1"), Enter<MyChangePinDlg>({"1234", "4321", "4321"}),
                  ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "PIN1 has been changed successfully");
    EXPECT_EQ(Count(SecretCommands(Card()), kChangePin1), 1u);
    EXPECT_TRUE(NobodyLoggedIn());
    // The new PIN opens the authentication token.
    EXPECT_EQ(Login(AuthSlot(), CKU_USER, "4321"), CKR_OK);
}

TEST_F(PinManagement, WrongCurrentPinAsksToRetry)
{
    ASSERT_NO_FATAL_FAILURE(Insert(""));
    std::vector<ShownMessage> shown;
    SeenDialog first, second;
    LogWatch log;
    // The expectations come in this order: the first dialog, the retry box answered Yes, a second
    // dialog, then the box answered No.
    wxTEST_DIALOG(Press(0, "Change PIN1"), Enter<MyChangePinDlg>({"9999", "4321", "4321"}, &first),
                  ExpectMessage(shown, wxID_YES),
                  Enter<MyChangePinDlg>({"9998", "4321", "4321"}, &second),
                  ExpectMessage(shown, wxID_NO));
    // Each dialog reads the counter again when it opens.
    EXPECT_EQ(first.texts.back(), "PIN1 Tries Left = 3");
    // The flags were read again: one try fewer.
    EXPECT_EQ(second.texts.back(), "PIN1 Tries Left = 2");
    ASSERT_EQ(shown.size(), 2u);
    for (const ShownMessage &message : shown) {
        EXPECT_EQ(message.message, "The current PIN1 your entered is incorrect.\nDo you want to "
                                   "retry?");
        // The retry box offers Yes and No.
        EXPECT_TRUE(message.style & wxYES_NO);
    }
    // The whole list is compared, so an extra record or a changed order fails. The keyboard flow's
    // stop record names PIN1.
    EXPECT_EQ(log.Records(),
              (std::vector<std::string> {
                  "Change of PIN1 requested", "The current PIN1 entered is incorrect.",
                  "Retrying...", "The current PIN1 entered is incorrect.", "Change PIN1 stopped"}));
    EXPECT_TRUE(NobodyLoggedIn());
    // The PIN itself is unchanged, one try left.
    SeenDialog third;
    // Two wrong tries used two of the three, so a third opening shows 1.
    wxTEST_DIALOG(Press(0, "Change PIN1"), Cancel<MyChangePinDlg>(&third));
    EXPECT_EQ(third.texts.back(), "PIN1 Tries Left = 1");
    // The right PIN still opens the token, since nothing was changed.
    EXPECT_EQ(Login(AuthSlot(), CKU_USER, "1234"), CKR_OK);
}

TEST_F(PinManagement, PukChangeWhileAUserIsLoggedIn)
{
    ASSERT_NO_FATAL_FAILURE(Insert(""));
    // A login of another session on the first token, as the services page
    // keeps one.
    eidkd::Pkcs11Session other(Functions());
    // This is a read-only session of its own. It stays open and logged in as the user until the
    // PUK change begins.
    ASSERT_EQ(other.Open(AuthSlot(), CKF_SERIAL_SESSION), CKR_OK);
    std::string pin = "1234";
    ASSERT_EQ(Functions()->C_Login(other.Get(), CKU_USER,
                                   reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()),
              CKR_OK);
    // The user login's commands are dropped, so the list below starts at the PUK change.
    Card().Apdus();

    std::vector<ShownMessage> shown;
    wxTEST_DIALOG(Press(0, "Change PUK"),
                  Enter<MyChangePinDlg>({"12345678", "87654321", "87654321"}),
                  ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "PUK has been changed successfully");
    // One logout of the user, one login as security officer, the change.
    const auto commands = SecretCommands(Card());
    // The first three commands must come in this order. The security officer's login needs the
    // user's logout first, because a PKCS#11 token holds one login for all of an application's
    // sessions.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 3),
              (std::vector<std::string> {kLogoutPin1, kVerifyPuk, kChangePuk}));
    // There is only one PUK verify; the login is not repeated.
    EXPECT_EQ(Count(commands, kVerifyPuk), 1u);
    // The other session's user login is gone too, and no security officer login is left.
    EXPECT_TRUE(NobodyLoggedIn());
    // The PUK now in force is the new one, checked by a CKU_SO login.
    EXPECT_EQ(Login(AuthSlot(), CKU_SO, "87654321"), CKR_OK);
}

TEST_F(PinManagement, SignatureFirstCardTouchesTheRightSecrets)
{
    struct Case {
        int page;
        const char *button;
        std::vector<std::string> values;
        const char *command;
        bool unblock;
    };
    const Case cases[] = {
        {0, "Change PIN1", {"1234", "4321", "4321"}, kChangePin1, false},
        {1, "Change PIN2", {"123456", "654321", "654321"}, kChangePin2, false},
        {0, "Unblock PIN1", {"12345678", "5555", "5555"}, kUnblockPin1, true},
        {1, "Unblock PIN2", {"12345678", "666666", "666666"}, kUnblockPin2, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        // token-sigfirst is a profile whose card slot is the signature token's, as the next line
        // checks.
        ASSERT_NO_FATAL_FAILURE(Insert("", "token-sigfirst"));
        ASSERT_EQ(SignSlot(), FrameState::CardSlot(Frame()));
        std::vector<ShownMessage> shown;
        // Unblock presses get the unblock dialog; the others get the change dialog.
        if (c.unblock) {
            wxTEST_DIALOG(Press(c.page, c.button), Enter<MyUnblockPinDlg>(c.values),
                          ExpectMessage(shown));
        } else {
            wxTEST_DIALOG(Press(c.page, c.button), Enter<MyChangePinDlg>(c.values),
                          ExpectMessage(shown));
        }
        ASSERT_EQ(shown.size(), 1u);
        // On failure, the message shown is printed so the unexpected error can be seen.
        EXPECT_EQ(shown[0].caption, "Information") << shown[0].message;
        const auto commands = SecretCommands(Card());
        EXPECT_EQ(Count(commands, c.command), 1u);
        // None of the other three change or unblock commands may appear. A flow that touched the
        // wrong secret's reference fails here even when its own command is also present.
        for (const char *other : {kChangePin1, kChangePin2, kUnblockPin1, kUnblockPin2})
            if (std::string(other) != c.command) {
                EXPECT_EQ(Count(commands, other), 0u) << other;
            }
        EXPECT_TRUE(NobodyLoggedIn());
    }
}

TEST_F(PinManagement, PukOnATokenOfSixDigits)
{
    // The longest PIN of token 0 is set to 6.
    ASSERT_NO_FATAL_FAILURE(Insert(R"({"token.tokens.0.max_pin_len": 6})"));
    std::vector<ShownMessage> shown;
    // The PUK fields still take eight digits on this token.
    wxTEST_DIALOG(Press(0, "Change PUK"),
                  Enter<MyChangePinDlg>({"12345678", "87654321", "87654321"}),
                  ExpectMessage(shown));
    // The second press uses the new PUK. shown collects the boxes of both presses.
    wxTEST_DIALOG(Press(0, "Unblock PIN1"),
                  Enter<MyUnblockPinDlg>({"87654321", "654321", "654321"}), ExpectMessage(shown));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, "PUK has been changed successfully");
    EXPECT_EQ(shown[1].message, "PIN1 has been unblocked successfully");
    // The six-digit PIN set by the unblock opens the token.
    EXPECT_EQ(Login(AuthSlot(), CKU_USER, "654321"), CKR_OK);
}

// --- Keyboard unblock -----------------------------------------------------------------

TEST_F(PinManagement, UnblockABlockedPin)
{
    // The card starts with PIN1 blocked and PIN2 and the PUK at full tries.
    ASSERT_NO_FATAL_FAILURE(Insert(Tries(0, 3, 3)));
    std::vector<ShownMessage> shown;
    SeenDialog first, second;
    LogWatch log;
    // A wrong PUK first, then the right one.
    wxTEST_DIALOG(
        Press(0, "Unblock PIN1"), Enter<MyUnblockPinDlg>({"11111111", "5678", "5678"}, &first),
        ExpectMessage(shown, wxID_YES),
        Enter<MyUnblockPinDlg>({"12345678", "5678", "5678"}, &second), ExpectMessage(shown));
    // The first dialog shows all the PUK tries; the wrong PUK used one before the second dialog
    // opened.
    EXPECT_EQ(first.texts.back(), "PUK Tries Left = 3");
    EXPECT_EQ(second.texts.back(), "PUK Tries Left = 2");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].message, "The PUK your entered is incorrect.\nDo you want to retry?");
    EXPECT_EQ(shown[1].message, "PIN1 has been unblocked successfully");
    EXPECT_EQ(shown[1].caption, "Information");
    // The unblock logs only the request. Neither the wrong PUK nor the success is logged, while
    // the change flow logs each wrong try.
    EXPECT_EQ(log.Records(), std::vector<std::string> {"Unblock of PIN1 requested"});
    EXPECT_TRUE(NobodyLoggedIn());
    EXPECT_EQ(Login(AuthSlot(), CKU_USER, "5678"), CKR_OK);
    // The new PIN has all its tries, and the PUK's counter is whole again.
    SeenDialog pin, puk;
    // The cancelled dialogs here only read the counters after the unblock.
    wxTEST_DIALOG(Press(0, "Change PIN1"), Cancel<MyChangePinDlg>(&pin));
    wxTEST_DIALOG(Press(0, "Change PUK"), Cancel<MyChangePinDlg>(&puk));
    EXPECT_EQ(pin.texts.back(), "PIN1 Tries Left = 3");
    EXPECT_EQ(puk.texts.back(), "PUK Tries Left = 3");
}

TEST_F(PinManagement, ModuleAnswersToThePinFlows)
{
    // Answers of the module that the card itself does not give, on the
    // keyboard and on the PIN pad. A switch armed once the card has been read
    // fails a function that reading it needs too; it fires once.
    enum Shown { KEYBOARD_DIALOG, PAD_DIALOG, NO_DIALOG };
    struct Case {
        const char *failure;
        int page;
        const char *button;
        bool unblock;
        const char *message;
        const char *logged; // the log record (%d: the token's slot), nullptr: none
        // KEYBOARD_DIALOG expects the keyboard dialog, PAD_DIALOG the pad dialog, and NO_DIALOG
        // only the error box.
        Shown dialog = KEYBOARD_DIALOG;
        // arm names the function whose switch is armed after Insert; nullptr means the switch is
        // active from the start.
        const char *arm = nullptr;
        const char *profile = "token-ilsa";
        // A JSON array of pad steps for token.pinpad, or nullptr for none.
        const char *pad = nullptr; // the pad's steps
    };
    // This text serves as both the box and the log record in the first case.
    const char kLockedPin1[] = "The PIN1 of the card is locked.";
    const char kSessionFailed[] =
        "Error \"CKR_SESSION_COUNT\" occured while opening a session on the smart card";
    const char kTokenInfoFailed[] = "Error CKR_DEVICE_ERROR occured while reading card information";
    const char kTokenInfoLogged[] =
        "Error CKR_DEVICE_ERROR occured while reading token information on slot %d";
    // Switches with "armed": false stay quiet while Insert reads the card. The "arm" control
    // command below arms them.
    const char kSessionSwitch[] =
        R"({"C_OpenSession": {"rv": "CKR_SESSION_COUNT", "times": 1, "armed": false}})";
    const char kTokenInfoSwitch[] =
        R"({"C_GetTokenInfo": {"rv": "CKR_DEVICE_ERROR", "times": 1, "armed": false}})";
    // Cases whose logged is nullptr expect the box's text to be absent from the log.
    const Case cases[] = {
        {R"({"C_Login": "CKR_PIN_LOCKED"})", 0, "Change PIN1", false, kLockedPin1, kLockedPin1},
        {R"({"C_Login": "CKR_DEVICE_ERROR"})", 1, "Change PIN2", false,
         "Error \"CKR_DEVICE_ERROR\" while authenticating to the card",
         "Error \"CKR_DEVICE_ERROR\" while authenticating to the card"},
        {R"({"C_SetPIN": "CKR_PIN_INVALID"})", 1, "Change PUK", false,
         "Error \"CKR_PIN_INVALID\" while changing PUK of the card",
         "Error \"CKR_PIN_INVALID\" while changing PUK of the card"},
        {R"({"C_Login": "CKR_PIN_LOCKED"})", 0, "Unblock PIN1", true,
         "The PUK of the card is locked.", nullptr},
        {R"({"C_Login": "CKR_DEVICE_ERROR"})", 0, "Unblock PIN1", true,
         "Error \"CKR_DEVICE_ERROR\" while verifying the PUK of the card", nullptr},
        {R"({"C_InitPIN": "CKR_PIN_LEN_RANGE"})", 0, "Unblock PIN1", true,
         "Error \"CKR_PIN_LEN_RANGE\" while unblocking PIN1 of the card", nullptr},
        // The token's status cannot be read: before any dialog.
        {kTokenInfoSwitch, 0, "Change PIN1", false, kTokenInfoFailed, kTokenInfoLogged, NO_DIALOG,
         "C_GetTokenInfo"},
        {kTokenInfoSwitch, 0, "Unblock PIN1", true, kTokenInfoFailed, kTokenInfoLogged, NO_DIALOG,
         "C_GetTokenInfo"},
        // No session: after the keyboard dialog, before the pad's; the
        // keyboard unblock only tells the user.
        {kSessionSwitch, 0, "Change PIN1", false, kSessionFailed, kSessionFailed, KEYBOARD_DIALOG,
         "C_OpenSession"},
        {kSessionSwitch, 0, "Change PIN1", false, kSessionFailed, kSessionFailed, NO_DIALOG,
         "C_OpenSession", "token-pinpad"},
        {kSessionSwitch, 0, "Unblock PIN1", true, kSessionFailed, nullptr, KEYBOARD_DIALOG,
         "C_OpenSession"},
        {kSessionSwitch, 0, "Unblock PIN1", true, kSessionFailed, kSessionFailed, NO_DIALOG,
         "C_OpenSession", "token-pinpad"},
        // What else the pad's call may end with.
        {R"({"C_SetPIN": "CKR_DEVICE_ERROR"})", 0, "Change PIN1", false,
         "Error \"CKR_DEVICE_ERROR\" while changing PIN1 of the card",
         "Error \"CKR_DEVICE_ERROR\" while changing PIN1 of the card", PAD_DIALOG, nullptr,
         "token-pinpad"},
        {R"({"C_Login": "CKR_PIN_LOCKED"})", 1, "Unblock PIN2", true,
         "The PUK of the card is locked.", nullptr, PAD_DIALOG, nullptr, "token-pinpad"},
        // The PUK typed on the pad, then the new PIN refused: the security
        // officer is logged out again.
        {R"({"C_InitPIN": "CKR_DEVICE_ERROR"})", 0, "Unblock PIN1", true,
         "Error \"CKR_DEVICE_ERROR\" while unblocking PIN1 of the card", nullptr, PAD_DIALOG,
         nullptr, "token-pinpad", R"([{"keys": ["12345678"]}])"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.button) + " " + c.failure + " " + c.profile);
        // For example, the failure {"C_Login": "CKR_PIN_LOCKED"} with no pad gives
        // {"token.failures": {"C_Login": "CKR_PIN_LOCKED"}}. With a pad, the token.pinpad key
        // follows after a comma, and Insert's argument adds the closing brace.
        std::string edits = std::string(R"({"token.failures": )") + c.failure;
        if (c.pad != nullptr)
            edits += std::string(R"(, "token.pinpad": )") + c.pad;
        ASSERT_NO_FATAL_FAILURE(Insert(edits + "}", c.profile));
        if (c.arm != nullptr) {
            // The card's control answer must contain "ok": true, or the case stops.
            ASSERT_NE(Card().Control(std::string("arm ") + c.arm).find("\"ok\": true"),
                      std::string::npos);
        }
        std::vector<ShownMessage> shown;
        LogWatch log;
        // The failures come from the module, so the values only need to pass the dialogs' OK
        // rules. Unblocks get an eight-digit PUK, a PUK change gets eight digits, and the others
        // get six digits.
        const std::vector<std::string> values =
            c.unblock ? std::vector<std::string> {"12345678", "5678", "5678"}
            : std::string(c.button) == "Change PUK"
                ? std::vector<std::string> {"12345678", "87654321", "87654321"}
                : std::vector<std::string> {"123456", "654321", "654321"};
        // There is one branch per kind of dialog: none, pad unblock, pad change, keyboard unblock
        // and keyboard change. Each branch ends with one error box.
        if (c.dialog == NO_DIALOG) {
            wxTEST_DIALOG(Press(c.page, c.button), ExpectMessage(shown));
        } else if (c.dialog == PAD_DIALOG && c.unblock) {
            wxTEST_DIALOG(Press(c.page, c.button), Pad<MyUnblockPinPadDlg>(), ExpectMessage(shown));
        } else if (c.dialog == PAD_DIALOG) {
            wxTEST_DIALOG(Press(c.page, c.button), Pad<MyChangePinPadDlg>(), ExpectMessage(shown));
        } else if (c.unblock) {
            wxTEST_DIALOG(Press(c.page, c.button), Enter<MyUnblockPinDlg>(values),
                          ExpectMessage(shown));
        } else {
            wxTEST_DIALOG(Press(c.page, c.button), Enter<MyChangePinDlg>(values),
                          ExpectMessage(shown));
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, c.message);
        EXPECT_EQ(shown[0].caption, "Error");
        const std::vector<std::string> records = log.Records();
        if (c.logged != nullptr) {
            std::string logged = c.logged;
            // Records containing %d get the authentication slot, the page every such case presses
            // on. For example, a slot of 1 gives "...reading token information on slot 1".
            if (logged.find("%d") != std::string::npos)
                logged = wxString::Format(c.logged, static_cast<int>(AuthSlot())).ToStdString();
            EXPECT_TRUE(Contains(records, logged)) << logged;
        } else {
            // The box's text must not appear among the records.
            EXPECT_FALSE(Contains(records, c.message));
        }
        ASSERT_FALSE(records.empty());
        // The first record is always the request. substr(8) drops "Unblock " and substr(7) drops
        // "Change ", so "Unblock PIN1" gives "Unblock of PIN1 requested".
        EXPECT_EQ(records.front(), std::string(c.unblock ? "Unblock of " : "Change of ")
                                       + std::string(c.button).substr(c.unblock ? 8 : 7)
                                       + " requested");
        // A failure before the login sends no secret to the card.
        if (c.arm != nullptr) {
            EXPECT_TRUE(SecretCommands(Card()).empty());
        }
        // Whatever failed, no login is left on either token.
        EXPECT_TRUE(NobodyLoggedIn());
    }
}

// --- PIN pad --------------------------------------------------------------------------

std::string PadSteps(const std::string &steps, const std::string &more = "")
{
    // more must begin with a comma. For example, PadSteps("[...]", R"(, "token.secrets.puk.tries":
    // 1)") gives {"token.pinpad": [...], "token.secrets.puk.tries": 1}.
    return "{\"token.pinpad\": " + steps + more + "}";
}

TEST_F(PinManagement, PinPadChanges)
{
    // command is the one pad command expected. newValue and user must open the token afterwards,
    // on the slot that signToken picks.
    struct Case {
        const char *button;
        int page;
        std::string steps;
        const char *title;
        const char *message;
        const char *tries;
        const char *command;
        const char *newValue;
        CK_USER_TYPE user;
        bool signToken;
    };
    const Case cases[] = {
        {"Change PIN1", 0, R"([{"keys": ["1234", "4321", "4321"]}])", "Change PIN1",
         "Please type the current PIN1 and the new PIN1 twice using the pinpad",
         "PIN1 Tries Left = 3", "80 30 02 01", "4321", CKU_USER, false},
        {"Change PIN2", 1, R"([{"keys": ["123456", "654321", "654321"]}])", "Change PIN2",
         "Please type the current PIN2 and the new PIN2 twice using the pinpad",
         "PIN2 Tries Left = 3", "80 30 02 02", "654321", CKU_USER, true},
        // The vendor session flag makes the module change the PUK.
        {"Change PUK", 0, R"([{"keys": ["12345678", "87654321", "87654321"]}])", "Change PUK",
         "Please type the current PUK and the new PUK twice using the pinpad", "PUK Tries Left = 3",
         "80 30 02 03", "87654321", CKU_SO, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        // Each case uses a fresh pad card with one step of three keys: the current value, the new
        // one and its confirmation.
        ASSERT_NO_FATAL_FAILURE(Insert(PadSteps(c.steps), "token-pinpad"));
        SeenDialog seen;
        bool closable = true;
        std::vector<ShownMessage> shown;
        LogWatch log;
        wxTEST_DIALOG(Press(c.page, c.button),
                      Pad<MyChangePinPadDlg>(&seen,
                                             [&closable](MyChangePinPadDlg *dialog) {
                                                 // Read while the pad waits, this shows whether the
                                                 // dialog has a close box; there must be none.
                                                 closable = dialog->HasFlag(wxCLOSE_BOX);
                                             }),
                      ExpectMessage(shown));
        EXPECT_EQ(seen.title, c.title);
        // The pad dialog has just two labels: the instruction and the tries.
        EXPECT_EQ(seen.texts, (std::vector<wxString> {c.message, c.tries}));
        EXPECT_FALSE(closable);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "Information");
        // c.button + 7 drops "Change ", giving for example "PIN2 has been changed successfully".
        EXPECT_EQ(shown[0].message, wxString(c.button + 7) + " has been changed successfully");
        // The pad command is the only secret command; no keyboard verify or change is sent
        // alongside it.
        EXPECT_EQ(SecretCommands(Card()), std::vector<std::string> {c.command});
        EXPECT_TRUE(NobodyLoggedIn());
        EXPECT_EQ(Login(c.signToken ? SignSlot() : AuthSlot(), c.user, c.newValue), CKR_OK);
    }
}

TEST_F(PinManagement, PinPadChangeOutcomes)
{
    // Cancelled: only a log record.
    {
        // With a cancel step, the pad reports that the user cancelled.
        ASSERT_NO_FATAL_FAILURE(Insert(PadSteps(R"([{"cancel": true}])"), "token-pinpad"));
        LogWatch log;
        // No box is expected after the pad dialog.
        wxTEST_DIALOG(Press(0, "Change PIN1"), Pad<MyChangePinPadDlg>());
        EXPECT_EQ(log.Records(), (std::vector<std::string> {"Change of PIN1 requested",
                                                            "Request canceled by user"}));
    }
    // A wrong current PIN: Yes brings a new pad dialog with one try fewer,
    // No ends it.
    {
        // There are two steps, one for each pad dialog, both with a wrong current PIN.
        ASSERT_NO_FATAL_FAILURE(Insert(
            PadSteps(R"([{"keys": ["9999", "4321", "4321"]}, {"keys": ["9998", "4321", "4321"]}])"),
            "token-pinpad"));
        std::vector<ShownMessage> shown;
        SeenDialog first, second;
        LogWatch log;
        wxTEST_DIALOG(Press(0, "Change PIN1"), Pad<MyChangePinPadDlg>(&first),
                      ExpectMessage(shown, wxID_YES), Pad<MyChangePinPadDlg>(&second),
                      ExpectMessage(shown, wxID_NO));
        EXPECT_EQ(first.texts.back(), "PIN1 Tries Left = 3");
        EXPECT_EQ(second.texts.back(), "PIN1 Tries Left = 2");
        ASSERT_EQ(shown.size(), 2u);
        // shown[1] is the second retry box, which was answered No.
        EXPECT_EQ(shown[1].message,
                  "The current PIN1 your entered is incorrect.\nDo you want to retry?");
        // The pad flow's stop record is "Change PIN stopped", without the PIN's number, while the
        // keyboard flow writes "Change PIN1 stopped".
        EXPECT_EQ(
            log.Records(),
            (std::vector<std::string> {
                "Change of PIN1 requested", "The current PIN1 entered is incorrect.", "Retrying...",
                "The current PIN1 entered is incorrect.", "Change PIN stopped"}));
    }
    // Locked, as a module may answer.
    {
        // The pad takes the keys, but the module answers C_SetPIN with CKR_PIN_LOCKED.
        ASSERT_NO_FATAL_FAILURE(
            Insert(PadSteps(R"([{"keys": ["1234", "4321", "4321"]}])",
                            R"(, "token.failures": {"C_SetPIN": "CKR_PIN_LOCKED"})"),
                   "token-pinpad"));
        std::vector<ShownMessage> shown;
        // This is pressed on the signature page, so the message names PIN2.
        wxTEST_DIALOG(Press(1, "Change PIN2"), Pad<MyChangePinPadDlg>(), ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, "The PIN2 of the card is locked.");
    }
    // A pad that cannot change: the keyboard dialog follows without a word.
    {
        // With a not_supported step, the pad cannot make the change.
        ASSERT_NO_FATAL_FAILURE(Insert(PadSteps(R"([{"not_supported": true}])"), "token-pinpad"));
        std::vector<ShownMessage> shown;
        SeenDialog keyboard;
        // No box comes between the pad dialog and the keyboard dialog; the only box is the
        // success.
        wxTEST_DIALOG(Press(0, "Change PIN1"), Pad<MyChangePinPadDlg>(),
                      Enter<MyChangePinDlg>({"1234", "4321", "4321"}, &keyboard),
                      ExpectMessage(shown));
        EXPECT_EQ(keyboard.texts.back(), "PIN1 Tries Left = 3");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, "PIN1 has been changed successfully");
        EXPECT_EQ(Login(AuthSlot(), CKU_USER, "4321"), CKR_OK);
    }
    // This is checked once, after the last block; each block's Insert starts a new card.
    EXPECT_TRUE(NobodyLoggedIn());
}

TEST_F(PinManagement, PinPadUnblock)
{
    // The PUK, then the new PIN: two pad steps.
    {
        // There are two steps, the PUK and then the new PIN twice, with PIN1 blocked at 0 tries.
        ASSERT_NO_FATAL_FAILURE(
            Insert(PadSteps(R"([{"keys": ["12345678"]}, {"keys": ["2468", "2468"]}])",
                            R"(, "token.secrets.pin1.tries": 0)"),
                   "token-pinpad"));
        // A session of another application stays open: closing the flow's
        // own session does not end the security officer's login, only its
        // logout does.
        eidkd::Pkcs11Session other(Functions());
        ASSERT_EQ(other.Open(AuthSlot(), CKF_SERIAL_SESSION), CKR_OK);
        SeenDialog seen;
        std::vector<ShownMessage> shown;
        wxTEST_DIALOG(Press(0, "Unblock PIN1"), Pad<MyUnblockPinPadDlg>(&seen),
                      ExpectMessage(shown));
        CK_SESSION_INFO info {};
        ASSERT_EQ(Functions()->C_GetSessionInfo(other.Get(), &info), CKR_OK);
        // The other session is public again: after the flow, no login remains on it.
        EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
        EXPECT_EQ(seen.title, "Unblock PIN1");
        EXPECT_EQ(seen.texts,
                  (std::vector<wxString> {"Please type the PUK and the new PIN1 twice using the "
                                          "pinpad",
                                          "PUK Tries Left = 3"}));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, "PIN1 has been unblocked successfully");
        // The expected commands, in order: the pad's PUK verify, the pad's PIN1 unblock, then the
        // PUK logout.
        EXPECT_EQ(SecretCommands(Card()),
                  (std::vector<std::string> {"80 30 01 03", "80 30 03 01", "00 20 FF 03"}));
        EXPECT_TRUE(NobodyLoggedIn());
        EXPECT_EQ(Login(AuthSlot(), CKU_USER, "2468"), CKR_OK);
    }
    // A wrong PUK answered No: nothing follows, no new PIN is asked for.
    {
        // One PUK try is left, and a wrong PUK is typed on the pad.
        ASSERT_NO_FATAL_FAILURE(
            Insert(PadSteps(R"([{"keys": ["11111111"]}])", R"(, "token.secrets.puk.tries": 1)"),
                   "token-pinpad"));
        SeenDialog seen;
        std::vector<ShownMessage> shown;
        // The retry box is answered No, so no second pad step is asked for.
        wxTEST_DIALOG(Press(1, "Unblock PIN2"), Pad<MyUnblockPinPadDlg>(&seen),
                      ExpectMessage(shown, wxID_NO));
        EXPECT_EQ(seen.title, "Unblock PIN2");
        EXPECT_EQ(seen.texts.back(), "PUK Tries Left = 1");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].message, "The PUK your entered is incorrect.\nDo you want to retry?");
        // Only the PUK verify reached the card.
        EXPECT_EQ(SecretCommands(Card()), std::vector<std::string> {"80 30 01 03"});
    }
    // A pad that cannot: the warning, then the keyboard dialog with the same
    // counter.
    {
        // The pad cannot unblock. The PUK counter is set to 2 to show the keyboard dialog reads
        // the same counter.
        ASSERT_NO_FATAL_FAILURE(
            Insert(PadSteps(R"([{"not_supported": true}])", R"(, "token.secrets.puk.tries": 2)"),
                   "token-pinpad"));
        SeenDialog keyboard;
        std::vector<ShownMessage> shown;
        // The order is: the pad dialog, the warning box, the keyboard unblock, then its success
        // box.
        wxTEST_DIALOG(Press(1, "Unblock PIN2"), Pad<MyUnblockPinPadDlg>(), ExpectMessage(shown),
                      Enter<MyUnblockPinDlg>({"12345678", "135790", "135790"}, &keyboard),
                      ExpectMessage(shown));
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0].message, "Your PinPAD doesn't support PIN modification");
        EXPECT_EQ(shown[0].caption, "Warning");
        EXPECT_EQ(keyboard.texts.back(), "PUK Tries Left = 2");
        EXPECT_EQ(shown[1].message, "PIN2 has been unblocked successfully");
        // The unblock set PIN2 on the signature token.
        EXPECT_EQ(Login(SignSlot(), CKU_USER, "135790"), CKR_OK);
    }
    // Cancelled on the pad.
    {
        ASSERT_NO_FATAL_FAILURE(Insert(PadSteps(R"([{"cancel": true}])"), "token-pinpad"));
        LogWatch log;
        // A cancel leaves only the two log records and no box.
        wxTEST_DIALOG(Press(0, "Unblock PIN1"), Pad<MyUnblockPinPadDlg>());
        EXPECT_EQ(log.Records(), (std::vector<std::string> {"Unblock of PIN1 requested",
                                                            "Request canceled by user"}));
    }
    EXPECT_TRUE(NobodyLoggedIn());
}

// The verification dialogs on their own, as the services page uses them.
class PinVerification : public PinManagement
{
protected:
    // Builds a PIN1 verify pad dialog with three tries on the caller's session. It returns
    // ShowModal's result, which the tests turn into a CK_RV with PinPadResult.
    int RunPad(CK_SESSION_HANDLE session, int lateMs = 0)
    {
        MyVerifyPinPadDlg dialog(Frame(), 3, session);
        // With lateMs, the worker's result arrives and its event is processed before ShowModal.
        // TheWaitCannotBeClosedAndAnEarlyResultEndsIt checks that the modal loop still ends.
        if (lateMs > 0) {
            // The result is there, and handled, before the modal loop runs.
            wxMilliSleep(lateMs);
            ProcessPending();
        }
        return dialog.ShowModal();
    }
};

TEST_F(PinVerification, OnThePinPad)
{
    struct Case {
        const char *what;
        std::string steps;
        CK_RV result;
        CK_STATE state;
    };
    // Only a right PIN typed on the pad leaves the session logged in as the user; wrong, cancelled
    // and unsupported answers keep it public.
    const Case cases[] = {
        {"typed", R"([{"keys": ["1234"]}])", CKR_OK, CKS_RW_USER_FUNCTIONS},
        {"wrong", R"([{"keys": ["9999"]}])", CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION},
        {"cancelled", R"([{"cancel": true}])", CKR_FUNCTION_CANCELED, CKS_RW_PUBLIC_SESSION},
        {"not supported", R"([{"not_supported": true}])", CKR_FUNCTION_NOT_SUPPORTED,
         CKS_RW_PUBLIC_SESSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Insert(PadSteps(c.steps), "token-pinpad"));
        eidkd::Pkcs11Session session(Functions());
        ASSERT_EQ(session.Open(AuthSlot(), CKF_SERIAL_SESSION | CKF_RW_SESSION), CKR_OK);
        SeenDialog seen;
        int result = -1;
        // result is set inside the statement that wxTEST_DIALOG runs, while the Pad expectation
        // records the dialog.
        wxTEST_DIALOG(result = RunPad(session.Get()), Pad<MyVerifyPinPadDlg>(&seen));
        EXPECT_EQ(PinPadResult(result), c.result);
        EXPECT_EQ(seen.title, "Verify PIN1");
        EXPECT_EQ(seen.texts, (std::vector<wxString> {"Please type the PIN1 using the pinpad",
                                                      "PIN1 Tries Left = 3"}));
        // The session stays as the call left it: the caller decides.
        CK_SESSION_INFO info {};
        ASSERT_EQ(Functions()->C_GetSessionInfo(session.Get(), &info), CKR_OK);
        EXPECT_EQ(info.state, c.state);
        // Ends the user login the first case leaves; in the other cases the session has no login
        // to end.
        Functions()->C_Logout(session.Get());
    }
}

TEST_F(PinVerification, AnEarlierLoginIsEndedFirst)
{
    ASSERT_NO_FATAL_FAILURE(Insert(PadSteps(R"([{"keys": ["1234"]}])"), "token-pinpad"));
    // other is read-only and gets the security officer's login. session is read-write and is used
    // for the pad verify.
    eidkd::Pkcs11Session other(Functions()), session(Functions());
    ASSERT_EQ(other.Open(AuthSlot(), CKF_SERIAL_SESSION), CKR_OK);
    ASSERT_EQ(session.Open(AuthSlot(), CKF_SERIAL_SESSION | CKF_RW_SESSION), CKR_OK);
    std::string puk = "12345678";
    ASSERT_EQ(Functions()->C_Login(other.Get(), CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(&puk[0]),
                                   puk.size()),
              CKR_OK);
    // The SO login's commands are dropped, so the list below holds only what the verify sent.
    Card().Apdus();
    int result = -1;
    wxTEST_DIALOG(result = RunPad(session.Get()), Pad<MyVerifyPinPadDlg>());
    EXPECT_EQ(PinPadResult(result), CKR_OK);
    // The PUK logout "00 20 FF 03" comes before the pad verify of PIN1, "80 30 01 01".
    EXPECT_EQ(SecretCommands(Card()), (std::vector<std::string> {"00 20 FF 03", "80 30 01 01"}));
    Functions()->C_Logout(session.Get());
}

TEST_F(PinVerification, TheWaitCannotBeClosedAndAnEarlyResultEndsIt)
{
    // The first step holds for 1.5 s, so the close attempts below happen while the pad waits. The
    // second step, with no delay, serves the early-result check.
    ASSERT_NO_FATAL_FAILURE(Insert(
        PadSteps(R"([{"keys": ["1234"], "delay": 1.5}, {"keys": ["1234"]}])"), "token-pinpad"));
    eidkd::Pkcs11Session session(Functions());
    ASSERT_EQ(session.Open(AuthSlot(), CKF_SERIAL_SESSION | CKF_RW_SESSION), CKR_OK);

    // A close request while the pad waits is consumed.
    bool stayed = false;
    int result = -1;
    wxTEST_DIALOG(result = RunPad(session.Get()),
                  Pad<MyVerifyPinPadDlg>(nullptr, [&stayed](MyVerifyPinPadDlg *dialog) {
                      // Close() is tried first, then a close event that may be vetoed is processed
                      // directly.
                      dialog->Close();
                      wxCloseEvent close(wxEVT_CLOSE_WINDOW, dialog->GetId());
                      close.SetEventObject(dialog);
                      close.SetCanVeto(true);
                      dialog->ProcessWindowEvent(close);
                      // stayed needs the dialog to be still shown, still modal, and the event
                      // vetoed; a close that went through leaves it false.
                      stayed = dialog->IsShown() && dialog->IsModal() && close.GetVeto();
                  }));
    EXPECT_TRUE(stayed);
    EXPECT_EQ(PinPadResult(result), CKR_OK);
    Functions()->C_Logout(session.Get());

    // The worker is done before the modal loop starts: the loop ends at once.
    const wxLongLong start = wxGetLocalTimeMillis();
    // RunPad sleeps 1500 ms and handles the result before the modal loop begins. The second step
    // has no delay, so the worker is finished by then.
    wxTEST_DIALOG(result = RunPad(session.Get(), 1500),
                  ExpectRealModal<MyVerifyPinPadDlg>(nullptr, 3000));
    EXPECT_EQ(PinPadResult(result), CKR_OK);
    // The whole run, including the 1500 ms sleep, must take less than 4500 ms.
    EXPECT_LT((wxGetLocalTimeMillis() - start).ToLong(), 4500);
    Functions()->C_Logout(session.Get());
}

// --- A card pulled at each step ------------------------------------------------------

TEST_F(PinManagement, CardPulledAtEachStep)
{
    struct Case {
        const char *step;
        std::string profile;
        std::string edits;
        const char *button;
        std::function<void(PinManagement *, std::vector<ShownMessage> &)> run;
    };
    // Removing the card must succeed in every case. The lambda captures this to reach Card().
    const auto removeCard = [this] { EXPECT_TRUE(Card().Remove()); };
    // Each case runs its own sequence, and every one must end with exactly one error box.
    const Case cases[] = {
        {"before the button", "token-ilsa", "", "Change PIN1",
         [removeCard](PinManagement *, std::vector<ShownMessage> &shown) {
             // The card is pulled before the press, so the button itself finds no card.
             removeCard();
             wxTEST_DIALOG(Press(0, "Change PIN1"), ExpectMessage(shown));
         }},
        {"while the keyboard dialog is open", "token-ilsa", "", "Change PIN1",
         [removeCard](PinManagement *, std::vector<ShownMessage> &shown) {
             wxTEST_DIALOG(Press(0, "Change PIN1"),
                           ExpectDialog<MyChangePinDlg>([removeCard](MyChangePinDlg *dialog) {
                               // The card is pulled while the dialog is up, then OK is pressed as
                               // if nothing had happened.
                               removeCard();
                               return FillAndOk(dialog, {"1234", "4321", "4321"});
                           }),
                           ExpectMessage(shown));
         }},
        {"while the unblock dialog is open", "token-ilsa", "", "Unblock PIN2",
         [removeCard](PinManagement *, std::vector<ShownMessage> &shown) {
             wxTEST_DIALOG(Press(1, "Unblock PIN2"),
                           ExpectDialog<MyUnblockPinDlg>([removeCard](MyUnblockPinDlg *dialog) {
                               removeCard();
                               return FillAndOk(dialog, {"12345678", "654321", "654321"});
                           }),
                           ExpectMessage(shown));
         }},
        // The pad holds its step until the card is pulled.
        {"during the pad's delay", "token-pinpad",
         PadSteps(R"([{"keys": ["1234", "4321", "4321"], "delay": "go"}])"), "Change PIN1",
         [removeCard](PinManagement *, std::vector<ShownMessage> &shown) {
             wxTEST_DIALOG(Press(0, "Change PIN1"),
                           Pad<MyChangePinPadDlg>(
                               nullptr, [removeCard](MyChangePinPadDlg *) { removeCard(); }),
                           ExpectMessage(shown));
         }},
        {"during the pad's delay, unblocking", "token-pinpad",
         PadSteps(R"([{"keys": ["12345678"], "delay": "go"}])"), "Unblock PIN1",
         [removeCard](PinManagement *, std::vector<ShownMessage> &shown) {
             wxTEST_DIALOG(Press(0, "Unblock PIN1"),
                           Pad<MyUnblockPinPadDlg>(
                               nullptr, [removeCard](MyUnblockPinPadDlg *) { removeCard(); }),
                           ExpectMessage(shown));
         }},
        {"while the PIN test's dialog is open", "token-ilsa", "", "Test PIN1",
         [removeCard](PinManagement *, std::vector<ShownMessage> &shown) {
             // The PIN test starts from the menu, not from a page button.
             wxTEST_DIALOG(ChooseMenu(ID_MENU_TEST_PIN1),
                           ExpectDialog<MyVerifyPinDlg>([removeCard](MyVerifyPinDlg *dialog) {
                               removeCard();
                               return FillAndOk(dialog, {"1234"});
                           }),
                           ExpectMessage(shown));
         }},
        {"during the pad's delay, testing PIN2", "token-pinpad",
         PadSteps(R"([{"keys": ["123456"], "delay": "go"}])"), "Test PIN2",
         [removeCard](PinManagement *, std::vector<ShownMessage> &shown) {
             wxTEST_DIALOG(ChooseMenu(ID_MENU_TEST_PIN2),
                           Pad<MyVerifyPinPadDlg>(
                               nullptr, [removeCard](MyVerifyPinPadDlg *) { removeCard(); }),
                           ExpectMessage(shown));
         }},
        {"after the login", "token-ilsa",
         R"({"token.failures": {"C_SetPIN": "CKR_DEVICE_REMOVED"}})", "Change PIN1",
         [removeCard](PinManagement *self, std::vector<ShownMessage> &shown) {
             // The box is handled by hand so the login state can be checked while it is up.
             // C_SetPIN fails with CKR_DEVICE_REMOVED after the login, so the login must already
             // be ended when the error shows; only then is the card pulled.
             wxTEST_DIALOG(
                 Press(0, "Change PIN1"), Enter<MyChangePinDlg>({"1234", "4321", "4321"}),
                 ExpectDialog<wxMessageDialog>([&shown, removeCard](wxMessageDialog *box) {
                     shown.push_back(
                         {box->GetCaption(), box->GetMessage(), box->GetMessageDialogStyle()});
                     EXPECT_TRUE(NobodyLoggedIn());
                     removeCard();
                     return wxID_OK;
                 }));
             (void)self;
         }},
        {"after the PUK login", "token-ilsa",
         R"({"token.failures": {"C_InitPIN": "CKR_DEVICE_REMOVED"}})", "Unblock PIN1",
         [removeCard](PinManagement *, std::vector<ShownMessage> &shown) {
             wxTEST_DIALOG(
                 Press(0, "Unblock PIN1"), Enter<MyUnblockPinDlg>({"12345678", "4321", "4321"}),
                 ExpectDialog<wxMessageDialog>([&shown, removeCard](wxMessageDialog *box) {
                     shown.push_back(
                         {box->GetCaption(), box->GetMessage(), box->GetMessageDialogStyle()});
                     // The same holds for the PUK login: it must end before the error box appears.
                     EXPECT_TRUE(NobodyLoggedIn());
                     removeCard();
                     return wxID_OK;
                 }));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.step);
        ASSERT_NO_FATAL_FAILURE(Insert(c.edits, c.profile));
        std::vector<ShownMessage> shown;
        // run receives this and the shown list; only the "after the login" case names the pointer.
        c.run(this, shown);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "Error") << shown[0].message;

        // The next press finds no card.
        std::vector<ShownMessage> next;
        // Unblock cases press "Unblock PIN1" and all others press "Change PIN1", both on the
        // authentication page.
        wxTEST_DIALOG(Press(0, c.button[0] == 'U' ? "Unblock PIN1" : "Change PIN1"),
                      ExpectMessage(next));
        ASSERT_EQ(next.size(), 1u);
        // With the card out, reading its information fails with CKR_DEVICE_REMOVED.
        EXPECT_EQ(next[0].message,
                  "Error CKR_DEVICE_REMOVED occured while reading card information");
        // The frame no longer holds a slot for the card.
        EXPECT_EQ(FrameState::CardSlot(Frame()), kNoCardSlot);

        // Back in the reader, the card has nobody logged in and its PIN1 as
        // before.
        ASSERT_TRUE(Card().Insert());
        // Pressing "Card Information" makes the window read the card again.
        Click(FindButton(MainNotebook()->GetPage(0), "Card Information"));
        ProcessPending();
        ASSERT_NE(FrameState::CardSlot(Frame()), kNoCardSlot);
        EXPECT_TRUE(NobodyLoggedIn());
        // PIN1 is still 1234. No case changed it, including those that pressed OK with a new PIN.
        EXPECT_EQ(Login(AuthSlot(), CKU_USER, "1234"), CKR_OK);
    }
}

// --- PIN test -------------------------------------------------------------------------

const char kVerifyPin2[] = "00 20 00 02";
// The pad's verify commands carry class 80 and instruction 30, with P1 01 and the PIN's reference.
const char kPadVerifyPin1[] = "80 30 01 01";
const char kPadVerifyPin2[] = "80 30 01 02";

// The user tries left of a token, as its flags tell them.
int UserTries(CK_SLOT_ID slot)
{
    // GetPinInformation fills all six outputs, but only the user count is returned.
    bool pinPad = false;
    int user = -1, so = -1;
    unsigned long shortest = 0, longest = 0;
    // A failed call is a nonfatal failure, and user keeps whatever the call left in it, starting
    // from -1.
    EXPECT_EQ(Frame()->GetPinInformation(slot, pinPad, user, so, shortest, longest), CKR_OK);
    return user;
}

TEST_F(PinManagement, PinTestOnTheKeyboard)
{
    // NONE means no last-try warning. YES and NO mean the warning appears and gets that answer.
    enum Warning { NONE, YES, NO };
    struct Case {
        const char *what;
        int menu;
        std::string edits;
        Warning warning;
        const char *typed; // nullptr: no dialog
        const char *title;
        std::vector<wxString> texts;
        const char *message; // nullptr: no box after the warning
        const char *caption;
        const char *command;
        // This is the number of verify commands the card should get; it is 0 when the test stops
        // before anything is typed.
        size_t verifications;
        // These are the user tries the token's flags report after the test.
        int triesAfter;
    };
    // A right PIN brings the counter back to 3 and a wrong one lowers it. For example, "PIN2
    // wrong" leaves 2, and the box reports that number.
    const Case cases[] = {
        {"PIN1 right",
         ID_MENU_TEST_PIN1,
         "",
         NONE,
         "1234",
         "Verify PIN1",
         {"PIN1 : ", "PIN1 Tries Left = 3"},
         "The PIN1 is correct.",
         "Information",
         kVerifyPin1,
         1,
         3},
        {"PIN2 wrong",
         ID_MENU_TEST_PIN2,
         "",
         NONE,
         "999999",
         "Verify PIN2",
         {"PIN2 : ", "PIN2 Tries Left = 3"},
         "The PIN2 is incorrect. 2 tries left.",
         "Error",
         kVerifyPin2,
         1,
         2},
        {"PIN2 wrong with two tries left",
         ID_MENU_TEST_PIN2,
         Tries(3, 2, 3),
         NONE,
         "999999",
         "Verify PIN2",
         {"PIN2 : ", "PIN2 Tries Left = 2"},
         "The PIN2 is incorrect. 1 tries left.",
         "Error",
         kVerifyPin2,
         1,
         1},
        {"PIN1 wrong on its last try",
         ID_MENU_TEST_PIN1,
         Tries(1, 3, 3),
         YES,
         "9999",
         "Verify PIN1",
         {"PIN1 : ", "PIN1 Tries Left = 1"},
         "PIN1 of the card is blocked",
         "Error",
         kVerifyPin1,
         1,
         0},
        {"PIN2 right on its last try",
         ID_MENU_TEST_PIN2,
         Tries(3, 1, 3),
         YES,
         "123456",
         "Verify PIN2",
         {"PIN2 : ", "PIN2 Tries Left = 1"},
         "The PIN2 is correct.",
         "Information",
         kVerifyPin2,
         1,
         3},
        {"No at the warning",
         ID_MENU_TEST_PIN1,
         Tries(1, 3, 3),
         NO,
         nullptr,
         nullptr,
         {},
         nullptr,
         nullptr,
         kVerifyPin1,
         0,
         1},
        {"a blocked PIN2",
         ID_MENU_TEST_PIN2,
         Tries(3, 0, 3),
         NONE,
         nullptr,
         nullptr,
         {},
         "PIN2 of the card is blocked",
         "Error",
         kVerifyPin2,
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Insert(c.edits));
        wxMenuBar *bar = Frame()->GetMenuBar();
        // Runs the UI update handlers, so the menu item's enabled state reflects the card just
        // inserted.
        Frame()->UpdateWindowUI();
        EXPECT_TRUE(bar->FindItem(c.menu)->IsEnabled());
        // The commands from reading the card are dropped.
        Card().Apdus();
        LogWatch log;
        std::vector<ShownMessage> warned, shown;
        SeenDialog seen;
        // There are four flows: the warning answered No; the warning answered Yes, then the
        // dialog; the dialog alone; or only a box.
        if (c.warning == NO) {
            wxTEST_DIALOG(ChooseMenu(c.menu), ExpectMessage(warned, wxID_NO));
        } else if (c.warning == YES) {
            wxTEST_DIALOG(ChooseMenu(c.menu), ExpectMessage(warned, wxID_YES),
                          Enter<MyVerifyPinDlg>({c.typed}, &seen), ExpectMessage(shown));
        } else if (c.typed != nullptr) {
            wxTEST_DIALOG(ChooseMenu(c.menu), Enter<MyVerifyPinDlg>({c.typed}, &seen),
                          ExpectMessage(shown));
        } else {
            wxTEST_DIALOG(ChooseMenu(c.menu), ExpectMessage(shown));
        }

        // The secret's name, used in the expected texts.
        const char *pin = c.menu == ID_MENU_TEST_PIN1 ? "PIN1" : "PIN2";
        if (c.warning != NONE) {
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(warned[0].message, wxString::Format("Only one try is left: a wrong %s will "
                                                          "block it. Test anyway?",
                                                          pin));
            // The warning asks Yes or No with No as the default, so both style bits must be set.
            EXPECT_EQ(warned[0].style & (wxYES_NO | wxNO_DEFAULT), wxYES_NO | wxNO_DEFAULT);
        }
        if (c.typed != nullptr) {
            EXPECT_EQ(seen.title, c.title);
            EXPECT_EQ(seen.texts, c.texts);
        }
        if (c.message != nullptr) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].message, c.message);
            EXPECT_EQ(shown[0].caption, c.caption);
        } else {
            EXPECT_TRUE(shown.empty());
        }

        // One verification at most, nobody left logged in, and the tries
        // the card itself keeps.
        EXPECT_EQ(Count(SecretCommands(Card()), c.command), c.verifications);
        EXPECT_TRUE(NobodyLoggedIn());
        EXPECT_EQ(UserTries(c.menu == ID_MENU_TEST_PIN1 ? AuthSlot() : SignSlot()), c.triesAfter);

        const auto records = log.Records();
        // Every flow logs the request, for example "Test of PIN2 requested".
        EXPECT_TRUE(Contains(records, std::string("Test of ") + pin + " requested"));
        if (c.message != nullptr) {
            EXPECT_TRUE(Contains(records, c.message));
        }
        if (c.warning == NO) {
            // Answering No to the warning logs the stop.
            EXPECT_TRUE(Contains(records, std::string("Test of ") + pin + " stopped"));
        }
        // The typed PIN must not appear in any record.
        for (const std::string &record : records) {
            if (c.typed != nullptr) {
                EXPECT_EQ(record.find(c.typed), std::string::npos) << record;
            }
        }
    }
}

TEST_F(PinManagement, PinTestOnThePinPad)
{
    struct Case {
        const char *what;
        int menu;
        const char *steps;
        const char *title;
        std::vector<wxString> texts;
        const char *message; // nullptr: none
        const char *command;
    };
    // The pad flows send only the pad verify, never the keyboard one.
    const Case cases[] = {
        {"PIN1 right",
         ID_MENU_TEST_PIN1,
         R"([{"keys": ["1234"]}])",
         "Verify PIN1",
         {"Please type the PIN1 using the pinpad", "PIN1 Tries Left = 3"},
         "The PIN1 is correct.",
         kPadVerifyPin1},
        {"PIN2 wrong",
         ID_MENU_TEST_PIN2,
         R"([{"keys": ["999999"]}])",
         "Verify PIN2",
         {"Please type the PIN2 using the pinpad", "PIN2 Tries Left = 3"},
         "The PIN2 is incorrect. 2 tries left.",
         kPadVerifyPin2},
        {"cancelled on the pad",
         ID_MENU_TEST_PIN2,
         R"([{"cancel": true}])",
         "Verify PIN2",
         {"Please type the PIN2 using the pinpad", "PIN2 Tries Left = 3"},
         nullptr,
         kPadVerifyPin2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Insert(PadSteps(c.steps), "token-pinpad"));
        Card().Apdus();
        LogWatch log;
        std::vector<ShownMessage> shown;
        SeenDialog seen;
        // The cancelled case expects no box after the pad dialog.
        if (c.message != nullptr) {
            wxTEST_DIALOG(ChooseMenu(c.menu), Pad<MyVerifyPinPadDlg>(&seen), ExpectMessage(shown));
        } else {
            wxTEST_DIALOG(ChooseMenu(c.menu), Pad<MyVerifyPinPadDlg>(&seen));
        }
        EXPECT_EQ(seen.title, c.title);
        EXPECT_EQ(seen.texts, c.texts);
        if (c.message != nullptr) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].message, c.message);
        } else {
            // A cancel leaves only a log record.
            EXPECT_TRUE(Contains(log.Records(), "Request canceled by user"));
        }
        const auto commands = SecretCommands(Card());
        // On failure, all the commands are printed.
        EXPECT_EQ(Count(commands, c.command), 1u) << ::testing::PrintToString(commands);
        // No keyboard verify of either PIN is sent.
        EXPECT_EQ(Count(commands, kVerifyPin1) + Count(commands, kVerifyPin2), 0u);
        EXPECT_TRUE(NobodyLoggedIn());
    }
}

// --- Secrets --------------------------------------------------------------------------

// Standard error of the process (where the module's trace goes) into a file.
class StderrCapture
{
public:
    // m_path is kept so Text can read the file after the capture has stopped.
    explicit StderrCapture(const std::string &path) : m_path(path)
    {
        // stderr is flushed first, so output written before the capture goes to the old stderr
        // rather than the file.
        std::fflush(stderr);
        // The saved copy of the old stderr is what Stop puts back.
        m_saved = dup(2);
        // The file is created or emptied, readable and writable by its owner only.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // fd 2 now refers to the file, so the extra descriptor can be closed at once.
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { Stop(); }

    void Stop()
    {
        // An m_saved of -1 means the capture has already stopped, so Stop and the destructor can
        // both run.
        if (m_saved < 0)
            return;
        // stderr is flushed before restoring, so everything captured lands in the file.
        std::fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }

    // The test calls Stop before reading, so everything written has been flushed into the file.
    std::string Text() const { return ReadBytes(m_path); }

private:
    std::string m_path;
    int m_saved = -1;
};

TEST_F(PinManagement, SecretsStayOutOfLogsAndTraces)
{
    // The test stops unless the module's trace is enabled, so the trace check below has output to
    // search.
    ASSERT_NE(std::getenv("EIDKD_PKCS11_DEBUG"), nullptr) << "the module's trace is off";
    // These are every secret value typed or set in this test. They are the three starting values,
    // the new PIN1, the new PUK, the wrong PIN2 that the unblock later sets as PIN2, and the new
    // PIN2 that the refused change asked for.
    const std::vector<std::string> secrets = {"739184",   "582947", "61937248", "846275",
                                              "17395826", "930571", "405816"};
    // The capture runs from here until trace.Stop(), covering the insertion and every flow.
    StderrCapture trace(m_dir + "/trace");
    // The log is read as it stands now, so only what this test appends is searched.
    const std::string logStart = ReadFile(App().m_logFilePath);
    // C_SetPIN fails once on token 1, which is the PIN2 change below; the PIN1 change before it
    // succeeds.
    ASSERT_NO_FATAL_FAILURE(Insert(
        R"({"token.secrets.pin1.value": "739184", "token.secrets.pin2.value": "582947",
            "token.secrets.puk.value": "61937248",
            "token.failures": {"C_SetPIN": {"rv": "CKR_DEVICE_ERROR", "times": 1, "token": 1}}})"));
    std::vector<ShownMessage> shown;
    wxTEST_DIALOG(Press(0, "Change PIN1"), Enter<MyChangePinDlg>({"739184", "846275", "846275"}),
                  ExpectMessage(shown));
    // A wrong one, and a change the module refuses once.
    wxTEST_DIALOG(Press(1, "Change PIN2"), Enter<MyChangePinDlg>({"930571", "405816", "405816"}),
                  ExpectMessage(shown, wxID_YES),
                  Enter<MyChangePinDlg>({"582947", "405816", "405816"}), ExpectMessage(shown));
    wxTEST_DIALOG(Press(0, "Change PUK"),
                  Enter<MyChangePinDlg>({"61937248", "17395826", "17395826"}),
                  ExpectMessage(shown));
    wxTEST_DIALOG(Press(1, "Unblock PIN2"),
                  Enter<MyUnblockPinDlg>({"17395826", "930571", "930571"}), ExpectMessage(shown));
    // There are five boxes: the PIN1 success, the retry box, the refused PIN2 change, the PUK
    // change and the PIN2 unblock.
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].message, "PIN1 has been changed successfully");
    EXPECT_EQ(shown[2].message, "Error \"CKR_DEVICE_ERROR\" while changing PIN2 of the card");
    EXPECT_EQ(shown[3].message, "PUK has been changed successfully");
    EXPECT_EQ(shown[4].message, "PIN2 has been unblocked successfully");
    // The card's commands are kept for the hex search.
    const std::vector<std::string> commands = Card().Apdus();
    // stderr is restored before the file is read.
    trace.Stop();

    // substr drops the part of the log that was there before the test.
    const std::string log = ReadFile(App().m_logFilePath).substr(logStart.size());
    const std::string traced = trace.Text();
    // This confirms the log slice belongs to this test before it is searched.
    ASSERT_NE(log.find("Change of PIN1 requested"), std::string::npos);
    // The card's log has the commands that carry the secrets, their data
    // masked.
    ASSERT_TRUE(std::any_of(commands.begin(), commands.end(), [](const std::string &command) {
        // A PIN1 change command containing "**" shows the masking is in place, so the absence
        // checks below search real command texts.
        return command.rfind(kChangePin1, 0) == 0 && command.find("**") != std::string::npos;
    })) << ::testing::PrintToString(commands);
    // The file really holds the module's trace, so searching it tells something.
    ASSERT_NE(traced.find("failure switch"), std::string::npos) << traced;
    for (const std::string &secret : secrets) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(traced.find(secret), std::string::npos) << secret;
        // Each digit is written the way the card log shows bytes. For example, "739184" becomes
        // "37 33 39 31 38 34", the digits' ASCII codes.
        std::string hex;
        for (char digit : secret)
            hex += wxString::Format("%02X ", digit).ToStdString();
        // Drops the trailing space, so the text matches inside a command.
        hex.pop_back();
        for (const std::string &command : commands)
            EXPECT_EQ(command.find(hex), std::string::npos) << command;
        // No box shows a secret either.
        for (const ShownMessage &message : shown)
            EXPECT_EQ(message.message.find(secret), wxString::npos);
    }
}

// --- Kaldoran -------------------------------------------------------------------------

// Every PIN dialog as the user sees it: the keyboard dialogs and the PIN pad
// dialogs while the pad waits (screenshots when CARDDESK_SCREENSHOT_DIR is
// set). What each showed lands in `seen`, by name.
void ShowEveryPinDialog(const std::string &language, std::map<std::string, SeenDialog> &seen)
{
    // A keyboard dialog is shown for the picture only; a pad dialog is in its
    // modal loop already (hiding it would end the loop).
    const auto shoot = [&language, &seen](const std::string &name, wxDialog *dialog) {
        // Entries are stored by name, and every name used here differs.
        seen[name] = See(dialog);
        // Keyboard dialogs are not shown yet, so they are shown only for the screenshot and hidden
        // again. Pad dialogs are already in their modal loop and are left as they are.
        const bool shown = dialog->IsShown();
        if (!shown)
            dialog->Show();
        // Screenshots are named after the language and the dialog, for example "kd-change-pin".
        Screenshot((language + "-" + name).c_str());
        if (!shown)
            dialog->Hide();
    };
    {
        // A PIN2 change dialog showing 2 tries, with lengths from 4 to 8.
        MyChangePinDlg dialog(Frame(), 2, 4, 8, PIN_TYPE_PIN2);
        shoot("change-pin", &dialog);
    }
    {
        // A PIN1 unblock dialog with one PUK try.
        MyUnblockPinDlg dialog(Frame(), 1, 4, 8, false);
        shoot("unblock-pin", &dialog);
    }
    {
        MyVerifyPinDlg dialog(Frame(), 3, 4, 8);
        shoot("verify-pin", &dialog);
    }
    {
        // A PIN2 verify dialog with one try.
        MyVerifyPinDlg dialog(Frame(), 1, 6, 8, PIN_TYPE_PIN2);
        shoot("verify-pin2", &dialog);
    }
    // The pad dialogs, each on a session of its own that is logged out after.
    const auto onPad = [&](const std::string &name, auto make) {
        // Each pad dialog gets a fresh read-write session on the authentication token.
        eidkd::Pkcs11Session session(Functions());
        ASSERT_EQ(session.Open(FrameState::AuthSlot(Frame()), CKF_SERIAL_SESSION | CKF_RW_SESSION),
                  CKR_OK);
        using Dialog = std::remove_pointer_t<decltype(make(CK_SESSION_HANDLE()))>;
        // The dialog is destroyed when the block ends, after its modal loop. The expectation takes
        // the picture while the loop runs.
        wxTEST_DIALOG(
            {
                std::unique_ptr<Dialog> dialog(make(session.Get()));
                dialog->ShowModal();
            },
            ExpectRealModal<Dialog>([&shoot, &name](Dialog *dialog) { shoot(name, dialog); }));
        // Ends any login the pad step left.
        Functions()->C_Logout(session.Get());
    };
    // A PUK change on the pad, with two tries.
    onPad("change-pin-pad",
          [](CK_SESSION_HANDLE s) { return new MyChangePinPadDlg(Frame(), 2, s, PIN_TYPE_PUK); });
    // With true, the pad unblock is for PIN2; the English check expects "Unblock PIN2" with one
    // PUK try.
    onPad("unblock-pin-pad",
          [](CK_SESSION_HANDLE s) { return new MyUnblockPinPadDlg(Frame(), 1, s, true); });
    onPad("verify-pin-pad",
          [](CK_SESSION_HANDLE s) { return new MyVerifyPinPadDlg(Frame(), 3, s); });
    // The PIN2 verify runs on PIN1's session.
    onPad("verify-pin2-pad",
          [](CK_SESSION_HANDLE s) { return new MyVerifyPinPadDlg(Frame(), 2, s, PIN_TYPE_PIN2); });
}

TEST_F(PinManagement, DialogsInEnglishAndKaldoran)
{
    // Five pad steps for each language: change, unblock (two), verify twice
    // (the PIN2 dialog's on PIN1's session: only its texts matter here). What
    // a dialog shows is read as its modal loop begins; when screenshots are
    // asked for, the pad is slow enough for one.
    const std::string delay = std::getenv("CARDDESK_SCREENSHOT_DIR") != nullptr ? "2" : "0";
    std::string steps;
    // Each language gets the same five steps, in the order ShowEveryPinDialog's pad dialogs use
    // them: the change's three keys, the unblock's PUK, the unblock's new PIN twice, then two
    // verifies. The first entry is {"keys": ["12345678", "12345678", "12345678"], "delay": 0}, or
    // with delay 2 when screenshots are taken.
    for (int language = 0; language < 2; ++language)
        for (const char *keys : {R"(["12345678", "12345678", "12345678"])", R"(["12345678"])",
                                 R"(["1234", "1234"])", R"(["1234"])", R"(["1234"])"})
            steps += std::string(steps.empty() ? "" : ", ") + R"({"keys": )" + keys
                     + R"(, "delay": )" + delay + "}";
    // The card carries all ten steps.
    ASSERT_NO_FATAL_FAILURE(Insert(PadSteps("[" + steps + "]"), "token-pinpad"));
    std::map<std::string, SeenDialog> english, kaldoran;
    ShowEveryPinDialog("en", english);

    // After the language switch, the button's label is looked up through _() because the window
    // shows it in the new language. The result says whether the card was read.
    const auto switchTo = [this](long language) {
        UseLanguage(language);
        // The new window reads the card again.
        Click(FindButton(MainNotebook()->GetPage(0), _("Card Information")));
        ProcessPending();
        return FrameState::CardSlot(Frame()) != kNoCardSlot;
    };
    // read is kept, and English is restored before it is asserted. A failure then does not leave
    // the application in Kaldoran for later tests.
    const bool read = switchTo(LANGUAGE_ID_KALDORAN);
    if (read)
        ShowEveryPinDialog("kd", kaldoran);
    ASSERT_TRUE(switchTo(LANGUAGE_ID_ENGLISH_US));
    ASSERT_TRUE(read) << "the card was not read in Kaldoran";

    // The English pad unblock is for PIN2, with the one PUK try it was built with.
    EXPECT_EQ(english["unblock-pin-pad"].title, "Unblock PIN2");
    EXPECT_EQ(english["unblock-pin-pad"].texts,
              (std::vector<wxString> {"Please type the PUK and the new PIN2 twice using the pinpad",
                                      "PUK Tries Left = 1"}));
    EXPECT_EQ(english["verify-pin"].texts,
              (std::vector<wxString> {"PIN1 : ", "PIN1 Tries Left = 3"}));

    // kd turns the UTF-8 literals into wxString, since these texts contain non-ASCII letters.
    const auto kd = [](const char *text) { return wxString::FromUTF8(text); };
    EXPECT_EQ(kaldoran["change-pin"].title, kd("Menjë PIN2"));
    EXPECT_EQ(kaldoran["change-pin"].texts,
              (std::vector<wxString> {kd("Tekući PIN2 : "), kd("Novë PIN2 : "),
                                      kd("Potvrdë novë PIN2 : "), kd("PIN2 Ostalë pokušë = 2")}));
    EXPECT_EQ(kaldoran["unblock-pin"].title, kd("Odblokë PIN1"));
    EXPECT_EQ(kaldoran["unblock-pin"].texts.back(), kd("PUK Ostalë pokušë = 1"));
    EXPECT_EQ(kaldoran["verify-pin"].title, kd("Proverë PIN1"));
    EXPECT_EQ(kaldoran["change-pin-pad"].title, kd("Menjë PUK"));
    EXPECT_EQ(kaldoran["change-pin-pad"].texts,
              (std::vector<wxString> {
                  kd("Molë, tipkë tekući PUK i novë PUK dvakrat na tastatura lesnika"),
                  kd("PUK Ostalë pokušë = 2")}));
    EXPECT_EQ(kaldoran["unblock-pin-pad"].title, kd("Odblokë PIN2"));
    EXPECT_EQ(kaldoran["verify-pin-pad"].texts.front(),
              kd("Molë, tipkë PIN1 na tastatura lesnika"));
    EXPECT_EQ(english["verify-pin2"].title, "Verify PIN2");
    EXPECT_EQ(english["verify-pin2"].texts,
              (std::vector<wxString> {"PIN2 : ", "PIN2 Tries Left = 1"}));
    EXPECT_EQ(kaldoran["verify-pin2"].title, kd("Proverë PIN2"));
    EXPECT_EQ(kaldoran["verify-pin2"].texts,
              (std::vector<wxString> {kd("PIN2 : "), kd("PIN2 Ostalë pokušë = 1")}));
    EXPECT_EQ(kaldoran["verify-pin2-pad"].title, kd("Proverë PIN2"));
    EXPECT_EQ(kaldoran["verify-pin2-pad"].texts,
              (std::vector<wxString> {kd("Molë, tipkë PIN2 na tastatura lesnika"),
                                      kd("PIN2 Ostalë pokušë = 2")}));
}

} // namespace
