// Child processes of the CardDesk tests: the testbed's Python servers and
// proxies, started with execv and stopped when their owner goes.
#pragma once

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace child_process {

inline std::string Contents(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs argv[0] (a full path) with argv; the child's pid.
inline pid_t Spawn(std::vector<std::string> argv)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> pointers;
        for (std::string &arg : argv)
            pointers.push_back(&arg[0]);
        pointers.push_back(nullptr);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    return pid;
}

// The port a server writes, with its newline, once it listens; empty when
// none comes within 15 s.
inline std::string AwaitPort(const std::string &portFile)
{
    for (int i = 0; i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string text = Contents(portFile);
        if (!text.empty() && text.back() == '\n')
            return text.substr(0, text.size() - 1);
    }
    return "";
}

// Waits (at most `seconds`) for the child's end: its exit status, or -1. The
// pid is cleared once it is reaped.
inline int AwaitExit(pid_t &pid, int seconds)
{
    for (int i = 0; pid > 0 && i < seconds * 20; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

inline void Stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

} // namespace child_process
