// What the user types for a PIN, the PUK or a service's parameter, and what
// a server relays to the card, must live in one wiped place: after each
// flow the process's writable memory holds no copy of it, neither as UTF-8
// nor as wide characters. The test keeps the values only masked and types
// them as real key strokes, so that its own way of typing leaves no copy.
//
// One character more than a secret field takes, typed or pasted, is refused
// without a copy of the value; while a dialog is open its fields keep their
// text in locked memory.
//
// And the PIN fields' rules against what the digit filter lets through (a
// paste): OK stays disabled, and no box ever shows a field's value; a token
// without a maximum PIN length limits nothing.

#include "memory_scan.h"
#include "services_fixture.h"

#include "action_status.h"
#include "parameters_dialog.h"
#include "secret_field.h"
#include "server_action.h"

#include <wx/checkbox.h>
#include <wx/clipbrd.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Values found nowhere else. The card's own PIN1 and PUK at first are
// typed too, but not searched for.
constexpr MaskedValue kFirstPin1("1234");
constexpr MaskedValue kFirstPuk("12345678");
constexpr MaskedValue kPinA("7391462850613728");
constexpr MaskedValue kPinB("2864057193318546");
constexpr MaskedValue kPuk("58203716");
constexpr MaskedValue kPinC("9047315862240971");
constexpr MaskedValue kParameter("kq7vz3mx9tlw2rpd8syf4hcn6jgb1qeuat5omi0x");

void Settle()
{
    for (int i = 0; i < 20; ++i) {
        wxYield();
        wxMilliSleep(10);
    }
}

// Types the value's characters [from, to) into the field as key strokes,
// one at a time (by default all of them).
void Type(wxTextCtrl *field, const MaskedValue &value, size_t from = 0, size_t to = size_t(-1))
{
    field->SetFocus();
    Settle();
    EXPECT_EQ(wxWindow::FindFocus(), field);
    wxUIActionSimulator keyboard;
    for (size_t i = from; i < value.size() && i < to; ++i)
        keyboard.Char(value.at(i));
    Settle();
}

// A dialog in its real modal loop: the values typed into its fields in
// order, then OK.
template <class T> ExpectRealModal<T> TypeAndOk(std::vector<const MaskedValue *> values)
{
    return ExpectRealModal<T>([values](T *dialog) {
        const std::vector<wxTextCtrl *> fields = FindAll<wxTextCtrl>(dialog);
        ASSERT_GE(fields.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i)
            Type(fields[i], *values[i]);
        wxWindow *ok = dialog->FindWindow(wxID_OK);
        EXPECT_TRUE(ok->IsEnabled()) << dialog->GetTitle();
        Click(ok);
    });
}

// The copies of a value left in memory after a flow.
void ExpectNoCopies(const char *flow, const char *name, const MaskedValue &value)
{
    const MemoryCopies copies = FindCopies(value);
    EXPECT_TRUE(copies.empty()) << flow << ": copies of " << name << ": " << copies.Describe();
}

// The command APDU VERIFY of PIN1 with the value, as hexadecimal text.
std::string VerifyPin1Hex(const MaskedValue &pin)
{
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(pin.size()));
    std::string text = std::string("00 20 00 01 ") + hex;
    for (size_t i = 0; i < pin.size(); ++i) {
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(pin.at(i)));
        text += std::string(" ") + hex;
    }
    return text;
}

class TypedSecrets : public ServicesPageTest
{
protected:
    static void Press(const char *label)
    {
        wxButton *button = FindButton(CertificateNotebook()->GetPage(0), label);
        ASSERT_NE(button, nullptr) << label;
        Click(button);
        ProcessPending();
    }
};

