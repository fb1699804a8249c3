// Behaviour of the S3, GCS and Azure back ends against their servers: reads and ranges,
// conditional writes, listings, multipart uploads, copies, and racing conditional updates.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <thread>

#include "platform/objstore/tests/cloud_backends.h"

namespace velkor::platform::objstore::testing {
namespace {

// The empty subclass gives this suite a name of its own, which the tests and the instantiation at
// the end share; store_, prefix_ and key() are inherited.
class CloudStoreTest : public CloudBackendTest {};

Bytes text(std::string_view s) { return Bytes::copy_of(s); }
// Names both round and client, as in "round 2 by 3", so the stored text shows whose write
// survived.
std::string fmt_round(int round, int client) { return "round " + std::to_string(round) + " by " + std::to_string(client); }

TEST_P(CloudStoreTest, GetsWholeRangedAndHead) {
  ASSERT_TRUE(store_->put(key("r"), text("0123456789"), PutOptions::overwrite()));
  struct Case {
    const char* name;
    std::optional<GetRange> range;
    ByteRange want_range;
    std::string want;
  } cases[] = {
      {"whole", std::nullopt, {0, 10}, "0123456789"},
      {"bounded", GetRange::bounded(2, 5), {2, 5}, "234"},
      {"from", GetRange::from(7), {7, 10}, "789"},
      {"suffix", GetRange::suffix(3), {7, 10}, "789"},
      {"past end is cut", GetRange::bounded(8, 20), {8, 10}, "89"},
      {"empty", GetRange::bounded(4, 4), {4, 4}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GetOptions o;
    o.range = c.range;
    auto got = store_->get(key("r"), o);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->bytes.to_string(), c.want);
    EXPECT_EQ(got->range, c.want_range);
    // The size is that of the whole object, even when only a slice was fetched.
    EXPECT_EQ(got->meta.size, 10u);
    EXPECT_EQ(got->meta.key, key("r"));
    EXPECT_TRUE(got->meta.e_tag.has_value());
    EXPECT_GT(got->meta.last_modified_micros, 0);
  }
  auto head = store_->head(key("r"));
  ASSERT_TRUE(head.has_value()) << head.error().to_string();
  EXPECT_EQ(head->size, 10u);

  // Results are matched to the requested ranges by position.
  auto ranges = store_->get_ranges(key("r"), {{1, 3}, {6, 9}});
  ASSERT_TRUE(ranges.has_value()) << ranges.error().to_string();
  EXPECT_EQ((*ranges)[0].to_string(), "12");
  EXPECT_EQ((*ranges)[1].to_string(), "678");

  for (auto missing : {store_->get(key("nope")), store_->get(key("nope"), GetOptions{std::nullopt, true})}) {
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ObjectStoreError::Kind::NotFound);
    // The error must carry the full key, so that a caller can tell which object was absent.
    EXPECT_EQ(missing.error().path, key("nope"));
  }
}

// Follows the e-tag and version of one object through its writes. Both are handed to update() each
// time, so the test need not know which of them a back end compares.
TEST_P(CloudStoreTest, ConditionalWrites) {
  auto first = store_->put(key("c"), text("v1"), PutOptions::create());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto again = store_->put(key("c"), text("v1b"), PutOptions::create());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ObjectStoreError::Kind::AlreadyExists);

  auto meta = store_->head(key("c"));
  ASSERT_TRUE(meta.has_value());
  // head() has to report the same tokens as the put did; otherwise an update based on a head()
  // could not match.
  EXPECT_EQ(meta->e_tag, first->e_tag);
  EXPECT_EQ(meta->version, first->version);
  auto second = store_->put(key("c"), text("v2"), PutOptions::update(meta->e_tag, meta->version));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(store_->get(key("c"))->bytes.to_string(), "v2");

  // The expectation of the first write is stale now.
  auto stale = store_->put(key("c"), text("v3"), PutOptions::update(first->e_tag, first->version));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ObjectStoreError::Kind::Precondition);
  EXPECT_EQ(store_->get(key("c"))->bytes.to_string(), "v2");

  // The tokens are current, but for another key. An update of an object that does not exist counts
  // as a failed precondition, not as NotFound.
  auto absent = store_->put(key("absent"), text("x"), PutOptions::update(second->e_tag, second->version));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, ObjectStoreError::Kind::Precondition);

  ASSERT_TRUE(store_->put(key("c"), text("v4"), PutOptions::overwrite()));
  EXPECT_EQ(store_->get(key("c"))->bytes.to_string(), "v4");
}

