#include "voter/config.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/encoding.hpp"
#include "platform/files.hpp"
#include "text_fields.hpp"

namespace pb {

Result<SigningKey> load_key_file(const std::string& path) {
  auto refuse = [&] { return fail(fmt::format("{} must hold 64 hex digits", path)); };
  auto text = read_text_file(path);
  if (!text) return refuse();
  auto seed = hex32_any_case(trim_whitespace(*text));
  secure_wipe(text->data(), text->size());
  if (!seed) return refuse();
  SigningKey key = SigningKey::from_seed(*seed);
  secure_wipe(seed->data(), seed->size());
  return key;
}

Result<CommitteeSchedule> initial_schedule(size_t n, const VoterConfig& config,
                                           const std::optional<RotationParams>& rotation) {
  CommitteeSchedule schedule = single_committee_schedule(static_cast<uint16_t>(n), config.timeout_ms);
  schedule.idle_ms = config.idle_ms;
  schedule.chain_id = config.chain_id;
  if (!rotation) return schedule;
  // A period of 0 would stop the process at the first schedule lookup, and a committee of 0 has
  // no stake; the host's contract rules both out, so a host that breaks it gets a clear refusal.
  if (rotation->period_length == 0 || rotation->committee_size == 0)
    return fail("the host's rotation needs a period length and a committee size of at least 1");
  Committee first = committee_equal(static_cast<uint16_t>(std::min<size_t>(rotation->committee_size, n)));
  schedule.committees = {first, first};
  schedule.period_length = rotation->period_length;
  schedule.bounded = true;
  return schedule;
}

}  // namespace pb