TEST_F(TypedSecrets, LeaveNoCopyInMemory)
{
    ASSERT_NO_FATAL_FAILURE(Insert("token-services", R"({"token.tokens.0.max_pin_len": 16})"));

    // Keyboard changes and an unblock, each value searched for once the
    // operation is over.
    struct PinStep {
        const char *what;
        const char *button;
        bool unblock;
        std::vector<const MaskedValue *> typed;
        const char *message;
        std::vector<std::pair<const char *, const MaskedValue *>> searched;
    };
    const PinStep steps[] = {
        {"PIN1 change",
         "Change PIN1",
         false,
         {&kFirstPin1, &kPinA, &kPinA},
         "PIN1 has been changed successfully",
         {{"new PIN1", &kPinA}}},
        {"second PIN1 change",
         "Change PIN1",
         false,
         {&kPinA, &kPinB, &kPinB},
         "PIN1 has been changed successfully",
         {{"current PIN1", &kPinA}, {"new PIN1", &kPinB}}},
        {"PUK change",
         "Change PUK",
         false,
         {&kFirstPuk, &kPuk, &kPuk},
         "PUK has been changed successfully",
         {{"new PUK", &kPuk}}},
        {"PIN1 unblock",
         "Unblock PIN1",
         true,
         {&kPuk, &kPinC, &kPinC},
         "PIN1 has been unblocked successfully",
         {{"PUK", &kPuk}, {"new PIN1", &kPinC}}},
    };
    for (const PinStep &step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<ShownMessage> shown;
        if (step.unblock) {
            wxTEST_DIALOG(Press(step.button), TypeAndOk<MyUnblockPinDlg>(step.typed),
                          ExpectMessage(shown));
        } else {
            wxTEST_DIALOG(Press(step.button), TypeAndOk<MyChangePinDlg>(step.typed),
                          ExpectMessage(shown));
        }
        ProcessPending();
        ASSERT_EQ(shown.size(), 1u);
        ASSERT_EQ(shown[0].message, step.message);
        for (const auto &searched : step.searched)
            ExpectNoCopies(step.what, searched.first, *searched.second);
    }

    // The services: PIN1 verified, then a service whose parameter is typed
    // and whose APDU list selects the applet and verifies PIN1 on the card.
    // The VERIFY comes second, deep in its frame: where the shorter frame
    // read after it (ACTION_FINISHED) does not overwrite it in a buffer that
    // keeps what was received.
    const std::string scenario =
        R"({"list_version": 2, "services": [{"sequence": 1, "names": {"EN": "Renewal"},
            "parameters": [{"name": "PHONE", "labels": {"EN": "Phone"}}],
            "script": [{"send": "APDU_LIST", "apdus": [
                {"id": 1, "command": "00 A4 04 00 10 F3 71 5C 0A 2E 01 08 00 07 00 00 FE 00 00 01 00", "expect": "90 00"},
                {"id": 2, "command": ")"
        + VerifyPin1Hex(kPinC) + R"(", "expect": "90 00"}]}, {"send": "ACTION_FINISHED"}]}]})";
    ASSERT_NO_FATAL_FAILURE(StartServer({scenario}));
    wxTEST_DIALOG(OpenServices(), TypeAndOk<MyVerifyPinDlg>({&kPinC}));
    ASSERT_NE(MyCardDeskFrame::g_sslConnection, nullptr);
    ExpectNoCopies("PIN1 verification", "PIN1", kPinC);

    std::vector<ShownMessage> shown;
    {
        for (wxCheckBox *box : FindAll<wxCheckBox>(MainNotebook()->GetPage(PAGE_SERVICES)))
            box->SetValue(box->IsShown());
        GTestModalHook hook(__FILE__, __LINE__, "run");
        ExpectRealModal<MyParametersDlg> parameters = TypeAndOk<MyParametersDlg>({&kParameter});
        ExpectRealModal<MyActionStatusDlg> progress;
        ExpectMessage success(shown);
        hook.AddExpectation(parameters);
        hook.AddExpectation(progress);
        hook.AddExpectation(success);
        Click(FindAll<wxButton>(MainNotebook()->GetPage(PAGE_SERVICES)).at(0));
        ProcessPending();
        hook.CheckUnmetExpectations();
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "The selected services were executed successfully");
    ExpectNoCopies("services run", "parameter", kParameter);
    ExpectNoCopies("services run", "PIN1 in the relayed VERIFY", kPinC);

    // Only now, the values are read back: the server got the parameter, and
    // the card accepted the VERIFY.
    m_server->Wait(10);
    const std::string record = m_server->Record();
    EXPECT_TRUE(kParameter.FoundIn(record));
    EXPECT_NE(record.find(R"("sw": "9000")"), std::string::npos);
}

