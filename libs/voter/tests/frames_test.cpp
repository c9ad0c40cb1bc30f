/*
 * Checks the wire form of frames in two halves: reading and writing over a connected socket pair,
 * and turning a frame's bytes into a typed event. On the stream a frame is a four-byte big-endian
 * length, then a type byte and the body; the decoding tests skip the stream and pass type and body
 * straight to decode_frame. Sync replies get the closest look: the encoder is held to a fixed byte
 * string and a round trip, while a hand-driven builder produces the bodies that must be refused.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "common/encoding.hpp"
#include "voter/frames.hpp"

namespace pb {
namespace {

// A connected pair of streams in this process.
std::pair<TcpStream, TcpStream> stream_pair() {
  int fds[2];
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns one.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {TcpStream(fds[0]), TcpStream(fds[1])};
}

Bytes frame_of(FrameType t, ByteView body) { return *make_frame(t, body); }
// The filler only gives the body its length, so this form suits types that are judged by size
// alone.
Bytes frame_of(FrameType t, size_t body_len) { return frame_of(t, Bytes(body_len, 0x5a)); }

// The fixed parent, proposer and time are also spelled out in the byte string of SyncReplyVector,
// so changing them here breaks that test.
Block block(uint64_t iteration, std::vector<Bytes> txs = {}) {
  Block b;
  b.iteration = iteration;
  b.parent.fill(0x11);
  b.proposer = 2;
  b.time = 1000;
  b.txs = std::move(txs);
  return b;
}
// One repeated byte keeps signatures distinguishable in comparisons. They sign nothing, and
// decoding accepts them: the tests here cover form, not signature validity.
Sig64 sig(uint8_t v) {
  Sig64 s;
  s.fill(v);
  return s;
}

// Builds a SyncReply body by the wire layout, so that malformed bodies can be made too.
struct SyncBody {
  Bytes out;
  SyncBody& u32(uint32_t v) {
    auto b = be32_bytes(v);
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  SyncBody& u8(uint8_t v) {
    out.push_back(v);
    return *this;
  }
  // Writes the encoded message behind its own length. It takes any kind of message, which lets a
  // test put a vote where a proposal belongs.
  SyncBody& entry(const Message& m) {
    Bytes e = encode_message(m);
    u32(static_cast<uint32_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
    return *this;
  }
  // Writes the count n, then each block wrapped in a proposal with a zero signature, the same form
  // the encoder gives a stored block.
  SyncBody& blocks(const std::vector<Block>& bs) {
    u32(static_cast<uint32_t>(bs.size()));
    for (const auto& b : bs) entry(Proposal{b, {}});
    return *this;
  }
};

// An empty result means the frame was refused. If decoding gave another kind of event, std::get
// would throw and fail the test.
std::optional<SyncReplyEvent> decode_sync(const Bytes& body) {
  auto e = decode_frame(frame_of(FrameType::SyncReply, body));
  if (!e) return std::nullopt;
  return std::get<SyncReplyEvent>(*e);
}

TEST(Frames, ReadAcceptsTheLargestLengthAndRefusesOneMore) {
  auto [a, b] = stream_pair();
  Bytes big(MAX_FRAME_LEN, 0);
  big[0] = uint8_t(FrameType::Transaction);
  // Marking the first and last bytes of an otherwise zero frame makes a shifted start or a lost
  // tail show up in the comparison.
  big.back() = 0x77;
  // Writing needs its own thread: a frame this large may not fit in the socket buffer, and the
  // write would then block until the reader below takes bytes out.
  std::thread writer([&, &a = a] {
    EXPECT_TRUE(write_frame(a, big));
    EXPECT_TRUE(write_frame(a, Bytes{}));  // a frame of length 0
    // One above the limit: only the length goes out, and the reader must not wait for more.
    auto len = be32_bytes(MAX_FRAME_LEN + 1);
    EXPECT_TRUE(a.write_all(ByteView(len)));
  });
  StreamReader reader(b);
  auto got = read_frame(reader);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  auto empty = read_frame(reader);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(decode_frame(*empty)) << "an empty frame is readable but invalid";
  // The writing end is still open here, so a reader that waited for the oversized body would hang
  // instead of returning a failure.
  EXPECT_FALSE(read_frame(reader));
  writer.join();
}

TEST(Frames, ReadFailsWhenTheStreamEndsInsideAFrame) {
  // The cuts fall before any byte, inside the length, right after it, and at 9 after five of the
  // six announced bytes.
  for (size_t cut : {0u, 2u, 4u, 9u}) {
    auto [a, b] = stream_pair();
    Bytes wire = {0, 0, 0, 6, 3, 'a', 'b', 'c', 'd', 'e'};  // one byte short of the announced length
    ASSERT_TRUE(a.write_all(ByteView(wire).first(cut)));
    // Closing gives the reader an end of stream; without it the read would wait for the missing
    // bytes.
    a.close();
    StreamReader reader(b);
    EXPECT_FALSE(read_frame(reader)) << cut;
  }
}

TEST(Frames, WriteSendsLengthThenFrame) {
  auto [a, b] = stream_pair();
  auto f = make_frame(FrameType::BlockRequest, as_bytes("xy"));
  ASSERT_TRUE(write_frame(a, *f));
  uint8_t got[7];
  StreamReader reader(b);
  ASSERT_TRUE(reader.read_exact(got, 7));
  // Length 3 counts the type byte 01 and the two body bytes 78 79, but not the four length bytes
  // themselves.
  EXPECT_EQ(to_hex(ByteView(got, 7)), "00000003017879");
  EXPECT_EQ(to_hex(*make_hello(Hash32{})), "04" + std::string(64, '0'));
}

TEST(Frames, BodySizeBoundaries) {
  struct Case {
    FrameType type;
    size_t len;
    bool valid;
  } cases[] = {
      {FrameType::BlockRequest, 33, false},  {FrameType::BlockRequest, 34, true},
      {FrameType::BlockRequest, 35, false},  {FrameType::SyncRequest, 9, false},
      {FrameType::SyncRequest, 10, true},    {FrameType::SyncRequest, 11, false},
      {FrameType::Checkpoint, 201, false},   {FrameType::Checkpoint, 202, true},
      {FrameType::Checkpoint, 203, false},   {FrameType::Transaction, 0, true},
      {FrameType::Transaction, 81920, true}, {FrameType::Transaction, 81921, false},
      {FrameType::Hello, 32, false},  // valid only as the first frame, which the reader checks itself
      {FrameType::Message, 0, false},        {FrameType::SyncReply, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_frame(frame_of(c.type, c.len)).has_value(), c.valid) << int(c.type) << " " << c.len;
  // Unknown type bytes are refused both with an empty body and with one byte of body.
  EXPECT_FALSE(decode_frame(Bytes{8}));
  EXPECT_FALSE(decode_frame(Bytes{255, 0}));
}

TEST(Frames, EventsCarryTheBodyFields) {
  Hash32 h;
  h.fill(0xcd);
  // The first two bytes are a big-endian number, here 0x0102, and the other 32 are the hash.
  Bytes req(34, 0xcd);
  req[0] = 0x01;
  req[1] = 0x02;
  auto e = decode_frame(frame_of(FrameType::BlockRequest, req));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<BlockRequestEvent>(*e), (BlockRequestEvent{0x0102, h}));

  // Two bytes give 0xfffe, then eight big-endian bytes give 0x0100, which is 256.
  Bytes sync = {0xff, 0xfe, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
  e = decode_frame(frame_of(FrameType::SyncRequest, sync));
  EXPECT_EQ(std::get<SyncRequestEvent>(*e), (SyncRequestEvent{0xfffe, 256}));

  e = decode_frame(frame_of(FrameType::Transaction, 0));
  ASSERT_TRUE(e);
  EXPECT_TRUE(std::get<TransactionEvent>(*e).tx->empty());

  Bytes record(202);
  record[201] = 9;
  e = decode_frame(frame_of(FrameType::Checkpoint, record));
  EXPECT_EQ(std::get<CheckpointEvent>(*e).record[201], 9);

  Vote v{3, 7, h, sig(1)};
  e = decode_frame(frame_of(FrameType::Message, encode_message(v)));
  EXPECT_EQ(std::get<Vote>(std::get<MessageEvent>(*e).message), v);
  // A block reply must be a proposal.
  EXPECT_FALSE(decode_frame(frame_of(FrameType::BlockReply, encode_message(v))));
  Proposal p{block(4, {Bytes{1, 2}}), sig(2)};
  e = decode_frame(frame_of(FrameType::BlockReply, encode_message(p)));
  EXPECT_EQ(std::get<BlockReplyEvent>(*e).proposal, p);
  Bytes bad = encode_message(p);
  bad.push_back(0);
  EXPECT_FALSE(decode_frame(frame_of(FrameType::Message, bad)));
}

// Written out by hand from the wire layout (Python struct.pack), not by the encoder under test:
// n = 1, entry length 0x81, the Proposal (kind 1, iteration 5, parent 0x11 x 32, proposer 2,
// time 1000, two transactions "ab" and "", zero signature), flag 0.
TEST(Frames, SyncReplyVector) {
  std::string want =
      "0000000100000081010000000000000005111111111111111111111111111111111111111111111111111111111111111100020000"
      "0000000003e80000000200000002616200000000" +
      std::string(128, '0') + "00";
  // The entry length 0x81 is 129 bytes: 1 kind, 8 iteration, 32 parent, 2 proposer, 8 time, 4
  // transaction count, 4 + 2 for "ab", 4 for the empty transaction and 64 signature.
  StoredBlock sb{block(5, {to_bytes(std::string_view("ab")), Bytes{}}), std::nullopt};
  EXPECT_EQ(to_hex(encode_sync_reply(std::span(&sb, 1))), want);
}

TEST(Frames, SyncReplyRoundTripsWithItsCertificate) {
  std::vector<StoredBlock> blocks = {{block(5), std::nullopt}, {block(6, {Bytes{9}}), std::nullopt}};
  blocks[1].certificate = Certificate{6, {{0, sig(1)}, {2, sig(2)}}, {{1, sig(3)}}};
  auto decoded = decode_sync(encode_sync_reply(blocks));
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->blocks.size(), 2u);
  EXPECT_EQ(decoded->blocks[0], blocks[0].block);
  EXPECT_EQ(decoded->blocks[1], blocks[1].block);
  EXPECT_EQ(decoded->certificate, blocks[1].certificate);

  // Only the last block's certificate travels.
  blocks[0].certificate = Certificate{5, {{0, sig(1)}}, {}};
  blocks[1].certificate.reset();
  decoded = decode_sync(encode_sync_reply(blocks));
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->certificate);
}

TEST(Frames, SyncReplyChecks) {
  Block b = block(6, {Bytes{1}});
  Hash32 h = block_hash(b), other;
  other.fill(0xee);
  Vote v0{0, 6, h, sig(1)}, v1{1, 6, h, sig(2)}, v_other{1, 6, other, sig(2)}, v_late{1, 7, h, sig(2)};
  Final f0{0, 6, sig(3)}, f_late{1, 7, sig(4)};
  // Assembles a reply with flag 1, the message count m and the messages in the order given,
  // checking nothing, so order and content are up to each case.
  auto cert = [&](std::vector<Message> ms, std::vector<Block> bs) {
    SyncBody s;
    s.blocks(bs).u8(1).u32(static_cast<uint32_t>(ms.size()));
    for (const auto& m : ms) s.entry(m);
    return s.out;
  };
  auto valid = [&](const Bytes& body) { return decode_sync(body).has_value(); };

  auto none = decode_sync(SyncBody().u32(0).u8(0).out);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->blocks.empty());
  EXPECT_FALSE(none->certificate);
  EXPECT_FALSE(valid(cert({v0}, {}))) << "a certificate needs a block";
  EXPECT_FALSE(valid(SyncBody().blocks({b}).u8(0).u8(0).out)) << "a byte after flag 0";
  EXPECT_FALSE(valid(SyncBody().blocks({b}).u8(2).out)) << "an unknown flag";
  EXPECT_FALSE(valid(SyncBody().blocks({b}).out)) << "no flag";
  EXPECT_FALSE(valid(SyncBody().blocks({b}).u8(1).u32(0).out)) << "m = 0";

  // The blocks are identical and do not link to each other, so the accepted 256 also shows that
  // decoding bounds the count without checking that the blocks form a chain.
  std::vector<Block> many(257, block(1));
  EXPECT_FALSE(valid(SyncBody().blocks(many).u8(0).out)) << "n = 257";
  many.resize(256);
  EXPECT_TRUE(valid(SyncBody().blocks(many).u8(0).out)) << "n = 256";

  EXPECT_TRUE(valid(cert({v0, f0, v1}, {b})));
  EXPECT_TRUE(valid(cert({f0}, {b}))) << "finals alone pass the form check";
  EXPECT_FALSE(valid(cert({v0, v_other}, {b}))) << "votes for two hashes";
  EXPECT_FALSE(valid(cert({v0, f_late}, {b}))) << "a final of another iteration";
  EXPECT_FALSE(valid(cert({v0, v_late}, {b}))) << "a vote of another iteration";
  EXPECT_FALSE(valid(cert({f0, v0}, {b}))) << "a vote after a first final";
  EXPECT_TRUE(valid(cert({v0, f0}, {b}))) << "the same messages with the vote first";
  // This vote agrees with itself and has the right iteration; only the comparison with the hash of
  // the last block can refuse it.
  EXPECT_FALSE(valid(cert({v_other}, {b}))) << "the votes are for another block";
  EXPECT_FALSE(valid(cert({f_late}, {b}))) << "the certificate is of another iteration";
  EXPECT_FALSE(valid(cert({v0, Timeout{0, 6, sig(5)}}, {b})));
  EXPECT_FALSE(valid(cert({Proposal{b, {}}}, {b})));
  Bytes trailing = cert({v0}, {b});
  trailing.push_back(0);
  EXPECT_FALSE(valid(trailing)) << "a byte after the last certificate message";

  // Copies of one final suffice to reach the bound, since decoding does not refuse a repeated
  // signer.
  std::vector<Message> finals(1024, f0);
  EXPECT_TRUE(valid(cert(finals, {b})));
  finals.push_back(f0);
  EXPECT_FALSE(valid(cert(finals, {b}))) << "m = 1025";

  // An entry that is not a proposal, or whose length runs past the end.
  EXPECT_FALSE(valid(SyncBody().u32(1).entry(v0).u8(0).out));
  Bytes cut = SyncBody().blocks({b}).u8(0).out;
  // Bytes 0 to 3 hold n and 4 to 7 the entry length, so index 7 is its lowest byte. It goes from
  // 124 to 125, and the entry swallows the flag.
  cut[7] += 1;  // the entry length now claims one byte more than there is before the flag
  EXPECT_FALSE(valid(cut));
}

}  // namespace
}  // namespace pb
