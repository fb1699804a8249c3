// Peak memory of one HTTP GET of a large object body through the cloud back ends' client. The
// GET runs in a child process against a loopback server in the parent that streams the body (so
// the server holds none of it); the child reports its resident set size before the GET and its
// peak. Counters: body MiB, and the GET's own need (peak minus before) as a multiple of the body.
// Arguments: body MiB, and whether the answer states its length (1) or ends at close (0; the
// request's bound is then raised to the body's size).
//
// BM_RangedGetOfOversizedAnswer: a ranged get of the first MiB of an object through the S3 back
// end, answered by a server that ignores the range and sends a whole object of the given size
// (the hostile or broken server of a manifest-pointer read). Counters: the get's own memory need
// and the bytes the server got out before the client hung up (socket buffers included), both in
// MiB; the client should stop near the asked MiB whatever the answer's size.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/objstore/cloud/http.h"
#include "platform/objstore/cloud/s3_store.h"
#include "platform/objstore/testing/scripted_server.h"

namespace {

using namespace velkor::platform::objstore;

uint64_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

struct Outcome {
  uint64_t before = 0;
  uint64_t peak = 0;
  uint64_t size = 0;
  bool intact = false;
};

// Runs in the child: one GET, checked against the pattern.
Outcome get_in_child(int port, uint64_t size) {
  Outcome out;
  out.before = resident_bytes();
  http::HttpOptions options;
  options.allow_http = true;
  options.max_retries = 0;
  http::HttpClient client(options);
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/object";
  req.object_body = true;
  req.max_body = size;  // the bound of an answer that states no length
  auto r = client.send(req, http::Idempotent::Yes, [](http::Request&) {});
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  out.peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  if (r && r->status == 200) {
    out.size = r->body.size();
    out.intact = true;
    for (uint64_t i = 0; i < out.size && out.intact; ++i) out.intact = r->body[i] == pattern(i);
  }
  return out;
}

// Returns the body bytes sent before the client hung up.
uint64_t serve_one(int listener, uint64_t size, bool state_length) {
  int c = accept(listener, nullptr, nullptr);
  if (c < 0) return 0;
  char buf[4096];
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  if (state_length) head += "Content-Length: " + std::to_string(size) + "\r\n";
  head += "\r\n";
  (void)!send(c, head.data(), head.size(), MSG_NOSIGNAL);
  std::string chunk(1 << 20, '\0');
  uint64_t at = 0;
  while (at < size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(pattern(at + i));
    if (send(c, chunk.data(), n, MSG_NOSIGNAL) <= 0) break;
    at += n;
  }
  close(c);
  return at;
}

// Runs `get` in a child process against a loopback server that streams `size` bytes of the
// pattern; returns the child's outcome and the bytes the server sent.
template <typename Get>
std::pair<Outcome, uint64_t> serve_child(uint64_t size, bool state_length, Get get) {
  Outcome out;
  uint64_t sent = 0;
  const auto [listener, port] = testing::listen_on_loopback(1);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {out, sent};
  pid_t child = fork();
  if (child == 0) {
    close(listener);
    Outcome o = get(port);
    (void)!write(pipe_fds[1], &o, sizeof o);
    _exit(0);
  }
  close(pipe_fds[1]);
  sent = serve_one(listener, size, state_length);
  close(listener);
  if (read(pipe_fds[0], &out, sizeof out) != sizeof out) out = {};
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return {out, sent};
}

void BM_GetLargeBody(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  const bool state_length = state.range(1) != 0;
  Outcome last;
  for (auto _ : state) {
    last = serve_child(size, state_length, [&](int port) { return get_in_child(port, size); }).first;
  }
  if (!last.intact || last.size != size) state.SkipWithError("body did not arrive whole");
  state.counters["body_mib"] = static_cast<double>(size >> 20);
  state.counters["peak_x_body"] = static_cast<double>(last.peak - last.before) / static_cast<double>(size);
}

// In the child: the first MiB of an object through the S3 back end. `intact`: the get returned
// that MiB (and the whole object's size) rather than failing.
Outcome ranged_get_in_child(int port) {
  Outcome out;
  out.before = resident_bytes();
  S3Config config;
  config.bucket = "bench";
  config.endpoint = "http://127.0.0.1:" + std::to_string(port);
  config.http.allow_http = true;
  config.http.max_retries = 0;
  auto store = S3Store::create(config);
  if (store) {
    auto got = (*store)->get("ns/manifest/pointer", GetOptions{GetRange::bounded(0, 1 << 20), false});
    if (got) {
      out.size = got->meta.size;
      out.intact = got->bytes.size() == (1u << 20);
      for (uint64_t i = 0; i < got->bytes.size() && out.intact; ++i) out.intact = got->bytes[i] == pattern(i);
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  out.peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  return out;
}

void BM_RangedGetOfOversizedAnswer(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  const bool state_length = state.range(1) != 0;
  std::pair<Outcome, uint64_t> last;
  for (auto _ : state) last = serve_child(size, state_length, ranged_get_in_child);
  state.counters["answer_mib"] = static_cast<double>(size >> 20);
  state.counters["peak_mib"] = static_cast<double>(last.first.peak - last.first.before) / (1 << 20);
  state.counters["sent_mib"] = static_cast<double>(last.second) / (1 << 20);
  state.counters["got_range"] = last.first.intact ? 1 : 0;
}

BENCHMARK(BM_RangedGetOfOversizedAnswer)
    ->Args({1024, 1})
    ->Args({1024, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_GetLargeBody)
    ->Args({256, 1})
    ->Args({256, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
