// The HTTP layer's retries and time-outs, against a loopback server that answers from a script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/objstore/cloud/cloud_common.h"
#include "platform/objstore/cloud/azure_store.h"
#include "platform/objstore/cloud/gcs_store.h"
#include "platform/objstore/cloud/http.h"
#include "platform/objstore/cloud/s3_store.h"
#include "platform/objstore/cloud/signing.h"
#include "platform/objstore/testing/scripted_server.h"
#include "platform/text/ascii.h"

namespace velkor::platform::objstore::testing {
namespace {

http::HttpOptions fast_options() {
  http::HttpOptions o;
  o.allow_http = true;
  o.max_retries = 3;
  o.backoff_initial = std::chrono::milliseconds(1);
  o.backoff_max = std::chrono::milliseconds(5);
  o.stall_timeout_ms = 1000;
  return o;
}

TEST(Http, RetriesOnlyIdempotentRequests) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    http::Idempotent idempotent;
    long status;
    int requests;
  } cases[] = {
      {"5xx then success", {"503", "500", "200 done"}, http::Idempotent::Yes, 200, 3},
      {"throttled then success", {"429", "200 done"}, http::Idempotent::Yes, 200, 2},
      {"gives up after the retries", {"503"}, http::Idempotent::Yes, 503, 4},
      {"4xx is final", {"404"}, http::Idempotent::Yes, 404, 1},
      {"a conditional write is sent once", {"503", "200 done"}, http::Idempotent::No, 503, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    http::HttpClient client(fast_options());
    http::Request req;
    req.method = "PUT";
    req.url = server.url();
    req.body = Bytes::copy_of(std::string_view("payload"));
    auto r = client.send(req, c.idempotent, [](http::Request&) {});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(server.requests(), c.requests);
  }
}

// Bodies are bounded by what was asked; error bodies by a small cap, and only the last
// attempt's is kept.
TEST(Http, AnswerBodiesAreBounded) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::function<void(http::Request&)> shape;
    long status;          // 0: a transport error
    size_t body;
    int requests;
  } cases[] = {
      {"listing answer without end", {"flood 200"}, [](http::Request&) {}, 0, 0, 4},
      {"listing answer stating more than its bound", {"flood 200 1048577"}, [](http::Request&) {}, 0, 0, 4},
      {"object answer without stated length", {"flood 200"}, [](http::Request& r) { r.object_body = true; }, 0, 0, 4},
      {"206 longer than the range", {"206 0123456789abcdef"},
       [](http::Request& r) {
         r.object_body = true;
         r.range_length = 10;
       },
       0, 0, 4},
      {"206 within the range", {"206 0123456789"},
       [](http::Request& r) {
         r.object_body = true;
         r.range_length = 10;
       },
       206, 10, 1},
      {"error answer without end", {"flood 404"}, [](http::Request&) {}, 404, http::kMaxErrorBody, 1},
      {"retried error answers", {"flood 503"}, [](http::Request&) {}, 503, http::kMaxErrorBody, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    http::HttpClient client(fast_options());
    http::Request req;
    req.url = server.url();
    req.max_body = 1 << 20;
    c.shape(req);
    auto r = client.send(req, http::Idempotent::Yes, [](http::Request&) {});
    EXPECT_EQ(server.requests(), c.requests);
    if (c.status == 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().message.find("answer body larger than asked"), std::string::npos) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.size(), c.body);
  }
}

