// The certificate pages' "Details" buttons, and the notice under the validity
// of a certificate that expires soon or has expired.

#include "main_frame.h"

#include "certificate_details_dialog.h"
#include "certificate_expiry.h"
#include "openssl_ptr.h"

#include <algorithm>
#include <ctime>

// The one GTK function needed for the theme's warning colour, declared as
// GTK 3 has it (the toolkit's library comes with wxWidgets, its headers need
// not). The colour is GTK's GdkRGBA.
extern "C" {
typedef struct _GtkStyleContext GtkStyleContext;
struct EidkdGdkRgba {
    double red, green, blue, alpha;
};
GtkStyleContext *gtk_widget_get_style_context(GtkWidget *widget);
int gtk_style_context_lookup_color(GtkStyleContext *context, const char *name, EidkdGdkRgba *color);
}

namespace {

// The theme's named warning colour, or a dark orange where it has none.
wxColour WarningColour(wxWindow *window)
{
    EidkdGdkRgba rgba {};
    if (GtkStyleContext *context = gtk_widget_get_style_context(window->GetHandle())) {
        if (gtk_style_context_lookup_color(context, "warning_color", &rgba))
            return wxColour(static_cast<unsigned char>(rgba.red * 255 + 0.5),
                            static_cast<unsigned char>(rgba.green * 255 + 0.5),
                            static_cast<unsigned char>(rgba.blue * 255 + 0.5));
    }
    return wxColour(0xC0, 0x50, 0x00);
}

} // namespace

void MyCardDeskFrame::HandleDetailsAuthCert(wxCommandEvent &)
{
    ShowCertificateDetails(m_authCert);
}

void MyCardDeskFrame::HandleDetailsSignCert(wxCommandEvent &)
{
    ShowCertificateDetails(m_signCert);
}

void MyCardDeskFrame::ShowCertificateDetails(const wxMemoryBuffer &certificate)
{
    const FlowScope flow(*this);
    if (certificate.GetDataLen() == 0)
        return;
    CertificatePage &page = &certificate == &m_signCert ? m_sign : m_auth;
    MyCertificateDetailsDlg dialog(this, static_cast<const unsigned char *>(certificate.GetData()),
                                   certificate.GetDataLen(), [this, &certificate, &page] {
                                       return CheckCertificateStatus(certificate, page);
                                   });
    dialog.ShowModal();
}

long MyCardDeskFrame::ExpiryNoticeDays() const
{
    long days = kDefaultExpiryNoticeDays;
    if (!m_systemConfig->Read(kExpiryNoticeDaysKey, &days) || days < 0)
        days = kDefaultExpiryNoticeDays;
    return days;
}

void MyCardDeskFrame::UpdateExpiryNotice(CertificatePage &page, const wxMemoryBuffer &certificate)
{
    CertificateExpiry expiry;
    const unsigned char *der = static_cast<const unsigned char *>(certificate.GetData());
    const eidkd::X509Ptr decoded(
        certificate.GetDataLen() == 0
            ? nullptr
            : d2i_X509(nullptr, &der, static_cast<long>(certificate.GetDataLen())));
    if (decoded)
        expiry =
            JudgeExpiry(X509_get0_notAfter(decoded.get()), std::time(nullptr), ExpiryNoticeDays());

    wxString text;
    if (expiry.state == CertificateExpiry::Expired)
        text = _("This certificate has expired.");
    else if (expiry.state == CertificateExpiry::Soon)
        text = wxString::Format(
            _("This certificate expires in %d days. You can renew it on the Services page."),
            static_cast<int>(expiry.days));
    SetExpiryNotice(page, text);
}

void MyCardDeskFrame::SetExpiryNotice(CertificatePage &page, const wxString &text)
{
    wxStaticText *notice = page.expiryNotice;
    if (text.empty()) {
        notice->SetLabel(wxEmptyString);
        notice->Hide();
    } else {
        notice->SetForegroundColour(WarningColour(notice));
        notice->SetLabel(text);
        // Lines as wide as the page: the notice is longer than the window.
        notice->Wrap(std::max(page.panel->GetClientSize().x, 300) - 16);
        notice->Show();
    }
    page.panel->Layout();
}
