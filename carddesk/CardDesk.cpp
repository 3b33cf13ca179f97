// Layout of the main window and the About dialog.

#include "CardDesk.h"

#include "accessible_name.h"
#include "images.h"
#include "secret_field.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

#include <algorithm>
#include <initializer_list>

// Two GTK functions, declared as GTK 3 has them (the toolkit's library comes
// with wxWidgets, its headers need not).
extern "C" {
// Called from BuildCardInfoPage with the certificate notebook's native handle; the int stands for
// GLib's gboolean, so passing false turns tab scrolling off.
void gtk_notebook_set_scrollable(GtkWidget *notebook, int scrollable);
// Fills the minimum and natural widths of the widget; BuildCardInfoPage reads only the minimum and
// passes null for the natural width.
void gtk_widget_get_preferred_width(GtkWidget *widget, int *minimum, int *natural);
}

namespace {

// Connects (or disconnects) one event of `source` to a handler of `owner`.
template <class Source, class EventTag, class Class, class Event>
void Wire(bool connect, Source *source, const EventTag &type, void (Class::*handler)(Event &),
          Class *owner, int id = wxID_ANY)
{
    // One function serves both directions, so each WireEvents lists every binding once. Unbind
    // finds a binding only when event type, handler, owner and id all match what Bind got, so
    // connecting and disconnecting must go through the same call with the same arguments.
    if (connect)
        source->Bind(type, handler, owner, id);
    else
        source->Unbind(type, handler, owner, id);
}

// Only size and weight vary among the callers in this file: 12, 14, 16 and 18 points, bold or
// normal.
wxFont PointFont(int points, wxFontWeight weight = wxFONTWEIGHT_NORMAL)
{
    return wxFont(points, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, weight);
}

// A new font for a text. The toolkit reports the size of the text in its old
// font until the window is shown, so the minimal size is measured here.
void SetTextFont(wxWindow *text, const wxFont &font)
{
    // The control gets the font first, so it draws with it once shown; the measuring below then
    // sets the minimum size the sizers will use before the first show.
    text->SetFont(font);
    // A client DC on the text itself, given the new font explicitly, measures what the label will
    // need rather than what the toolkit still reports.
    wxClientDC dc(text);
    dc.SetFont(font);
    // Multi-line extent, so a label with line breaks gets the height of all its lines. Two pixels
    // are added in each direction; e.g. an extent of 120x18 gives a minimum size of 122x20.
    const wxSize extent = dc.GetMultiLineTextExtent(text->GetLabel());
    text->SetMinSize(wxSize(extent.x + 2, extent.y + 2));
}

// Gives the labels of the grids of one page a common width, so that their
// fields line up from one grid to the next.
void AlignLabels(std::initializer_list<wxWindow *> labels)
{
    // Two passes: first the widest best width among the labels, then that width as every label's
    // minimum. E.g. best widths of 70, 95 and 130 give each label a minimum width of 130. The
    // height stays -1, left to the sizer; an empty list changes nothing.
    int width = 0;
    for (wxWindow *label : labels)
        width = std::max(width, label->GetBestSize().x);
    for (wxWindow *label : labels)
        label->SetMinSize(wxSize(width, -1));
}

// A section heading of a certificate page: bold text on the 3D-light colour,
// across the whole width.
wxStaticText *AddHeading(wxWindow *parent, wxSizer *sizer, const wxString &text)
{
    auto *heading = new wxStaticText(parent, wxID_ANY, text);
    // Wrap(-1) keeps the heading on one line.
    heading->Wrap(-1);
    SetTextFont(heading, PointFont(12, wxFONTWEIGHT_BOLD));
    heading->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_3DLIGHT));
    // The heading expands across the page, with margins left, right and top only, so the grid
    // added after it sits directly beneath it.
    sizer->Add(heading, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);
    return heading;
}

// One label and read-only field pair of a two-column grid.
wxTextCtrl *AddField(wxWindow *parent, wxFlexGridSizer *grid, const wxString &label,
                     wxStaticText **labelOut)
{
    // The label takes column one and the field column two of a grid from NewGrid; the field
    // expands into the growable column. The label goes back through labelOut so that callers can
    // pass it to AlignLabels; labelOut must point at writable storage.
    auto *text = new wxStaticText(parent, wxID_ANY, label);
    text->Wrap(-1);
    grid->Add(text, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    auto *field = new wxTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxTE_READONLY);
    // Read-only fields get a white background here instead of the toolkit's colour for read-only
    // text.
    field->SetBackgroundColour(*wxWHITE);
    grid->Add(field, 0, wxEXPAND | wxALL, 3);
    accessible::LabelField(text, field);
    *labelOut = text;
    return field;
}

wxFlexGridSizer *NewGrid()
{
    // Zero rows lets the sizer add rows as items arrive, two items per row. Only column 1 can
    // grow, so the labels keep their own width and the fields take all the extra width.
    auto *grid = new wxFlexGridSizer(0, 2, 0, 0);
    grid->AddGrowableCol(1);
    grid->SetFlexibleDirection(wxBOTH);
    grid->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    return grid;
}

wxButton *NavigationButton(wxWindow *parent, const wxString &label)
{
    // A borderless button with its label at the bottom left, in a large font, on the window
    // background colour, so it blends into the welcome page.
    auto *button = new wxButton(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize,
                                wxBORDER_NONE | wxBU_LEFT | wxBU_BOTTOM);
    button->SetFont(PointFont(16));
    button->SetForegroundColour(wxColour(145, 0, 2));
    button->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
    return button;
}

// A menu label whose first letter is its mnemonic (Alt and the letter on the
// menu bar, the letter alone in an open menu). The first letters of each
// menu's labels differ in both languages.
wxString Mnemonic(const wxString &label)
{
    // Every ampersand already in the label is doubled first, so it shows as a literal character,
    // and only the inserted one marks a mnemonic; e.g. "Salt & Pepper" becomes "&Salt && Pepper".
    wxString marked = label;
    marked.Replace("&", "&&");
    return "&" + marked;
}

// A menu label whose mnemonic is the last digit in it, for items whose
// labels differ only there ("Test PIN1...", "Test PIN2..."); the first letter
// without a digit.
wxString DigitMnemonic(const wxString &label)
{
    // Escaping comes first, so the index found below refers to the escaped string into which the
    // marker is inserted.
    wxString marked = label;
    marked.Replace("&", "&&");
    // Scans from the end, so the last digit wins: "Test PIN2..." becomes "Test PIN&2...". The
    // post-decrement in the test visits length-1 down to 0 and stops without wrapping size_t; an
    // empty label skips the loop and yields "&".
    for (size_t i = marked.length(); i-- > 0;)
        if (wxIsdigit(marked[i]))
            return marked.insert(i, "&");
    // No digit at all: the same result as Mnemonic.
    return "&" + marked;
}

wxMenuItem *AppendItem(wxMenu *menu, int id, const wxString &label, const wxString &help,
                       wxBitmap *bitmap, bool digitMnemonic = false)
{
    // The mnemonic is added here, so callers pass plain translated labels. The help text is what
    // the frame's status bar shows while the item is highlighted.
    auto *item = new wxMenuItem(menu, id, digitMnemonic ? DigitMnemonic(label) : Mnemonic(label),
                                help, wxITEM_NORMAL);
    // Items without an icon pass nullptr; the pointer is dereferenced only when set.
    if (bitmap != nullptr)
        item->SetBitmap(*bitmap);
    menu->Append(item);
    return item;
}

// One label and password field pair of a PIN dialog's grid.
struct PinRow {
    wxString label;
    // Where BuildPinDialog stores the label and field it creates for this row; both pointers must
    // point at storage that outlives the call, normally the dialog's own members.
    wxStaticText **labelOut;
    wxTextCtrl **fieldOut;
};

