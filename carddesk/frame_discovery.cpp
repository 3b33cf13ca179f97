// Which card the window shows: the slots holding a card, the preferred
// reader, several cards, the removal of the card shown, and the dialog in
// which the preferred reader is chosen.

#include "main_frame.h"

#include "app.h"
#include "images.h"
#include "text_scale.h"

#include <wx/log.h>
#include <wx/utils.h>

namespace {

constexpr CK_ULONG kRefreshSlots = 64;
const char kHotplugSlot[] = "Virtual hotplug slot";
// The reader dialog's combo box: room for the start of a reader name.
constexpr int kReaderComboMinWidth = 120;

} // namespace

void MyCardDeskFrame::ProcessCardReading()
{
    if (!InitializePkcs11Module())
        return;

    wxBusyCursor busy;
    UpdateState(false);
    CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;

    if (m_cardSlot != kNoCardSlot) {
        if (m_preferredReader.empty())
            return;
        CK_SLOT_INFO info;
        if (functions->C_GetSlotInfo(m_cardSlot, &info) == CKR_OK
            && SlotReaderName(info) == m_preferredReader)
            return;
        m_cardSlot = kNoCardSlot;
        ClearInformation(false);
    }

    wxLogMessage("Reading the content of a smart card");

    const auto listFailed = [this](CK_RV rv) {
        Error(FormatMessage(_("Error \"%s\" occured while looking for inserted smart cards."),
                            CK_RVtoName(rv)));
        wxLogMessage("Error \"%s\" occured while looking for inserted smart cards.",
                     CK_RVtoName(rv));
    };
    CK_ULONG count = 0;
    CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
        listFailed(rv);
        return;
    }
    std::vector<CK_SLOT_ID> slots(count);
    if (count != 0) {
        rv = functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv != CKR_OK) {
            listFailed(rv);
            return;
        }
        // A card pulled since the count was asked for leaves fewer slots.
        slots.resize(count);
    }
    if (slots.empty()) {
        Warning(_("No smart card detected on your machine"));
        wxLogMessage("No smart card detected on your machine");
        return;
    }

    CK_SLOT_ID chosen = kNoCardSlot;
    if (!m_preferredReader.empty()) {
        for (CK_SLOT_ID slot : slots) {
            CK_SLOT_INFO info;
            if (functions->C_GetSlotInfo(slot, &info) != CKR_OK
                || (info.flags & CKF_TOKEN_PRESENT) == 0)
                continue;
            if (SlotReaderName(info) == m_preferredReader) {
                chosen = slot;
                break;
            }
        }
        if (chosen == kNoCardSlot) {
            Warning(FormatMessage(_("No card has been found on the selected reader \"%s\".\n"
                                    "Please insert a card or change your favorite reader in "
                                    "the \"Setting\" menu."),
                                  m_preferredReader));
            wxLogMessage("No card has been found on the prefered reader \"%s\"", m_preferredReader);
            return;
        }
    } else {
        // One card shows two slots.
        if (slots.size() > 2) {
            Warning(_("There are several cards inserted.\nEither leave only one card or choose "
                      "the reader to use from the \"Settings\" menu"));
            wxLogMessage("Too many cards found on the system. Stopping the reading process");
            return;
        }
        chosen = slots.front();
    }

    ParseCardContent(chosen);

    CK_SLOT_INFO info;
    if (m_cardSlot != kNoCardSlot && functions->C_GetSlotInfo(m_cardSlot, &info) == CKR_OK)
        SetStatusText(wxString::Format(_("Connected to \"%s\""), SlotReaderName(info)));
}

void MyCardDeskFrame::UpdateState(bool stayOnPage)
{
    if (m_cryptoki == nullptr)
        return;
    CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;

    // Only makes the module look at the readers again, so that the events
    // below are there.
    CK_SLOT_ID all[kRefreshSlots];
    CK_ULONG count = kRefreshSlots;
    functions->C_GetSlotList(CK_FALSE, all, &count);

    bool cleared = false;
    CK_SLOT_ID slot = 0;
    while (functions->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
        if (!cleared && slot == m_cardSlot) {
            ClearInformation(stayOnPage);
            cleared = true;
        }
    }
    if (cleared) {
        m_cardSlot = kNoCardSlot;
        return;
    }
    if (m_cardSlot == kNoCardSlot)
        return;

    CK_SLOT_INFO info;
    if (functions->C_GetSlotInfo(m_cardSlot, &info) != CKR_OK
        || (info.flags & CKF_TOKEN_PRESENT) == 0) {
        m_cardSlot = kNoCardSlot;
        ClearInformation(stayOnPage);
        return;
    }
    if (!m_preferredReader.empty() && m_preferredReader != SlotReaderName(info)) {
        m_cardSlot = kNoCardSlot;
        ClearInformation(stayOnPage);
    }
}

