// The link in a service's description: the parameters dialog shows the text
// before the first web address and the address itself as a clickable link.
#pragma once

#include <string>

// The first address in a UTF-8 description that matches
//   (https|http)://(www\.)?C C+ \. L L+ D*
// with C = [-a-zA-Z0-9@:%._+~#=], L = [a-zA-Z] and D = [-a-zA-Z0-9@:%_+.~#?&/=],
// taken as long as it goes, and without a final '.' (the full stop of a
// sentence). Empty when there is none.
std::string FindDescriptionLink(const std::string &description);
