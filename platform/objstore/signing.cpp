/*
 * Supplies the hashing, signing, encoding and date helpers used to authenticate object store
 * requests. Digests, HMACs and signatures come back as raw bytes in a std::string, which the hex
 * and base64 functions then turn into text. Dates go out in two UTC layouts, and two layouts are
 * read back into microseconds since the epoch. The functions share no mutable state; only
 * base64_decode and rs256_sign report errors through std::expected.
 */
#include "platform/objstore/signing.h"

#include "platform/text/base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace velkor::platform::objstore::signing {

namespace {

// The result is raw bytes that may contain zeros, so the string is built from the length OpenSSL
// reports: 32 for SHA-256, 16 for MD5.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// timegm reads the fields as UTC whatever the process time zone; mktime would shift the result.
// For example, 1970-01-02 00:00:00 with micros 500000 gives 86400 * 1000000 + 500000 =
// 86400500000.
int64_t to_micros(int year, int month, int day, int hour, int minute, int second, int64_t micros) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm)) * 1'000'000 + micros;
}

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

// Key and result are both raw bytes, so one result can serve directly as the key of a further
// call.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hex_lower(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // The unsigned type matters: a signed char above 0x7f would give a negative table index. Byte
  // 0xaf becomes "af".
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string base64_encode(std::string_view raw) {
  return text::base64_encode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
}

// The bytes fb ff encode to "+/8=" and leave here as "-_8".
std::string base64url_encode(std::string_view raw) {
  std::string out = base64_encode(raw);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto bytes = text::base64_decode(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<std::string, std::string> rs256_sign(std::string_view private_key_pem, std::string_view data) {
  // The BIO reads the caller's buffer in place, and the explicit length means the PEM text needs
  // no terminating zero.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())),
                                                BIO_free);
  if (!bio) return std::unexpected(std::string("out of memory"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return std::unexpected(std::string("the private key is not a readable PEM key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  // Passing a null output only asks for the largest signature size; the second call signs and sets
  // the real length, to which the string is then cut.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(std::string("RS256 signing failed"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(std::string("RS256 signing failed"));
  }
  sig.resize(len);
  return sig;
}

std::string amz_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Day and month names come from fixed tables because strftime would take them from the current
  // locale. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %.3s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

int64_t parse_timestamp_micros(std::string_view text) {
  // sscanf needs a terminated string, which a string_view does not promise.
  std::string s(text);
  int y, mo, d, h, mi, sec;
  char month[4] = {};
  char wday[4] = {};
  if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d", wday, &d, month, &y, &h, &mi, &sec) == 7) {
    for (int m = 0; m < 12; ++m) {
      if (kMonths[m] == month) return to_micros(y, m + 1, d, h, mi, sec, 0);
    }
    return 0;
  }
  int consumed = 0;
  // %n stores how many characters were read, without adding to the returned count, so a fraction
  // can be looked for right there.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &sec, &consumed) == 6) {
    int64_t micros = 0;
    size_t i = static_cast<size_t>(consumed);
    if (i < s.size() && s[i] == '.') {
      int64_t scale = 100'000;
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // ".25" adds 2 * 100000 + 5 * 10000 = 250000. After six digits the scale is 0, so finer
        // digits are dropped without rounding.
        micros += (s[i] - '0') * scale;
        scale /= 10;
      }
    }
    return to_micros(y, mo, d, h, mi, sec, micros);
  }
  return 0;
}

}  // namespace velkor::platform::objstore::signing
