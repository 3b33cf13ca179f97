// The services test server for the CardDesk tests (services_server.h).

#include "services_server.h"

#include "child_process.h"

#include <fstream>
#include <sys/stat.h>

using namespace child_process;

TestServer::TestServer(const std::string &source, const std::string &workDir,
                       const std::vector<std::string> &scenarios,
                       const std::vector<std::string> &args)
{
    // The count is shared by every server of the run and gives each one its own directory
    // (server1, server2, ...), so port files, records and scenario files never mix.
    static int counter;
    const std::string dir = workDir + "/server" + std::to_string(++counter);
    mkdir(dir.c_str(), 0700);
    m_portFile = dir + "/port";
    m_record = dir + "/record.jsonl";
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     source + "/testbed/server/services_server.py"};
    // Scenario i is written to scenario<i>.json and passed as its own --scenario option, so the
    // options keep the order of the scenarios.
    for (size_t i = 0; i < scenarios.size(); ++i) {
        const std::string file = dir + "/scenario" + std::to_string(i) + ".json";
        std::ofstream(file) << scenarios[i];
        argv.push_back("--scenario");
        argv.push_back(file);
    }
    for (const std::string &arg : {std::string("--port-file"), m_portFile, std::string("--record"),
                                   m_record, std::string("--timeout"), std::string("20")})
        argv.push_back(arg);
    // The caller's options go after the fixed ones.
    argv.insert(argv.end(), args.begin(), args.end());

    m_pid = Spawn(argv);
    // The port is taken from the file named by --port-file.
    port = AwaitPort(m_portFile);
}

TestServer::~TestServer()
{
    Stop(m_pid);
}

std::string TestServer::Record() const
{
    return Contents(m_record);
}

int TestServer::Wait(int seconds)
{
    return AwaitExit(m_pid, seconds);
}