// A PIN dialog's content: a grid of labels and password fields, the tries
// label below them beside an empty panel, and the OK and Cancel row.
// The OK and Cancel row of a dialog, added to its sizer. Labels rather than
// stock identifiers: GTK would label stock buttons in the desktop's language.
wxStdDialogButtonSizer *AddOkCancelRow(wxDialog *dialog, wxSizer *sizer, wxButton **ok,
                                       wxButton **cancel)
{
    // The standard button sizer arranges its buttons by their identifiers in the platform's order
    // once Realize runs, so Realize has to follow the last AddButton.
    auto *buttons = new wxStdDialogButtonSizer();
    *ok = new wxButton(dialog, wxID_OK, _("OK"));
    // Return in a field presses OK (while it is enabled); Escape presses
    // Cancel, found by its identifier.
    (*ok)->SetDefault();
    buttons->AddButton(*ok);
    *cancel = new wxButton(dialog, wxID_CANCEL, _("Cancel"));
    buttons->AddButton(*cancel);
    buttons->Realize();
    // The row expands across the dialog with a 5-pixel margin; the sizer is returned so that
    // dialogs can keep it as their m_buttons.
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 5);
    return buttons;
}

wxStdDialogButtonSizer *BuildPinDialog(wxDialog *dialog, std::initializer_list<PinRow> rows,
                                       const wxString &tries, wxStaticText **triesOut,
                                       wxButton **ok, wxButton **cancel)
{
    // No minimum or maximum size is set, so the dialog is limited only by what its sizer asks for.
    dialog->SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    auto *grid = NewGrid();
    // Rows are created in list order and the grid fills two cells per row, so the first row of the
    // list is the top row of the dialog.
    for (const PinRow &row : rows) {
        auto *label = new wxStaticText(dialog, wxID_ANY, row.label);
        label->Wrap(-1);
        grid->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        auto *field = new wxTextCtrl(dialog, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, wxTE_PASSWORD);
        // Both secret_field calls are made before the field holds any text. Every PIN dialog row,
        // PUK included, gets the limit of 64.
        secret_field::UseSecureBuffer(field);
        secret_field::Limit(field, 64);
        // Room for a PUK and more, whatever the labels' width.
        field->SetMinSize(wxSize(160, -1));
        grid->Add(field, 0, wxEXPAND | wxALL, 5);
        accessible::LabelField(label, field);
        *row.labelOut = label;
        *row.fieldOut = field;
    }
    *triesOut = new wxStaticText(dialog, wxID_ANY, tries);
    (*triesOut)->Wrap(-1);
    // The tries label takes column one of an extra row and an empty panel takes column two, which
    // keeps the grid two columns wide. The label shows the caller's format text as given,
    // placeholders included.
    grid->Add(*triesOut, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // Proportion 1 with wxEXPAND lets the placeholder panel fill the cell beside the tries label.
    grid->Add(new wxPanel(dialog, wxID_ANY), 1, wxEXPAND | wxALL, 5);
    sizer->Add(grid, 1, wxEXPAND | wxALL, 5);

    // The button row goes below the grid in the same vertical sizer, so the dialog reads top to
    // bottom: fields, tries label, buttons.
    wxStdDialogButtonSizer *buttons = AddOkCancelRow(dialog, sizer, ok, cancel);

    // SetSizer without Fit: the dialog keeps the size it was constructed with and only lays out
    // its children within it.
    dialog->SetSizer(sizer);
    dialog->Layout();
    dialog->Centre(wxBOTH);
    return buttons;
}

} // namespace

CardDeskFrame::CardDeskFrame(wxWindow *parent, wxWindowID id, const wxString &title,
                             const wxPoint &pos, const wxSize &size, long style)
    : wxFrame(parent, id, title, pos, size, style)
{
    // A minimum of 600x520 and no maximum.
    SetSizeHints(wxSize(600, 520), wxDefaultSize);

    auto *frameSizer = new wxBoxSizer(wxVERTICAL);
    // A panel between the frame and the notebook gives the page area tab navigation among its
    // controls.
    m_mainPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto *panelSizer = new wxBoxSizer(wxVERTICAL);
    // The notebook must exist before the Build*Page calls, which create their panels as its
    // children.
    m_notebook = new wxNotebook(m_mainPanel, wxID_ANY);

    // The order of these calls is the order of the pages: Welcome at index 0, Card Information at
    // 1, Services at 2.
    BuildWelcomePage();
    BuildCardInfoPage();
    BuildServicesPage();

    panelSizer->Add(m_notebook, 1, wxEXPAND | wxALL, 5);
    m_mainPanel->SetSizer(panelSizer);
    // The panel expands with proportion 1 and no border, so it fills the frame's whole client
    // area.
    frameSizer->Add(m_mainPanel, 1, wxEXPAND, 0);
    SetSizer(frameSizer);

    // BuildMenus attaches the menu bar to the frame; the help texts of its items appear in the
    // status bar created next.
    BuildMenus();
    // A reader name can be longer than the window is wide: it ends in an
    // ellipsis, and the whole text shows as a tip.
    m_statusBar = CreateStatusBar(1, wxSTB_SIZEGRIP | wxSTB_ELLIPSIZE_END | wxSTB_SHOW_TIPS);

    // Layout runs once both bars exist, so the sizers fill the client area that the bars leave.
    Layout();
    Centre(wxBOTH);
    // Handlers are bound last: WireEvents dereferences the member pointers of every page, button
    // and menu item created above.
    WireEvents(true);
}

CardDeskFrame::~CardDeskFrame()
{
    // Unbinds with the same arguments the constructor bound with.
    WireEvents(false);
}

