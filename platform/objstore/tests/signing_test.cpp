// Signing beside a fork: the dates of the signatures, and OpenSSL's lock on its per-thread state.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "platform/objstore/cloud/signing.h"
#include "platform/objstore/cloud/sigv4.h"
#include "platform/runtime/deep_stack.h"
#include "platform/runtime/tests/forked_child.h"
#include "platform/runtime/thread_state.h"

// The test binary defines CRYPTO_THREAD_write_lock, and OpenSSL's own calls of it come here (they
// go through the dynamic linker): once `hold_next_write_lock` is set, the next thread to take a
// write lock keeps it until `release_held_lock` is set, standing for a thread inside one of
// OpenSSL's locks at a fork.
namespace signing_fork {
using WriteLock = int (*)(CRYPTO_RWLOCK*);
std::atomic<WriteLock> real_write_lock{nullptr};
std::atomic<bool> hold_next_write_lock{false};
std::atomic<bool> lock_held{false};
std::atomic<bool> release_held_lock{false};

// Keeps the calling thread where it is, as a holder of the lock it took, until released.
void stay_held() {
  lock_held = true;
  release_held_lock.wait(false);
  lock_held = false;
}
}  // namespace signing_fork

extern "C" int CRYPTO_THREAD_write_lock(CRYPTO_RWLOCK* lock) {
  using namespace signing_fork;
  WriteLock real = real_write_lock.load();
  if (real == nullptr) {
    real = reinterpret_cast<WriteLock>(dlsym(RTLD_NEXT, "CRYPTO_THREAD_write_lock"));
    real_write_lock = real;
  }
  const int taken = real(lock);
  if (taken == 1 && hold_next_write_lock.exchange(false)) stay_held();
  return taken;
}

namespace velkor::platform::objstore::signing_fork_test {
namespace {

// The stack size of the child's thread that signs, larger than any thread of the parent's was given
// (the C library makes a new thread on the cached stack of an ended one, when its size is between
// that asked for and four times that, with the thread-specific values an end cut short left on it).
constexpr size_t kChildStack = 64 << 20;

// 2013-05-24T00:00:00Z, the instant of the GET Object example of the S3 SigV4 documentation.
constexpr std::time_t kExampleInstant = 1369353600;

// That example's request signed at that instant; whether its signature is the documented one.
bool signs_the_documented_example() {
  http::Request req;
  req.url = "https://examplebucket.s3.amazonaws.com/test.txt";
  req.headers.push_back({"Range", "bytes=0-9"});
  sign_v4(req, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""}, "us-east-1", "s3",
          kExampleInstant);
  return req.headers.back().value.ends_with("Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

// Each text against what the C library's conversions gave for it: a signature's date must not
// change by a byte.
TEST(SigningDates, InstantsFormatAsTheCalendarHasThem) {
  struct Case {
    std::time_t at;
    const char* amz;
    const char* http;
  } cases[] = {
      {0, "19700101T000000Z", "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "19691231T235959Z", "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "19941106T084937Z", "Sun, 06 Nov 1994 08:49:37 GMT"},
      {kExampleInstant, "20130524T000000Z", "Fri, 24 May 2013 00:00:00 GMT"},
      {951782399, "20000228T235959Z", "Mon, 28 Feb 2000 23:59:59 GMT"},
      {951782400, "20000229T000000Z", "Tue, 29 Feb 2000 00:00:00 GMT"},  // a leap day of a century
      {4107542399, "21000228T235959Z", "Sun, 28 Feb 2100 23:59:59 GMT"},
      {4107542400, "21000301T000000Z", "Mon, 01 Mar 2100 00:00:00 GMT"},  // a century without one
      {1230767999, "20081231T235959Z", "Wed, 31 Dec 2008 23:59:59 GMT"},
      {1230768000, "20090101T000000Z", "Thu, 01 Jan 2009 00:00:00 GMT"},
      {2147483648, "20380119T031408Z", "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit seconds
      {-62135596800, "10101T000000Z", "Mon, 01 Jan 0001 00:00:00 GMT"},   // the year unpadded
      {253402300799, "99991231T235959Z", "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "100000101T000000Z", "Sat, 01 Jan 10000 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(signing::amz_date(c.at), c.amz);
    EXPECT_EQ(signing::http_date(c.at), c.http);
  }
}

// Server timestamps, as the C library's conversion read them: a day past the month's end and
// second 60 count on into the next month and minute.
TEST(SigningDates, ServerTimestampsReadAsTheCalendarHasThem) {
  struct Case {
    const char* text;
    int64_t micros;
  } cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1'000'000},
      {"1969-12-31T23:59:59.5Z", -500'000},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400'000'000},
      {"2000-02-30T00:00:00Z", 951868800'000'000},
      {"2100-02-29T00:00:00Z", 4107542400'000'000},
      {"1998-12-31T23:59:60Z", 915148800'000'000},
      {"Thu, 01 Jan 2009 00:00:00 GMT", 1230768000'000'000},
      {"0001-01-01T00:00:00Z", -62135596800'000'000},
      {"9999-12-31T23:59:59.999999Z", 253402300799'999'999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(signing::parse_timestamp_micros(c.text), c.micros);
  }
}

// OpenSSL makes a thread's own state at its first call, and releases it as the thread ends, each
// time under a lock of its own; a child forked while a thread of the parent held that lock would
// wait for it for good at its first thread that signs. The fork waits for every such thread of
// ours: one holding our lock of library state, an engine thread making its state as it starts or
// releasing it as it ends, a caller's thread at its first signature. The child then signs on a new
// engine thread.
TEST(SigningFork, ChildSignsWhileAParentThreadHeldAThreadStateLockAtTheFork) {
  using namespace ::signing_fork;
  auto sign = [] { return signs_the_documented_example(); };
  auto hold_next = [] { hold_next_write_lock = true; };
  struct Case {
    const char* name;
    std::function<std::thread()> start;  // a thread that comes to hold its lock (`stay_held`)
  };
  const Case cases[] = {
      {"our lock of library state",
       [] { return std::thread([] { runtime::hold_library_state_lock_for_testing(stay_held); }); }},
      {"an engine thread making its state as it starts",
       [&] {
         hold_next();
         return std::thread([&] { (void)runtime::run_with_stack(1 << 20, sign); });
       }},
      {"an engine thread releasing its state as it ends",
       [&] {
         return std::thread([&] {
           (void)runtime::run_with_stack(1 << 20, [&] {
             (void)sign();
             hold_next();
           });
         });
       }},
      {"a caller's thread at its first signature",
       [&] {
         hold_next();
         return std::thread([&] { (void)sign(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release_held_lock = false;
    std::thread holder = c.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!lock_held && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool held = lock_held;
    // Long enough that the fork comes while the lock is held; a fork waits for it.
    std::thread releaser([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      release_held_lock = true;
      release_held_lock.notify_all();
    });
    const int child = runtime::testing::in_forked_child([&] {
      bool signed_here = false;
      auto r = runtime::run_with_stack(kChildStack, [&] { signed_here = sign(); });
      return r && signed_here ? 0 : 1;
    });
    releaser.join();
    holder.join();
    hold_next_write_lock = false;
    ASSERT_TRUE(held) << "no thread came to hold the lock";
    EXPECT_EQ(child, 0) << "-1: the child waited for good";
  }
}

}  // namespace
}  // namespace velkor::platform::objstore::signing_fork_test
