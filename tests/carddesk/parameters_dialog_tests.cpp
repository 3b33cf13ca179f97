// The parameters dialog of a service: what it shows for the user's language,
// the rules of its fields and of OK, and what OK and Cancel leave in the
// service's parameters.

#include "gui_harness.h"

#include "parameters_dialog.h"
#include "server_action.h"
#include "text_lookup.h"

#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Every parameter built here has the name "param", so the tests tell parameters apart only by
// label and value. The value's bytes go into m_value unchanged, which is why Value can read the
// same UTF-8 text back.
CServerParameter Parameter(TextMap labels, const std::string &value = "")
{
    CServerParameter parameter;
    parameter.m_name = "param";
    parameter.m_labels = std::move(labels);
    parameter.m_value.assign(value.begin(), value.end());
    return parameter;
}

// A service with `count` parameters labelled P1, P2... in English, each
// holding the value "old<n>".
std::vector<CServerParameter> Parameters(int count)
{
    std::vector<CServerParameter> parameters;
    for (int n = 1; n <= count; ++n)
        parameters.push_back(
            Parameter({{"EN", "P" + std::to_string(n)}}, "old" + std::to_string(n)));
    return parameters;
}

// The name and description maps are keyed by language code, "EN" or "KD" in these tests. The
// lookups in the tests pick an entry from them by the dialog's language.
CServerAction Service(TextMap names, TextMap descriptions, std::vector<CServerParameter> parameters)
{
    CServerAction service;
    service.m_names = std::move(names);
    service.m_descriptions = std::move(descriptions);
    service.m_parameters = std::move(parameters);
    return service;
}

// Turns the stored bytes back into a std::string. The OK and Cancel test compares that string with
// the UTF-8 text typed into a field, or with the "old<n>" value from Parameters.
std::string Value(const CServerParameter &parameter)
{
    return std::string(parameter.m_value.begin(), parameter.m_value.end());
}

// The tests expect exactly four text fields whatever the parameter count: extra fields are hidden
// when there are fewer parameters, and parameters past the fourth get none. The count is only an
// EXPECT, so the list is returned even when the count is wrong.
std::vector<wxTextCtrl *> Fields(wxDialog *dialog)
{
    std::vector<wxTextCtrl *> fields = FindAll<wxTextCtrl>(dialog);
    EXPECT_EQ(fields.size(), 4u);
    return fields;
}

wxButton *Button(wxDialog *dialog, int id)
{
    // Null when no window has the id or when that window is not a wxButton.
    return dynamic_cast<wxButton *>(dialog->FindWindow(id));
}

// What the dialog shows: its title, the labels of the rows shown (label and
// field go together), the description and the link.
struct Seen {
    wxString title;
    // Labels of the rows whose field is shown, kept in order. Hidden rows are left out.
    std::vector<wxString> rows;
    bool descriptionShown;
    wxString description;
    bool linkShown;
    wxString link;
    wxString url;
};

Seen See(wxDialog *dialog)
{
    // Everything starts empty and hidden, so a dialog with the wrong number of controls gives a
    // Seen that fails the caller's comparisons.
    Seen seen {dialog->GetTitle(), {}, false, {}, false, {}, {}};
    const std::vector<wxStaticText *> texts = FindAll<wxStaticText>(dialog);
    const std::vector<wxTextCtrl *> fields = Fields(dialog);
    const std::vector<wxHyperlinkCtrl *> links = FindAll<wxHyperlinkCtrl>(dialog);
    EXPECT_EQ(texts.size(), 5u); // four row labels, then the description
    EXPECT_EQ(links.size(), 1u);
    // Returns before any indexing, because texts[4], fields[row] or links[0] could otherwise be
    // out of range.
    if (texts.size() != 5 || fields.size() != 4 || links.size() != 1)
        return seen;
    for (int row = 0; row < 4; ++row) {
        // A label must be shown exactly when its field is, so a row counts only as a pair. For
        // example, with one parameter only texts[0] ends up in rows.
        EXPECT_EQ(texts[row]->IsShown(), fields[row]->IsShown()) << "row " << row + 1;
        if (fields[row]->IsShown())
            seen.rows.push_back(texts[row]->GetLabel());
    }
    seen.descriptionShown = texts[4]->IsShown();
    // The description is wrapped to the dialog's width at blanks.
    seen.description = texts[4]->GetLabel();
    // Undoes the wrapping, so the expected descriptions can be written on one line.
    seen.description.Replace("\n", " ");
    seen.linkShown = links[0]->IsShown();
    seen.link = links[0]->GetLabel();
    // Both the label and the URL are kept; the description test expects them to be the same
    // address.
    seen.url = links[0]->GetURL();
    return seen;
}

