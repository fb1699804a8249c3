// URL parsing through libcurl's parser, which handles the authority forms (IPv6 hosts, ports,
// user info) that a hand-written splitter would get wrong; a URL with an empty authority is split
// by hand, because libcurl would take the first path segment for the host. Query pieces are
// percent-decoded and made valid UTF-8, since they become setting values.
#include "platform/url/url.h"

#include <curl/curl.h>

#include <memory>

#include "platform/text/percent.h"
#include "platform/text/utf8.h"

namespace velkor::platform::url {

namespace {

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> get_part(CURLU* h, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(h, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

std::string form_decode(std::string_view s) { return text::utf8_lossy(text::percent_decode(s, /*plus_is_space=*/true)); }

}  // namespace

std::expected<UrlParts, std::string> parse_url(std::string_view text) {
  size_t colon = text.find("://");
  if (colon != std::string_view::npos) {
    // An empty authority is a URL without a host. (libcurl would otherwise take the first path
    // segment of "s3:///x" for the host.)
    std::string_view rest = text.substr(colon + 3);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
      UrlParts parts;
      parts.scheme = std::string(text.substr(0, colon));
      size_t end = rest.find_first_of("?#");
      std::string_view path = rest.substr(0, end);
      parts.path.assign(path.empty() ? std::string_view("/") : path);
      if (end != std::string_view::npos && rest[end] == '?') {
        size_t hash = rest.find('#', end);
        parts.query = std::string(rest.substr(end + 1, hash == std::string_view::npos ? hash : hash - end - 1));
      }
      return parts;
    }
  }
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return std::unexpected(std::string("out of memory"));
  std::string owned(text);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  UrlParts parts;
  parts.scheme = get_part(h.get(), CURLUPART_SCHEME).value_or("");
  parts.host = get_part(h.get(), CURLUPART_HOST).value_or("");
  parts.port = get_part(h.get(), CURLUPART_PORT).value_or("");
  parts.path = get_part(h.get(), CURLUPART_PATH).value_or("/");
  parts.query = get_part(h.get(), CURLUPART_QUERY);
  return parts;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(form_decode(key), form_decode(value));
  }
  return out;
}

}  // namespace velkor::platform::url
