// SigV4 signing. The canonical request is built exactly as AWS documents it (sorted, encoded
// query; trimmed header values; every header the request carries signed, with Host), and the
// intermediate texts are exposed so tests can check them against AWS's published vectors, which
// is the only practical way to find a one-byte difference in a signature.
#include "platform/objstore/cloud/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "platform/objstore/cloud/signing.h"
#include "platform/text/ascii.h"

namespace velkor::platform::objstore {

namespace {

// Trims and folds runs of spaces, as the canonical header form asks.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next non-blank, so leading and trailing
      // blanks vanish: "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, v] : http::query_pairs(query)) pairs.emplace_back(http::uri_encode(k, false), http::uri_encode(v, false));
  // Sorting comes after encoding because SigV4 orders parameters by their encoded bytes; equal
  // names are then ordered by value. A parameter with an empty value still gets its '='.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  size_t slash = rest.find_first_of("/?");
  parts.host = std::string(rest.substr(0, slash));
  if (url.starts_with("http://") && parts.host.ends_with(":80")) parts.host.resize(parts.host.size() - 3);
  if (url.starts_with("https://") && parts.host.ends_with(":443")) parts.host.resize(parts.host.size() - 4);
  std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  size_t q = tail.find('?');
  parts.path = std::string(tail.substr(0, q));
  if (parts.path.empty()) parts.path = "/";
  if (q != std::string_view::npos) parts.query = std::string(tail.substr(q + 1));
  return parts;
}

SigV4Parts sigv4_parts(const http::Request& request, const AwsCredentials& credentials, std::string_view region,
                       std::string_view service, std::string_view amz_date, std::string_view payload_hash) {
  UrlParts url = split_url(request.url);
  // The map keeps the names in byte order, which both the header block and the signed-header list
  // need. Lower-casing first makes names that differ only in case share one entry.
  std::map<std::string, std::string> headers;
  headers["host"] = url.host;
  for (const auto& h : request.headers) {
    std::string name = text::ascii_lower(h.name);
    auto [it, fresh] = headers.emplace(name, canonical_value(h.value));
    // Repeated headers are joined in request order: values "a" and "b" are signed as "a,b".
    if (!fresh) it->second += "," + canonical_value(h.value);
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }
  SigV4Parts out;
  // Each canonical header line ends in its own newline, so the newline after that block in the
  // format produces the blank line SigV4 requires.
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, url.path, canonical_query(url.query),
                                      canonical_headers, signed_headers, payload_hash);
  // The day must come from the same timestamp as the string to sign: "20150830T123600Z" gives
  // "20150830".
  std::string date = std::string(amz_date.substr(0, 8));
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  out.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope,
                                   signing::hex_lower(signing::sha256(out.canonical_request)));
  // The raw bytes of each HMAC are the key of the next, which ties the signing key to one day,
  // region and service. A hex-encoded intermediate key would change the signature.
  std::string k = signing::hmac_sha256("AWS4" + credentials.secret_access_key, date);
  k = signing::hmac_sha256(k, region);
  k = signing::hmac_sha256(k, service);
  k = signing::hmac_sha256(k, "aws4_request");
  std::string signature = signing::hex_lower(signing::hmac_sha256(k, out.string_to_sign));
  out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  credentials.access_key_id, scope, signed_headers, signature);
  return out;
}

void sign_v4(http::Request& request, const AwsCredentials& credentials, std::string_view region,
             std::string_view service, std::time_t now) {
  std::string date = signing::amz_date(now);
  std::string payload_hash = signing::hex_lower(signing::sha256(request.body.view()));
  // These headers go in before sigv4_parts runs so that the signature covers them. They are
  // appended, not replaced, so sign a request once, after its URL, method, body and other headers
  // are final.
  request.headers.push_back({"x-amz-date", date});
  request.headers.push_back({"x-amz-content-sha256", payload_hash});
  if (!credentials.session_token.empty()) request.headers.push_back({"x-amz-security-token", credentials.session_token});
  auto parts = sigv4_parts(request, credentials, region, service, date, payload_hash);
  // Added last, because the signature cannot cover the header that carries it.
  request.headers.push_back({"Authorization", std::move(parts.authorization)});
}

}  // namespace velkor::platform::objstore