TEST_P(CloudStoreTest, ListsWithPrefixDelimiterAndOffset) {
  for (const char* k : {"a/1", "a/2", "a/b/3", "c"}) ASSERT_TRUE(store_->put(key(k), text(k), PutOptions::overwrite()));
  auto all = store_->list(prefix_ + "/");
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  std::vector<std::string> keys;
  for (const auto& m : *all) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{key("a/1"), key("a/2"), key("a/b/3"), key("c")}));
  // The body is the short name without the test's prefix, and "a/b/3" has five characters.
  EXPECT_EQ((*all)[2].size, 5u);

  // The offset itself is left out: after "a/2" only "a/b/3" and "c" remain.
  auto after = store_->list_after(prefix_ + "/", key("a/2"));
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].key, key("a/b/3"));

  // Keys with a further "/" after the prefix fold into one common prefix, so the three keys below
  // "a/" show up as "a/" and only "c" is listed as an object.
  auto level = store_->list_with_delimiter(prefix_ + "/");
  ASSERT_TRUE(level.has_value()) << level.error().to_string();
  EXPECT_EQ(level->common_prefixes, std::vector<std::string>{key("a/")});
  ASSERT_EQ(level->objects.size(), 1u);
  EXPECT_EQ(level->objects[0].key, key("c"));

  auto inner = store_->list_with_delimiter(key("a/"));
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->common_prefixes, std::vector<std::string>{key("a/b/")});
  EXPECT_EQ(inner->objects.size(), 2u);

  // A key that was never written must not make the batch fail; "a/2" and "c" are left.
  ASSERT_TRUE(store_->delete_many({key("a/1"), key("a/b/3"), key("never-there")}));
  auto rest = store_->list(prefix_ + "/");
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].key, key("a/2"));
}

// The clients under test list in pages of two entries, so every listing here follows page
// tokens.
TEST_P(CloudStoreTest, ListingsFollowPageTokens) {
  // Seven keys in pages of two need at least four pages, the last one not full.
  const int count = 7;
  std::atomic<int> next{0};
  std::vector<std::thread> writers;
  // The threads draw indexes from next until it reaches count. With seven keys at least nine of
  // the sixteen threads write nothing.
  for (int t = 0; t < 16; ++t) {
    writers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        char name[16];
        // Zero padding makes the order of the names the same as the order of the numbers.
        std::snprintf(name, sizeof name, "p/%05d", i);
        ASSERT_TRUE(store_->put(key(name), text("x"), PutOptions::overwrite()));
      }
    });
  }
  for (auto& w : writers) w.join();
  // A key outside "p/", which the first listing must leave out and the delimiter listing must show
  // as its only object.
  ASSERT_TRUE(store_->put(key("q"), text("x"), PutOptions::overwrite()));

  auto all = store_->list(key("p/"));
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  ASSERT_EQ(all->size(), static_cast<size_t>(count));
  // Strictly rising keys rule out both disorder and an entry repeated where two pages meet.
  for (size_t i = 1; i < all->size(); ++i) ASSERT_LT((*all)[i - 1].key, (*all)[i].key);

  auto level = store_->list_with_delimiter(prefix_ + "/");
  ASSERT_TRUE(level.has_value()) << level.error().to_string();
  // The prefix must be reported once, although seven keys fold into it.
  EXPECT_EQ(level->common_prefixes, std::vector<std::string>{key("p/")});
  ASSERT_EQ(level->objects.size(), 1u);
}

TEST_P(CloudStoreTest, MultipartUploads) {
  std::string big;
  // Each piece is 3 MiB + 17 = 3145745 bytes of its own letter, so lost or swapped pieces change
  // the content. S3 wants at least 5 MiB in every part but the last, so these pieces cannot simply
  // be sent to it one by one.
  for (int i = 0; i < 3; ++i) big += std::string(3 * 1024 * 1024 + 17, static_cast<char>('a' + i));
  auto up = store_->put_multipart(key("big"));
  ASSERT_TRUE(up.has_value()) << up.error().to_string();
  size_t part = big.size() / 3;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*up)->put_part(text(std::string_view(big).substr(i * part, part))));
  auto done = (*up)->complete();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  auto got = store_->get(key("big"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->meta.size, big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of nine megabytes.
  EXPECT_TRUE(got->bytes.view() == big);

  auto small = store_->put_multipart(key("small"));
  ASSERT_TRUE(small.has_value());
  ASSERT_TRUE((*small)->put_part(text("ab")));
  ASSERT_TRUE((*small)->put_part(text("cd")));
  ASSERT_TRUE((*small)->complete());
  EXPECT_EQ(store_->get(key("small"))->bytes.to_string(), "abcd");

  auto aborted = store_->put_multipart(key("aborted"));
  ASSERT_TRUE(aborted.has_value());
  // 6 MiB is above the S3 minimum for a part, so data may already have reached the server when the
  // upload is aborted.
  ASSERT_TRUE((*aborted)->put_part(text(std::string_view(big).substr(0, 6 * 1024 * 1024))));
  ASSERT_TRUE((*aborted)->abort());
  {
    // This handle goes out of scope with neither complete() nor abort(), which must leave no
    // object behind.
    auto dropped = store_->put_multipart(key("dropped"));
    ASSERT_TRUE((*dropped)->put_part(text(std::string_view(big).substr(0, 6 * 1024 * 1024))));
  }
  for (const char* k : {"aborted", "dropped"}) {
    SCOPED_TRACE(k);
    auto gone = store_->get(key(k));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, ObjectStoreError::Kind::NotFound);
  }
}

