#pragma once
// URL value type over libcurl's URL API: parsing, parts and RFC 3986
// reference resolution. The one URL facility of the program.

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class Url {
 public:
  // Parses an absolute URL (any scheme). Fails with the parser's error text.
  static Result<Url> parse(std::string_view text);

  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // Host as written; an IPv6 host keeps its square brackets ("[::1]").
  const std::string& host() const { return host_; }
  // Port as written, empty when the URL has none.
  const std::string& port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::string& query() const { return query_; }
  const std::string& user() const { return user_; }

  // Resolves `reference` against this URL (RFC 3986 section 5.2). The
  // reference is used as written: "?" and "#" keep their URL meaning.
  Result<Url> resolve(std::string_view reference) const;

  bool operator==(const Url& o) const { return text_ == o.text_; }

 private:
  static Result<Url> fromHandle(void* curlUrl);
  std::string text_, scheme_, host_, port_, path_, query_, user_;
};

// The URL as text for the log and error texts, with any password replaced
// by "***" (user:secret@host -> user:***@host). Text that is not a URL is
// returned as it is.
std::string redactedUrl(std::string_view url);

}  // namespace base