void MyCardDeskFrame::HandleConnectToCardReader(wxCommandEvent &)
{
    const FlowScope flow(*this);
    ProcessCardReading();
    Layout();
    if (m_cardSlot != kNoCardSlot) {
        m_notebook->SetSelection(PAGE_CARD_INFORMATION);
        // The button that had the focus has gone with the Welcome page: the
        // reading starts at the top of the card's page.
        if (m_certNotebook->GetSelection() == 0 && m_auth.firstName->IsEnabled())
            m_auth.firstName->SetFocus();
    }
}

void MyCardDeskFrame::HandlePageChanging(wxNotebookEvent &event)
{
    const FlowScope flow(*this);
    if (event.GetEventObject() != m_notebook) {
        event.Skip();
        return;
    }
    if (event.GetOldSelection() != PAGE_WELCOME) {
        event.Skip();
        return;
    }
    ProcessCardReading();
    Layout();
    if (m_cardSlot != kNoCardSlot) {
        event.Skip();
        return;
    }
    event.Veto();
    // GTK 3 shows the new page even when the change is vetoed: the Welcome
    // page comes back as soon as the change is over.
    CallAfter([this] {
        if (m_notebook->GetSelection() != PAGE_WELCOME)
            m_notebook->ChangeSelection(PAGE_WELCOME);
    });
}

void MyCardDeskFrame::handleCertsConnectMessage(wxCommandEvent &)
{
    const FlowScope flow(*this);
    if (m_cardSlot == kNoCardSlot)
        return;
    {
        wxBusyCursor busy;
        UpdateState(true);
    }
    if (m_cardSlot != kNoCardSlot)
        return;
    ProcessCardReading();
    if (m_cardSlot == kNoCardSlot)
        m_notebook->SetSelection(PAGE_WELCOME);
}

void MyCardDeskFrame::HandleMenuCardReader(wxCommandEvent &)
{
    const FlowScope flow(*this);
    if (!InitializePkcs11Module())
        return;

    wxArrayString names;
    {
        wxBusyCursor busy;
        UpdateState(false);
        CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;
        CK_ULONG count = 0;
        if (functions->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK && count != 0) {
            std::vector<CK_SLOT_ID> slots(count);
            if (functions->C_GetSlotList(CK_FALSE, slots.data(), &count) == CKR_OK) {
                slots.resize(count);
                for (CK_SLOT_ID slot : slots) {
                    CK_SLOT_INFO info;
                    if (functions->C_GetSlotInfo(slot, &info) != CKR_OK)
                        continue;
                    const wxString name = SlotReaderName(info);
                    if (name == kHotplugSlot)
                        continue;
                    // The two slots of a reader come one after the other.
                    if (names.empty() || names.Last() != name)
                        names.Add(name);
                }
            }
        }
    }

    MyReaderSelectionDlg dialog(this, _("Please choose your prefered reader to use"));
    dialog.m_readerComboBox->Append(_("{No Prefered Reader}"));
    int selection = 0;
    for (const wxString &name : names) {
        const int index = dialog.m_readerComboBox->Append(name);
        if (name == m_preferredReader)
            selection = index;
    }
    dialog.m_readerComboBox->SetSelection(selection);

    dialog.m_buttonsOK->SetBitmap(*ok_png_to_wx_bitmap(), wxLEFT);
    dialog.m_buttonsCancel->SetBitmap(*cancel_png_to_wx_bitmap(), wxLEFT);
    // 450 x 120 for normal text, grown with the desktop's text where it is
    // larger, so that the combo box keeps the room it has at the normal
    // size; and never less than its label and buttons need. A long reader
    // name does not widen it.
    dialog.m_readerComboBox->SetMinSize(wxSize(kReaderComboMinWidth, -1));
    wxSize fixed = ScaledWithText(wxSize(450, 120));
    fixed.IncTo(dialog.GetBestSize());
    dialog.SetMinSize(fixed);
    dialog.SetMaxSize(fixed);
    dialog.Layout();
    dialog.Fit();
    dialog.SetIcon(GetIcon());

    if (dialog.ShowModal() != wxID_OK)
        return;

    m_preferredReader = dialog.m_selectedReader;
    if (!m_preferredReader.empty())
        wxLogMessage("New prefered reader = \"%s\"", m_preferredReader);
    else
        wxLogMessage("No prefered reader selected");
    m_userConfig->Write(kPreferredReaderKey, m_preferredReader);
    m_userConfig->Flush();
}

MyReaderSelectionDlg::MyReaderSelectionDlg(wxWindow *parent, const wxString &title)
    : ReaderSelectionDlg(parent, wxID_ANY, title, wxDefaultPosition, wxSize(450, 120),
                         wxDEFAULT_DIALOG_STYLE)
{
    CentreOnParent(wxBOTH);
}

void MyReaderSelectionDlg::HandleOkButton(wxCommandEvent &event)
{
    const int index = m_readerComboBox->GetSelection();
    if (index != 0 && index != wxNOT_FOUND)
        m_selectedReader = m_readerComboBox->GetStringSelection();
    event.Skip();
}