void CardDeskFrame::BuildWelcomePage()
{
    m_welcomePanel = new wxPanel(m_notebook, wxID_ANY);
    m_welcomeSizer = new wxBoxSizer(wxVERTICAL);

    // Stretch spacers of equal proportion before and after the content centre the bitmap and the
    // three buttons vertically.
    m_welcomeSizer->AddStretchSpacer(1);
    m_welcomeBitmap = new wxStaticBitmap(m_welcomePanel, wxID_ANY, *welcome_PNG_to_wx_bitmap());
    m_welcomeSizer->Add(m_welcomeBitmap, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    // The description joins two translated strings with a dash, so it follows the chosen language.
    accessible::Describe(m_welcomeBitmap, _("Welcome") + " - " + _("eID-KD Middleware"));

    m_cardInfoButton = NavigationButton(m_welcomePanel, _("Card Information"));
    // Card Information has a 27-pixel margin on all sides; the next two drop their top margin and
    // Help also its bottom one, so each gap between buttons is a single 27-pixel margin rather
    // than 54.
    m_welcomeSizer->Add(m_cardInfoButton, 0, wxEXPAND | wxALL, 27);
    m_servicesButton = NavigationButton(m_welcomePanel, _("Services"));
    m_welcomeSizer->Add(m_servicesButton, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 27);
    m_helpButton = NavigationButton(m_welcomePanel, _("Help                                 "));
    m_welcomeSizer->Add(m_helpButton, 0, wxEXPAND | wxLEFT | wxRIGHT, 27);
    m_welcomeSizer->AddStretchSpacer(1);

    m_welcomePanel->SetSizer(m_welcomeSizer);
    m_welcomePanel->Layout();
    // true selects this page, so the window opens on Welcome.
    m_notebook->AddPage(m_welcomePanel, _("Welcome"), true);
}

void CardDeskFrame::BuildCardInfoPage()
{
    // Created at about its final size: a page the notebook has not shown yet
    // keeps its creation size, and GTK refuses a certificate notebook smaller
    // than its tabs.
    m_cardInfoPanel = new wxPanel(m_notebook, wxID_ANY, wxDefaultPosition, wxSize(580, 460));
    // The certificate notebook puts its tabs at the bottom, below the page.
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    m_certNotebook =
        new wxNotebook(m_cardInfoPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxNB_BOTTOM);

    // The authentication page is added first and selected; BuildCertificatePage fills m_auth and
    // m_sign before their panels are added.
    BuildCertificatePage(m_auth, _("Authentication Certificate"), _("Change PIN1"),
                         _("Unblock PIN1"));
    m_certNotebook->AddPage(m_auth.panel, _("Authentication Certificate"), true);
    BuildCertificatePage(m_sign, _("Signature Certificate"), _("Change PIN2"), _("Unblock PIN2"));
    m_certNotebook->AddPage(m_sign.panel, _("Signature Certificate"), false);
    BuildParametersPage();
    m_certNotebook->AddPage(m_parametersPanel, _("     Parameters     "), false);

    // GTK would scroll the tabs that do not fit out of sight, as the
    // desktop's larger text makes them: the notebook is at least as wide as
    // all of its tabs instead.
    gtk_notebook_set_scrollable(m_certNotebook->GetHandle(), false);
    // tabsWidth stays 0 if the call leaves it unset, and std::max then falls back to the
    // notebook's best width.
    int tabsWidth = 0;
    gtk_widget_get_preferred_width(m_certNotebook->GetHandle(), &tabsWidth, nullptr);
    // Runs after all three pages are added, since the width of the tab strip depends on every tab.
    // The height of -1 leaves the sizer's own height.
    m_certNotebook->SetMinSize(wxSize(std::max(tabsWidth, m_certNotebook->GetBestSize().x), -1));

    // Each of these is disabled by itself, so enabling the outer Card Information page later does
    // not enable them; each must be enabled on its own.
    m_auth.panel->Enable(false);
    m_sign.panel->Enable(false);
    m_certNotebook->Enable(false);

    sizer->Add(m_certNotebook, 1, wxEXPAND | wxALL, 5);
    m_cardInfoPanel->SetSizer(sizer);
    m_cardInfoPanel->Layout();
    // false keeps the Welcome page selected when this page is added.
    m_notebook->AddPage(m_cardInfoPanel, _("Card Information"), false);
    m_cardInfoPanel->Enable(false);
}

void CardDeskFrame::BuildCertificatePage(CertificatePage &page, const wxString &title,
                                         const wxString &changePin, const wxString &unblockPin)
{
    // page.panel is a child of m_certNotebook, which must already exist; every pointer field of
    // the CertificatePage passed in is filled below.
    page.panel = new wxPanel(m_certNotebook, wxID_ANY);
    wxPanel *panel = page.panel;
    auto *sizer = new wxBoxSizer(wxVERTICAL);

    page.title = new wxStaticText(panel, wxID_ANY, title);
    page.title->Wrap(-1);
    // The page title in 18-point bold, measured by SetTextFont so that its minimum size fits the
    // larger font before the first show.
    SetTextFont(page.title, PointFont(18, wxFONTWEIGHT_BOLD));
    sizer->Add(page.title, 0, wxALL, 5);

    // Three sections, each a heading and its own grid sizer. Separate grids size their label
    // columns independently, which is why AlignLabels runs after the last one.
    page.issuedToHeading = AddHeading(panel, sizer, _("Issued to"));
    auto *issuedTo = NewGrid();
    page.firstName = AddField(panel, issuedTo, _("First Name :"), &page.firstNameLabel);
    page.lastName = AddField(panel, issuedTo, _("Last Name :"), &page.lastNameLabel);
    page.personalNumber =
        AddField(panel, issuedTo, _("Personal Number :"), &page.personalNumberLabel);
    sizer->Add(issuedTo, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);

    page.issuedByHeading = AddHeading(panel, sizer, _("Issued by"));
    auto *issuedBy = NewGrid();
    page.authority = AddField(panel, issuedBy, _("Authority Name :"), &page.authorityLabel);
    sizer->Add(issuedBy, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);

    page.validityHeading = AddHeading(panel, sizer, _("Validity"));
    auto *validity = NewGrid();
    page.validFrom = AddField(panel, validity, _("From :"), &page.validFromLabel);
    page.validTo = AddField(panel, validity, _("To: "), &page.validToLabel);
    sizer->Add(validity, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    // All six labels exist by now; their common width is set before the panel's first layout.
    AlignLabels({page.firstNameLabel, page.lastNameLabel, page.personalNumberLabel,
                 page.authorityLabel, page.validFromLabel, page.validToLabel});
    // After the validity fields, also in a screen reader's reading order.
    // Its two lines are kept free from the start, so that the window, whose
    // size is fixed when it is built, has room for it.
    page.expiryNotice = new wxStaticText(panel, wxID_ANY, wxEmptyString);
    // The notice uses the control's current font with only the weight changed to bold; its size
    // stays the same.
    wxFont bold = page.expiryNotice->GetFont();
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    page.expiryNotice->SetFont(bold);
    page.expiryNotice->Hide();
    // The spacer keeps the two lines counted while the notice is hidden: a
    // sizer whose items are all hidden counts for nothing.
    auto *notice = new wxBoxSizer(wxHORIZONTAL);
    // A spacer of zero width and two character heights plus 4 pixels; e.g. a character height of
    // 17 reserves 38 pixels.
    notice->Add(0, 2 * page.expiryNotice->GetCharHeight() + 4);
    // Proportion 1 lets the notice take the row's width beside the spacer, aligned to its top.
    notice->Add(page.expiryNotice, 1, wxALIGN_TOP);
    sizer->Add(notice, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 8);

    // The stretch spacer takes the free height, which pushes the two button rows to the bottom of
    // the page.
    sizer->AddStretchSpacer(1);
    // The certificate's buttons, and below them the PIN buttons.
    auto *certificateButtons = new wxBoxSizer(wxHORIZONTAL);
    auto *pinButtons = new wxBoxSizer(wxHORIZONTAL);
    page.exportButton = new wxButton(panel, wxID_ANY, _("Export Certificate"));
    page.detailsButton = new wxButton(panel, wxID_ANY, _("Details"));
    page.changePinButton = new wxButton(panel, wxID_ANY, changePin);
    page.unblockPinButton = new wxButton(panel, wxID_ANY, unblockPin);
    page.changePukButton = new wxButton(panel, wxID_ANY, _("Change PUK"));
    // All five buttons start disabled. Export and Details go to the upper row, the three PIN
    // buttons to the lower one, each row keeping the order of this list.
    for (wxButton *button : {page.exportButton, page.detailsButton, page.changePinButton,
                             page.unblockPinButton, page.changePukButton}) {
        button->Enable(false);
        const bool ofTheCertificate = button == page.exportButton || button == page.detailsButton;
        (ofTheCertificate ? certificateButtons : pinButtons)->Add(button, 0, wxALL, 3);
    }
    // Both rows are right-aligned; the upper row has no bottom margin and the lower no top margin,
    // so the two sit close together.
    sizer->Add(certificateButtons, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxTOP, 5);
    sizer->Add(pinButtons, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 5);

    panel->SetSizer(sizer);
    panel->Layout();
}

void CardDeskFrame::BuildParametersPage()
{
    m_parametersPanel = new wxPanel(m_certNotebook, wxID_ANY);
    auto *sizer = new wxBoxSizer(wxVERTICAL);

    // The title is built the same way as on the certificate pages: 18-point bold, measured by
    // SetTextFont.
    m_parametersTitle = new wxStaticText(m_parametersPanel, wxID_ANY, _("Parameters"));
    m_parametersTitle->Wrap(-1);
    SetTextFont(m_parametersTitle, PointFont(18, wxFONTWEIGHT_BOLD));
    sizer->Add(m_parametersTitle, 0, wxALL, 5);

    auto *grid = NewGrid();
    // Four read-only fields in a single grid; with one grid the labels line up without
    // AlignLabels.
    m_aiaInstalled = AddField(m_parametersPanel, grid, _("AIA installed:"), &m_aiaInstalledLabel);
    m_aiaVersion = AddField(m_parametersPanel, grid, _("AIA version:"), &m_aiaVersionLabel);
    m_aiaStatus = AddField(m_parametersPanel, grid, _("AIA status:"), &m_aiaStatusLabel);
    m_chipOsVersion =
        AddField(m_parametersPanel, grid, _("Chip/OS version:"), &m_chipOsVersionLabel);
    sizer->Add(grid, 0, wxEXPAND | wxALL, 5);

    m_parametersPanel->SetSizer(sizer);
    m_parametersPanel->Layout();
}

void CardDeskFrame::BuildServicesPage()
{
    m_servicesPanel = new wxPanel(m_notebook, wxID_ANY);
    m_servicesPanelSizer = new wxBoxSizer(wxVERTICAL);

    auto *statusRow = new wxBoxSizer(wxHORIZONTAL);
    // The page starts in its connecting state: the connecting image and text.
    m_servicesStatusBitmap =
        new wxStaticBitmap(m_servicesPanel, wxID_ANY, *connecting_png_to_wx_bitmap());
    statusRow->Add(m_servicesStatusBitmap, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    accessible::Describe(m_servicesStatusBitmap, _("Connecting"));
    // The text is centred in its control, and the control takes the rest of the row beside the
    // bitmap with proportion 1.
    m_servicesStatusText =
        new wxStaticText(m_servicesPanel, wxID_ANY, _("Connecting to the authentication server..."),
                         wxDefaultPosition, wxDefaultSize, wxALIGN_CENTER_HORIZONTAL);
    m_servicesStatusText->Wrap(-1);
    // SetTextFont runs after Wrap(-1), so the minimum size is measured for a single line at 14
    // points.
    SetTextFont(m_servicesStatusText, PointFont(14));
    statusRow->Add(m_servicesStatusText, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_servicesPanelSizer->Add(statusRow, 0, wxEXPAND | wxALL, 5);

    // The check boxes below are children of the static box rather than of the panel, as a static
    // box sizer's contents are meant to be.
    m_servicesBox = new wxStaticBoxSizer(
        new wxStaticBox(m_servicesPanel, wxID_ANY, _("Renewal services list : ")), wxVERTICAL);
    wxWindow *box = m_servicesBox->GetStaticBox();
    // The addresses of the five members let one loop create each box and store it in its own
    // member.
    wxCheckBox **checkBoxes[] = {&m_serviceCheckBox1, &m_serviceCheckBox2, &m_serviceCheckBox3,
                                 &m_serviceCheckBox4, &m_serviceCheckBox5};
    // Each box starts without a label, disabled and hidden; a hidden item takes no room in the
    // sizer until it is shown.
    for (wxCheckBox **checkBox : checkBoxes) {
        *checkBox = new wxCheckBox(box, wxID_ANY, wxEmptyString);
        (*checkBox)->Enable(false);
        (*checkBox)->Hide();
        m_servicesBox->Add(*checkBox, 0, wxALL | wxEXPAND, 5);
    }
    // Proportion 1: the box takes the height that the status row and the button leave.
    m_servicesPanelSizer->Add(m_servicesBox, 1, wxEXPAND | wxALL, 5);

    // The start button starts disabled and stays at the bottom right, below the box.
    m_startServicesButton = new wxButton(m_servicesPanel, wxID_ANY, _("Start selected service(s)"));
    m_startServicesButton->Enable(false);
    m_servicesPanelSizer->Add(m_startServicesButton, 0, wxALIGN_RIGHT | wxALL, 5);

    m_servicesPanel->SetSizer(m_servicesPanelSizer);
    m_servicesPanel->Layout();
    m_notebook->AddPage(m_servicesPanel, _("Services"), false);
}

void CardDeskFrame::BuildMenus()
{
    m_menubar = new wxMenuBar(0);

    m_settingsMenu = new wxMenu();
    // The Settings menu: card reader, network, the language submenu, a separator, then Exit.
    AppendItem(m_settingsMenu, ID_MENU_CARD_READER, _("Card Reader"),
               _("Select your prefered smart card reader"), settings_png_to_wx_bitmap());
    AppendItem(m_settingsMenu, ID_MENU_NETWORK, _("Network"),
               _("Network settings to be use by Services panel"), nullptr);
    m_languageMenu = new wxMenu();
    AppendItem(m_languageMenu, ID_MENU_ENGLISH, _("English"),
               _("Choose English as a display language"), us_png_to_wx_bitmap());
    AppendItem(m_languageMenu, ID_MENU_KALDORAN, _("Kaldoran"),
               _("Choose Kaldoran as a display language"), kd_png_to_wx_bitmap());
    // The submenu does not go through AppendItem, so its label gets its mnemonic here.
    m_settingsMenu->AppendSubMenu(m_languageMenu, Mnemonic(_("Language")));
    m_settingsMenu->AppendSeparator();
    // wxID_EXIT is the stock identifier; the menu handler for it is bound by that identifier in
    // WireEvents.
    AppendItem(m_settingsMenu, wxID_EXIT, _("Exit"), _("Exit eID-KD Middleware"),
               exit_png_to_wx_bitmap());
    m_menubar->Append(m_settingsMenu, Mnemonic(_("Settings")));

    m_cardMenu = new wxMenu();
    // Digit mnemonics, because both labels start with the same letter: they become "Test PIN&1..."
    // and "Test PIN&2...".
    AppendItem(m_cardMenu, ID_MENU_TEST_PIN1, _("Test PIN1..."),
               _("Check the PIN1 of the card without changing it"), nullptr, true);
    AppendItem(m_cardMenu, ID_MENU_TEST_PIN2, _("Test PIN2..."),
               _("Check the PIN2 of the card without changing it"), nullptr, true);
    m_menubar->Append(m_cardMenu, Mnemonic(_("Card")));

    m_helpMenu = new wxMenu();
    AppendItem(m_helpMenu, ID_MENU_HELP_CONTENTS, _("Help Contents"),
               _("Display help for eID-KD Middleware"), help_png_to_wx_bitmap());
    AppendItem(m_helpMenu, ID_MENU_LOGS, _("Logs"), _("Display logs for eID-KD Middleware"),
               logs_png_to_wx_bitmap());
    AppendItem(m_helpMenu, wxID_ABOUT, _("About"), _("About eID-KD Middleware"),
               about_png_to_wx_bitmap());
    AppendItem(m_helpMenu, ID_MENU_SUPPORT_REPORT, _("Save support report..."),
               _("Save a report on this computer and its card readers for the support"), nullptr);
    m_menubar->Append(m_helpMenu, Mnemonic(_("Help")));

    // The frame takes the menu bar it is given; the pointer is kept in m_menubar.
    SetMenuBar(m_menubar);
}

void CardDeskFrame::WireEvents(bool connect)
{
    // Both notebook events are wired: the one sent before the page switches and the one sent
    // after.
    Wire(connect, m_notebook, wxEVT_NOTEBOOK_PAGE_CHANGED, &CardDeskFrame::HandlePageChanged, this);
    Wire(connect, m_notebook, wxEVT_NOTEBOOK_PAGE_CHANGING, &CardDeskFrame::HandlePageChanging,
         this);
    Wire(connect, m_cardInfoButton, wxEVT_BUTTON, &CardDeskFrame::HandleConnectToCardReader, this);
    Wire(connect, m_servicesButton, wxEVT_BUTTON, &CardDeskFrame::HandleServices, this);
    Wire(connect, m_helpButton, wxEVT_BUTTON, &CardDeskFrame::HandleHelp, this);
    // The three navigation buttons share one handler for the pointer entering and leaving them.
    for (wxButton *button : {m_cardInfoButton, m_servicesButton, m_helpButton}) {
        Wire(connect, button, wxEVT_ENTER_WINDOW, &CardDeskFrame::HandleMouseEvent, this);
        Wire(connect, button, wxEVT_LEAVE_WINDOW, &CardDeskFrame::HandleMouseEvent, this);
    }
    // Each certificate page's buttons go to handlers of their own, except Change PUK, which both
    // pages send to HandleChangePUK.
    Wire(connect, m_auth.exportButton, wxEVT_BUTTON, &CardDeskFrame::HandleExportAuthCert, this);
    Wire(connect, m_auth.changePinButton, wxEVT_BUTTON, &CardDeskFrame::HandleChangePin1, this);
    Wire(connect, m_auth.unblockPinButton, wxEVT_BUTTON, &CardDeskFrame::HandleUnblockPin1, this);
    Wire(connect, m_auth.changePukButton, wxEVT_BUTTON, &CardDeskFrame::HandleChangePUK, this);
    Wire(connect, m_sign.exportButton, wxEVT_BUTTON, &CardDeskFrame::HandleExportSignCert, this);
    Wire(connect, m_auth.detailsButton, wxEVT_BUTTON, &CardDeskFrame::HandleDetailsAuthCert, this);
    Wire(connect, m_sign.detailsButton, wxEVT_BUTTON, &CardDeskFrame::HandleDetailsSignCert, this);
    Wire(connect, m_sign.changePinButton, wxEVT_BUTTON, &CardDeskFrame::HandleChangePin2, this);
    Wire(connect, m_sign.unblockPinButton, wxEVT_BUTTON, &CardDeskFrame::HandleUnblockPin2, this);
    Wire(connect, m_sign.changePukButton, wxEVT_BUTTON, &CardDeskFrame::HandleChangePUK, this);
    Wire(connect, m_startServicesButton, wxEVT_BUTTON, &CardDeskFrame::OnStartActions, this);

    // Menu events are bound on the frame with the item's identifier, so each handler receives only
    // the events of its own item.
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::HandleMenuCardReader, this,
         ID_MENU_CARD_READER);
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::HandleMenuNetwork, this, ID_MENU_NETWORK);
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::HandleMenuSelectEnglish, this, ID_MENU_ENGLISH);
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::HandleMenuSelectKaldor, this, ID_MENU_KALDORAN);
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::handleMenuExit, this, wxID_EXIT);
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::HandleMenuHelp, this, ID_MENU_HELP_CONTENTS);
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::HandleMenuLogs, this, ID_MENU_LOGS);
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::HandleMenuAbout, this, wxID_ABOUT);
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::HandleMenuTestPin1, this, ID_MENU_TEST_PIN1);
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::HandleMenuTestPin2, this, ID_MENU_TEST_PIN2);
    // One update-UI handler serves both Test PIN items; wxWidgets sends these events to refresh
    // menu items, e.g. before the Card menu opens.
    Wire(connect, this, wxEVT_UPDATE_UI, &CardDeskFrame::HandleUpdateCardMenu, this,
         ID_MENU_TEST_PIN1);
    Wire(connect, this, wxEVT_UPDATE_UI, &CardDeskFrame::HandleUpdateCardMenu, this,
         ID_MENU_TEST_PIN2);
    Wire(connect, this, wxEVT_MENU, &CardDeskFrame::HandleMenuSupportReport, this,
         ID_MENU_SUPPORT_REPORT);
}

