#include "ledgerd/engine/agreement_blocks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "ledgerd/engine/certificate_json.hpp"

namespace pb {
namespace {

using db::Connection;

bool table_exists(Connection& c, std::string_view name) {
  auto st = c.prepare("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name=?1").value();
  EXPECT_TRUE(st.bind_text(1, name));
  EXPECT_TRUE(st.step().value());
  return st.column_int64(0).value() == 1;
}

struct Recorded {
  Block block;
  BlockOutcome outcome;
};

Recorded make_block(uint64_t iteration, std::vector<std::string> txs, std::vector<TxResult> results) {
  Recorded r;
  r.block.iteration = iteration;
  r.block.parent.fill(0x5A);
  r.block.proposer = 3;
  r.block.time = 1'700'000'000'123;
  for (const std::string& tx : txs) r.block.txs.push_back(to_bytes(tx));
  r.outcome.results = std::move(results);
  r.outcome.app_hash = Bytes(32, static_cast<uint8_t>(iteration));
  return r;
}

Status record(Connection& c, uint64_t height, const Recorded& r, const std::optional<Certificate>& cert = {}) {
  return record_agreement_block(c, height, r.block, block_hash(r.block), r.outcome, cert);
}

// A stored row with every column as text: blobs in hex, NULL as "NULL".
std::vector<std::string> row(Connection& c, int64_t height) {
  auto st = c.prepare(
                 "SELECT hex(hash),hex(parent),iteration,proposer,time,txs,codes,logs,hex(app_hash),"
                 "coalesce(certificate,'NULL') FROM agreement_blocks WHERE height=?1")
                .value();
  EXPECT_TRUE(st.bind_int64(1, height));
  std::vector<std::string> out;
  if (!st.step().value()) return out;
  for (int i = 0; i < 10; ++i) {
    if (st.column_type(i) == SQLITE_INTEGER)
      out.push_back(std::to_string(st.column_int64(i).value()));
    else
      out.emplace_back(st.column_text(i).value());
  }
  return out;
}

std::vector<std::string> tx_rows(Connection& c) {
  auto st = c.prepare("SELECT lower(hex(hash)) || ' ' || height || ' ' || idx FROM agreement_txs ORDER BY height, idx")
                .value();
  std::vector<std::string> out;
  while (st.step().value()) out.emplace_back(st.column_text(0).value());
  return out;
}

TEST(AgreementBlocks, TablesAppearWithTheFirstBlockEvenWhenItIsEmpty) {
  Connection c = Connection::open_memory().value();
  EXPECT_FALSE(table_exists(c, "agreement_blocks"));
  EXPECT_FALSE(table_exists(c, "agreement_txs"));

  const Recorded empty = make_block(1, {}, {});
  ASSERT_TRUE(record(c, 1, empty));
  EXPECT_TRUE(table_exists(c, "agreement_blocks"));
  EXPECT_TRUE(table_exists(c, "agreement_txs"));
  const auto r = row(c, 1);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], to_hex_upper(block_hash(empty.block)));
  EXPECT_EQ(r[1], to_hex_upper(empty.block.parent));
  EXPECT_EQ(r[2], "1");
  EXPECT_EQ(r[3], "3");
  EXPECT_EQ(r[4], "1700000000123");
  EXPECT_EQ(r[5], "[]");
  EXPECT_EQ(r[6], "[]");
  EXPECT_EQ(r[7], "[]");
  EXPECT_EQ(r[8], to_hex_upper(empty.outcome.app_hash));
  EXPECT_EQ(r[9], "NULL");
  EXPECT_TRUE(tx_rows(c).empty());
}

