#include "ledgerd/engine/certificate_json.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"

namespace pb {

namespace {

void append_entries(std::string& out, std::span<const CertificateEntry> entries) {
  out.push_back('[');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "[{},\"{}\"]", entries[i].voter, to_hex(entries[i].signature));
  }
  out.push_back(']');
}

}  // namespace

std::string certificate_signatures_json(std::span<const CertificateEntry> entries) {
  std::string out;
  // "[v," (up to 6) + quoted signature (130) + "]" + separator
  out.reserve(2 + entries.size() * 140);
  append_entries(out, entries);
  return out;
}

std::string certificate_json(const Certificate& certificate) {
  std::string out;
  out.reserve(48 + (certificate.votes.size() + certificate.finals.size()) * 140);
  out += "{\"finals\":";
  append_entries(out, certificate.finals);
  fmt::format_to(std::back_inserter(out), ",\"iteration\":{},\"votes\":", certificate.iteration);
  append_entries(out, certificate.votes);
  out.push_back('}');
  return out;
}

std::optional<CertificateEntry> parse_certificate_signature(const JsonValue& element) {
  if (!element.is_array() || element.items.size() < 2) return std::nullopt;
  const auto voter = element.items[0].as_u64();
  if (!voter || *voter > 0xFFFF) return std::nullopt;
  const JsonValue& sig = element.items[1];
  if (!sig.is_string()) return std::nullopt;
  const auto bytes = from_hex(sig.text);
  if (!bytes || bytes->size() != 64) return std::nullopt;
  CertificateEntry entry;
  entry.voter = static_cast<uint16_t>(*voter);
  std::copy(bytes->begin(), bytes->end(), entry.signature.begin());
  return entry;
}

std::optional<std::vector<CertificateEntry>> read_certificate_signatures(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const JsonValue* list = value.find(key);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<CertificateEntry> entries;
  entries.reserve(list->items.size());
  for (const JsonValue& element : list->items) {
    auto entry = parse_certificate_signature(element);
    if (!entry) return std::nullopt;
    entries.push_back(*entry);
  }
  return entries;
}

std::optional<Certificate> read_certificate_json(std::string_view text) {
  const auto value = read_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  const JsonValue* iteration = value->find("iteration");
  if (!iteration) return std::nullopt;
  const auto it = iteration->as_u64();
  if (!it) return std::nullopt;
  auto votes = read_certificate_signatures(*value, "votes");
  if (!votes) return std::nullopt;
  auto finals = read_certificate_signatures(*value, "finals");
  if (!finals) return std::nullopt;
  return Certificate{*it, std::move(*votes), std::move(*finals)};
}

}  // namespace pb
