// The scripted loopback server of the HTTP-layer tests (see scripted_server.h).
#include "platform/objstore/testing/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "platform/text/ascii.h"

namespace velkor::platform::objstore::testing {

LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener out;
  out.fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves sin_port at 0, which asks the kernel for a free port. The number it
  // picked is known only after bind, so getsockname reads it back into the same struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  out.port = ntohs(addr.sin_port);
  listen(out.fd, backlog);
  return out;
}

// The socket is listening before the thread starts, so a client may connect as soon as the
// constructor returns and waits in the accept queue until run() takes it. fd_ and port_ are set
// first because the thread reads fd_ without a lock.
ScriptedServer::ScriptedServer(std::vector<std::string> script) : script_(std::move(script)) {
  const LoopbackListener listener = listen_on_loopback(16);
  fd_ = listener.fd;
  port_ = listener.port;
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() { stop(); }

void ScriptedServer::stop() {
  // Makes a second call, such as the destructor's after an explicit stop(), return at once.
  if (!thread_.joinable()) return;
  stop_ = true;
  // On Linux closing a listening socket does not wake a thread blocked in accept; shutdown does,
  // and run() then returns on the failed accept.
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
  // Only after the join: the server thread adds to held_ without a lock.
  for (int c : held_) close(c);
  held_.clear();
}

std::string ScriptedServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ScriptedServer::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Drops the protocol version: "GET /x HTTP/1.1" is cut at its last space to "GET /x".
  for (const auto& l : lines_) out.push_back(l.substr(0, l.rfind(' ')));
  return out;
}

bool ScriptedServer::send_all(int c, const std::string& data, bool body) {
  for (size_t at = 0; at < data.size();) {
    if (stop_) return false;
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up into an error return instead of a SIGPIPE, which would end the test process.
    ssize_t n = send(c, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
    if (body) sent_ += static_cast<uint64_t>(n);
  }
  return true;
}

void ScriptedServer::run() {
  for (size_t i = 0; !stop_; ++i) {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // Read the request body too, so that the answer is not cut by a reset.
    size_t end = req.find("\r\n\r\n");
    // Header names may come in any case, so the search runs on a lowered copy; lowering keeps the
    // offsets valid for req.
    size_t length_at = text::ascii_lower(req.substr(0, end)).find("content-length:");
    if (end != std::string::npos && length_at != std::string::npos) {
      size_t want = std::stoul(req.substr(length_at + 15));
      // The body starts at end + 4, after the blank line, and the header loop may have read some
      // of it already: with end 100 and 110 bytes read, 6 body bytes are in hand.
      while (req.size() - end - 4 < want) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
    }
    {
      // Recorded and counted before the answer goes out, so a client that has its answer finds its
      // request in lines() and requests().
      std::lock_guard lock(mutex_);
      lines_.push_back(req.substr(0, req.find("\r\n")));
    }
    ++requests_;
    answer(c, script_[std::min(i, script_.size() - 1)]);
  }
}

void ScriptedServer::answer(int c, const std::string& line) {
  if (line == "stall") {
    held_.push_back(c);
    return;
  }
  if (line.starts_with("raw ")) {
    send_all(c, line.substr(4), false);
  } else if (line.starts_with("flood ")) {
    std::istringstream words(line.substr(6));
    std::string status, length;
    // With "flood 200" the second word is absent and length stays empty, so no Content-Length is
    // sent and only the close marks the end of the body.
    words >> status >> length;
    std::string head = "HTTP/1.1 " + status + " X\r\nConnection: close\r\n";
    if (!length.empty()) head += "Content-Length: " + length + "\r\n";
    std::string chunk(64 * 1024, 'x');
    // A small send buffer keeps what the kernel takes on the client's behalf, and so the count of
    // bytes sent, close to what the client read.
    int buffer = 64 * 1024;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (send_all(c, head + "\r\n", false)) {
      // 16384 chunks of 64 KiB make the 1 GiB limit; a hang-up or stop() ends the loop sooner
      // through send_all.
      for (int k = 0; k < 16384 && send_all(c, chunk, true); ++k) {
      }
    }
  } else if (line == "trickle") {
    if (send_all(c, "HTTP/1.1 200 X\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n", false)) {
      for (int k = 0; k < 1048576 && send_all(c, "x", true); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  } else {
    std::string status = line.substr(0, 3);
    // "200 done" splits into status "200" and body "done"; a bare "503" has no fifth character and
    // gets an empty body with length 0.
    std::string body = line.size() > 4 ? line.substr(4) : "";
    send_all(c,
             "HTTP/1.1 " + status + " X\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n",
             false);
    send_all(c, body, true);
  }
  close(c);
}

}  // namespace velkor::platform::objstore::testing