// Runs the dialog's own modal loop, in which `whileShown` acts as the user;
// the loop's result.
int RunModal(MyParametersDlg &dialog, std::function<void(MyParametersDlg *)> whileShown)
{
    int result = 0;
    // ExpectRealModal hands the shown dialog to whileShown. ShowModal does not return until the
    // modal loop ends, so every whileShown here finishes with EndModal or a button click.
    wxTEST_DIALOG(result = dialog.ShowModal(), ExpectRealModal<MyParametersDlg>(whileShown));
    return result;
}

// Yields ten times with 5 ms pauses, about 50 ms in all, so focus changes and simulated key events
// are handled before the test reads the result.
void Settle()
{
    for (int i = 0; i < 10; ++i) {
        wxYield();
        wxMilliSleep(5);
    }
}

} // namespace

TEST(ParametersDialog, TitleAndRowsFollowTheLanguage)
{
    // mixedLabels has one label in both languages, one only in English and one only in KD, so each
    // lookup path shows up in some case.
    const TextMap bothNames = {{"EN", "Tax return"}, {"KD", "Veroilmoitus"}};
    const std::vector<CServerParameter> mixedLabels = {
        Parameter({{"EN", "Year"}, {"KD", "Vuosi"}}),
        Parameter({{"EN", "Office"}}),
        Parameter({{"KD", "Syntymäpäivä"}}),
    };
    struct Case {
        const char *language;
        TextMap names;
        std::vector<CServerParameter> parameters;
        wxString title;
        std::vector<wxString> rows;
    };
    // Expected titles are "<name> Parameters" and expected rows "<label> : ". For example, the KD
    // case turns the English-only "Office" into " : ", because labels have no fallback.
    const Case cases[] = {
        {"EN", bothNames, {mixedLabels[0]}, "Tax return Parameters", {"Year : "}},
        // A label has no English fallback: a missing one leaves " : ".
        {"EN", bothNames, mixedLabels, "Tax return Parameters", {"Year : ", "Office : ", " : "}},
        {"KD",
         bothNames,
         mixedLabels,
         "Veroilmoitus Parameters",
         {"Vuosi : ", " : ", wxString::FromUTF8("Syntymäpäivä : ")}},
        // A name does fall back to English; without one the name is empty.
        {"KD", {{"EN", "Tax return"}}, {mixedLabels[0]}, "Tax return Parameters", {"Vuosi : "}},
        {"EN", {{"KD", "Veroilmoitus"}}, {mixedLabels[0]}, " Parameters", {"Year : "}},
        {"KD", {}, {mixedLabels[0]}, " Parameters", {"Vuosi : "}},
        {"EN",
         {{"EN", "Käyttäjä"}},
         Parameters(4),
         wxString::FromUTF8("Käyttäjä Parameters"),
         {"P1 : ", "P2 : ", "P3 : ", "P4 : "}},
        // Four rows at most.
        {"EN",
         bothNames,
         Parameters(6),
         "Tax return Parameters",
         {"P1 : ", "P2 : ", "P3 : ", "P4 : "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.title.utf8_string());
        CServerAction service = Service(c.names, {}, c.parameters);
        // The language code decides which entry of each map the dialog shows.
        MyParametersDlg dialog(Frame(), service, c.language);
        const Seen seen = See(&dialog);
        EXPECT_EQ(seen.title, c.title);
        EXPECT_EQ(seen.rows, c.rows);
        // No descriptions are given, so neither the description nor the link may show.
        EXPECT_FALSE(seen.descriptionShown);
        EXPECT_FALSE(seen.linkShown);
    }
}

TEST(ParametersDialog, DescriptionAndItsLink)
{
    struct Case {
        const char *language;
        TextMap descriptions;
        bool descriptionShown;
        wxString description;
        wxString link; // empty: no link shown
    };
    const Case cases[] = {
        // A final full stop is not part of the address.
        {"EN",
         {{"EN", "Your tax year. Help: https://tax.example.kd/help."}},
         true,
         "Your tax year. Help: ",
         "https://tax.example.kd/help"},
        {"EN",
         {{"EN", "Read http://www.example.kd/terms?a=1&b=2 before you start"}},
         true,
         "Read ",
         "http://www.example.kd/terms?a=1&b=2"},
        {"EN",
         {{"EN", "https://tax.example.kd/help#year and more"}},
         true,
         "",
         "https://tax.example.kd/help#year"},
        {"EN", {{"EN", "Digits only."}}, true, "Digits only.", ""},
        {"EN",
         {{"EN", "See ftp://files.example.kd/form"}},
         true,
         "See ftp://files.example.kd/form",
         ""},
        {"EN", {{"EN", "No address in http:// alone"}}, true, "No address in http:// alone", ""},
        {"EN", {{"EN", ""}}, false, "", ""},
        {"EN", {}, false, "", ""},
        // Looked up like the name: the language, else English.
        {"KD",
         {{"EN", "In English: https://a.example.kd"}, {"KD", "Kaldoraksi: https://b.example.kd"}},
         true,
         "Kaldoraksi: ",
         "https://b.example.kd"},
        {"KD",
         {{"EN", "In English: https://a.example.kd"}},
         true,
         "In English: ",
         "https://a.example.kd"},
        {"EN", {{"KD", "Kaldoraksi: https://b.example.kd"}}, false, "", ""},
        {"KD",
         {{"KD", "Käyttöohje: https://vero.example.kd/ohje."}},
         true,
         wxString::FromUTF8("Käyttöohje: "),
         "https://vero.example.kd/ohje"},
    };
    for (const Case &c : cases) {
        // FindLink is checked on its own against the same text the case's language selects, apart
        // from the dialog.
        const std::string description = LookupText(c.descriptions, c.language);
        SCOPED_TRACE(std::string(c.language) + " \"" + description + "\"");
        EXPECT_EQ(MyParametersDlg::FindLink(wxString::FromUTF8(description)), c.link);
        CServerAction service = Service({{"EN", "Tax return"}}, c.descriptions, Parameters(1));
        MyParametersDlg dialog(Frame(), service, c.language);
        const Seen seen = See(&dialog);
        EXPECT_EQ(seen.descriptionShown, c.descriptionShown);
        // A hidden description's label is not compared.
        if (c.descriptionShown) {
            EXPECT_EQ(seen.description, c.description);
        }
        // A link shows exactly when one is expected, and then both its label and its URL are the
        // address.
        EXPECT_EQ(seen.linkShown, !c.link.empty());
        if (!c.link.empty()) {
            EXPECT_EQ(seen.link, c.link);
            EXPECT_EQ(seen.url, c.link);
        }
    }
}

// Typed on the keyboard into each field in turn: the first three stop at 64
// characters, the fourth takes all.
TEST(ParametersDialog, FieldsOneToThreeTakeAtMost64Characters)
{
    CServerAction service = Service({{"EN", "Tax return"}}, {}, Parameters(4));
    MyParametersDlg dialog(Frame(), service, "EN");
    std::string typed;
    // Seventy characters from a repeating set of 36, which is six past the 64 limit.
    for (int i = 0; i < 70; ++i)
        typed += "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
    std::vector<wxString> kept;
    // Simulated typing goes to whatever window has focus, so each field is focused and the focus
    // checked before typing. Settle lets the key events arrive.
    RunModal(dialog, [&](MyParametersDlg *shown) {
        for (wxTextCtrl *field : Fields(shown)) {
            field->SetFocus();
            Settle();
            EXPECT_EQ(wxWindow::FindFocus(), field);
            wxUIActionSimulator keyboard;
            keyboard.Text(typed.c_str());
            Settle();
            kept.push_back(field->GetValue());
        }
        // Cancel only ends the loop; the test checks nothing but what each field kept.
        shown->EndModal(wxID_CANCEL);
    });
    EXPECT_EQ(kept, (std::vector<wxString> {typed.substr(0, 64), typed.substr(0, 64),
                                            typed.substr(0, 64), typed}));
}

TEST(ParametersDialog, OkOnlyWhenEveryShownFieldHoldsSomething)
{
    // Three parameters: the fourth field is hidden and stays empty.
    CServerAction three = Service({{"EN", "Tax return"}}, {}, Parameters(3));
    MyParametersDlg dialog(Frame(), three, "EN");
    std::vector<wxTextCtrl *> fields = Fields(&dialog);
    wxButton *ok = Button(&dialog, wxID_OK);
    ASSERT_NE(ok, nullptr);
    struct Step {
        int field;
        const char *text;
        bool okEnabled;
    };
    // Only fields 1 to 3 are shown, and OK is on only while all three hold text. After "2026" and
    // "Central", field 3 is still empty, so OK is off; "x" turns it on, and clearing field 2 turns
    // it off again. A single blank counts as content.
    const Step steps[] = {
        {0, "2026", false}, {1, "Central", false}, {2, "x", true}, {1, "", false},
        {1, "C", true},     {0, " ", true},        {2, "", false},
    };
    EXPECT_FALSE(ok->IsEnabled());
    for (const Step &step : steps) {
        SCOPED_TRACE(std::to_string(step.field + 1) + " \"" + step.text + "\"");
        // SetValue, unlike ChangeValue, sends a text event, and that event is what lets the dialog
        // update OK here.
        fields[step.field]->SetValue(step.text);
        EXPECT_EQ(ok->IsEnabled(), step.okEnabled);
    }

    // Six parameters: the four shown fields decide.
    CServerAction six = Service({{"EN", "Tax return"}}, {}, Parameters(6));
    MyParametersDlg more(Frame(), six, "EN");
    fields = Fields(&more);
    ok = Button(&more, wxID_OK);
    // OK stays off until the fourth shown field is filled, even though parameters 5 and 6 have no
    // field at all.
    for (int row = 0; row < 4; ++row) {
        EXPECT_FALSE(ok->IsEnabled()) << row;
        fields[row]->SetValue("v");
    }
    EXPECT_TRUE(ok->IsEnabled());
}

TEST(ParametersDialog, OkStoresTheFieldsAsUtf8AndCancelKeepsEveryValue)
{
    // What is typed into the fields, in UTF-8.
    const std::string typed[] = {"2026", "Päivi Ääkkönen", "東京 7", std::string(200, 'z')};
    struct Case {
        const char *what;
        int parameters;
        TextMap descriptions;
        int button;
        const char *screenshot;
    };
    const Case cases[] = {
        {"two parameters, OK",
         2,
         {{"EN", "Enter the year of the return and the tax office that handles it. The "
                 "instructions are at https://tax.example.kd/help/returns."}},
         wxID_OK,
         "parameters-dialog-two-with-link"},
        {"six parameters, OK", 6, {}, wxID_OK, nullptr},
        {"six parameters, Cancel", 6, {}, wxID_CANCEL, nullptr},
        {"two parameters, Cancel", 2, {}, wxID_CANCEL, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CServerAction service =
            Service({{"EN", "Tax return"}}, c.descriptions, Parameters(c.parameters));
        if (c.screenshot != nullptr) {
            // Only the screenshot case gets readable labels; the labels play no part in what is
            // stored.
            service.m_parameters[0].m_labels["EN"] = "Year";
            service.m_parameters[1].m_labels["EN"] = "Tax office";
        }
        MyParametersDlg dialog(Frame(), service, "EN");
        const int result = RunModal(dialog, [&](MyParametersDlg *shown) {
            const std::vector<wxTextCtrl *> fields = Fields(shown);
            // Only four fields exist, so with six parameters rows 5 and 6 are never filled.
            for (int row = 0; row < c.parameters && row < 4; ++row)
                fields[row]->SetValue(wxString::FromUTF8(typed[row]));
            wxButton *button = Button(shown, c.button);
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(button->IsEnabled());
            if (c.screenshot != nullptr)
                Screenshot(c.screenshot);
            Click(button);
        });
        // ShowModal returns the id of the button that was clicked.
        EXPECT_EQ(result, c.button);
        for (int n = 1; n <= c.parameters; ++n) {
            // A parameter takes the typed value only on OK and only if it had a field (n ≤ 4).
            // With six parameters and OK, parameters 5 and 6 keep "old5" and "old6"; on Cancel
            // every parameter keeps its "old<n>".
            const bool written = c.button == wxID_OK && n <= 4;
            EXPECT_EQ(Value(service.m_parameters[n - 1]),
                      written ? typed[n - 1] : "old" + std::to_string(n))
                << "parameter " << n;
        }
    }
}
