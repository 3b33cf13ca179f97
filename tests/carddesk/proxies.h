// HTTP proxies for the services connection's tests and benchmark: Debian's
// tinyproxy, and the testbed's scripted proxy for the replies a real proxy
// gives only on a bad day. Each runs on a free port of 127.0.0.1 and is
// stopped when its owner goes.
#pragma once

#include <string>
#include <sys/types.h>

// A private tinyproxy, allowed to tunnel to one port only; its log shows what
// went through it.
class TinyProxy
{
public:
    TinyProxy(const std::string &workDir, const std::string &connectPort);
    ~TinyProxy();
    TinyProxy(const TinyProxy &) = delete;
    TinyProxy &operator=(const TinyProxy &) = delete;

    std::string Log() const;

    std::string port; // empty when it did not start

private:
    std::string m_log;
    pid_t m_pid = -1;
};

// testbed/server/scripted_proxy.py: answers each CONNECT with `reply`
// (Python escapes; empty: closes without a reply) and, with `hold` seconds,
// keeps the connection open until the client closes it. It listens on
// `listen`, 127.0.0.1 or ::1.
class ScriptedProxy
{
public:
    ScriptedProxy(const std::string &source, const std::string &workDir, const std::string &reply,
                  int hold = 0, const std::string &listen = "127.0.0.1");
    ~ScriptedProxy();
    ScriptedProxy(const ScriptedProxy &) = delete;
    ScriptedProxy &operator=(const ScriptedProxy &) = delete;

    // The record, JSON lines.
    std::string Record() const;
    // Waits (at most `seconds`) for the proxy's end; its exit status, or -1.
    int Wait(int seconds);

    std::string port; // empty when it did not start

private:
    pid_t m_pid = -1;
    std::string m_record;
};
