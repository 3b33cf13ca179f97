// HTTP proxies for the services connection's tests (proxies.h).

#include "proxies.h"

#include "child_process.h"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace child_process;

namespace {

// Asks the kernel for a free loopback port by binding to port 0 and reading back the port it
// chose; an empty string when the bind or the lookup fails.
std::string FreePort()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::string port;
    if (bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && getsockname(probe, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = std::to_string(ntohs(address.sin_port));
    // The probe socket is closed before returning, so the port is free again for the proxy to
    // bind.
    close(probe);
    return port;
}

// A successful TCP connect to the loopback port means something is listening there; the port must
// hold a number.
bool Accepts(const std::string &port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    const bool up = connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(client);
    return up;
}

} // namespace

TinyProxy::TinyProxy(const std::string &workDir, const std::string &connectPort)
    : m_log(workDir + "/tinyproxy.log")
{
    // With no port found, no config is written and nothing is spawned.
    port = FreePort();
    if (port.empty())
        return;
    const std::string config = workDir + "/tinyproxy.conf";
    std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
                          << "Allow 127.0.0.1\nConnectPort " << connectPort << "\nLogFile \""
                          << m_log << "\"\nLogLevel Connect\nMaxClients 4\n";
    m_pid = Spawn({"/usr/bin/tinyproxy", "-d", "-c", config});
    // Ready when it accepts connections.
    for (int i = 0; i < 100; ++i) {
        if (Accepts(port))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Clearing the port tells the owner the proxy did not start; the spawned process is still
    // stopped by the destructor.
    port.clear();
}

TinyProxy::~TinyProxy()
{
    Stop(m_pid);
}

std::string TinyProxy::Log() const
{
    return Contents(m_log);
}

ScriptedProxy::ScriptedProxy(const std::string &source, const std::string &workDir,
                             const std::string &reply, int hold, const std::string &listen)
{
    // The counter gives each proxy of the process its own directory (proxy1, proxy2, …), so port
    // and record files never collide.
    static int counter;
    const std::string dir = workDir + "/proxy" + std::to_string(++counter);
    mkdir(dir.c_str(), 0700);
    const std::string portFile = dir + "/port";
    m_record = dir + "/record.jsonl";
    m_pid = Spawn({"/usr/bin/python3", source + "/testbed/server/scripted_proxy.py", "--reply",
                   reply, "--hold", std::to_string(hold), "--listen", listen, "--port-file",
                   portFile, "--record", m_record, "--timeout", "20"});
    // The script writes the port it listens on into this file.
    port = AwaitPort(portFile);
}

ScriptedProxy::~ScriptedProxy()
{
    Stop(m_pid);
}

std::string ScriptedProxy::Record() const
{
    return Contents(m_record);
}

// Waits on the spawned script, which was given a 20-second timeout.
int ScriptedProxy::Wait(int seconds)
{
    return AwaitExit(m_pid, seconds);
}
