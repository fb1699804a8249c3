// URL parsing (over libcurl's URL API) and application/x-www-form-urlencoded query decoding.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::platform::url {

// The parts of a URL the storage URIs use, as they stand in the URL (not percent-decoded).
struct UrlParts {
  std::string scheme;
  std::string host;                  // empty when the URL has none
  std::string port;                  // as the URL writes it; empty when it names none
  std::string path;                  // "/" at least
  std::optional<std::string> query;  // without the '?'; none when the URL has no query
};

// Parses an absolute URL of any scheme. A failure is the parser's description of the fault.
// A URL whose authority is empty ("s3:///x", "s3://?q") parses with an empty host.
std::expected<UrlParts, std::string> parse_url(std::string_view text);

// Decodes a query as application/x-www-form-urlencoded data: split at '&', empty pieces
// skipped, each piece split at its first '=' (no '=': empty value), '+' read as a space, then
// percent-decoded (a '%' not followed by two hexadecimal digits stays as it is), and invalid
// UTF-8 replaced by U+FFFD. Pairs come in query order.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

}  // namespace velkor::platform::url
