// The services test server (testbed/server/services_server.py) for the
// CardDesk tests: one run with its scenarios on a free port of 127.0.0.1.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class TestServer
{
public:
    // scenarios: JSON texts, one per connection, the last for every further
    // one; args: further options of the server (--tls, --chain, ...).
    TestServer(const std::string &source, const std::string &workDir,
               const std::vector<std::string> &scenarios,
               const std::vector<std::string> &args = {});
    explicit TestServer(const std::string &source, const std::string &workDir,
                        const std::string &scenario)
        : TestServer(source, workDir, std::vector<std::string> {scenario})
    {
    }
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    // The record, JSON lines.
    std::string Record() const;
    // Waits (at most `seconds`) for the server's end; its exit status, or -1.
    int Wait(int seconds);

    std::string port; // empty when the server did not start

private:
    pid_t m_pid = -1;
    std::string m_portFile;
    std::string m_record;
};
