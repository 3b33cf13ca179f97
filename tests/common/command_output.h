// Running a command of the test machine from a C++ test: the reference
// tools (openssl) that a test compares CardDesk's own output with.
#pragma once

#include <cstdio>
#include <string>

// The output of a shell command, its last line feed removed.
inline std::string CommandOutput(const std::string &command)
{
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        size_t read;
        while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, read);
        pclose(pipe);
    }
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// "openssl x509 -fingerprint" of a DER file, without its "SHA1 Fingerprint=".
inline std::string OpensslFingerprint(const std::string &path, const char *digest)
{
    const std::string line = CommandOutput("openssl x509 -inform DER -in '" + path
                                           + "' -noout -fingerprint -" + digest);
    return line.substr(line.find('=') + 1);
}
