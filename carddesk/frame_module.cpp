// Binding of the PKCS#11 module: loaded on the first card access, bound
// through C_GetFunctionList and initialised before each card access.

#include "main_frame.h"

#include "carddesk_paths.h"

#include <wx/log.h>
#include <wx/utils.h>

#include <dlfcn.h>

bool MyCardDeskFrame::LoadPkcs11Module()
{
    if (m_pkcs11Library.IsLoaded())
        return true;

    wxBusyCursor busy;
    const wxString path = g_pkcs11ModulePath;

    // Quiet: the failure is reported below, with the system's message.
    if (!m_pkcs11Library.Load(path, wxDL_LAZY | wxDL_QUIET)) {
        const unsigned long code = static_cast<unsigned long>(wxSysErrorCode());
        const char *reason = dlerror();
        if (reason != nullptr && *reason != '\0') {
            const wxString message = wxString::FromUTF8(reason);
            wxLogMessage("Failed to load %s. Error \"%s\"", path, message);
            Error(FormatMessage(_("The PKCS#11 module couldn't be loaded. Please check your "
                                  "installation.\nError %s"),
                                message));
        } else {
            wxLogMessage("Failed to load %s. Error 0x%.8X", path, static_cast<unsigned>(code));
            Error(FormatMessage(_("The PKCS#11 module couldn't be loaded. Please check your "
                                  "installation.\nError 0x%.8X"),
                                static_cast<unsigned>(code)));
        }
        return false;
    }
    wxLogMessage("%s loaded OK", path);

    if (!m_pkcs11Library.HasSymbol("C_GetFunctionList")) {
        wxLogMessage("Unexpected fatal error : Entry point \"C_GetFunctionList\" not found on %s",
                     path);
        Error(FormatMessage(_("\"C_GetFunctionList\" Entry point missing from the PKCS#11 dll. "
                              "Please check your installation.")));
        m_pkcs11Library.Unload();
        return false;
    }
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(m_pkcs11Library.GetSymbol("C_GetFunctionList"));

    CK_FUNCTION_LIST_PTR functionList = nullptr;
    CK_RV rv = getFunctionList(&functionList);
    // A module that claims success without a list cannot be called at all.
    if (rv == CKR_OK && functionList == nullptr)
        rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) {
        wxLogMessage("Unexpected fatal error : \"C_GetFunctionList\" failed with error %s.",
                     CK_RVtoName(rv));
        Error(FormatMessage(_("C_GetFunctionList failed with error %s. Please check your "
                              "installation."),
                            CK_RVtoName(rv)));
        m_pkcs11Library.Unload();
        return false;
    }

    wxLogMessage("CCryptoki object created successfully");
    m_cryptoki = new CCryptoki(functionList);
    return true;
}

bool MyCardDeskFrame::InitializePkcs11Module()
{
    if (m_cryptoki == nullptr && !LoadPkcs11Module())
        return false;

    wxBusyCursor busy;
    // The module is used from more than one thread (the PIN pad's worker,
    // the services workers and the card engine on them), so it is asked to
    // lock with the system's own primitives. A module that cannot is used
    // as one that is never called from two threads at once: the main thread
    // waits while a worker uses it.
    CK_C_INITIALIZE_ARGS arguments = {};
    arguments.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = m_cryptoki->m_functionList->C_Initialize(&arguments);
    if (rv == CKR_CANT_LOCK) {
        wxLogMessage("The PKCS#11 module cannot lock for threads (CKR_CANT_LOCK): it is used by "
                     "one thread at a time");
        rv = m_cryptoki->m_functionList->C_Initialize(nullptr);
    }
    if (rv == CKR_OK) {
        wxLogMessage("PKCS#11 initialization OK");
        return true;
    }
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return true;

    // Library and wrapper stay: the next card access tries again.
    wxLogMessage("Error %s occured while initilizing the PKCS#11 module.", CK_RVtoName(rv));
    Error(FormatMessage(_("Error %s occured while initilizing the PKCS#11 module."),
                        CK_RVtoName(rv)));
    return false;
}