TEST_P(CloudStoreTest, CopiesAndRenames) {
  ASSERT_TRUE(store_->put(key("src"), text("payload"), PutOptions::overwrite()));
  ASSERT_TRUE(store_->put(key("taken"), text("old"), PutOptions::overwrite()));

  // The last argument tells whether an existing target is refused: false overwrites it, true gives
  // AlreadyExists.
  ASSERT_TRUE(store_->copy(key("src"), key("dst"), false));
  EXPECT_EQ(store_->get(key("dst"))->bytes.to_string(), "payload");
  ASSERT_TRUE(store_->copy(key("src"), key("taken"), false));
  EXPECT_EQ(store_->get(key("taken"))->bytes.to_string(), "payload");

  auto refused = store_->copy(key("dst"), key("taken"), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ObjectStoreError::Kind::AlreadyExists);
  ASSERT_TRUE(store_->copy(key("src"), key("fresh"), true));

  auto missing = store_->copy(key("missing"), key("x"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ObjectStoreError::Kind::NotFound);

  ASSERT_TRUE(store_->rename(key("fresh"), key("moved"), true));
  EXPECT_EQ(store_->get(key("moved"))->bytes.to_string(), "payload");
  // A rename must also remove the source, not just create the target.
  EXPECT_EQ(store_->get(key("fresh")).error().kind, ObjectStoreError::Kind::NotFound);
}

// Several clients race conditional writes of one key: in every round exactly one wins and the
// others see the loss as the interface's error kind.
TEST_P(CloudStoreTest, RacingConditionalWritesHaveOneWinner) {
  constexpr int kClients = 4;
  constexpr int kRounds = 8;
  // Every racer uses the store from its own make() call, so the server has to decide the race and
  // not a lock within one client.
  std::vector<ObjectStorePtr> clients;
  for (int i = 0; i < kClients; ++i) {
    auto s = GetParam().make();
    ASSERT_TRUE(s.has_value());
    clients.push_back(*s);
  }
  const std::string k = key("cas");

  // Result needs a starting value; a Generic error makes a slot that was never filled fail the
  // check of the loss kind.
  std::vector<Result<PutResult>> results(kClients, std::unexpected(ObjectStoreError::generic("test", "not run")));
  auto race = [&](auto&& attempt) {
    // The barrier holds the threads until all are running, so their requests overlap. Each thread
    // writes only its own slot and the slots are read after the joins, so no lock is needed.
    std::barrier sync(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        sync.arrive_and_wait();
        results[i] = attempt(i);
      });
    }
    for (auto& t : threads) t.join();
  };
  auto winners = [&](ObjectStoreError::Kind loss) {
    int wins = 0;
    for (const auto& r : results) {
      if (r.has_value()) {
        ++wins;
      } else {
        EXPECT_EQ(r.error().kind, loss) << r.error().to_string();
      }
    }
    return wins;
  };

  race([&](int i) { return clients[i]->put(k, text("create " + std::to_string(i)), PutOptions::create()); });
  ASSERT_EQ(winners(ObjectStoreError::Kind::AlreadyExists), 1);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto current = clients[0]->head(k);
    ASSERT_TRUE(current.has_value());
    // All clients present the tokens of the same head(), so the first write to succeed makes them
    // stale for the others.
    race([&](int i) {
      return clients[i]->put(k, text(fmt_round(round, i)), PutOptions::update(current->e_tag, current->version));
    });
    ASSERT_EQ(winners(ObjectStoreError::Kind::Precondition), 1);
    // The search must end, because the assertion above has established that one result is a
    // success.
    int winner = 0;
    while (!results[winner].has_value()) ++winner;
    EXPECT_EQ(clients[0]->get(k)->bytes.to_string(), fmt_round(round, winner));
  }
}

// The back end's name becomes part of the test name, so it has to be unique and made of characters
// that googletest accepts.
INSTANTIATE_TEST_SUITE_P(Cloud, CloudStoreTest, ::testing::ValuesIn(cloud_backends()),
                         [](const ::testing::TestParamInfo<CloudBackend>& info) { return info.param.name; });

}  // namespace
}  // namespace velkor::platform::objstore::testing