CardDeskAboutDlg::CardDeskAboutDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                                   const wxPoint &pos, const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    // No minimum or maximum size is set; the size comes from Fit below.
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    SetBackgroundColour(*wxWHITE);

    auto *sizer = new wxBoxSizer(wxVERTICAL);

    auto *titleRow = new wxBoxSizer(wxHORIZONTAL);
    // The logo and the version text share one horizontal row.
    m_logoBitmap = new wxStaticBitmap(this, wxID_ANY, *carddesk_ico_to_wx_bitmap());
    titleRow->Add(m_logoBitmap, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    accessible::HideDecoration(m_logoBitmap);
    // The program's version, as the build gives it.
    m_versionText = new wxStaticText(this, wxID_ANY,
                                     wxString::Format(_("eID-KD Middleware %s"), CARDDESK_VERSION),
                                     wxDefaultPosition, wxDefaultSize, wxALIGN_CENTER_HORIZONTAL);
    m_versionText->Wrap(-1);
    SetTextFont(m_versionText, PointFont(14, wxFONTWEIGHT_BOLD));
    // The version text takes proportion 1 beside the fixed-size logo, centred within the space it
    // gets.
    titleRow->Add(m_versionText, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    // A border of 5 is given, but with no border flags it adds no margin.
    sizer->Add(titleRow, 0, wxEXPAND, 5);

    m_taglineText =
        new wxStaticText(this, wxID_ANY, _("Card management for the Kaldoran identity card"),
                         wxDefaultPosition, wxDefaultSize, wxALIGN_CENTER_HORIZONTAL);
    m_taglineText->Wrap(-1);
    sizer->Add(m_taglineText, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    m_productText = new wxStaticText(this, wxID_ANY, _("eID-KD Middleware"), wxDefaultPosition,
                                     wxDefaultSize, wxALIGN_CENTER_HORIZONTAL);
    m_productText->Wrap(-1);
    sizer->Add(m_productText, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    // The same string is both the link's label and its target.
    const wxString officeAddress = "https://www.eid.gov.kd/";
    m_officeLink = new wxHyperlinkCtrl(this, wxID_ANY, officeAddress, officeAddress,
                                       wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE);
    sizer->Add(m_officeLink, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    // The target is a file name rather than a web address; clicks go to handleChangeLog, bound at
    // the end of the constructor.
    m_changesLink =
        new wxHyperlinkCtrl(this, wxID_ANY, _("Version History"), "CHANGES.txt", wxDefaultPosition,
                            wxDefaultSize, wxHL_ALIGN_CENTRE | wxBORDER_NONE);
    sizer->Add(m_changesLink, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

    m_developersPane = new wxCollapsiblePane(this, wxID_ANY, _("Developers"), wxDefaultPosition,
                                             wxDefaultSize, wxCP_DEFAULT_STYLE);
    // The pane starts collapsed, but its content is built now, so expanding it needs no further
    // setup.
    m_developersPane->Collapse(true);
    m_developersPane->SetBackgroundColour(*wxWHITE);
    // The collapsible pane and its inner pane each get a white background of their own.
    wxWindow *pane = m_developersPane->GetPane();
    pane->SetBackgroundColour(*wxWHITE);
    auto *paneSizer = new wxBoxSizer(wxVERTICAL);
    m_makerBitmap = new wxStaticBitmap(pane, wxID_ANY, *quorvane_png_to_wx_bitmap());
    paneSizer->Add(m_makerBitmap, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 2);
    // The maker's logo: its name and motto, as the image shows them.
    accessible::Describe(m_makerBitmap, "Quorvane - Secure identity tools");
    pane->SetSizer(paneSizer);
    // Fit sizes the inner pane to the image, so expanding the pane shows the whole image.
    paneSizer->Fit(pane);
    // Proportion 1: the pane takes the height it needs when expanded.
    sizer->Add(m_developersPane, 1, wxEXPAND | wxALL, 5);

    auto *buttons = new wxStdDialogButtonSizer();
    m_okButton = new wxButton(this, wxID_OK, _("OK"));
    // The dialog has no field: the focus starts on OK, which Return presses.
    m_okButton->SetDefault();
    m_okButton->SetFocus();
    buttons->AddButton(m_okButton);
    // Realize places the single OK button as the standard button sizer arranges it.
    buttons->Realize();
    // The button row is right-aligned rather than expanded across the dialog.
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);

    // A margin around the whole content.
    auto *outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(sizer, 1, wxEXPAND | wxALL, 10);
    SetSizer(outer);
    // Layout runs first, then the outer sizer's Fit resizes the dialog to its content; unlike the
    // PIN dialogs, which keep the size they are given, this one follows its content.
    Layout();
    outer->Fit(this);
    // Centred on the parent rather than on the screen.
    CentreOnParent(wxBOTH);

    // Both links are bound after every control exists; the destructor unbinds the same handlers.
    m_officeLink->Bind(wxEVT_HYPERLINK, &CardDeskAboutDlg::HandleLinkClick, this);
    m_changesLink->Bind(wxEVT_HYPERLINK, &CardDeskAboutDlg::handleChangeLog, this);
}

CardDeskAboutDlg::~CardDeskAboutDlg()
{
    m_officeLink->Unbind(wxEVT_HYPERLINK, &CardDeskAboutDlg::HandleLinkClick, this);
    m_changesLink->Unbind(wxEVT_HYPERLINK, &CardDeskAboutDlg::handleChangeLog, this);
}

CertificateDetailsDlg::CertificateDetailsDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                                             const wxPoint &pos, const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    wxFlexGridSizer *grid = NewGrid();
    // One line of text in the dialog's font, the unit for the heights of all multi-line fields.
    const int lineHeight = GetCharHeight();
    // Wide enough for a SHA-1 fingerprint on one line, written with the
    // widest of the hexadecimal digits.
    wxString fingerprint = "DD";
    // "DD" plus 19 times ":DD" gives 20 pairs, 59 characters, the length of a SHA-1 fingerprint
    // written with colons.
    for (int i = 1; i < 20; ++i)
        fingerprint += ":DD";
    // The 24 pixels on top of the text width leave room for the control's borders; every field of
    // the dialog gets this width.
    const int fieldWidth = GetTextExtent(fingerprint).x + 24;
    // Fields of `lines` lines wrap their text; the others keep it on one.
    auto field = [&](const wxString &label, int lines) {
        auto *text = new wxStaticText(this, wxID_ANY, label);
        text->Wrap(-1);
        // Labels of multi-line fields align to the top, with an extra top border, so they sit on
        // the field's first line; labels of one-line fields are centred vertically.
        grid->Add(text, 0, (lines > 1 ? wxALIGN_TOP | wxTOP : wxALIGN_CENTER_VERTICAL) | wxALL, 5);
        // Multi-line fields have no vertical scroll bar; their height is set from the number of
        // lines instead.
        const long multiline = lines > 1 ? wxTE_MULTILINE | wxTE_NO_VSCROLL : 0;
        auto *value = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                     wxDefaultSize, wxTE_READONLY | multiline);
        value->SetMinSize(
            wxSize(fieldWidth, lines > 1 ? lines * lineHeight + lineHeight / 2 + 8 : -1));
        grid->Add(value, 0, wxEXPAND | wxALL, 3);
        accessible::LabelField(text, value);
        return value;
    };
    // The order of these calls is the order of the grid rows; the status row is inserted between
    // Valid To and Public Key.
    m_subjectText = field(_("Subject :"), 2);
    m_issuerText = field(_("Issuer :"), 2);
    m_serialText = field(_("Serial Number :"), 1);
    m_validFromText = field(_("Valid From :"), 1);
    m_validToText = field(_("Valid To :"), 1);
    // The status, on two lines, with its button under it.
    {
        auto *label = new wxStaticText(this, wxID_ANY, _("Certificate Status :"));
        label->Wrap(-1);
        // The status label is aligned to the top like the other multi-line labels.
        grid->Add(label, 0, wxALIGN_TOP | wxTOP | wxALL, 5);
        auto *column = new wxBoxSizer(wxVERTICAL);
        m_statusText = new wxTextCtrl(this, wxID_ANY, _("Not checked"), wxDefaultPosition,
                                      wxDefaultSize,
                                      wxTE_READONLY | wxTE_MULTILINE | wxTE_NO_VSCROLL);
        // The same height formula as the lambda for two lines.
        m_statusText->SetMinSize(wxSize(fieldWidth, 2 * lineHeight + lineHeight / 2 + 8));
        column->Add(m_statusText, 0, wxEXPAND);
        m_checkButton = new wxButton(this, wxID_ANY, _("Check Now"));
        column->Add(m_checkButton, 0, wxALIGN_LEFT | wxTOP, 3);
        // The column fills the field cell of its row, so Check Now sits under the status field, in
        // the field column.
        grid->Add(column, 0, wxEXPAND | wxALL, 3);
        accessible::LabelField(label, m_statusText);
    }
    m_keyText = field(_("Public Key :"), 1);
    m_keyUsageText = field(_("Key Usage :"), 1);
    m_extendedKeyUsageText = field(_("Extended Key Usage :"), 2);
    m_policiesText = field(_("Certificate Policies :"), 2);
    m_sha1Text = field(_("SHA-1 Fingerprint :"), 1);
    // A SHA-256 fingerprint written the same way is 32 pairs, 95 characters, wider than the field,
    // so it gets two lines.
    m_sha256Text = field(_("SHA-256 Fingerprint :"), 2);
    sizer->Add(grid, 1, wxEXPAND | wxALL, 5);

    // Close is the default button and the answer of the Escape key.
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    // The stock identifier is used, but the label comes from the translated string given here.
    m_closeButton = new wxButton(this, wxID_CLOSE, _("Close"));
    m_closeButton->SetDefault();
    buttons->Add(m_closeButton, 0, wxALL, 5);
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    // With both identifiers set to wxID_CLOSE, the Close button ends the dialog, whether it is
    // pressed, reached with Return as the default, or answered with Escape.
    SetAffirmativeId(wxID_CLOSE);
    SetEscapeId(wxID_CLOSE);

    // As large as its fields need, at every text size.
    SetSizerAndFit(sizer);
    // Centred after the fit, so the dialog's final size is the one centred.
    Centre(wxBOTH);
}

ReaderSelectionDlg::ReaderSelectionDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                                       const wxPoint &pos, const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    // A minimum of 450x120 and no maximum.
    SetSizeHints(wxSize(450, 120), wxDefaultSize);

    auto *sizer = new wxBoxSizer(wxVERTICAL);
    // The same grid settings as NewGrid, built here directly: the label in column one, the combo
    // box in the growable column two.
    auto *row = new wxFlexGridSizer(0, 2, 0, 0);
    row->AddGrowableCol(1);
    row->SetFlexibleDirection(wxBOTH);
    row->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);
    m_readerLabel = new wxStaticText(this, wxID_ANY, _("Reader Name : "));
    m_readerLabel->Wrap(-1);
    row->Add(m_readerLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    // The combo box starts with no choices, and read-only lets the user pick an entry but not type
    // one.
    m_readerComboBox = new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                      wxDefaultSize, 0, nullptr, wxCB_READONLY);
    row->Add(m_readerComboBox, 0, wxALL | wxEXPAND, 5);
    accessible::LabelField(m_readerLabel, m_readerComboBox);
    sizer->Add(row, 1, wxEXPAND, 5);

    // AddOkCancelRow stores both buttons through the member addresses before it returns, so
    // m_buttonsOK is set by the time it is bound below.
    m_buttons = AddOkCancelRow(this, sizer, &m_buttonsOK, &m_buttonsCancel);

    SetSizer(sizer);
    Layout();
    Centre(wxBOTH);

    // Only OK is bound here; Cancel carries wxID_CANCEL, which the dialog handles by its
    // identifier.
    m_buttonsOK->Bind(wxEVT_BUTTON, &ReaderSelectionDlg::HandleOkButton, this);
}

