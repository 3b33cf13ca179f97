// The services test server for the CardDesk tests (services_server.h).

#include "services_server.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string Contents(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TestServer::TestServer(const std::string &source, const std::string &workDir,
                       const std::vector<std::string> &scenarios,
                       const std::vector<std::string> &args)
{
    static int counter;
    const std::string dir = workDir + "/server" + std::to_string(++counter);
    mkdir(dir.c_str(), 0700);
    m_portFile = dir + "/port";
    m_record = dir + "/record.jsonl";
    std::vector<std::string> argv = {"python3", source + "/testbed/server/services_server.py"};
    for (size_t i = 0; i < scenarios.size(); ++i) {
        const std::string file = dir + "/scenario" + std::to_string(i) + ".json";
        std::ofstream(file) << scenarios[i];
        argv.push_back("--scenario");
        argv.push_back(file);
    }
    for (const std::string &arg : {std::string("--port-file"), m_portFile, std::string("--record"),
                                   m_record, std::string("--timeout"), std::string("20")})
        argv.push_back(arg);
    argv.insert(argv.end(), args.begin(), args.end());

    m_pid = fork();
    if (m_pid == 0) {
        std::vector<char *> pointers;
        for (std::string &arg : argv)
            pointers.push_back(&arg[0]);
        pointers.push_back(nullptr);
        execv("/usr/bin/python3", pointers.data());
        _exit(127);
    }
    for (int i = 0; i < 300 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string text = Contents(m_portFile);
        if (!text.empty() && text.back() == '\n')
            port = text.substr(0, text.size() - 1);
    }
}

TestServer::~TestServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

std::string TestServer::Record() const
{
    return Contents(m_record);
}

int TestServer::Wait(int seconds)
{
    for (int i = 0; m_pid > 0 && i < seconds * 20; ++i) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}
