#pragma once
// A reply body as the transport writes it: a sequence of pieces, each either text of this reply's
// own or a slice of a text shared with other replies (a stored block encoded once, block_texts.hpp),
// so that many clients asking for the same large block share one copy of it. The bytes written are
// the pieces in order.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledgerd/rpc/memory_budget.hpp"

namespace pb {

// An encoded text shared by the replies that use it, with the budget grant for its bytes: the
// memory is counted for as long as any reply still holds it.
struct SharedText {
  std::string text;
  RpcMemoryBudget::Grant grant;
};

class RpcReply {
 public:
  RpcReply() = default;
  // A reply of one piece of its own.
  RpcReply(std::string text) { append(std::move(text)); }  // NOLINT: a plain text is a reply
  RpcReply(const char* text) : RpcReply(std::string(text)) {}

  void append(std::string_view text);
  void append(std::string&& text);
  void append(const char* text) { append(std::string_view(text)); }
  // `text->text` from `begin`, `length` bytes, without copying.
  void append_shared(std::shared_ptr<const SharedText> text, size_t begin, size_t length);
  // Every piece of `other`, in order.
  void append_reply(RpcReply&& other);

  size_t size() const { return size_; }
  // Bytes held by this reply alone (its own pieces).
  size_t own_bytes() const;
  // The whole body as one text (tests, and callers that want a copy).
  std::string text() const;
  std::vector<std::string_view> pieces() const;

 private:
  struct Piece {
    std::string own;
    std::shared_ptr<const SharedText> shared;
    size_t begin = 0, length = 0;
    std::string_view view() const {
      return shared ? std::string_view(shared->text).substr(begin, length) : std::string_view(own);
    }
  };
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

}  // namespace pb
