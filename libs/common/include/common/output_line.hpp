#pragma once
// The one writer of lines on standard output. The ledger service's standard output is a log that
// the operator's agent parses (it takes the last "height" key it finds in the log's tail), so every
// line must reach it whole: each line is written under one process-wide lock, in one write, and
// flushed before the lock is released.

#include <string>
#include <string_view>

namespace pb {

// Writes the text and a line end to standard output and flushes. The text must not hold a line
// end of its own; callers that print bytes from outside escape them first (escape_log_text).
// The lock is a leaf: no other lock is taken while it is held, so a caller may print while it
// holds any lock of its own. A failed write is dropped: there is nowhere left to report it.
void print_output_line(std::string_view text);

// Makes outside bytes safe to embed in a log line: every byte of a control character (C0, DEL
// and the C1 controls), every byte that is not part of a valid UTF-8 sequence, '"' and '\' become
// \xNN (two upper-case hex digits); everything else stays as it is. The result holds no line end
// and no quote, so it can neither start a line nor close or forge a JSON member such as
// "height": in the log.
std::string escape_log_text(std::string_view bytes);

}  // namespace pb
