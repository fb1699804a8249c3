// Request signing primitives over OpenSSL's EVP interface, the one OpenSSL interface the project
// uses. Keys are used and released within one call and never appear in an error text, since
// error texts reach logs and exceptions. Server timestamps are parsed with bounded digit counts
// and ranges, so a hostile Date header cannot overflow the time arithmetic.
//
// A fork may come while another thread signs, so nothing here takes a lock that a child could
// find held for good. Dates are plain calendar arithmetic: the C library's conversions (gmtime_r,
// timegm and their kin) run under its time-zone lock, which it does not free in a forked child.
// OpenSSL makes a thread's own state (its error queue, with the thread's entry in a process-wide
// list) under a lock of its own at the thread's first call, and takes that lock again to release
// it as the thread ends; both happen under the runtime's lock of library state, which the fork
// holds (see platform/runtime/thread_state.h): as an engine thread starts, or at the first call
// here of any other thread, and at the release that ends an engine thread.
#include "platform/objstore/cloud/signing.h"

#include "platform/runtime/thread_state.h"
#include "platform/text/base64.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <cstring>
#include <memory>

namespace velkor::platform::objstore::signing {

namespace {

// Whether the calling thread has made its OpenSSL state under the lock of library state.
thread_local bool openssl_state_made = false;

// Whether the process has fetched the algorithms the signatures use; guarded by the lock of
// library state, under which the hooks below run.
bool algorithms_fetched = false;

// The state the first signing call of a thread would make: the error queue, whose making enters
// the thread in OpenSSL's list of threads to clean up after, under OpenSSL's lock of that list.
// Nothing else a signing call makes per thread takes a lock. (A mark is set only on a queue that
// holds errors, the caller's; it is taken off again.)
//
// The first call of the process does more: OpenSSL sets itself up and fetches each algorithm at
// its first use in the process, into caches it writes under locks of its own, so the first thread
// to make its state fetches the signatures' algorithms, under our lock too. Later uses only read
// the caches.
void make_openssl_state() {
  if (openssl_state_made) return;
  if (ERR_set_mark() == 1) ERR_pop_to_mark();
  openssl_state_made = true;
  if (!algorithms_fetched) {
    (void)sha256({});
    (void)md5({});
    (void)hmac_sha256("k", {});
    algorithms_fetched = true;
  }
}

// Frees the thread's state and takes it off the list now, rather than in OpenSSL's own handler at
// the thread's exit, outside our lock.
void release_openssl_state() {
  if (!openssl_state_made) return;
  OPENSSL_thread_stop();
  openssl_state_made = false;
}

// Registered when the library is loaded, before any thread of ours can make its state.
[[maybe_unused]] const bool thread_state_registered = [] {
  runtime::on_library_thread_state({make_openssl_state, release_openssl_state});
  return true;
}();

// First in every function here that calls OpenSSL: a thread that did not reserve its state (a
// caller's) makes it under the lock of library state too.
void ensure_openssl_state() {
  if (!openssl_state_made) runtime::make_library_thread_state();
}

std::string digest(const EVP_MD* md, std::string_view data) {
  ensure_openssl_state();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a server's timestamp text. Every number is read with a bounded digit count
// and range, so no field can overflow the arithmetic that follows.
class TimestampText {
 public:
  explicit TimestampText(std::string_view text) : s_(text) {}

  // A number of 1 to `max_digits` digits, inside [lo, hi].
  std::optional<int> number(size_t max_digits, int lo, int hi) {
    size_t start = pos_;
    int v = 0;
    while (pos_ < s_.size() && pos_ - start < max_digits && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + (s_[pos_++] - '0');
    }
    if (pos_ == start || (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') || v < lo || v > hi) {
      return std::nullopt;
    }
    return v;
  }
  bool literal(std::string_view t) {
    if (!s_.substr(pos_).starts_with(t)) return false;
    pos_ += t.size();
    return true;
  }
  // At least one space.
  bool spaces() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    return pos_ > start;
  }
  std::string_view take(size_t n) {
    std::string_view t = s_.substr(pos_, n);
    pos_ += t.size();
    return t;
  }
  // Microseconds of a fraction of a second (".25" and the like); 0 when none follows.
  int64_t fraction_micros() {
    if (!literal(".")) return 0;
    int64_t micros = 0;
    int64_t scale = 100'000;
    for (; pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; ++pos_) {
      micros += (s_[pos_] - '0') * scale;
      scale /= 10;
    }
    return micros;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

struct CalendarTime {
  int year, month, day, hour, minute, second;
  int64_t micros = 0;
};

// The fields are in range (years 1 to 9999), so the result cannot overflow. A day past the
// month's end and second 60 count on into the next month and minute.
int64_t to_micros(const CalendarTime& t) {
  using namespace std::chrono;
  const sys_days first = year{t.year} / month{static_cast<unsigned>(t.month)} / 1;
  const int64_t days = (first + std::chrono::days{t.day - 1}).time_since_epoch().count();
  return (days * 86400 + t.hour * 3600 + t.minute * 60 + t.second) * 1'000'000 + t.micros;
}

// The calendar fields of an instant, in UTC.
struct UtcFields {
  int year;
  unsigned month, day, weekday;  // month 1-12, weekday 0 (Sunday) to 6
  int hour, minute, second;
};

// Instants outside the calendar's years (-32767 to 32767; a clock reads none) are taken as its
// nearest end.
UtcFields utc_fields(std::time_t t) {
  using namespace std::chrono;
  constexpr int64_t kFirst = sys_seconds{sys_days{year::min() / January / 1}}.time_since_epoch().count();
  constexpr int64_t kLast = sys_seconds{sys_days{year::max() / December / 31}}.time_since_epoch().count() + 86399;
  const sys_seconds at{seconds{std::clamp<int64_t>(t, kFirst, kLast)}};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const int in_day = static_cast<int>((at - day).count());
  return {static_cast<int>(ymd.year()),     static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()), weekday{day}.c_encoding(),
          in_day / 3600,                    in_day / 60 % 60,
          in_day % 60};
}

// "hh:mm:ss" into `t`.
std::optional<CalendarTime> clock_time(TimestampText& in, CalendarTime t) {
  auto h = in.number(2, 0, 23);
  if (!h || !in.literal(":")) return std::nullopt;
  auto mi = in.number(2, 0, 59);
  if (!mi || !in.literal(":")) return std::nullopt;
  auto sec = in.number(2, 0, 60);
  if (!sec) return std::nullopt;
  t.hour = *h;
  t.minute = *mi;
  t.second = *sec;
  return t;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (the zone is not read: servers send GMT).
std::optional<CalendarTime> http_date_fields(std::string_view text) {
  TimestampText in(text);
  in.take(3);
  if (!in.literal(",") || !in.spaces()) return std::nullopt;
  CalendarTime t{};
  auto day = in.number(2, 1, 31);
  if (!day || !in.spaces()) return std::nullopt;
  std::string_view month = in.take(3);
  auto m = std::find(std::begin(kMonths), std::end(kMonths), month);
  if (m == std::end(kMonths) || !in.spaces()) return std::nullopt;
  auto year = in.number(4, 1, 9999);
  if (!year || !in.spaces()) return std::nullopt;
  t.day = *day;
  t.month = static_cast<int>(m - std::begin(kMonths)) + 1;
  t.year = *year;
  return clock_time(in, t);
}

// "2024-01-02T03:04:05.123Z" (the zone is not read: servers send UTC).
std::optional<CalendarTime> rfc3339_fields(std::string_view text) {
  TimestampText in(text);
  CalendarTime t{};
  auto year = in.number(4, 1, 9999);
  if (!year || !in.literal("-")) return std::nullopt;
  auto month = in.number(2, 1, 12);
  if (!month || !in.literal("-")) return std::nullopt;
  auto day = in.number(2, 1, 31);
  if (!day || !in.literal("T")) return std::nullopt;
  t.year = *year;
  t.month = *month;
  t.day = *day;
  auto out = clock_time(in, t);
  if (out) out->micros = in.fraction_micros();
  return out;
}

}  // namespace

std::string sha256(std::string_view data) { return digest(EVP_sha256(), data); }
std::string md5(std::string_view data) { return digest(EVP_md5(), data); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
  ensure_openssl_state();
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
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string base64_encode(std::string_view raw) {
  return text::base64_encode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
}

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
  ensure_openssl_state();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())),
                                                BIO_free);
  if (!bio) return std::unexpected(std::string("out of memory"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return std::unexpected(std::string("the private key is not a readable PEM key"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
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
  const UtcFields f = utc_fields(t);
  return fmt::format("{}{:02}{:02}T{:02}{:02}{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string http_date(std::time_t t) {
  const UtcFields f = utc_fields(t);
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[f.weekday], f.day, kMonths[f.month - 1], f.year,
                     f.hour, f.minute, f.second);
}

int64_t parse_timestamp_micros(std::string_view text) {
  if (auto t = http_date_fields(text)) return to_micros(*t);
  if (auto t = rfc3339_fields(text)) return to_micros(*t);
  return 0;
}

}  // namespace velkor::platform::objstore::signing
