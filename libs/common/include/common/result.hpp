#pragma once
// Results and errors. Every fallible operation returns Result<T>; the error carries the root
// message plus context texts added as it travels outward, rendered outermost first:
// "opening the state log: reading /x/state.log: permission denied".
// Broken invariants are not errors: they stop the process through die().

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pb {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The root cause, without context.
  const std::string& message() const { return message_; }
  // Context texts, innermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }

  // Adds an outer context ("while doing X"); returns *this for chaining.
  Error& context(std::string text) & {
    contexts_.push_back(std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    contexts_.push_back(std::move(text));
    return std::move(*this);
  }

  // "outer: inner: message".
  std::string text() const;

 private:
  std::string message_;
  std::vector<std::string> contexts_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context to a failed result and passes a successful one through unchanged.
template <class T>
Result<T> with_context(Result<T> r, std::string_view text) {
  if (!r) r.error().context(std::string(text));
  return r;
}

// Stops the process: an internal invariant was broken. Prints "fatal: <message>" on standard
// error and aborts. Never used for bad input from files, peers or clients.
[[noreturn]] void die(std::string_view message);

#define PB_CHECK(cond, msg)      \
  do {                           \
    if (!(cond)) ::pb::die(msg); \
  } while (0)

}  // namespace pb

// PB_TRY(expr): evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value. PB_TRY_CTX adds a context text first. (GNU statement expressions.)
#define PB_TRY(expr)                                                        \
  ({                                                                        \
    auto&& pb_try_r_ = (expr);                                              \
    if (!pb_try_r_) return ::std::unexpected(std::move(pb_try_r_).error()); \
    std::move(pb_try_r_).value();                                           \
  })

#define PB_TRY_CTX(expr, ctx)                                                            \
  ({                                                                                     \
    auto&& pb_try_r_ = (expr);                                                           \
    if (!pb_try_r_) return ::std::unexpected(std::move(pb_try_r_).error().context(ctx)); \
    std::move(pb_try_r_).value();                                                        \
  })

// For Status (Result<void>) expressions, which have no value to yield.
#define PB_TRY_VOID(expr)                                                   \
  do {                                                                      \
    auto&& pb_try_r_ = (expr);                                              \
    if (!pb_try_r_) return ::std::unexpected(std::move(pb_try_r_).error()); \
  } while (0)

#define PB_TRY_VOID_CTX(expr, ctx)                                                       \
  do {                                                                                   \
    auto&& pb_try_r_ = (expr);                                                           \
    if (!pb_try_r_) return ::std::unexpected(std::move(pb_try_r_).error().context(ctx)); \
  } while (0)
