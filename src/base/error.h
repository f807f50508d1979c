// Errors as values: tl::Error carries a message and, optionally, the identity of a fixed error
// so that callers can test for it the way Go's errors.Is does. Fixed errors are constants
// compared by address, never by text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tl {

// A fixed error: declare one per condition callers must recognise, e.g.
//   inline constexpr tl::ErrorCode ErrBusy{"flush already running"};
struct ErrorCode {
  std::string_view message;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorCode* code = nullptr)
      : message_(std::move(message)), code_(code) {}
  // The fixed error itself, with its own message.
  Error(const ErrorCode& code) : message_(code.message), code_(&code) {}  // NOLINT: implicit on purpose

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // True when this error is, or wraps, the fixed error `code`.
  bool Is(const ErrorCode& code) const { return code_ == &code; }
  const ErrorCode* code() const { return code_; }

 private:
  std::string message_;
  const ErrorCode* code_ = nullptr;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorCode& code) { return std::unexpected<Error>(Error(code)); }

// Errorf("open %s", path) builds a plain error from a fmt format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap(err, "read %s", path) gives "read /x: <cause>" and keeps the cause's identity.
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.message(), cause.code());
}

}  // namespace tl

template <>
struct fmt::formatter<tl::Error> : fmt::formatter<std::string_view> {
  auto format(const tl::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
