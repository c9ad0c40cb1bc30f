#pragma once
// How ledgerd reports an error that ends it: the outermost text first, then the texts it wraps.

#include <string>

#include "common/result.hpp"

namespace pb {

// The error's debug form: its outermost text; when it wraps others, a blank line, "Caused by:"
// and each wrapped text, outermost first, on its own line indented by four blanks. No final line
// end. ("another bank owns this directory\n\nCaused by:\n    Resource temporarily unavailable")
std::string error_debug_form(const Error& error);

// "Error: ", the debug form and a line end, as the program writes it on standard error.
std::string error_report(const Error& error);

}  // namespace pb