TEST(AgreementBlocks, TransactionsKeepTheirFirstHeightAndPosition) {
  Connection c = Connection::open_memory().value();
  ASSERT_TRUE(record(c, 3, make_block(4, {"abc", "x", "abc"}, {{"", 0}, {"no", 1}, {"dup", 1}})));
  ASSERT_TRUE(record(c, 4, make_block(5, {}, {})));
  ASSERT_TRUE(record(c, 5, make_block(9, {"y", "abc"}, {{"", 0}, {"", 1}})));
  // SHA-256("abc"), "x" and "y" (FIPS 180-2 and sha256sum).
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string x = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
  const std::string y = "a1fce4363854ff888cff4b8e7875d600c2682390412a8cf79b37d0b11148b0fa";
  EXPECT_EQ(tx_rows(c), (std::vector<std::string>{abc + " 3 0", x + " 3 1", y + " 5 0"}));
  const auto r3 = row(c, 3);
  EXPECT_EQ(r3[5], "[\"616263\",\"78\",\"616263\"]");
  EXPECT_EQ(r3[6], "[0,1,1]");
  EXPECT_EQ(r3[7], "[\"\",\"no\",\"dup\"]");
}

TEST(AgreementBlocks, LogsAreEscapedExactly) {
  std::vector<TxResult> results = {
      {"say \"hi\" \\ now\n", 1},
      {std::string("\b\t\n\f\r\x01\x1f\x00", 8), 4294967295u},
      {"/ \x7f caf\xC3\xA9 \xF0\x9F\x98\x80", 0},
  };
  EXPECT_EQ(block_logs_json(results),
            "[\"say \\\"hi\\\" \\\\ now\\n\",\"\\b\\t\\n\\f\\r\\u0001\\u001f\\u0000\","
            "\"/ \x7f caf\xC3\xA9 \xF0\x9F\x98\x80\"]");
  EXPECT_EQ(block_codes_json(results), "[1,4294967295,0]");
  EXPECT_EQ(block_txs_json({Bytes{0x00, 0xff}, Bytes{}}), "[\"00ff\",\"\"]");
}

TEST(AgreementBlocks, CertificateIsStoredAndADeliveryAgainReplacesTheRow) {
  Connection c = Connection::open_memory().value();
  Certificate cert;
  cert.iteration = 7;
  cert.votes = {{0, Sig64{}}, {2, Sig64{}}};
  cert.finals = {{1, Sig64{}}};
  cert.votes[1].signature.fill(0xEE);
  const Recorded b = make_block(7, {"t"}, {{"", 0}});
  ASSERT_TRUE(record(c, 1, b, cert));
  const std::string stored = row(c, 1)[9];
  EXPECT_EQ(stored, certificate_json(cert));
  EXPECT_EQ(read_certificate_json(stored), cert);

  // Delivered again without a certificate: the row is replaced whole, the transaction row stays.
  ASSERT_TRUE(record(c, 1, b));
  EXPECT_EQ(row(c, 1)[9], "NULL");
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM agreement_blocks").value(), 1);
  EXPECT_EQ(tx_rows(c).size(), 1u);
}

TEST(AgreementBlocks, ValuesBeyondSignedIntegersFailTheRecording) {
  Connection c = Connection::open_memory().value();
  Recorded b = make_block(1, {}, {});
  b.block.iteration = 9223372036854775807u;
  b.block.time = 9223372036854775807u;
  ASSERT_TRUE(record(c, 9223372036854775807u, b));
  EXPECT_EQ(row(c, 9223372036854775807)[2], "9223372036854775807");

  b.block.iteration = 9223372036854775808u;
  auto s = record(c, 2, b);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "block iteration: out of range integral type conversion attempted");
  b.block.iteration = 1;
  b.block.time = UINT64_MAX;
  EXPECT_EQ(record(c, 2, b).error().text(), "block time: out of range integral type conversion attempted");
  b.block.time = 1;
  EXPECT_EQ(record(c, 9223372036854775808u, b).error().text(),
            "block height: out of range integral type conversion attempted");
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM agreement_blocks").value(), 1);
}

TEST(AgreementBlocks, SqlErrorsFailTheRecording) {
  Connection c = Connection::open_memory().value();
  // A table of the same name with other columns: the CREATE leaves it, the insert fails.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE agreement_blocks(height INTEGER PRIMARY KEY, hash BLOB)"));
  auto s = record(c, 1, make_block(1, {}, {}));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("INSERT OR REPLACE INTO agreement_blocks"), std::string::npos) << s.error().text();
}

}  // namespace
}  // namespace pb
