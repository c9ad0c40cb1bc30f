// voterd: key generation, the finality check of a ledger's block, and the stand-alone voter.
#include <cstdio>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "platform/console.hpp"
#include "voterd/check_final.hpp"
#include "voterd/command_line.hpp"
#include "voterd/keygen.hpp"
#include "voterd/run_command.hpp"

namespace pb {
namespace {

// Results go to standard output as one line; a result nobody could read is a failure.
void print_result_line(const std::string& text) {
  std::string line = text + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    voter_fatal("writing the result to standard output failed");
}

void voterd_main(const std::vector<std::string>& args) {
  auto command = parse_command_line(args);
  if (!command) voter_fatal(command.error().text());

  if (auto* keygen = std::get_if<KeygenCommand>(&*command)) {
    auto key = generate_key_file(keygen->key_path);
    if (!key) voter_fatal(key.error().text());
    print_result_line(to_hex(*key));
  } else if (auto* check = std::get_if<CheckFinalCommand>(&*command)) {
    auto line = check_final(*check);
    if (!line) voter_fatal(line.error().text());
    print_result_line(*line);
  } else {
    run_stand_alone(std::get<RunCommand>(*command));
  }
}

}  // namespace
}  // namespace pb

int main(int argc, char** argv) {
  pb::voterd_main(std::vector<std::string>(argv + 1, argv + argc));
  return 0;
}
