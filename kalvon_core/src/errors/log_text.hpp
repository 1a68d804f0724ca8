// Text from outside (request lines, headers, reports from the window) made
// fit for a log: a terminal that shows the log must not take an escape
// sequence from it, and a NUL or a broken byte must not cut or garble it.
#pragma once

#include <string>
#include <string_view>

namespace kalvon_core {

// `text` with every control character (line breaks too, unless
// `keep_line_breaks`), every C1 control and every byte that is not part of
// valid UTF-8 written as \xHH; valid UTF-8 stays as it is.
std::string escape_for_log(std::string_view text, bool keep_line_breaks = false);

// The same, appended to `out`: for lines written per request, without a
// string of its own for each part.
void append_for_log(std::string& out, std::string_view text, bool keep_line_breaks = false);

}  // namespace kalvon_core
