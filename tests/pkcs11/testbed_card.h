// Virtual cards and the PKCS#11 module for the module's and the engine's tests.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace testbed {

struct ReaderInfo {
    const char *name;
    int port;
};
extern const ReaderInfo kReaders[4];

std::string Env(const char *name);
std::string SourceDir();
std::string ModulePath();
std::string PkiFile(const std::string &relative);
std::vector<unsigned char> ReadFile(const std::string &path);

// A temporary directory removed with its files at destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A profile derived from a committed one: |edits| is a JSON object of
// dotted paths ("token.secrets.pin1.tries", "token.tokens.1.objects") to the
// values to put there (null removes the key). Returns the new file's path.
std::string DeriveProfile(const TempDir &dir, const std::string &base, const std::string &edits);

// The committed profile's path.
std::string ProfilePath(const std::string &name);

// One virtual card process in one reader, stopped at destruction.
class VirtualCard
{
public:
    VirtualCard(const std::string &profile, int reader, bool removed = false);
    ~VirtualCard();
    VirtualCard(const VirtualCard &) = delete;
    VirtualCard &operator=(const VirtualCard &) = delete;

    std::string Control(const std::string &command);
    void Remove();
    void Insert();
    void SetProfile(const std::string &profile);
    // The card's log: the APDUs (hex) it received, in order.
    std::vector<std::string> Apdus();
    void ClearLog();
    const std::string &reader() const { return reader_; }

private:
    std::string reader_;
    std::string dir_;
    std::string control_;
    int pid_ = -1;
};

// Waits until pcscd sees a usable card in the reader, or none.
bool WaitCard(const std::string &reader, bool present, int timeoutMs = 10000);

// The module, loaded with dlopen and initialised; finalised and unloaded at
// destruction.
class Module
{
public:
    explicit Module(bool initialize = true);
    ~Module();
    CK_FUNCTION_LIST *operator->() const { return f_; }
    CK_FUNCTION_LIST *get() const { return f_; }
    void *handle() const { return handle_; }

    // Slot identifier of the first token in the reader (CK_UNAVAILABLE_INFORMATION if none).
    CK_SLOT_ID SlotOf(const std::string &reader);
    CK_FLAGS TokenFlags(CK_SLOT_ID slot);
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION);
    CK_RV Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string &pin);
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls);
    std::vector<unsigned char> Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE t);
    // Drains the pending slot events.
    std::vector<CK_SLOT_ID> Events();

private:
    void *handle_ = nullptr;
    CK_FUNCTION_LIST *f_ = nullptr;
};

std::string Trim(const unsigned char *field, size_t size);

} // namespace testbed
