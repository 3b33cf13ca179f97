// The card's OpenSSL engine: loaded through OpenSSL's dynamic engine once
// per process, made the default for every algorithm, and asked to read the
// module's slots again on each later connection.
//
// The window holds one structural reference to the engine (ENGINE_by_id) and
// one functional reference (ENGINE_init), taken once, and gives back exactly
// those when it goes. What ENGINE_set_default keeps belongs to OpenSSL.

#include "main_frame.h"

#include "carddesk_paths.h"

#include <wx/log.h>

#include <openssl/engine.h>

namespace {

const char kEngineId[] = "eidkd";

} // namespace

bool MyCardDeskFrame::InitializeEngine()
{
    // Known already, to this window or to an earlier one in this process.
    if (m_engine == nullptr)
        m_engine = ENGINE_by_id(kEngineId);
    if (m_engine != nullptr) {
        // A window that did not load it holds a functional reference of its
        // own as well: the one of the window that loaded it went with that
        // window, and the engine's keys are only usable while one is held.
        if (!m_engineInitialised) {
            if (!ENGINE_init(m_engine)) {
                LogOpenSSLError("Failed to initialize SSL engine");
                Error(
                    "Failed to initialize the SSL engine. Please check the logs for more details");
                return false;
            }
            m_engineInitialised = true;
        }
        ENGINE_ctrl_cmd(m_engine, "RE_ENUMERATE", 0, nullptr, nullptr, 0);
        return true;
    }
    ERR_clear_error(); // the failed look-up above

    ENGINE *dynamic = ENGINE_by_id("dynamic");
    if (dynamic == nullptr) {
        LogOpenSSLError("Failed to load the Dynamic internal engine");
        return false;
    }
    const std::pair<const char *, const char *> commands[] = {
        {"SO_PATH", g_engineModulePath},
        {"ID", kEngineId},
        {"LIST_ADD", "1"},
        {"LOAD", nullptr},
        {"MODULE_PATH", g_pkcs11ModulePath},
    };
    for (const auto &command : commands) {
        if (!ENGINE_ctrl_cmd_string(dynamic, command.first, command.second, 0)) {
            LogOpenSSLError("Failed to load the EIDKD engine");
            ENGINE_free(dynamic);
            return false;
        }
    }

    ENGINE *engine = ENGINE_by_id(kEngineId);
    if (engine == nullptr) {
        Error("Failed to use the SSL engine. Please check the logs for more details");
        ENGINE_free(dynamic);
        return false;
    }
    if (!ENGINE_init(engine)) {
        LogOpenSSLError("Failed to initialize SSL engine");
        Error("Failed to initialize the SSL engine. Please check the logs for more details");
        ENGINE_free(engine);
        ENGINE_free(dynamic);
        return false;
    }
    if (!ENGINE_set_default(engine, ENGINE_METHOD_ALL)) {
        LogOpenSSLError("Failed to use SSL engine");
        Error("Failed to use the SSL engine. Please check the logs for more details");
        ENGINE_finish(engine);
        ENGINE_free(engine);
        ENGINE_free(dynamic);
        return false;
    }
    m_engine = engine;
    m_engineInitialised = true;
    ENGINE_free(dynamic);
    return true;
}

void MyCardDeskFrame::ReleaseEngine()
{
    if (m_engine == nullptr)
        return;
    if (m_engineInitialised)
        ENGINE_finish(m_engine);
    ENGINE_free(m_engine);
    m_engine = nullptr;
    m_engineInitialised = false;
}
