#include "platform/url/url.h"

#include <curl/curl.h>

#include <memory>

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return utf8_lossy(out);
}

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

std::string utf8_lossy(std::string_view s) {
  std::string out;
  auto replacement = [&out] {
    out.push_back('\xEF');
    out.push_back('\xBF');
    out.push_back('\xBD');
  };
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += s[i++];
      continue;
    }
    // Expected length and the allowed range of the second byte (excludes overlong forms,
    // surrogates and code points above U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      replacement();
      ++i;
      continue;
    }
    size_t n = 1;  // bytes of the sequence that are valid so far
    while (n < len && i + n < s.size()) {
      auto c = static_cast<unsigned char>(s[i + n]);
      unsigned char l = n == 1 ? lo : 0x80, h = n == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++n;
    }
    if (n == len) {
      out.append(s.substr(i, len));
    } else {
      replacement();  // the maximal invalid subpart
    }
    i += n;
  }
  return out;
}

}  // namespace velkor::platform::url
