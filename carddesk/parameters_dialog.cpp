/*
 * Builds the form a service shows before it runs. It has one labelled hidden field per parameter,
 * up to kRows, the service's translated name in the title, and the description split at its first
 * web address into wrapped text and a hyperlink. OK stays disabled until every shown field holds
 * text. On OK each field's bytes go straight into the action's parameter values. The destructor
 * empties every field, shown or not.
 */
#include "parameters_dialog.h"

#include "description_link.h"
#include "images.h"
#include "main_frame.h"
#include "secret_field.h"
#include "server_action.h"
#include "text_lookup.h"

#include <algorithm>

namespace {

// Wrap width of the description text, the same as the dialog's initial width.
constexpr int kDescriptionWidth = 346;
// Added after the sizer has fitted the dialog, so the dialog ends wider than its fitted minimum.
constexpr int kExtraWidth = 75;

// Passing the length makes the conversion read the whole string rather than stop at a first NUL
// byte.
wxString FromUtf8(const std::string &text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

} // namespace

wxString MyParametersDlg::FindLink(const wxString &description)
{
    return FromUtf8(FindDescriptionLink(description.utf8_string()));
}

// Parameters beyond kRows get no field: six parameters and four rows give an m_fieldCount of 4,
// and only the first four values are ever filled.
MyParametersDlg::MyParametersDlg(wxWindow *parent, CServerAction &action, const char *language)
    : ParametersDlg(parent, wxID_ANY, _("Service Parameters"), wxDefaultPosition, wxSize(346, 267),
                    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_action(&action),
      m_fieldCount(static_cast<unsigned int>(
          std::min<size_t>(action.m_parameters.size(), static_cast<size_t>(kRows))))
{
    SetTitle(wxString::Format(_("%s Parameters"), FromUtf8(LookupText(action.m_names, language))));

    // Rows at or past m_fieldCount are hidden in the grid. With two parameters, rows 2 and 3
    // disappear and keep their layout labels.
    for (int row = 0; row < kRows; ++row) {
        const bool shown = static_cast<unsigned int>(row) < m_fieldCount;
        if (shown)
            m_paramLabels[row]->SetLabel(wxString::Format(
                "%s : ", FromUtf8(LookupTextExact(action.m_parameters[row].m_labels, language))));
        m_grid->Show(m_paramLabels[row], shown);
        m_grid->Show(m_paramTexts[row], shown);
    }

    m_descriptionText->Hide();
    m_link->Hide();
    const wxString description = FromUtf8(LookupText(action.m_descriptions, language));
    if (!description.empty()) {
        // The text is cut where the link starts, so for a description that ends in an address,
        // only the words before it are shown, and the address, without any final full stop, goes
        // to the link control.
        const wxString link = FindLink(description);
        // Without a link the whole description is shown, and no link.
        m_descriptionText->SetLabel(link.empty() ? description
                                                 : description.Left(description.Find(link)));
        m_descriptionText->Wrap(kDescriptionWidth);
        m_descriptionText->Show();
        if (!link.empty()) {
            m_link->SetLabel(link);
            m_link->SetURL(link);
            m_link->Show();
        }
    }

    // Stays disabled until HandleTextChange finds every shown field filled.
    m_buttonsOK->Enable(false);
    m_buttonsOK->SetDefault();
    m_buttonsOK->SetBitmap(*ok_png_to_wx_bitmap(), wxLEFT);
    m_buttonsCancel->SetBitmap(*cancel_png_to_wx_bitmap(), wxLEFT);
    if (m_fieldCount > 0)
        m_paramTexts[0]->SetFocus();

    // Fit shrinks the dialog to the rows left shown, then the width grows by kExtraWidth.
    Layout();
    GetSizer()->Fit(this);
    SetSize(GetSize().GetWidth() + kExtraWidth, GetSize().GetHeight());
    Centre(wxBOTH);
}

MyParametersDlg::~MyParametersDlg()
{
    // The fields' own buffers are emptied (and so overwritten) too.
    for (wxTextCtrl *field : m_paramTexts)
        secret_field::Clear(field);
}

void MyParametersDlg::HandleTextChange(wxCommandEvent &)
{
    bool complete = true;
    // Only shown rows count, since the hidden rows' fields stay empty and would otherwise keep OK
    // disabled.
    for (unsigned int row = 0; row < m_fieldCount; ++row)
        complete = complete && !secret_field::Text(m_paramTexts[row]).empty();
    m_buttonsOK->Enable(complete);
}

void MyParametersDlg::HandleClickLink(wxHyperlinkEvent &event)
{
    desktop::OpenInBrowser(event.GetURL());
}

void MyParametersDlg::HandleOkButton(wxCommandEvent &event)
{
    // The fields' UTF-8 text as it stands, read in place: the only copy is
    // the value, wiped once the service has been sent.
    for (unsigned int row = 0; row < m_fieldCount; ++row)
        secret_field::CopyTo(m_paramTexts[row], m_action->m_parameters[row].m_value);
    event.Skip();
}
