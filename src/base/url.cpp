/*
 * Loads URL text into a short-lived curl handle and copies the parts out as strings, so a Url owns
 * no curl memory and outlives the handle. Parsing sets the handle once; resolving sets it twice,
 * and curl reads the second text relative to the first. Masking a password works on the plain text
 * instead, so it also copes with text curl would refuse.
 */
#include "base/url.h"

#include <curl/curl.h>

#include <memory>

namespace base {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Accepts schemes this curl build cannot transfer, and keeps dot segments such as "/a/../b" from
// being collapsed.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

// roomFailureReason cuts this text at its last `": `, so keep that form.
tl::unexpected<Error> urlError(CURLUcode rc, std::string_view text) {
  return tl::unexpected(Error(fmt::format("parse \"{}\": {}", text, curl_url_strerror(rc))));
}

// A part the URL lacks comes back as an empty string, the same as an empty part.
std::string part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

Result<Url> Url::fromHandle(void* handle) {
  auto* u = static_cast<CURLU*>(handle);
  Url url;
  // curl puts this text together again from the parts; operator== compares it, not the caller's
  // input.
  url.text_ = part(u, CURLUPART_URL);
  url.scheme_ = part(u, CURLUPART_SCHEME);
  url.host_ = part(u, CURLUPART_HOST);
  url.port_ = part(u, CURLUPART_PORT);
  url.path_ = part(u, CURLUPART_PATH);
  url.query_ = part(u, CURLUPART_QUERY);
  url.user_ = part(u, CURLUPART_USER);
  return url;
}

Result<Url> Url::parse(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return fail("out of memory");
  std::string s(text);
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, s.c_str(), kParseFlags); rc != CURLUE_OK)
    return urlError(rc, text);
  return fromHandle(h.get());
}

Result<Url> Url::resolve(std::string_view reference) const {
  UrlHandle h(curl_url());
  if (!h) return fail("out of memory");
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, text_.c_str(), kParseFlags); rc != CURLUE_OK)
    return urlError(rc, text_);
  std::string ref(reference);
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), kParseFlags); rc != CURLUE_OK)
    return urlError(rc, reference);
  return fromHandle(h.get());
}

std::string redactedUrl(std::string_view url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  auto authStart = schemeEnd + 3;
  auto authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  // The last '@' before the path counts, so a password containing '@' is masked whole.
  auto at = url.rfind('@', authEnd);
  if (at == std::string_view::npos || at < authStart) return std::string(url);
  auto colon = url.find(':', authStart);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

}  // namespace base
