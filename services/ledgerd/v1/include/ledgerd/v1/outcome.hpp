#pragma once
// The three-way result of transaction execution: a value (or plain success), a rejection with the
// text the submitter or the block reply sees, or an internal error (a database failure, unreadable
// stored data, a broken invariant), which refuses the admission or rolls the whole block back.
//
// The internal error is the outer Result, so PB_TRY passes it outward unchanged; the rejection is
// the inner expected, which callers inspect. `return reject("text");` works in any function that
// returns a Checked<T>; `return {};` is success of an ExecOutcome.

#include <expected>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace pb {

struct Rejected {
  std::string message;
  bool operator==(const Rejected&) const = default;
};

template <class T>
using Checked = Result<std::expected<T, Rejected>>;
using ExecOutcome = Checked<void>;

// A rejection on its way out of a function; converts to the Checked<T> that function returns.
struct Rejection {
  std::string message;
  template <class T>
  operator Checked<T>() && {
    return std::expected<T, Rejected>(std::unexpect, Rejected{std::move(message)});
  }
};

inline Rejection reject(std::string message) { return Rejection{std::move(message)}; }

}  // namespace pb

// PB_CHECKED(expr): evaluates a Checked<T>; an internal error or a rejection is returned from the
// enclosing function (which returns some Checked<U>) as it is, otherwise yields the value.
#define PB_CHECKED(expr)                                                            \
  ({                                                                                \
    auto&& pb_chk_r_ = (expr);                                                      \
    if (!pb_chk_r_) return ::std::unexpected(std::move(pb_chk_r_).error());         \
    if (!*pb_chk_r_) return ::pb::Rejection{std::move(pb_chk_r_->error().message)}; \
    std::move(*pb_chk_r_).value();                                                  \
  })

#define PB_CHECKED_VOID(expr)                                                       \
  do {                                                                              \
    auto&& pb_chk_r_ = (expr);                                                      \
    if (!pb_chk_r_) return ::std::unexpected(std::move(pb_chk_r_).error());         \
    if (!*pb_chk_r_) return ::pb::Rejection{std::move(pb_chk_r_->error().message)}; \
  } while (0)
