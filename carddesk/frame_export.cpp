// Saving a certificate of the card to a file of the user's choice, as DER
// (a name ending in ".cer") or as PEM.

#include "main_frame.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Writes the bytes to a new file beside `path` and moves it into place only
// when everything was written, so that a failed export leaves an existing
// file as it was and no truncated certificate behind.
bool WriteWhole(const wxString &path, const void *data, size_t length, const char *mode)
{
    const wxFileName target(path);
    std::string temporary =
        (target.GetPathWithSep() + "." + target.GetFullName() + ".XXXXXX").fn_str().data();
    const int fd = mkstemp(&temporary[0]);
    if (fd < 0)
        return false;
    FILE *file = fdopen(fd, mode[1] == 'b' ? "wb" : "w");
    if (file == nullptr) {
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    // The new file gets the usual permissions of a created file.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);

    bool ok = length == 0 || std::fwrite(data, 1, length, file) == length;
    ok = std::fflush(file) == 0 && ok;
    ok = fsync(fd) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (ok)
        ok = std::rename(temporary.c_str(), path.fn_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

} // namespace

wxString toBase64(const unsigned char *data, int length)
{
    BIO *base64 = BIO_new(BIO_f_base64());
    BIO *memory = BIO_new(BIO_s_mem());
    if (base64 == nullptr || memory == nullptr) {
        BIO_free(base64);
        BIO_free(memory);
        return wxString();
    }
    BIO *chain = BIO_push(base64, memory);
    if (length > 0)
        BIO_write(chain, data, length);
    (void)BIO_flush(chain);
    char *text = nullptr;
    const long size = BIO_get_mem_data(memory, &text);
    const wxString result(text, wxConvLibc, static_cast<size_t>(size));
    BIO_free_all(chain);
    return result;
}

void MyCardDeskFrame::ExportCert(const wxMemoryBuffer &certificate, const wxString &name)
{
    if (certificate.GetDataLen() == 0)
        return;

    const wxString path = wxFileSelector(
        wxString::Format(_("Please choose where to save the %s certificate"), name),
        wxEmptyString, wxEmptyString, wxEmptyString,
        _("DER binary certificate (*.cer)|*.cer|BASE-64 certificate (*.crt;*.pem)|*.crt;*.pem"),
        wxFD_SAVE | wxFD_OVERWRITE_PROMPT, this);
    if (path.empty())
        return;

    bool written;
    if (path.EndsWith(".cer")) {
        wxLogMessage("Exporting %s certificate in DER binary encoding to file \"%s\"", name,
                     path);
        written = WriteWhole(path, certificate.GetData(), certificate.GetDataLen(), "wb");
    } else {
        wxLogMessage("Exporting %s certificate in BASE64 encoding to file \"%s\"", name, path);
        const wxString pem =
            "-----BEGIN CERTIFICATE-----\n"
            + toBase64(static_cast<const unsigned char *>(certificate.GetData()),
                       static_cast<int>(certificate.GetDataLen()))
            + "-----END CERTIFICATE-----\n";
        const wxCharBuffer text = pem.mb_str(wxConvLibc);
        written = WriteWhole(path, text.data(), text.length(), "wt");
    }

    if (!written) {
        wxLogMessage("I/O error while writing certificate");
        Error(wxString::Format(_("Failed to write the %s certificate to the selected file.\n"
                                 "Please check disk permissions"),
                               name));
        return;
    }
    wxLogMessage("Certificate exported successfully");
}

void MyCardDeskFrame::HandleExportAuthCert(wxCommandEvent &)
{
    ExportCert(m_authCert, _("authentication"));
}

void MyCardDeskFrame::HandleExportSignCert(wxCommandEvent &)
{
    ExportCert(m_signCert, _("signature"));
}
