// The shared back-end tests; see conformance.h for how a back end joins them.
#include "platform/objstore/tests/conformance.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

namespace velkor::platform::objstore::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = ObjectStoreError::Kind;

// Keeps the order of the listing, so comparisons with the result check the sorting as well.
std::vector<std::string> keys_of(const std::vector<ObjectMeta>& metas) {
  std::vector<std::string> keys;
  for (const auto& m : metas) keys.push_back(m.key);
  return keys;
}

std::string kind_text(const std::optional<Kind>& k) {
  // Indexed by the enumerator's value: the names must stay in the order of Kind, and a new kind
  // needs an entry here.
  static constexpr const char* kNames[] = {"NotFound", "AlreadyExists", "Precondition", "Generic"};
  return k ? kNames[static_cast<int>(*k)] : "success";
}

// Small helpers over one store.
struct Ops {
  // Only a reference, so the store has to outlive the helper.
  ObjectStoreClient& s;

  // Uses EXPECT because googletest's ASSERT macros cannot be used in a function that returns a
  // value. After a failure the test goes on with an empty PutResult.
  PutResult put(std::string_view key, std::string_view text, const PutOptions& options = PutOptions::overwrite()) {
    auto r = s.put(key, Bytes::copy_of(text), options);
    EXPECT_TRUE(r.has_value()) << key << ": " << (r ? "" : r.error().debug_string());
    return r.value_or(PutResult{});
  }
  // The kind of the put's failure, or none when it succeeded.
  std::optional<Kind> put_fails(std::string_view key, std::string_view text, const PutOptions& options) {
    auto r = s.put(key, Bytes::copy_of(text), options);
    if (r) return std::nullopt;
    return r.error().kind;
  }
  // The object's bytes as text, or "<missing>".
  std::string read(std::string_view key) {
    auto r = s.get(key);
    if (!r) {
      // Only NotFound may stand for a missing object; another kind of error is recorded as a test
      // failure even though "<missing>" is still returned.
      EXPECT_EQ(r.error().kind, Kind::NotFound) << r.error().debug_string();
      return "<missing>";
    }
    return r->bytes.to_string();
  }
  ObjectMeta head(std::string_view key) {
    auto r = s.head(key);
    EXPECT_TRUE(r.has_value()) << key << ": " << (r ? "" : r.error().debug_string());
    return r.value_or(ObjectMeta{});
  }
  std::vector<std::string> list(std::string_view prefix) {
    auto r = s.list(prefix);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug_string());
    // A failed listing returns no keys but has already been recorded as a failure, so it cannot
    // pass for an empty store.
    return r ? keys_of(*r) : std::vector<std::string>{};
  }
};

}  // namespace

TEST_P(ObjectStoreConformance, PutGetHeadRoundTrip) {
  Ops ops{store()};
  PutResult first = ops.put("a/b/obj", "hello");
  EXPECT_EQ(ops.read("a/b/obj"), "hello");

  auto got = store().get("a/b/obj");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->meta.key, "a/b/obj");
  EXPECT_EQ(got->meta.size, 5u);
  EXPECT_EQ(got->range, (ByteRange{0, 5}));
  // The e-tag is optional for a back end here, so it is compared only when the put reported one.
  if (first.e_tag) {
    EXPECT_EQ(got->meta.e_tag, first.e_tag);
  }

  ObjectMeta meta = ops.head("a/b/obj");
  EXPECT_EQ(meta.size, 5u);
  EXPECT_EQ(meta.e_tag, got->meta.e_tag);
  EXPECT_GT(meta.last_modified_micros, 0);

  GetOptions head_only;
  // With head set, the get must succeed and describe the object but return none of its five bytes.
  head_only.head = true;
  auto headed = store().get("a/b/obj", head_only);
  ASSERT_TRUE(headed.has_value());
  EXPECT_TRUE(headed->bytes.empty());

  // Overwrite with bytes of the same length: new content, new e-tag.
  PutResult second = ops.put("a/b/obj", "world");
  EXPECT_EQ(ops.read("a/b/obj"), "world");
  if (first.e_tag && second.e_tag) {
    EXPECT_NE(*first.e_tag, *second.e_tag);
  }

  // An object of zero bytes exists: it reads as "" and not as "<missing>".
  ops.put("empty", "");
  EXPECT_EQ(ops.read("empty"), "");
  EXPECT_EQ(ops.head("empty").size, 0u);

  // "a/b" is only a parent of a stored key, and "a/b/obj/deeper" treats an object as if it were a
  // directory. A store built on files meets different system errors in these cases, yet all must
  // come out as NotFound.
  for (std::string_view missing : {"nope", "a/b", "a/b/obj/deeper"}) {
    SCOPED_TRACE(missing);
    auto r = store().get(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::NotFound);
    auto h = store().head(missing);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().kind, Kind::NotFound);
  }
}