// A body of many chunks arrives whole and in order, whether or not the answer states its length;
// a stated length the answer never delivers fails the request instead of setting aside room for it.
TEST(Http, LargeBodiesArriveWhole) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  struct Case {
    const char* name;
    std::string answer;
    bool object_body;
    size_t body;  // 0: a transport error
  } cases[] = {
      {"object with stated length", "200 " + big, true, big.size()},
      {"other answer with stated length", "200 " + big, false, big.size()},
      {"object without stated length", "raw HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + big, true, big.size()},
      {"stated length far past what arrives",
       "raw HTTP/1.1 200 X\r\nContent-Length: 1099511627776\r\nConnection: close\r\n\r\nshort", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    auto options = fast_options();
    options.max_retries = 0;
    http::HttpClient client(options);
    http::Request req;
    req.url = server.url();
    req.object_body = c.object_body;
    auto r = client.send(req, http::Idempotent::Yes, [](http::Request&) {});
    if (c.body == 0) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(r->body.size(), c.body);
    EXPECT_TRUE(r->body.view() == big);
  }
}

// A loopback port whose accept queue is full: the kernel drops further connection attempts, so
// a client waits for its connect time-out.
class FullListener {
 public:
  FullListener() : listener_(listen_on_loopback(0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(listener_.port));
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~FullListener() {
    close(filler_);
    close(listener_.fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port) + "/x"; }

 private:
  LoopbackListener listener_;
  int filler_ = -1;
};

// A server that never lets a connection up, never answers or trickles its answer ends the
// request with a time-out that says which one ran out, after the retries of an idempotent one.
TEST(Http, StalledRequestsTimeOut) {
  struct Case {
    const char* name;
    std::string script;  // empty: a port that accepts no connection
    const char* says;
  } cases[] = {
      {"never answers", "stall", "stall time-out of 1000 ms"},
      {"trickles its body", "trickle", "stall time-out of 1000 ms"},
      {"never lets a connection up", "", "no connection within the connect time-out of 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedServer> server;
    std::optional<FullListener> full;
    if (c.script.empty()) {
      full.emplace();
    } else {
      server.emplace(std::vector<std::string>{c.script});
    }
    auto options = fast_options();
    options.max_retries = 1;
    options.connect_timeout_ms = 300;
    http::HttpClient client(options);
    http::Request req;
    req.url = server ? server->url() : full->url();
    auto start = std::chrono::steady_clock::now();
    auto r = client.send(req, http::Idempotent::Yes, [](http::Request&) {});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().timed_out);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr("GET timed out: "));
    EXPECT_THAT(r.error().message, ::testing::HasSubstr(c.says));
    if (server) {
      EXPECT_EQ(server->requests(), 2);  // the stalled request was retried once
    }
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

TEST(Http, RefusesPlainHttpAndOtherSchemes) {
  http::HttpOptions o;
  http::HttpClient client(o);
  for (const char* url : {"http://127.0.0.1:1/x", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    http::Request req;
    req.url = url;
    auto r = client.send(req, http::Idempotent::Yes, [](http::Request&) {});
    ASSERT_FALSE(r.has_value());
  }
}

}  // namespace
}  // namespace velkor::platform::objstore::testing

namespace velkor::platform::objstore::testing {
namespace {

// A partial answer is trusted only when it holds exactly the range that was asked.
TEST(CloudAnswers, PartialAnswerMustBeTheAskedRange) {
  struct Case {
    const char* name;
    GetRange asked;
    std::string content_range;
    std::string body;
    uint64_t start, end;  // the accepted range; start == end == 0 when refused
  };
  const Case cases[] = {
      {"as asked", GetRange::bounded(2, 5), "bytes 2-4/10", "cde", 2, 5},
      {"asked past the end", GetRange::bounded(8, 20), "bytes 8-9/10", "ij", 8, 10},
      {"suffix", GetRange::suffix(3), "bytes 7-9/10", "hij", 7, 10},
      {"another range", GetRange::bounded(2, 5), "bytes 0-2/10", "abc", 0, 0},
      {"shorter than asked", GetRange::from(2), "bytes 2-4/10", "cde", 0, 0},
      {"past the total", GetRange::bounded(2, 5), "bytes 2-4/3", "cde", 0, 0},
      {"end at the largest number", GetRange::from(0), "bytes 0-18446744073709551615/5", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response response;
    response.status = 206;
    response.headers.push_back({"content-range", c.content_range});
    response.body = Bytes::copy_of(c.body);
    auto r = cloud::ranged_body("S3", "k", c.asked, response);
    if (c.end == 0) {
      ASSERT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().debug_string();
    EXPECT_EQ(r->range.start, c.start);
    EXPECT_EQ(r->range.end, c.end);
    EXPECT_EQ(r->bytes.to_string(), c.body);
  }
}

template <typename Store>
Result<ObjectStorePtr> as_store(Result<std::shared_ptr<Store>> built) {
  if (!built) return std::unexpected(built.error());
  return ObjectStorePtr(std::move(*built));
}

// The three cloud back ends, each opened on a scripted server's endpoint with `http`.
using StoreOpener = std::function<Result<ObjectStorePtr>(const std::string& endpoint, const http::HttpOptions& http)>;
const std::pair<const char*, StoreOpener> kScriptedStores[] = {
    {"S3",
     [](const std::string& endpoint, const http::HttpOptions& http) {
       S3Config c;
       c.bucket = "b";
       c.endpoint = endpoint;
       c.http = http;
       return as_store(S3Store::create(c));
     }},
    {"GCS",
     [](const std::string& endpoint, const http::HttpOptions& http) {
       GcsConfig c;
       c.bucket = "b";
       c.endpoint = endpoint;
       c.http = http;
       return as_store(GcsStore::create(c));
     }},
    {"Azure",
     [](const std::string& endpoint, const http::HttpOptions& http) {
       AzureConfig c;
       c.account = "a";
       c.container = "c";
       c.endpoint = endpoint + "/a";
       c.http = http;
       return as_store(AzureBlobStore::create(c));
     }},
};

// A server that hands out the same page token again would keep a listing going forever.
TEST(CloudAnswers, ListingsStopWhenTheServerRepeatsAPageToken) {
  const std::string answers[] = {
      "200 <ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t</NextContinuationToken>"
      "</ListBucketResult>",
      "200 {\"items\":[],\"nextPageToken\":\"t\"}",
      "200 <EnumerationResults><Blobs/><NextMarker>m</NextMarker></EnumerationResults>",
  };
  for (size_t i = 0; i < std::size(kScriptedStores); ++i) {
    const auto& [name, open] = kScriptedStores[i];
    SCOPED_TRACE(name);
    ScriptedServer server({answers[i]});
    auto store = open(server.endpoint(), fast_options());
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    auto listed = (*store)->list("p");
    ASSERT_FALSE(listed.has_value());
    EXPECT_NE(listed.error().to_string().find("page token"), std::string::npos) << listed.error().to_string();
    EXPECT_LE(server.requests(), 3);
  }
}

// A ranged get reads no further than the asked range, whatever the server sends: a whole object
// in answer is read up to the range's end and its stated length gives the object's size; an
// answer that states more than the range, or states nothing and goes on, fails without being
// read on. Servers here send until the client hangs up (1 GiB at most).
TEST(CloudAnswers, RangedGetsReadNoFurtherThanTheRange) {
  constexpr uint64_t kAsked = 64 * 1024;
  struct Case {
    const char* name;
    std::string answer;
    uint64_t size;  // the object's size the get reports; 0: it fails as larger than asked
  } cases[] = {
      {"whole object stating its length", "flood 200 1073741824", 1073741824},
      {"whole object stating no length", "flood 200", 0},
      {"partial answer stating more than the range", "flood 206 1073741824", 0},
      {"partial answer stating no length", "flood 206", 0},
  };
  for (const auto& [store_name, open] : kScriptedStores) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(store_name) + ", " + c.name);
      ScriptedServer server({c.answer});
      auto options = fast_options();
      options.max_retries = 0;
      auto store = open(server.endpoint(), options);
      ASSERT_TRUE(store.has_value()) << store.error().to_string();
      auto got = (*store)->get("k", GetOptions{GetRange::bounded(0, kAsked), false});
      server.stop();
      if (c.size != 0) {
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(got->meta.size, c.size);
        EXPECT_EQ(got->range, (ByteRange{0, kAsked}));
        EXPECT_TRUE(got->bytes.view() == std::string(kAsked, 'x'));
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(got.error().to_string(), ::testing::HasSubstr("answer body larger than asked"));
      }
      // Past the asked bytes, only what the sockets' buffers held when the client hung up.
      EXPECT_LT(server.body_bytes_sent(), 4u << 20);
    }
  }
}

std::shared_ptr<S3Store> scripted_s3(const ScriptedServer& server) {
  S3Config c;
  c.bucket = "b";
  c.endpoint = server.endpoint();
  c.http = fast_options();
  return *S3Store::create(c);
}

std::string raw_answer(std::string status, std::string headers, std::string body) {
  return "raw HTTP/1.1 " + status + " X\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A copy answered 200 whose body is not a copy result did not prove a copy.
TEST(CloudAnswers, S3CopyNeedsACopyResult) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
  } cases[] = {
      {"copy result", "200 <CopyObjectResult><ETag>e</ETag></CopyObjectResult>", true},
      {"error in a 200", "200 <Error><Code>InternalError</Code></Error>", false},
      {"cut short", "200 <CopyObjectRes", false},
      {"empty", "200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.answer});
    auto r = scripted_s3(server)->copy("a", "b", false);
    EXPECT_EQ(r.has_value(), c.ok);
  }
}

// A multipart upload that cannot complete aborts itself, so its parts do not stay stored.
TEST(CloudAnswers, S3MultipartFailuresAbortTheUpload) {
  const std::string started =
      raw_answer("200", "", "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>");
  const std::string part_ok = raw_answer("200", "ETag: \"e\"\r\n", "");
  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool part_fails;
  } cases[] = {
      {"completion answer unreadable", {started, part_ok, "200 <Complete", "204"}, false},
      {"completion refused", {started, part_ok, "400 <Error><Code>InvalidPart</Code></Error>", "204"}, false},
      {"a part failed", {started, "403", "204"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto up = scripted_s3(server)->put_multipart("k");
    ASSERT_TRUE(up.has_value());
    auto part = (*up)->put_part(Bytes(std::vector<uint8_t>(5 * 1024 * 1024, 'p')));
    EXPECT_EQ(part.has_value(), !c.part_fails);
    auto done = (*up)->complete();
    EXPECT_FALSE(done.has_value());
    auto lines = server.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "DELETE /b/k?uploadId=u");
  }
}

std::shared_ptr<GcsStore> scripted_gcs(const ScriptedServer& server) {
  GcsConfig c;
  c.bucket = "b";
  c.endpoint = server.endpoint();
  c.http = fast_options();
  return *GcsStore::create(c);
}

// The resumable session URL comes from the server's answer; chunks (and the bearer token they
// carry) must not follow it to another host.
TEST(CloudAnswers, GcsUploadSessionStaysOnTheEndpoint) {
  for (std::string location : {"http://127.0.0.2:1/upload/s", "http://evil.example/upload/s",
                               "http://127.0.0.1:1@evil.example/upload/s"}) {
    SCOPED_TRACE(location);
    ScriptedServer server({raw_answer("200", "Location: " + location + "\r\n", "")});
    auto up = scripted_gcs(server)->put_multipart("k");
    ASSERT_TRUE(up.has_value());
    // A full chunk starts the resumable session.
    auto done = (*up)->put_part(Bytes(std::vector<uint8_t>(5 * 1024 * 1024, 'p')));
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().to_string().find("the upload session is on another host"), std::string::npos)
        << done.error().to_string();
    EXPECT_EQ(server.requests(), 1);
  }
}

// Server-driven loops end after a bounded number of rounds that bring nothing new.
TEST(CloudAnswers, LoopsWithoutProgressEnd) {
  std::vector<std::string> rewrites{"200 {\"done\":false,\"rewriteToken\":\"t\",\"totalBytesRewritten\":\"5\"}"};
  std::vector<std::string> gcs_pages, s3_pages;
  for (int i = 0; i < 300; ++i) {
    gcs_pages.push_back("200 {\"items\":[],\"nextPageToken\":\"t" + std::to_string(i) + "\"}");
    s3_pages.push_back("200 <ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t" +
                       std::to_string(i) + "</NextContinuationToken></ListBucketResult>");
  }
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::function<std::string(const ScriptedServer&)> run;
    std::string error;
  } cases[] = {
      {"GCS rewrite", rewrites,
       [](const ScriptedServer& s) { return scripted_gcs(s)->copy("a", "b", false).error().to_string(); },
       "rewrite rounds in a row without progress"},
      {"GCS listing", gcs_pages, [](const ScriptedServer& s) { return scripted_gcs(s)->list("p").error().to_string(); },
       "pages in a row without an entry"},
      {"S3 listing", s3_pages, [](const ScriptedServer& s) { return scripted_s3(s)->list("p").error().to_string(); },
       "pages in a row without an entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    std::string error = c.run(server);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_LE(server.requests(), 101);
  }
}

// A start that was retried may have left an upload behind whose id never came back: the other
// uploads of the key are aborted.
TEST(CloudAnswers, S3RetriedStartAbortsTheUploadItAbandons) {
  const std::string uploads =
      "200 <ListMultipartUploadsResult><Upload><Key>k</Key><UploadId>u1</UploadId></Upload>"
      "<Upload><Key>k</Key><UploadId>u2</UploadId></Upload><Upload><Key>k2</Key><UploadId>x</UploadId></Upload>"
      "</ListMultipartUploadsResult>";
  ScriptedServer server({"500",
                         raw_answer("200", "", "<InitiateMultipartUploadResult><UploadId>u2</UploadId>"
                                               "</InitiateMultipartUploadResult>"),
                         uploads, "204", raw_answer("200", "ETag: \"e\"\r\n", "")});
  auto up = scripted_s3(server)->put_multipart("k");
  ASSERT_TRUE(up.has_value());
  ASSERT_TRUE((*up)->put_part(Bytes(std::vector<uint8_t>(5 * 1024 * 1024, 'p'))).has_value());
  EXPECT_THAT(server.lines(), ::testing::ElementsAre("POST /b/k?uploads=", "POST /b/k?uploads=", "GET /b?uploads=&prefix=k",
                                                     "DELETE /b/k?uploadId=u1", "PUT /b/k?partNumber=1&uploadId=u2"));
}

// A batch delete whose answer cannot be read may have failed for any of its keys.
TEST(CloudAnswers, UnreadableBatchDeleteAnswerIsAnError) {
  ScriptedServer server({"200 <DeleteResult><Err"});
  S3Config c;
  c.bucket = "b";
  c.endpoint = server.url().substr(0, server.url().size() - 2);
  c.http = fast_options();
  auto store = S3Store::create(c);
  ASSERT_TRUE(store.has_value());
  auto r = (*store)->delete_many({"k"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ObjectStoreError::Kind::Generic);
}

// Timestamps come from servers (Last-Modified, listings): odd or out-of-range texts read as 0.
TEST(CloudAnswers, TimestampsOutsideTheCalendarReadAsUnknown) {
  struct Case {
    const char* text;
    int64_t micros;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777000000},
      {"1994-11-06T08:49:37.25Z", 784111777250000},
      {"1994-11-06T08:49:37Z", 784111777000000},
      {"Sun, 06 Nov 2147483647 08:49:37 GMT", 0},
      {"-2147483648-11-06T08:49:37Z", 0},
      {"1994-13-06T08:49:37Z", 0},
      {"Sun, 99999999999 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(signing::parse_timestamp_micros(c.text), c.micros);
  }
}

}  // namespace
}  // namespace velkor::platform::objstore::testing
