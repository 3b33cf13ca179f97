// Recognition of an HTTP status line where a protocol message was expected
// (a front end of the services server may answer 429 when overloaded).
#pragma once

#include <string>

// True when the bytes begin with an HTTP status line whose status code is 429.
// statusLine is emptied first; it receives the first line (without its line
// end, at most 512 bytes, still UTF-8 encoded) whenever that line carries a
// three-digit status code, whatever the code.
bool IsHttpTooManyRequestsResponse(const unsigned char *data, int length, std::string &statusLine);