ReaderSelectionDlg::~ReaderSelectionDlg()
{
    // Unbinds the same handler the constructor bound.
    m_buttonsOK->Unbind(wxEVT_BUTTON, &ReaderSelectionDlg::HandleOkButton, this);
}

ChangePinDlg::ChangePinDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                           const wxPoint &pos, const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    // Three rows, filled into the members in list order: current, new, confirm. The tries label
    // shows the format text with its %s and %d placeholders.
    m_buttons =
        BuildPinDialog(this,
                       {{_("Current PIN1 : "), &m_currentPinLabel, &m_currentPinText},
                        {_("New PIN1 : "), &m_newPinLabel, &m_newPinText},
                        {_("Confirm New PIN1 : "), &m_confirmPinLabel, &m_confirmPinText}},
                       _("%s Tries Left = %d"), &m_triesLabel, &m_buttonsOK, &m_buttonsCancel);
    // All three fields share one text-change handler.
    for (wxTextCtrl *field : {m_currentPinText, m_newPinText, m_confirmPinText})
        field->Bind(wxEVT_TEXT, &ChangePinDlg::HandleTextChange, this);
    m_buttonsOK->Bind(wxEVT_BUTTON, &ChangePinDlg::HandleOkButton, this);
}

ChangePinDlg::~ChangePinDlg()
{
    // Unbinds exactly what the constructor bound, field by field, with the same handler.
    for (wxTextCtrl *field : {m_currentPinText, m_newPinText, m_confirmPinText})
        field->Unbind(wxEVT_TEXT, &ChangePinDlg::HandleTextChange, this);
    m_buttonsOK->Unbind(wxEVT_BUTTON, &ChangePinDlg::HandleOkButton, this);
}

