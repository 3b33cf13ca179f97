// Reader monitors.

#include "reader_monitor.h"

#include "can_cache.h"
#include "pcsc_handles.h"
#include "threads.h"
#include "trace.h"

#include <winscard.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace uiserver {

namespace {

// The poll interval of a monitor.
constexpr std::chrono::milliseconds kPollInterval {500};

// Monitors are counted so that the stop can wait for them (bounded). Used by
// detached threads that may still run while the process exits, so these are
// created once and never destroyed.
std::mutex *const g_monitorMutex = new std::mutex;
std::condition_variable *const g_monitorCv = new std::condition_variable;
int g_monitorCount = 0;

// pcsc-lite's client library fills a process-wide copy of the reader states
// in SCardGetStatusChange; the monitors take turns with their PC/SC calls.
std::mutex *const g_pcscMutex = new std::mutex;

void *ReaderMonitorThread(void *arg)
{
    std::unique_ptr<std::string> name(static_cast<std::string *>(arg));
    // Released below under the PC/SC lock; the owner covers any other way out.
    eidkd::PcscContext context;
    LONG rc;
    {
        std::lock_guard<std::mutex> pcsc(*g_pcscMutex);
        rc = context.Establish(SCARD_SCOPE_USER);
    }
    if (rc == SCARD_S_SUCCESS) {
        SCARD_READERSTATE state;
        memset(&state, 0, sizeof(state));
        state.szReader = name->c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        {
            std::lock_guard<std::mutex> pcsc(*g_pcscMutex);
            rc = SCardGetStatusChange(context.Get(), 0, &state, 1);
        }
        if (rc == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT)
            && !(state.dwEventState & SCARD_STATE_MUTE)) {
            Trace("Card monitoring thread started for reader \"%s\"", name->c_str());
            while (!bStop) {
                SleepUnlessStopping(kPollInterval);
                if (bStop)
                    break;
                state.dwCurrentState = 0;
                state.dwEventState = 0;
                {
                    std::lock_guard<std::mutex> pcsc(*g_pcscMutex);
                    rc = SCardGetStatusChange(context.Get(), 0, &state, 1);
                }
                if (rc != SCARD_S_SUCCESS) {
                    Trace("SCardGetStatusChange failed when getting state of reader \"%s\"",
                          name->c_str());
                    break;
                }
                if (!(state.dwEventState & SCARD_STATE_PRESENT)) {
                    Trace("card removed from reader \"%s\"", name->c_str());
                    break;
                }
            }
        }
        std::lock_guard<std::mutex> pcsc(*g_pcscMutex);
        context.Release();
    }
    RemoveFromCache(*name);
    Trace("CAN cache cleared for reader \"%s\"", name->c_str());
    name.reset();
    {
        std::lock_guard<std::mutex> lock(*g_monitorMutex);
        --g_monitorCount;
    }
    g_monitorCv->notify_all();
    // The thread began with the registers of the connection thread that
    // started it, which may hold CAN bytes; its calls may have spilled them.
    ScrubStack();
    return nullptr;
}

} // namespace

bool StartReaderMonitor(const std::string &readerName)
{
    auto *name = new std::string(readerName);
    {
        std::lock_guard<std::mutex> monitors(*g_monitorMutex);
        ++g_monitorCount;
    }
    if (StartDetachedThread(ReaderMonitorThread, name))
        return true;
    {
        std::lock_guard<std::mutex> monitors(*g_monitorMutex);
        --g_monitorCount;
    }
    delete name;
    return false;
}

void WaitForReaderMonitors(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(*g_monitorMutex);
    g_monitorCv->wait_for(lock, limit, [] { return g_monitorCount == 0; });
}

} // namespace uiserver
