// Saving a certificate of the card to a file of the user's choice, as DER
// (a name ending in ".cer") or as PEM.

#include "main_frame.h"

#include "openssl_ptr.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The file creation mask of the process, read once before any thread runs
// (umask() itself can only be read by changing it, for the whole process).
mode_t ReadCreationMask()
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (status != nullptr) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr)
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return static_cast<mode_t>(mask);
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

const mode_t g_creationMask = ReadCreationMask();

// The file a path names once symbolic links are followed; a link to nothing
// yet gives the path the file will be created at.
bool ResolveLinks(std::string &path)
{
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return true;
        std::vector<char> target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<size_t>(length) >= target.size())
            return false;
        const std::string next(target.data(), static_cast<size_t>(length));
        if (!next.empty() && next[0] == '/') {
            path = next;
        } else {
            const size_t slash = path.rfind('/');
            path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + next;
        }
    }
    return false;
}

bool WriteAll(int fd, const void *data, size_t length)
{
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Writes, flushes and closes; each step checked.
bool WriteAndClose(int fd, const void *data, size_t length)
{
    bool ok = WriteAll(fd, data, length);
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    return ok;
}

} // namespace

// Writes the bytes to the file the chosen path names (through symbolic
// links). A new file beside it is moved into place only when everything was
// written, so that a failed export leaves an existing file as it was; the
// replaced file's permissions carry over. In a directory the user cannot
// write into, an existing writable file is written in place instead: a
// failure there may leave it cut short, and is reported all the same.
bool WriteWhole(const wxString &chosen, const void *data, size_t length)
{
    std::string path = chosen.fn_str().data();
    if (!ResolveLinks(path))
        return false;

    struct stat existing;
    const bool exists = stat(path.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return false;

    const size_t slash = path.rfind('/');
    std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1))
                            + "." + path.substr(slash == std::string::npos ? 0 : slash + 1)
                            + ".XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        if (!exists || (errno != EACCES && errno != EPERM))
            return false;
        const int inPlace = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        return inPlace >= 0 && WriteAndClose(inPlace, data, length);
    }

    const mode_t mode = exists ? (existing.st_mode & 07777) : (0666 & ~g_creationMask);
    bool ok = fchmod(fd, mode) == 0;
    ok = WriteAndClose(fd, data, length) && ok;
    if (ok)
        ok = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

wxString toBase64(const unsigned char *data, int length)
{
    eidkd::BioPtr chain(BIO_new(BIO_f_base64()));
    BIO *memory = BIO_new(BIO_s_mem());
    if (!chain || memory == nullptr) {
        BIO_free(memory);
        return wxString();
    }
    // From here on the chain owns the memory BIO.
    BIO_push(chain.get(), memory);
    if (length > 0)
        BIO_write(chain.get(), data, length);
    (void)BIO_flush(chain.get());
    char *text = nullptr;
    const long size = BIO_get_mem_data(memory, &text);
    return wxString(text, wxConvLibc, static_cast<size_t>(size));
}

void MyCardDeskFrame::ExportCert(const wxMemoryBuffer &certificate, const wxString &name)
{
    const FlowScope flow(*this);
    if (certificate.GetDataLen() == 0)
        return;

    const wxString path = wxFileSelector(
        wxString::Format(_("Please choose where to save the %s certificate"), name), wxEmptyString,
        wxEmptyString, wxEmptyString,
        _("DER binary certificate (*.cer)|*.cer|BASE-64 certificate (*.crt;*.pem)|*.crt;*.pem"),
        wxFD_SAVE | wxFD_OVERWRITE_PROMPT, this);
    if (path.empty())
        return;

    bool written;
    if (path.EndsWith(".cer")) {
        wxLogMessage("Exporting %s certificate in DER binary encoding to file \"%s\"", name, path);
        written = WriteWhole(path, certificate.GetData(), certificate.GetDataLen());
    } else {
        wxLogMessage("Exporting %s certificate in BASE64 encoding to file \"%s\"", name, path);
        const wxString pem = "-----BEGIN CERTIFICATE-----\n"
                             + toBase64(static_cast<const unsigned char *>(certificate.GetData()),
                                        static_cast<int>(certificate.GetDataLen()))
                             + "-----END CERTIFICATE-----\n";
        const wxCharBuffer text = pem.mb_str(wxConvLibc);
        written = WriteWhole(path, text.data(), text.length());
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