UnblockPinDlg::UnblockPinDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                             const wxPoint &pos, const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    // Here the first row is the PUK, and the tries format has a single %d, unlike the change and
    // verify dialogs.
    m_buttons =
        BuildPinDialog(this,
                       {{_("PUK : "), &m_pukLabel, &m_pukText},
                        {_("New PIN1 : "), &m_newPinLabel, &m_newPinText},
                        {_("Confirm New PIN1 : "), &m_confirmPinLabel, &m_confirmPinText}},
                       _("PUK Tries Left = %d"), &m_triesLabel, &m_buttonsOK, &m_buttonsCancel);
    // The PUK field is bound to the same handler as the two new-PIN fields.
    for (wxTextCtrl *field : {m_pukText, m_newPinText, m_confirmPinText})
        field->Bind(wxEVT_TEXT, &UnblockPinDlg::HandleTextChange, this);
    m_buttonsOK->Bind(wxEVT_BUTTON, &UnblockPinDlg::HandleOkButton, this);
}

UnblockPinDlg::~UnblockPinDlg()
{
    for (wxTextCtrl *field : {m_pukText, m_newPinText, m_confirmPinText})
        field->Unbind(wxEVT_TEXT, &UnblockPinDlg::HandleTextChange, this);
    m_buttonsOK->Unbind(wxEVT_BUTTON, &UnblockPinDlg::HandleOkButton, this);
}

