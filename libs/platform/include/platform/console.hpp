#pragma once
// Lines on standard error, and the fatal exit of the voter programs.

#include <string_view>

namespace pb {

// Writes the text and a line end to standard error in one write, so that lines of concurrent
// threads never interleave.
void print_error_line(std::string_view text);

// Ends the process on a fatal error of the voter node or of a program that embeds it: writes
// "voterd: ", the message and "\n" to standard error in one write, flushes whatever standard
// output still buffers, and exits with status 2 without running destructors or waiting for other
// threads.
[[noreturn]] void voter_fatal(std::string_view message);

}  // namespace pb
