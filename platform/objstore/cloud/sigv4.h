// AWS Signature Version 4 for S3 requests (header form, signed payload).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/objstore/cloud/http.h"

namespace velkor::platform::objstore {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty when the credentials are long-lived
};

// The parts of a URL that a signature covers.
struct UrlParts {
  std::string host;   // host[:port] as the Host header carries it
  std::string path;   // already percent-encoded, "/" when empty
  std::string query;  // raw text after '?', may be empty
};
UrlParts split_url(std::string_view url);

// Adds x-amz-date, x-amz-content-sha256, x-amz-security-token (when a session token is set)
// and Authorization to `request`. Every header the request carries is signed, plus Host.
void sign_v4(http::Request& request, const AwsCredentials& credentials, std::string_view region,
             std::string_view service, std::time_t now);

// The canonical request and the string to sign, exposed for tests against published vectors.
struct SigV4Parts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
};
SigV4Parts sigv4_parts(const http::Request& request, const AwsCredentials& credentials, std::string_view region,
                       std::string_view service, std::string_view amz_date, std::string_view payload_hash);

}  // namespace velkor::platform::objstore
