#pragma once
// Error values and results shared by every component.

#include <fmt/core.h>
#include <fmt/printf.h>

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace base {

// An error with a fixed, user-visible text (the system's exact messages).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  bool operator==(const Error& other) const = default;

 private:
  std::string message_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

// printf-style error text, e.g. failf("VersionInvalid(%d)", v).
template <typename... Args>
tl::unexpected<Error> failf(std::string_view format, const Args&... args) {
  return tl::unexpected<Error>(Error(fmt::sprintf(format, args...)));
}

inline Status ok() { return {}; }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
