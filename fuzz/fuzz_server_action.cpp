// CServerAction::getInstance on arbitrary ACTION_LIST payloads; built once per
// protocol version (SERVER_ACTION_VERSION). Decoded texts must be well formed
// and each service must encode into an EXECUTE_ACTION payload of the right size.
#include "action_payloads.h"
#include "fuzz_check.h"
#include "server_action.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void CheckTexts(const std::map<std::string, std::string> &texts)
{
    for (const auto &entry : texts) {
        FUZZ_CHECK(!entry.first.empty() && !entry.second.empty());
        FUZZ_CHECK(entry.first.find('#') == std::string::npos);
        FUZZ_CHECK(entry.second.find('#') == std::string::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<CServerAction> services;
    const bool ok = CServerAction::getInstance(SERVER_ACTION_VERSION, data,
                                               static_cast<unsigned int>(size), services);
    if (!ok)
        return 0;
    // Each record takes at least 44 bytes after the 4-byte count.
    FUZZ_CHECK(size >= 4 + 44 * services.size());
    for (const CServerAction &service : services) {
        CheckTexts(service.m_names);
        CheckTexts(service.m_descriptions);
        if (SERVER_ACTION_VERSION != 2)
            FUZZ_CHECK(service.m_descriptions.empty());
        size_t section = 0;
        for (const CServerParameter &parameter : service.m_parameters) {
            FUZZ_CHECK(parameter.m_name.find('#') == std::string::npos);
            FUZZ_CHECK(parameter.m_value.empty());
            CheckTexts(parameter.m_labels);
            section += parameter.m_name.size() + 3;
        }
        FUZZ_CHECK(EncodeExecuteAction(service).size() == 40 + section);
        (void)service.GetName("KD");
    }
    return 0;
}