VerifyPinDlg::VerifyPinDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                           const wxPoint &pos, const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    // A single row; the grid then holds two rows, the PIN field and the tries label.
    m_buttons =
        BuildPinDialog(this, {{_("PIN1 : "), &m_pinLabel, &m_pinText}}, _("%s Tries Left = %d"),
                       &m_triesLabel, &m_buttonsOK, &m_buttonsCancel);
    m_pinText->Bind(wxEVT_TEXT, &VerifyPinDlg::HandleTextChange, this);
    m_buttonsOK->Bind(wxEVT_BUTTON, &VerifyPinDlg::HandleOkButton, this);
}

VerifyPinDlg::~VerifyPinDlg()
{
    m_pinText->Unbind(wxEVT_TEXT, &VerifyPinDlg::HandleTextChange, this);
    m_buttonsOK->Unbind(wxEVT_BUTTON, &VerifyPinDlg::HandleOkButton, this);
}

PinPadDlgLayout::PinPadDlgLayout(wxWindow *parent, wxWindowID id, const wxString &title,
                                 const wxPoint &pos, const wxSize &size, long style,
                                 const wxString &message, const wxString &tries)
    : wxDialog(parent, id, title, pos, size, style)
{
    // The base for the pin-pad dialogs: no input fields, only the image, the message and the tries
    // text given by the subclass.
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    m_pinPadBitmap = new wxStaticBitmap(this, wxID_ANY, *pinpad_png_to_wx_bitmap());
    // The image and the message share one row with 10-pixel margins; the message takes the rest of
    // the width with proportion 1.
    row->Add(m_pinPadBitmap, 0, wxALIGN_CENTER_VERTICAL | wxALL, 10);
    accessible::HideDecoration(m_pinPadBitmap);
    m_messageText = new wxStaticText(this, wxID_ANY, message);
    m_messageText->Wrap(-1);
    row->Add(m_messageText, 1, wxALIGN_CENTER_VERTICAL | wxALL, 10);
    sizer->Add(row, 1, wxEXPAND, 5);
    m_triesLabel = new wxStaticText(this, wxID_ANY, tries);
    m_triesLabel->Wrap(-1);
    // The tries label sits below the row, without a top margin, since the row's own margin already
    // separates them.
    sizer->Add(m_triesLabel, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
    SetSizer(sizer);
    Layout();
    // No Fit: the dialog keeps the size it is constructed with.
    Centre(wxBOTH);

    // Requests to close the window reach handleOnClose before the default close handling.
    Bind(wxEVT_CLOSE_WINDOW, &PinPadDlgLayout::handleOnClose, this);
}

PinPadDlgLayout::~PinPadDlgLayout()
{
    Unbind(wxEVT_CLOSE_WINDOW, &PinPadDlgLayout::handleOnClose, this);
}

// The three pin-pad dialogs differ only in their message and tries format.
ChangePinPadDlg::ChangePinPadDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                                 const wxPoint &pos, const wxSize &size, long style)
    : PinPadDlgLayout(parent, id, title, pos, size, style,
                      _("Please type the current PIN1 and the new PIN1 twice using the pinpad"),
                      _("%s Tries Left = %d"))
{
}

// The PUK tries format has one %d, as in UnblockPinDlg.
UnblockPinPadDlg::UnblockPinPadDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                                   const wxPoint &pos, const wxSize &size, long style)
    : PinPadDlgLayout(parent, id, title, pos, size, style,
                      _("Please type the PUK and the new PIN1 twice using the pinpad"),
                      _("PUK Tries Left = %d"))
{
}

// Same tries format as ChangePinPadDlg, with its %s and %d.
VerifyPinPadDlg::VerifyPinPadDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                                 const wxPoint &pos, const wxSize &size, long style)
    : PinPadDlgLayout(parent, id, title, pos, size, style,
                      _("Please type the PIN1 using the pinpad"), _("%s Tries Left = %d"))
{
}

