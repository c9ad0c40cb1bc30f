/*
 * Builds a reply from pieces that either own their text or point to a slice of a shared text,
 * which avoids copying the shared part. Neighbouring owned texts are merged, and size_ tracks the
 * total length.
 */
#include "ledgerd/rpc/reply.hpp"

namespace pb {

void RpcReply::append(std::string_view text) {
  if (text.empty()) return;
  if (!pieces_.empty() && !pieces_.back().shared) {
    pieces_.back().own.append(text);
  } else {
    pieces_.push_back(Piece{std::string(text), nullptr, 0, 0});
  }
  size_ += text.size();
}

void RpcReply::append(std::string&& text) {
  if (text.empty()) return;
  if (!pieces_.empty() && !pieces_.back().shared) {
    append(std::string_view(text));
    return;
  }
  // Counted before the move, which leaves the string's length unspecified.
  size_ += text.size();
  pieces_.push_back(Piece{std::move(text), nullptr, 0, 0});
}

void RpcReply::append_shared(std::shared_ptr<const SharedText> text, size_t begin, size_t length) {
  if (length == 0) return;
  size_ += length;
  pieces_.push_back(Piece{std::string(), std::move(text), begin, length});
}

// Goes through the append methods so that owned text can merge at the join and size_ stays right.
void RpcReply::append_reply(RpcReply&& other) {
  for (Piece& p : other.pieces_) {
    if (p.shared) {
      append_shared(std::move(p.shared), p.begin, p.length);
    } else {
      append(std::move(p.own));
    }
  }
  other.pieces_.clear();
  other.size_ = 0;
}

// Leaves shared texts out.
size_t RpcReply::own_bytes() const {
  size_t n = 0;
  for (const Piece& p : pieces_) n += p.own.capacity();
  return n;
}

std::string RpcReply::text() const {
  std::string out;
  out.reserve(size_);
  for (const Piece& p : pieces_) out.append(p.view());
  return out;
}

// The views point into this reply, so changing or destroying it can invalidate them.
std::vector<std::string_view> RpcReply::pieces() const {
  std::vector<std::string_view> out;
  out.reserve(pieces_.size());
  for (const Piece& p : pieces_) out.push_back(p.view());
  return out;
}

}  // namespace pb
