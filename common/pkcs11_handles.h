// Owners of PKCS#11 handles: a session and an object search, each closed on
// every path out of the scope that holds it. They call the module through
// the function list they are given, which must outlive them.
#pragma once

#include <p11-kit/pkcs11.h>

#include <utility>

namespace eidkd {

// A session, closed with C_CloseSession by the destructor.
class Pkcs11Session
{
public:
    explicit Pkcs11Session(CK_FUNCTION_LIST_PTR functions) : m_functions(functions) { }
    ~Pkcs11Session() { Close(); }

    Pkcs11Session(Pkcs11Session &&other) noexcept
        : m_functions(other.m_functions),
          m_session(other.m_session),
          m_held(std::exchange(other.m_held, false))
    {
    }
    Pkcs11Session &operator=(Pkcs11Session &&other) noexcept
    {
        if (this != &other) {
            Close();
            m_functions = other.m_functions;
            m_session = other.m_session;
            m_held = std::exchange(other.m_held, false);
        }
        return *this;
    }
    Pkcs11Session(const Pkcs11Session &) = delete;
    Pkcs11Session &operator=(const Pkcs11Session &) = delete;

    // C_OpenSession without application data or callback; a session held
    // before is closed first.
    CK_RV Open(CK_SLOT_ID slot, CK_FLAGS flags)
    {
        Close();
        CK_SESSION_HANDLE session = 0;
        const CK_RV rv = m_functions->C_OpenSession(slot, flags, nullptr, nullptr, &session);
        if (rv == CKR_OK) {
            m_session = session;
            m_held = true;
        }
        return rv;
    }

    // C_CloseSession now; CKR_OK when none was held.
    CK_RV Close()
    {
        if (!m_held)
            return CKR_OK;
        m_held = false;
        return m_functions->C_CloseSession(m_session);
    }

    // Gives the session up without closing it, for a caller that ends it
    // another way (C_CloseAllSessions, say).
    CK_SESSION_HANDLE Release()
    {
        m_held = false;
        return m_session;
    }

    bool Held() const { return m_held; }
    CK_SESSION_HANDLE Get() const { return m_session; }

private:
    CK_FUNCTION_LIST_PTR m_functions;
    CK_SESSION_HANDLE m_session = 0;
    bool m_held = false;
};

// An object search on a session, ended with C_FindObjectsFinal by the
// destructor once C_FindObjectsInit has succeeded.
class Pkcs11ObjectSearch
{
public:
    Pkcs11ObjectSearch(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session)
        : m_functions(functions),
          m_session(session)
    {
    }
    ~Pkcs11ObjectSearch() { Finish(); }

    Pkcs11ObjectSearch(const Pkcs11ObjectSearch &) = delete;
    Pkcs11ObjectSearch &operator=(const Pkcs11ObjectSearch &) = delete;

    // C_FindObjectsInit with the template; a search begun before is ended
    // first.
    CK_RV Begin(CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
    {
        Finish();
        const CK_RV rv = m_functions->C_FindObjectsInit(m_session, attributes, count);
        m_active = rv == CKR_OK;
        return rv;
    }

    // One C_FindObjects call for at most `capacity` objects.
    CK_RV Next(CK_OBJECT_HANDLE_PTR objects, CK_ULONG capacity, CK_ULONG &found)
    {
        found = 0;
        return m_functions->C_FindObjects(m_session, objects, capacity, &found);
    }

    // C_FindObjectsFinal now; CKR_OK when no search was active.
    CK_RV Finish()
    {
        if (!m_active)
            return CKR_OK;
        m_active = false;
        return m_functions->C_FindObjectsFinal(m_session);
    }

    bool Active() const { return m_active; }

private:
    CK_FUNCTION_LIST_PTR m_functions;
    CK_SESSION_HANDLE m_session;
    bool m_active = false;
};

} // namespace eidkd
