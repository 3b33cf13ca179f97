// The server's threads and its stop.

#include "threads.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace uiserver {

std::atomic<bool> bStop {false};

namespace {

// Stack size of connection and monitor threads; their frames are small.
constexpr size_t kThreadStackSize = 256 * 1024;

// glibc keeps the top 16 KiB of a finished thread's stack for the next thread
// and hands the deeper part back to the kernel, so the scrub covers the part
// that is kept and stays inside it (scrubbing deeper would only add page
// faults). The program itself is linked with immediate binding.
constexpr size_t kStackScrubSize = 12 * 1024;

// Used by detached threads that may still run while the process exits, so
// they are created once and never destroyed.
std::mutex *const g_stopMutex = new std::mutex;
std::condition_variable *const g_stopCv = new std::condition_variable;

} // namespace

void RequestStop()
{
    bStop = true;
    {
        // Taking the mutex orders the flag with the waiters' predicate checks.
        std::lock_guard<std::mutex> lock(*g_stopMutex);
    }
    g_stopCv->notify_all();
}

bool SleepUnlessStopping(std::chrono::milliseconds total)
{
    std::unique_lock<std::mutex> lock(*g_stopMutex);
    return !g_stopCv->wait_for(lock, total, [] { return bStop.load(); });
}

bool StartDetachedThread(void *(*entry)(void *), void *arg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kThreadStackSize);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

void BlockStopSignals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(how, &set, nullptr);
}

__attribute__((noinline)) void ScrubStack()
{
    char area[kStackScrubSize];
    explicit_bzero(area, sizeof(area));
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

} // namespace uiserver
