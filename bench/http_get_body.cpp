// Peak memory of one HTTP GET of a large object body through the cloud back ends' client. The
// GET runs in a child process against a loopback server in the parent that streams the body (so
// the server holds none of it); the child reports its resident set size before the GET and its
// peak. Counters: body MiB, and the GET's own need (peak minus before) as a multiple of the body.
// Arguments: body MiB, and whether the answer states its length (1) or ends at close (0; the
// request's bound is then raised to the body's size).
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

void serve_one(int listener, uint64_t size, bool state_length) {
  int c = accept(listener, nullptr, nullptr);
  if (c < 0) return;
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
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(pattern(at + i));
    if (send(c, chunk.data(), n, MSG_NOSIGNAL) <= 0) break;
    at += n;
  }
  close(c);
}

void BM_GetLargeBody(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
  const bool state_length = state.range(1) != 0;
  Outcome last;
  for (auto _ : state) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    listen(listener, 1);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    pid_t child = fork();
    if (child == 0) {
      close(listener);
      Outcome o = get_in_child(ntohs(addr.sin_port), size);
      (void)!write(pipe_fds[1], &o, sizeof o);
      _exit(0);
    }
    close(pipe_fds[1]);
    serve_one(listener, size, state_length);
    close(listener);
    if (read(pipe_fds[0], &last, sizeof last) != sizeof last) last = {};
    close(pipe_fds[0]);
    waitpid(child, nullptr, 0);
  }
  if (!last.intact || last.size != size) state.SkipWithError("body did not arrive whole");
  state.counters["body_mib"] = static_cast<double>(size >> 20);
  state.counters["peak_x_body"] = static_cast<double>(last.peak - last.before) / static_cast<double>(size);
}

BENCHMARK(BM_GetLargeBody)
    ->Args({256, 1})
    ->Args({256, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