// Pastes the text at the end of the field, as Ctrl+V does.
void Paste(wxTextCtrl *field, const wxString &text);

// One character more than a field takes, typed or pasted: the field keeps
// what fits. While the dialog is open the value lies only in locked memory
// (the field's own buffer), and once the dialog is gone nowhere: the
// toolkit's way of refusing it, which copies the whole value into an event,
// never runs.
TEST(FieldMaximum, OneMoreCharacterLeavesNoCopy)
{
    constexpr MaskedValue kChangeCurrent("830517264913");
    constexpr MaskedValue kChangeNew("462093715846");
    constexpr MaskedValue kUnblockPuk("905738162470");
    constexpr MaskedValue kUnblockNew("318406927531");
    constexpr MaskedValue kVerifyTyped("746159302867");
    constexpr MaskedValue kVerifyPasted("279480536142");
    constexpr MaskedValue kParamTyped(
        "w7fk2qnz9xc4vbt1mhj8rpd3ylg6se0uaoi5kq2wz8nxv4ct7bm1hf9jr3pd6lyg");
    constexpr MaskedValue kParamPasted(
        "p3nd8vwq1zk6xct9bmh4jry2lgf7seu0yei7mz3qw8kxn1vt6cb9hd4jf2rpl7gy");
    constexpr unsigned long kPinMaximum = 12;
    constexpr size_t kParameterMaximum = 64;

    CServerAction service;
    service.m_names = {{"EN", "Renewal"}};
    for (const char *label : {"Phone", "Email", "Code"}) {
        CServerParameter parameter;
        parameter.m_name = label;
        parameter.m_labels = {{"EN", label}};
        service.m_parameters.push_back(parameter);
    }
    const auto change = [] {
        return new MyChangePinDlg(Frame(), 3, 4, kPinMaximum, PIN_TYPE_PIN1);
    };
    const auto unblock = [] { return new MyUnblockPinDlg(Frame(), 3, 4, kPinMaximum, false); };
    const auto verify = [] { return new MyVerifyPinDlg(Frame(), 3, 4, kPinMaximum); };
    const auto parameters = [&service] { return new MyParametersDlg(Frame(), service, "EN"); };
    struct Case {
        const char *what;
        std::function<wxDialog *()> make;
        size_t field;
        const MaskedValue &value; // as long as the field's maximum
        bool pasted;              // the last character that fits and the one too many
        char extra;
    };
    const Case cases[] = {
        {"change, current PIN, typed", change, 0, kChangeCurrent, false, '5'},
        {"change, new PIN, pasted", change, 1, kChangeNew, true, '2'},
        {"unblock, PUK, typed", unblock, 0, kUnblockPuk, false, '8'},
        {"unblock, new PIN, pasted", unblock, 1, kUnblockNew, true, '4'},
        {"verification, typed", verify, 0, kVerifyTyped, false, '1'},
        {"verification, pasted", verify, 0, kVerifyPasted, true, '9'},
        {"parameters, first field, typed", parameters, 0, kParamTyped, false, 'e'},
        {"parameters, third field, pasted", parameters, 2, kParamPasted, true, 'r'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<wxDialog> dialog(c.make());
        const MaskedValue &value = c.value;
        const size_t maximum = value.size();
        ASSERT_TRUE(maximum == kPinMaximum || maximum == kParameterMaximum);
        wxTEST_DIALOG(dialog->ShowModal(), ExpectRealModal<wxDialog>([&c, &value](wxDialog *shown) {
                          wxTextCtrl *field = FindAll<wxTextCtrl>(shown).at(c.field);
                          if (c.pasted) {
                              Type(field, value, 0, value.size() - 1);
                              Paste(field, wxString(value.at(value.size() - 1)) + c.extra);
                          } else {
                              Type(field, value);
                              wxUIActionSimulator().Char(c.extra);
                              Settle();
                          }
                          EXPECT_EQ(secret_field::Text(field).size(), value.size());
                          const MemoryCopies copies = FindCopies(value);
                          std::printf("%s, dialog open: %s\n", c.what, copies.Describe().c_str());
                          EXPECT_EQ(copies.OutsideSecureMemory(), 0u) << "open: " << copies.Describe();
                          EXPECT_FALSE(copies.utf8.empty()) << "the field's own copy is found";
                          Click(shown->FindWindow(wxID_CANCEL));
                      }));
        dialog.reset();
        ProcessPending();
        std::printf("%s, dialog gone: %s\n", c.what, FindCopies(value).Describe().c_str());
        ExpectNoCopies(c.what, "the value", value);
    }
}

// The scan itself, on values planted in a heap buffer: a whole copy in
// either form and a copy whose first bytes were reused are found; a longer
// number that holds a few of the value's digits (a port such as 35129 for a
// value that begins 5129) is not a copy.
TEST(MemoryScan, FindsCopiesAndNotNumbersSharingDigits)
{
    constexpr MaskedValue kPlanted("5129083746601938");
    enum class Form { Utf8, Wide };
    struct Case {
        const char *what;
        Form form;
        const char *before; // other characters around the value's characters
        std::size_t from;   // the value's characters [from, to) planted
        std::size_t to;
        const char *after;
        std::size_t reusedBytes; // bytes overwritten at the start, as a freed block's pointer
        std::size_t utf8;
        std::size_t wide;
        bool whole;
    };
    const Case cases[] = {
        {"whole, UTF-8", Form::Utf8, "", 0, 16, "", 0, 1, 0, true},
        {"whole, wide", Form::Wide, "", 0, 16, "", 0, 0, 1, true},
        {"first bytes reused, wide", Form::Wide, "", 0, 16, "", 8, 0, 1, false},
        {"in a longer number, wide", Form::Wide, "localhost:3", 0, 4, "/", 0, 0, 0, false},
        {"followed by other digits, wide", Form::Wide, ":", 0, 4, "77", 0, 0, 0, false},
        {"in a longer number, UTF-8", Form::Utf8, "id 4", 8, 16, "2", 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t unit = c.form == Form::Wide ? 4 : 1;
        const std::size_t size = 128 * unit;
        auto *buffer = static_cast<unsigned char *>(std::calloc(1, size));
        ASSERT_NE(buffer, nullptr);
        std::size_t at = 0;
        const auto put = [&](char ch) {
            buffer[at] = static_cast<unsigned char>(ch);
            at += unit;
        };
        for (const char *p = c.before; *p != '\0'; ++p)
            put(*p);
        for (std::size_t i = c.from; i < c.to; ++i)
            put(kPlanted.at(i));
        for (const char *p = c.after; *p != '\0'; ++p)
            put(*p);
        const std::uintptr_t reused = reinterpret_cast<std::uintptr_t>(buffer) | 0x10;
        std::memcpy(buffer + std::strlen(c.before) * unit, &reused, c.reusedBytes);

        const MemoryCopies copies = FindCopies(kPlanted);
        // Not memset: a store just before free() may be left out by the compiler.
        explicit_bzero(buffer, size);
        std::free(buffer);
        EXPECT_EQ(copies.utf8.size(), c.utf8) << copies.Describe();
        EXPECT_EQ(copies.wide.size(), c.wide) << copies.Describe();
        for (const auto *found : {&copies.utf8, &copies.wide})
            for (const FoundCopy &copy : *found)
                EXPECT_EQ(copy.whole, c.whole) << copies.Describe();
    }
}

// --- The PIN fields' rules -------------------------------------------------------------

wxButton *OkButton(wxDialog *dialog)
{
    return dynamic_cast<wxButton *>(dialog->FindWindow(wxID_OK));
}

// Pastes the text at the end of the field, as Ctrl+V does.
void Paste(wxTextCtrl *field, const wxString &text)
{
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
    const long before = field->GetLastPosition();
    field->SetInsertionPointEnd();
    field->Paste();
    for (int i = 0; i < 200 && field->GetLastPosition() == before; ++i) {
        wxYield();
        wxMilliSleep(10);
    }
}

TEST(PinFields, PastedCharactersNeitherEnableOkNorShowInABox)
{
    struct Case {
        const char *what;
        std::function<wxDialog *()> make;
        std::vector<std::string> digits; // typed first, one per field
        std::vector<size_t> pastedInto;  // the fields that get the paste
        wxString pasted;
    };
    const Case cases[] = {
        {"change, current value",
         [] { return new MyChangePinDlg(Frame(), 3, 4, 8, PIN_TYPE_PIN1); },
         {"12", "5678", "5678"},
         {0},
         "ab"},
        {"change, new value and confirmation",
         [] { return new MyChangePinDlg(Frame(), 3, 4, 8, PIN_TYPE_PIN2); },
         {"1234", "56", "56"},
         {1, 2},
         "x9"},
        {"unblock, PUK",
         [] { return new MyUnblockPinDlg(Frame(), 3, 4, 8, false); },
         {"1234567", "5678", "5678"},
         {0},
         " "},
        {"verification, digits of another script",
         [] { return new MyVerifyPinDlg(Frame(), 3, 4, 8); },
         {"12"},
         {0},
         wxString::FromUTF8("\xd9\xa3\xd9\xa4")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<wxDialog> dialog(c.make());
        dialog->Show();
        const std::vector<wxTextCtrl *> fields = FindAll<wxTextCtrl>(dialog.get());
        ASSERT_EQ(fields.size(), c.digits.size());
        for (size_t i = 0; i < fields.size(); ++i)
            fields[i]->SetValue(c.digits[i]);
        for (size_t field : c.pastedInto) {
            Paste(fields[field], c.pasted);
            // The digit filter only sees key strokes: the paste went in.
            ASSERT_EQ(fields[field]->GetValue(), c.digits[field] + c.pasted);
        }
        EXPECT_FALSE(OkButton(dialog.get())->IsEnabled());

        // OK forced through all the same: no box (a box would fail the
        // test as unexpected), and the dialog stays.
        Click(OkButton(dialog.get()));
        ProcessPending();
        EXPECT_TRUE(dialog->IsShown());
        dialog->Hide();
    }
}

TEST(PinFields, NoMaximumLengthWhenTheTokenGivesNone)
{
    // ulMaxPinLen 0: the fields take a PIN of any length, the PUK's too.
    const std::string longPin(40, '7');
    MyChangePinDlg change(Frame(), 3, 4, 0, PIN_TYPE_PIN1);
    MyChangePinDlg puk(Frame(), 3, 8, 0, PIN_TYPE_PUK);
    MyUnblockPinDlg unblock(Frame(), 3, 4, 0, false);
    MyVerifyPinDlg verify(Frame(), 3, 4, 0);
    for (wxDialog *dialog : std::vector<wxDialog *> {&change, &puk, &unblock, &verify}) {
        SCOPED_TRACE(dialog->GetTitle());
        for (wxTextCtrl *field : FindAll<wxTextCtrl>(dialog))
            field->SetValue(longPin);
        for (wxTextCtrl *field : FindAll<wxTextCtrl>(dialog))
            EXPECT_EQ(field->GetValue(), longPin);
        EXPECT_TRUE(OkButton(dialog)->IsEnabled());
    }
}

} // namespace
