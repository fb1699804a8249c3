/*
 * Relays HTTP requests between clients and a loopback server, and spoils the answer to one chosen
 * write. An acceptor thread starts one thread per client; each runs serve, which opens its own
 * server connection and collects client bytes until front_request can delimit a whole request.
 * take_arm_for logs that request and may hand over the armed fault, which serve keeps until the
 * server's answer starts to arrive. The log, the arm and the thread list are shared under mu_,
 * while stopping_ is an atomic that the loops check between polls.
 */
#include "platform/objstore/testing/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "platform/objstore/testing/scripted_server.h"
#include "platform/text/ascii.h"
#include "platform/text/percent.h"

namespace velkor::platform::objstore::testing {

namespace {

constexpr int kPollMs = 100;  // how often a waiting thread looks at `stopping_`

// The zero length makes this a complete answer, and the close header tells the client not to reuse
// a connection that serve is about to shut.
constexpr std::string_view k503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; otherwise SIGPIPE could end the whole test process.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One request at the front of the bytes a client sent.
struct RequestHead {
  std::string method;
  std::string target;
  size_t length = 0;  // head and body
};

// The request at the front of `bytes`: none while it is incomplete; `bad` when it cannot be
// delimited (a chunked body, a length that is no number).
std::optional<RequestHead> front_request(std::string_view bytes, bool& bad) {
  bad = false;
  const size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string_view head = bytes.substr(0, head_end);
  const size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  RequestHead out;
  // The target is what lies between the first and the last space, so a line with fewer than two
  // spaces is rejected.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) {
    bad = true;
    return std::nullopt;
  }
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  uint64_t body = 0;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    std::string_view h = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 2);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    // Header names are case-insensitive in HTTP, so they are lowered before comparing.
    const std::string name = text::ascii_lower(h.substr(0, colon));
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (name == "transfer-encoding") {
      bad = true;
      return std::nullopt;
    }
    if (name == "content-length") {
      // An empty value, a non-numeric start or a number too big for 64 bits sets r.ec. Without
      // this header body stays 0 and the request ends with its head.
      auto r = std::from_chars(value.data(), value.data() + value.size(), body);
      if (r.ec != std::errc{}) {
        bad = true;
        return std::nullopt;
      }
    }
  }
  // The 4 is the blank-line separator. For "PUT /a HTTP/1.1" with the single header
  // "Content-Length: 3", head_end is 15 + 2 + 17 = 34 and the total is 34 + 4 + 3 = 41.
  const uint64_t total = head_end + 4 + body;
  if (bytes.size() < total) return std::nullopt;
  out.length = static_cast<size_t>(total);
  return out;
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  const LoopbackListener listener = listen_on_loopback(64);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  // Started last, in the body, because the thread uses the listening descriptor and the members
  // declared after acceptor_, which must all be ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  // Joining the acceptor first ensures that no connection thread is added after the list is taken.
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    // The threads are joined outside the lock because a serve still running may need mu_ in
    // take_arm_for; holding it here could deadlock.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
}

void FaultProxy::arm(std::string object, Fault fault, std::function<void()> hook) {
  std::lock_guard lock(mu_);
  armed_ = Armed{std::move(object), fault, std::move(hook)};
  fired_ = false;
}

bool FaultProxy::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

uint64_t FaultProxy::writes_naming(std::string_view object) const {
  std::lock_guard lock(mu_);
  uint64_t n = 0;
  for (const auto& r : requests_) {
    if ((r.starts_with("PUT ") || r.starts_with("POST ")) && r.find(object) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> FaultProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::optional<FaultProxy::Armed> FaultProxy::take_arm_for(std::string_view method, const std::string& target) {
  const std::string decoded = text::percent_decode(target);
  std::lock_guard lock(mu_);
  // Logging and taking the arm happen under one lock, so two connections writing the same object
  // cannot both get the fault. Decoding first lets a target with "manifest%2Fcurrent.json" match
  // "manifest/current.json".
  requests_.push_back(std::string(method) + " " + decoded);
  if (!armed_ || (method != "PUT" && method != "POST") || decoded.find(armed_->object) == std::string::npos) {
    return std::nullopt;
  }
  fired_ = true;
  return std::exchange(armed_, std::nullopt);
}

void FaultProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long a quiet listener can delay noticing stopping_.
    if (poll(&p, 1, kPollMs) <= 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    no_delay(client);
    std::lock_guard lock(mu_);
    // Finished threads stay in the list until the destructor joins them.
    connections_.emplace_back([this, client] { serve(client); });
  }
}

// Owns the client descriptor and closes it on every way out.
void FaultProxy::serve(int client) {
  const int upstream = connect_loopback(upstream_port_);
  if (upstream < 0) {
    close(client);
    return;
  }
  std::string pending;          // bytes of a request not yet complete
  Fault fault = Fault::Pass;    // what the answer in flight here becomes
  bool stalled = false;         // the answer is withheld; only the client's hang-up is awaited
  std::string buf(64 * 1024, '\0');
  bool open = true;
  while (open && !stopping_) {
    // While stalled the server's side is left alone (poll skips a negative descriptor).
    pollfd fds[2] = {{client, POLLIN, 0}, {stalled ? -1 : upstream, POLLIN, 0}};
    const int ready = poll(fds, 2, kPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // Hang-ups and errors also go to recv, whose zero or negative result ends the loop.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = recv(client, buf.data(), buf.size(), 0);
      if (got <= 0) break;
      // Bytes arriving during a stall are read and discarded, so that recv can reach the client's
      // close.
      if (stalled) continue;
      pending.append(buf.data(), static_cast<size_t>(got));
      // One read may complete several requests or none; an unfinished tail waits in pending for
      // the next read.
      for (;;) {
        bool bad = false;
        auto request = front_request(pending, bad);
        if (bad) open = false;
        if (!request) break;
        if (auto armed = take_arm_for(request->method, request->target)) {
          // mu_ is no longer held here, so the hook may call the proxy's own methods. The request
          // is already logged and fired() is already true.
          if (armed->hook) armed->hook();
          fault = armed->fault;
        }
        if (!send_all(upstream, std::string_view(pending).substr(0, request->length))) open = false;
        pending.erase(0, request->length);
      }
    }
    if (open && !stalled && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = recv(upstream, buf.data(), buf.size(), 0);
      if (got <= 0) break;
      if (fault == Fault::Pass) {
        open = send_all(client, std::string_view(buf.data(), static_cast<size_t>(got)));
        continue;
      }
      // The server has answered the armed write, so it has applied it; the client is told
      // something else.
      switch (fault) {
        case Fault::Answer503:
          (void)send_all(client, k503);
          open = false;
          break;
        case Fault::Drop:
          open = false;
          break;
        case Fault::Stall:
          stalled = true;
          break;
        case Fault::Pass:
          break;
      }
      // The outcome now lives in open or stalled, so the fault itself is spent.
      fault = Fault::Pass;
    }
  }
  close(upstream);
  close(client);
}

}  // namespace velkor::platform::objstore::testing