TEST_P(ObjectStoreConformance, CreateOnlyNeverReplaces) {
  Ops ops{store()};
  // An empty optional means that the put succeeded, so the first create must win and the second
  // must be refused.
  EXPECT_EQ(ops.put_fails("k", "first", PutOptions::create()), std::nullopt);
  EXPECT_EQ(ops.put_fails("k", "second", PutOptions::create()), Kind::AlreadyExists);
  EXPECT_EQ(ops.read("k"), "first");

  // Many threads race to create the same keys: exactly one wins each, and its bytes stay.
  constexpr int kThreads = 8;
  constexpr int kKeys = 20;
  // One list per thread, touched only by that thread until the joins, so no lock is needed.
  std::vector<std::vector<int>> won(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // The body is the thread's number, which lets the final check tie the stored bytes to the
        // thread that was told it had won.
        auto r = store().put("race/" + std::to_string(k), Bytes::copy_of(std::to_string(t)), PutOptions::create());
        if (r) {
          won[t].push_back(k);
        } else {
          EXPECT_EQ(r.error().kind, Kind::AlreadyExists) << r.error().debug_string();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // -1 marks a key that nobody has claimed. A second claim means that two creates succeeded, and a
  // remaining -1 means that none did.
  std::vector<int> winner(kKeys, -1);
  for (int t = 0; t < kThreads; ++t) {
    for (int k : won[t]) {
      EXPECT_EQ(winner[k], -1) << "key " << k << " created twice";
      winner[k] = t;
    }
  }
  for (int k = 0; k < kKeys; ++k) {
    SCOPED_TRACE(k);
    ASSERT_NE(winner[k], -1);
    EXPECT_EQ(ops.read("race/" + std::to_string(k)), std::to_string(winner[k]));
  }
}

// Takes v1 and v2 from two successive puts: v2 is current afterwards, and v1 serves as the stale
// expectation in the cases below.
TEST_P(ObjectStoreConformance, ConditionalUpdate) {
  Ops ops{store()};
  PutResult v1 = ops.put("ptr", "one");
  ASSERT_TRUE(v1.e_tag.has_value()) << "conditional updates need an e-tag";

  // Matching e-tag (and the version the put reported, if any) replaces the object.
  PutResult v2 = ops.put("ptr", "two", PutOptions::update(v1.e_tag, v1.version));
  EXPECT_EQ(ops.read("ptr"), "two");
  ASSERT_TRUE(v2.e_tag.has_value());
  EXPECT_NE(*v1.e_tag, *v2.e_tag);

  struct Case {
    const char* name;
    const char* key;
    PutOptions options;
    std::optional<Kind> expect;
  };
  // The last case offers a valid e-tag for a key that does not exist; it must fail as a
  // precondition and must not create the object.
  const Case cases[] = {
      {"stale e-tag", "ptr", PutOptions::update(v1.e_tag, std::nullopt), Kind::Precondition},
      {"made-up e-tag", "ptr", PutOptions::update("\"not-an-etag\"", std::nullopt), Kind::Precondition},
      {"e-tag expected on an absent object", "absent", PutOptions::update(v2.e_tag, std::nullopt), Kind::Precondition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text so that a mismatch prints names such as "Precondition" instead of raw enum
    // values.
    EXPECT_EQ(kind_text(ops.put_fails(c.key, "bad", c.options)), kind_text(c.expect));
  }
  EXPECT_EQ(ops.read("ptr"), "two");
  EXPECT_EQ(ops.read("absent"), "<missing>");

  // The precondition error names the key.
  auto refused = store().put("ptr", Bytes::copy_of("x"), PutOptions::update(v1.e_tag, std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().path, "ptr");

  // No expectation at all: the write happens, creating the object when absent.
  EXPECT_EQ(ops.put_fails("fresh", "made", PutOptions::update(std::nullopt, std::nullopt)), std::nullopt);
  EXPECT_EQ(ops.read("fresh"), "made");
}

TEST_P(ObjectStoreConformance, UpdateRefusesUnknownVersion) {
  Ops ops{store()};
  PutResult v1 = ops.put("ptr", "one");
  // The e-tag is the right one and only the version is wrong, so a store that looks at the e-tag
  // alone would let this write through.
  EXPECT_EQ(kind_text(ops.put_fails("ptr", "two", PutOptions::update(v1.e_tag, "no-such-version"))),
            kind_text(Kind::Precondition));
  EXPECT_EQ(ops.read("ptr"), "one");
}

// Threads race read-modify-write cycles on one counter: no increment may be lost and each
// value is written by exactly one winner.
TEST_P(ObjectStoreConformance, CompareAndSwapLosesNoUpdate) {
  Ops ops{store()};
  ops.put("counter", "0");
  constexpr int kThreads = 6;
  constexpr int kIncrements = 15;
  std::vector<std::vector<int>> written(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int done = 0;
      // Only successful writes count towards the goal. A thread that loses reads the counter
      // again, so each one ends with exactly 15 increments.
      while (done < kIncrements) {
        auto cur = store().get("counter");
        ASSERT_TRUE(cur.has_value());
        int next = std::stoi(cur->bytes.to_string()) + 1;
        // The expectation comes from the same get as the number. Success therefore means that
        // nobody wrote in between; with tokens from a separate read, an update could be lost
        // unnoticed.
        auto r = store().put("counter", Bytes::copy_of(std::to_string(next)),
                             PutOptions::update(cur->meta.e_tag, cur->meta.version));
        if (r) {
          written[t].push_back(next);
          ++done;
        } else {
          ASSERT_EQ(r.error().kind, Kind::Precondition) << r.error().debug_string();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> all;
  for (const auto& w : written) all.insert(all.end(), w.begin(), w.end());
  // Sorted, the 6 * 15 = 90 written values must be exactly 1 to 90. Had two threads both read 4
  // and both succeeded, 5 would appear twice and the comparison would fail there.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kIncrements});
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int>(i + 1)) << "value written twice or never";
  // Checks the stored object too, which must hold the highest value, 90.
  EXPECT_EQ(ops.read("counter"), std::to_string(kThreads * kIncrements));
}

TEST_P(ObjectStoreConformance, RangedGets) {
  Ops ops{store()};
  ops.put("r", "abcdefghij");
  struct Case {
    const char* name;
    GetRange range;
    std::optional<std::string> bytes;  // none: a generic error
    ByteRange returned;
  };
  // The object has ten bytes, 0 to 9. An end past the object is cut, so bounded(8, 20) returns {8,
  // 10}, and a suffix of 50 returns everything. An empty range inside the object is valid, but
  // bounded(10, 12) is refused because its start is already at the end.
  const Case cases[] = {
      {"bounded", GetRange::bounded(2, 5), "cde", {2, 5}},
      {"bounded, empty", GetRange::bounded(4, 4), "", {4, 4}},
      {"bounded past the end is cut", GetRange::bounded(8, 20), "ij", {8, 10}},
      {"from", GetRange::from(7), "hij", {7, 10}},
      {"from the first byte", GetRange::from(0), "abcdefghij", {0, 10}},
      {"suffix", GetRange::suffix(3), "hij", {7, 10}},
      {"suffix longer than the object", GetRange::suffix(50), "abcdefghij", {0, 10}},
      {"bounded starting at the end", GetRange::bounded(10, 12), std::nullopt, {}},
      {"bounded starting past the end", GetRange::bounded(11, 12), std::nullopt, {}},
      {"bounded ending before its start", GetRange::bounded(5, 3), std::nullopt, {}},
      {"from past the end", GetRange::from(11), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GetOptions options;
    options.range = c.range;
    auto r = store().get("r", options);
    if (!c.bytes) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, Kind::Generic) << r.error().debug_string();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().debug_string();
    EXPECT_EQ(r->bytes.to_string(), *c.bytes);
    EXPECT_EQ(r->range, c.returned);
    // The reported size stays that of the whole object, whatever was cut out of it.
    EXPECT_EQ(r->meta.size, 10u);
  }
  GetOptions ranged;
  ranged.range = GetRange::bounded(0, 1);
  // For an absent object NotFound takes precedence over anything to do with the range.
  auto missing = store().get("nope", ranged);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
}

TEST_P(ObjectStoreConformance, GetRangesKeepsOrderAcrossDistantRanges) {
  Ops ops{store()};
  // 3 MiB of a repeating pattern, so distant ranges are read with separate requests.
  std::string data(3 << 20, '\0');
  // A period of 23 shares no factor with a power of two, so data shifted by a block size shows up:
  // 4096 % 23 is 2, which moves each letter by two places.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  ops.put("big", data);
  // The ranges are out of order on purpose. {5, 9} and {7, 20} overlap, {0, 4} lies close to them,
  // the two near 3 MB are far away, and {100, 100} is empty.
  std::vector<ByteRange> ranges = {{3000000, 3000010}, {5, 9}, {0, 4}, {7, 20}, {2500000, 2500001}, {100, 100}};
  auto r = store().get_ranges("big", ranges);
  ASSERT_TRUE(r.has_value()) << r.error().debug_string();
  ASSERT_EQ(r->size(), ranges.size());
  // Each answer has to sit at the position of its request, however the reads were grouped or
  // ordered.
  for (size_t i = 0; i < ranges.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*r)[i].to_string(), data.substr(ranges[i].start, ranges[i].size()));
  }
  auto missing = store().get_ranges("nope", {{0, 1}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  // A range that ends before it starts is refused, also when a neighbour's read covers it.
  auto inverted = store().get_ranges("big", {{0, 100}, {10, 5}});
  ASSERT_FALSE(inverted.has_value());
  EXPECT_EQ(inverted.error().kind, Kind::Generic);
}

TEST_P(ObjectStoreConformance, Listings) {
  Ops ops{store()};
  // Written out of order, with each key as its own body, so sorting and sizes can both be checked.
  for (const char* k : {"a/b/d", "a/b/c", "a/bc", "a/e", "f", "g/h/i/j"}) ops.put(k, k);

  // Order is by byte value: "/" comes before "c", so "a/b/d" is listed ahead of "a/bc".
  EXPECT_THAT(ops.list(""), ElementsAre("a/b/c", "a/b/d", "a/bc", "a/e", "f", "g/h/i/j"));
  EXPECT_THAT(ops.list("a/b/"), ElementsAre("a/b/c", "a/b/d"));
  // A prefix is matched as plain text and not as a directory name, so "a/b" also finds "a/bc".
  EXPECT_THAT(ops.list("a/b"), ElementsAre("a/b/c", "a/b/d", "a/bc"));
  EXPECT_THAT(ops.list("g/"), ElementsAre("g/h/i/j"));
  EXPECT_THAT(ops.list("zz/"), IsEmpty());

  // A prefix may be a complete key, and the object of that name is then listed.
  auto listed = store().list("a/e");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].size, 3u);
  if ((*listed)[0].e_tag) {  // listings may leave e-tags out
    EXPECT_EQ((*listed)[0].e_tag, ops.head("a/e").e_tag);
  }

  // The start key is excluded and the prefix still applies, so neither "a/b/c" nor "f" appears.
  auto after = store().list_after("a/", "a/b/c");
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(keys_of(*after), ElementsAre("a/b/d", "a/bc", "a/e"));

  struct Case {
    const char* prefix;
    std::vector<std::string> prefixes;
    std::vector<std::string> objects;
  };
  // Only the text after the prefix is searched for "/". Under "a/", the keys "a/b/c" and "a/b/d"
  // fold into "a/b/", while "a/bc" has no further slash and stays an object.
  const Case cases[] = {
      {"", {"a/", "g/"}, {"f"}},
      {"a/", {"a/b/"}, {"a/bc", "a/e"}},
      {"a/b/", {}, {"a/b/c", "a/b/d"}},
      {"g/", {"g/h/"}, {}},
      {"zz/", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto r = store().list_with_delimiter(c.prefix);
    ASSERT_TRUE(r.has_value()) << r.error().debug_string();
    EXPECT_EQ(r->common_prefixes, c.prefixes);
    EXPECT_EQ(keys_of(r->objects), c.objects);
  }

  // A "directory" whose objects are all deleted is no longer listed.
  ASSERT_TRUE(store().delete_many({"g/h/i/j", "a/b/c", "a/b/d"}).has_value());
  auto root = store().list_with_delimiter("");
  ASSERT_TRUE(root.has_value());
  EXPECT_THAT(root->common_prefixes, ElementsAre("a/"));
  auto under_a = store().list_with_delimiter("a/");
  ASSERT_TRUE(under_a.has_value());
  // "a/bc" is still there but does not keep "a/b/" alive, since it has no slash after the "b".
  EXPECT_THAT(under_a->common_prefixes, IsEmpty());
  EXPECT_THAT(ops.list(""), ElementsAre("a/bc", "a/e", "f"));
}

TEST_P(ObjectStoreConformance, CopyAndRename) {
  Ops ops{store()};
  ops.put("src", "payload");
  ops.put("taken", "keep me");

  ASSERT_TRUE(store().copy("src", "dst/copy", false).has_value());
  EXPECT_EQ(ops.read("dst/copy"), "payload");
  EXPECT_EQ(ops.read("src"), "payload");

  ASSERT_TRUE(store().copy("src", "dst/copy", false).has_value()) << "overwrite copy onto an existing key";

  // With true as last argument an existing target is refused, and its content must stay as it was.
  auto refused = store().copy("src", "taken", true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(ops.read("taken"), "keep me");

  ASSERT_TRUE(store().copy("src", "fresh", true).has_value());
  EXPECT_EQ(ops.read("fresh"), "payload");

  auto missing = store().copy("nope", "x", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);

  ASSERT_TRUE(store().rename("fresh", "moved/here", false).has_value());
  EXPECT_EQ(ops.read("moved/here"), "payload");
  EXPECT_EQ(ops.read("fresh"), "<missing>");

  // A refused rename must leave both objects untouched, so the source may be deleted only after
  // the copy has succeeded.
  auto blocked = store().rename("src", "taken", true);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(ops.read("src"), "payload");
  EXPECT_EQ(ops.read("taken"), "keep me");

  // Without the restriction the rename replaces the target, and the source is gone afterwards.
  ASSERT_TRUE(store().rename("src", "taken", false).has_value());
  EXPECT_EQ(ops.read("taken"), "payload");
  EXPECT_EQ(ops.read("src"), "<missing>");
}

TEST_P(ObjectStoreConformance, DeleteMany) {
  Ops ops{store()};
  ops.put("x/1", "1");
  ops.put("x/2", "2");
  ops.put("x/3", "3");
  // Deleting is idempotent: "never/there" does not stop "x/1" and "x/3" from being removed.
  ASSERT_TRUE(store().delete_many({"x/1", "x/3", "never/there"}).has_value());
  EXPECT_THAT(ops.list(""), ElementsAre("x/2"));
  ASSERT_TRUE(store().delete_many({"x/1"}).has_value()) << "deleting an absent key succeeds";
  // An empty batch is valid and has nothing to do.
  ASSERT_TRUE(store().delete_many({}).has_value());
}

TEST_P(ObjectStoreConformance, MultipartUpload) {
  Ops ops{store()};
  // 5 MiB is the smallest size S3 takes for a part that is not the last one, so a large part
  // followed by a four-byte tail is a valid upload there too.
  std::string big(5 << 20, 'x');
  {
    auto up = store().put_multipart("mp/done");
    ASSERT_TRUE(up.has_value()) << up.error().debug_string();
    ASSERT_TRUE((*up)->put_part(Bytes::copy_of(big)).has_value());
    ASSERT_TRUE((*up)->put_part(Bytes::copy_of("tail")).has_value());
    EXPECT_EQ(ops.read("mp/done"), "<missing>") << "nothing visible before completion";
    auto done = (*up)->complete();
    ASSERT_TRUE(done.has_value()) << done.error().debug_string();
    ObjectMeta meta = ops.head("mp/done");
    EXPECT_EQ(meta.size, big.size() + 4);
    if (done->e_tag) {
      EXPECT_EQ(meta.e_tag, done->e_tag);
    }
    EXPECT_EQ(ops.read("mp/done"), big + "tail");
  }
  {
    auto up = store().put_multipart("mp/aborted");
    ASSERT_TRUE(up.has_value());
    ASSERT_TRUE((*up)->put_part(Bytes::copy_of("part")).has_value());
    ASSERT_TRUE((*up)->abort().has_value());
  }
  {
    // Dropped at the end of the block without complete() or abort(); the listing below shows that
    // this leaves no object, just like the explicit abort.
    auto up = store().put_multipart("mp/dropped");
    ASSERT_TRUE(up.has_value());
    ASSERT_TRUE((*up)->put_part(Bytes::copy_of("part")).has_value());
  }
  EXPECT_THAT(ops.list("mp/"), ElementsAre("mp/done"));

  // Completing an upload replaces an existing object.
  auto again = store().put_multipart("mp/done");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE((*again)->put_part(Bytes::copy_of("short")).has_value());
  ASSERT_TRUE((*again)->complete().has_value());
  // The new object is only "short": nothing of the former 5 MiB may remain behind it.
  EXPECT_EQ(ops.read("mp/done"), "short");
}

// Keys that could address something outside the store or that no store can hold are refused
// by every operation, and nothing is written.
TEST_P(ObjectStoreConformance, RefusesInvalidKeys) {
  Ops ops{store()};
  // A valid object that serves as the copy source below, so a refused copy can only be due to the
  // target key.
  ops.put("ok", "fine");
  // The key with a NUL is built with an explicit length, because as a plain C string it would end
  // after "a" and be a valid key.
  const std::string bad_keys[] = {"", "/abs", "a/../b", "..", "../escape", "a/./b", ".", "a//b", "a/",
                                  std::string("a\0b", 3), "a\nb", "a\x7f", "a\\b"};
  for (const std::string& key : bad_keys) {
    // PrintToString escapes control characters, which keeps the trace readable for keys such as
    // "a\nb".
    SCOPED_TRACE(::testing::PrintToString(key));
    EXPECT_EQ(kind_text(ops.put_fails(key, "x", PutOptions::overwrite())), "Generic");
    EXPECT_EQ(kind_text(ops.put_fails(key, "x", PutOptions::create())), "Generic");
    auto got = store().get(key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Generic);
    // The upload has to be refused when it is opened, before any part can be sent.
    EXPECT_FALSE(store().put_multipart(key).has_value());
    EXPECT_FALSE(store().copy("ok", key, false).has_value());
    EXPECT_FALSE(store().delete_many({key}).has_value());
  }
  EXPECT_FALSE(store().list("../").has_value());
  // The listing proves that no refused call left an object under some altered form of its key.
  EXPECT_THAT(ops.list(""), ElementsAre("ok"));
}

namespace {

// Answers every get with a fixed result, as a faulty server or file might: the default
// get_ranges must slice only what the answer really holds.
class FixedAnswerStore final : public ObjectStoreClient {
 public:
  // The answer is fixed at construction. get_ranges is not overridden, so calling it on this store
  // runs the inherited version on top of get().
  explicit FixedAnswerStore(GetResult answer) : answer_(std::move(answer)) {}
  std::string to_string() const override { return "FixedAnswer"; }
  std::string debug_string() const override { return "FixedAnswer"; }
  Result<PutResult> put(std::string_view, Bytes, const PutOptions&) override { return PutResult{}; }
  Result<std::unique_ptr<MultipartUpload>> put_multipart(std::string_view) override {
    return std::unexpected(ObjectStoreError::generic("FixedAnswer", "unsupported"));
  }
  using ObjectStoreClient::get;
  // Ignores the key and the options, so the answered range can differ from the one asked for.
  Result<GetResult> get(std::string_view, const GetOptions&) override { return answer_; }
  Result<void> delete_many(const std::vector<std::string>&) override { return {}; }
  // The remaining operations exist only because the interface demands them; the test below does
  // not use them.
  Result<std::vector<ObjectMeta>> list(std::string_view) override { return std::vector<ObjectMeta>{}; }
  Result<ListResult> list_with_delimiter(std::string_view) override { return ListResult{}; }
  Result<void> copy(std::string_view, std::string_view, bool) override { return {}; }

 private:
  GetResult answer_;
};

}  // namespace

TEST(GetRanges, SlicesOnlyWhatTheAnswerHolds) {
  struct Case {
    const char* name;
    ByteRange answered;
    std::string bytes;
    ByteRange asked;
    std::string expected;  // "" when the read must fail
  };
  // In the first case the answer covers {2, 6} and {3, 5} is asked, so the slice starts at 3 - 2 =
  // 1 and has two bytes: "de". The others must fail: the answer begins after the asked start,
  // holds 3 bytes where 8 are needed, or ends at 4 when 8 was asked.
  const Case cases[] = {
      {"answer as asked", {2, 6}, "cdef", {3, 5}, "de"},
      {"answer starts after the asked range", {5, 15}, "fghijklmno", {0, 4}, ""},
      {"answer shorter than its range", {0, 10}, "abc", {0, 8}, ""},
      {"answer ends before the asked range", {0, 4}, "abcd", {2, 8}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The object claims 100 bytes, so every asked range fits the object; a refusal has to come
    // from comparing the range with the answer itself.
    FixedAnswerStore store(GetResult{ObjectMeta{"k", 100, 0, {}, {}}, c.answered, Bytes::copy_of(c.bytes)});
    auto r = store.get_ranges("k", {c.asked});
    if (c.expected.empty()) {
      ASSERT_FALSE(r.has_value());
      // A malformed answer has to surface as a Generic error and not as a short or shifted slice.
      EXPECT_EQ(r.error().kind, Kind::Generic);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().debug_string();
      EXPECT_EQ((*r)[0].to_string(), c.expected);
    }
  }
}

}  // namespace velkor::platform::objstore::testing