ActionStatusDlg::ActionStatusDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                                 const wxPoint &pos, const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    // The waiting image and the message share one row.
    m_waitingBitmap = new wxStaticBitmap(this, wxID_ANY, *waiting_png_to_wx_bitmap());
    row->Add(m_waitingBitmap, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    accessible::HideDecoration(m_waitingBitmap);
    m_messageText = new wxStaticText(
        this, wxID_ANY, _("The service is being performed and it may take a while to finish."));
    m_messageText->Wrap(-1);
    row->Add(m_messageText, 1, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL | wxALL, 5);
    sizer->Add(row, 1, wxEXPAND | wxALL, 5);
    SetSizer(sizer);
    Layout();
    // Layout, then Fit, which sizes the dialog to the image and the message.
    sizer->Fit(this);
    Centre(wxBOTH);

    // As in the pin-pad dialogs, close requests first go to this dialog's handleOnClose.
    Bind(wxEVT_CLOSE_WINDOW, &ActionStatusDlg::handleOnClose, this);
}

ActionStatusDlg::~ActionStatusDlg()
{
    Unbind(wxEVT_CLOSE_WINDOW, &ActionStatusDlg::handleOnClose, this);
}

ParametersDlg::ParametersDlg(wxWindow *parent, wxWindowID id, const wxString &title,
                             const wxPoint &pos, const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    // A minimum of 346x207; the stretch spacer below keeps the buttons at the bottom when that is
    // taller than the rows.
    SetSizeHints(wxSize(346, 207), wxDefaultSize);
    auto *sizer = new wxBoxSizer(wxVERTICAL);

    // kRows sets the grid's rows, the size of the labels array and the length of the loop; the
    // label list below must not name more than kRows entries.
    m_grid = new wxFlexGridSizer(kRows, 2, 0, 0);
    m_grid->AddGrowableCol(1);
    const wxString labels[kRows] = {_("PARAM1 : "), _("PARAM2 : "), _("PARAM3 : "), _("PARAM4 :")};
    // Each row's label and password field are stored at the same index in m_paramLabels and
    // m_paramTexts.
    for (int row = 0; row < kRows; ++row) {
        m_paramLabels[row] = new wxStaticText(this, wxID_ANY, labels[row]);
        m_paramLabels[row]->Wrap(-1);
        m_grid->Add(m_paramLabels[row], 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
        m_paramTexts[row] = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                           wxDefaultSize, wxTE_PASSWORD);
        secret_field::UseSecureBuffer(m_paramTexts[row]);
        // The fourth field takes values of any length.
        if (row < kRows - 1)
            secret_field::Limit(m_paramTexts[row], 64);
        m_grid->Add(m_paramTexts[row], 0, wxALL | wxEXPAND, 5);
        accessible::LabelField(m_paramLabels[row], m_paramTexts[row]);
    }
    sizer->Add(m_grid, 0, wxEXPAND, 5);

    auto *descriptionSizer = new wxBoxSizer(wxVERTICAL);
    // The description starts empty, above the link.
    m_descriptionText = new wxStaticText(this, wxID_ANY, wxEmptyString);
    descriptionSizer->Add(m_descriptionText, 0, wxLEFT | wxRIGHT | wxTOP | wxEXPAND, 5);
    // The toolkit refuses a link without label and address: a blank label
    // until the dialog gives it one.
    m_link = new wxHyperlinkCtrl(this, wxID_ANY, " ", wxEmptyString);
    descriptionSizer->Add(m_link, 0, wxLEFT | wxRIGHT | wxBOTTOM | wxEXPAND, 5);
    sizer->Add(descriptionSizer, 0, wxEXPAND, 5);
    // The buttons stay at the bottom of a dialog that its minimum size makes
    // taller than its rows.
    sizer->AddStretchSpacer();

    m_buttons = AddOkCancelRow(this, sizer, &m_buttonsOK, &m_buttonsCancel);

    SetSizer(sizer);
    Layout();
    Centre(wxBOTH);
    // WireEvents walks m_paramTexts, so it must run after the loop has filled every entry.
    WireEvents(true);
}

ParametersDlg::~ParametersDlg()
{
    WireEvents(false);
}

void ParametersDlg::WireEvents(bool connect)
{
    // Every parameter field shares one text-change handler.
    for (wxTextCtrl *field : m_paramTexts)
        Wire(connect, field, wxEVT_TEXT, &ParametersDlg::HandleTextChange, this);
    Wire(connect, m_link, wxEVT_HYPERLINK, &ParametersDlg::HandleClickLink, this);
    Wire(connect, m_buttonsOK, wxEVT_BUTTON, &ParametersDlg::HandleOkButton, this);
}

NetworkSettingsDlg2::NetworkSettingsDlg2(wxWindow *parent, wxWindowID id, const wxString &title,
                                         const wxPoint &pos, const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    SetSizeHints(wxSize(450, 180), wxDefaultSize);
    auto *sizer = new wxBoxSizer(wxVERTICAL);

    // The check boxes and the server row below are children of the static box rather than of the
    // dialog.
    auto *box = new wxStaticBoxSizer(wxVERTICAL, this, _("Proxy Configuration"));
    wxWindow *boxWindow = box->GetStaticBox();
    m_noProxyCheckBox = new wxCheckBox(boxWindow, wxID_ANY, _("No proxy"));
    // "No proxy" starts checked and the manual box unchecked; both go to HandleRadioButtonEvent.
    m_noProxyCheckBox->SetValue(true);
    box->Add(m_noProxyCheckBox, 0, wxALL, 5);
    m_manualProxyCheckBox = new wxCheckBox(boxWindow, wxID_ANY, _("Manual proxy configuration"));
    box->Add(m_manualProxyCheckBox, 0, wxALL, 5);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    m_serverLabel = new wxStaticText(boxWindow, wxID_ANY, _("Server:"));
    row->Add(m_serverLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_serverText = new wxTextCtrl(boxWindow, wxID_ANY, wxEmptyString);
    row->Add(m_serverText, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_portLabel = new wxStaticText(boxWindow, wxID_ANY, _("Port:"));
    row->Add(m_portLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_portText = new wxTextCtrl(boxWindow, wxID_ANY, wxEmptyString);
    // Five characters, enough for any port number up to 65535.
    m_portText->SetMaxLength(5);
    row->Add(m_portText, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    accessible::LabelField(m_serverLabel, m_serverText);
    accessible::LabelField(m_portLabel, m_portText);
    // The list's type is named because its elements are of two pointer types, from which a braced
    // list cannot be deduced. The server and port controls start disabled while "No proxy" is
    // checked.
    for (wxWindow *control :
         std::initializer_list<wxWindow *> {m_serverLabel, m_serverText, m_portLabel, m_portText})
        control->Enable(false);
    box->Add(row, 0, wxEXPAND, 5);
    // The box takes proportion 1, so it grows with the dialog's height and the buttons stay below
    // it.
    sizer->Add(box, 1, wxEXPAND | wxALL, 5);

    m_buttons = AddOkCancelRow(this, sizer, &m_buttonsOK, &m_buttonsCancel);

    SetSizer(sizer);
    Layout();
    Centre(wxBOTH);
    // Bound last, once both check boxes and the OK button exist.
    WireEvents(true);
}

NetworkSettingsDlg2::~NetworkSettingsDlg2()
{
    WireEvents(false);
}

void NetworkSettingsDlg2::WireEvents(bool connect)
{
    Wire(connect, m_noProxyCheckBox, wxEVT_CHECKBOX, &NetworkSettingsDlg2::HandleRadioButtonEvent,
         this);
    Wire(connect, m_manualProxyCheckBox, wxEVT_CHECKBOX,
         &NetworkSettingsDlg2::HandleRadioButtonEvent, this);
    Wire(connect, m_buttonsOK, wxEVT_BUTTON, &NetworkSettingsDlg2::HandleOkButton, this);
}
