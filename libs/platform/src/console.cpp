#include "platform/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

namespace pb {

void print_error_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    done += static_cast<size_t>(n);
  }
}

void voter_fatal(std::string_view message) {
  std::string line = "voterd: ";
  line.append(message);
  print_error_line(line);
  std::cout.flush();
  std::fflush(stdout);
  ::_exit(2);
}

}  // namespace pb
