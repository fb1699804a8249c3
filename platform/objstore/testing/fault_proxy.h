// FaultProxy: a loopback TCP proxy in front of an HTTP/1.1 server (a cloud store's test server)
// that forwards every request and answer untouched, except the one write it is armed for: that
// one reaches the server, the server answers, and the client gets something else. This is the
// lost answer of a real network: the store applied the write, the client cannot know it.
//
// Usage:
//   FaultProxy proxy(server_port);                // the server at 127.0.0.1:server_port
//   ... point a client at proxy.endpoint() ...    // http://127.0.0.1:<proxy port>
//   proxy.arm("manifest/current.json", FaultProxy::Fault::Answer503);
//   ... the client's next PUT or POST naming that object is applied, then answered 503 ...
//   EXPECT_TRUE(proxy.fired());
//   EXPECT_EQ(proxy.writes_naming("manifest/current.json"), 1u);  // it reached the store once
//
// A write names an object when the request target, percent-decoded, contains the text: S3 and
// Azure name it in the path, a GCS upload in the query (`name=`), possibly with "%2F" for "/".
//
// Faults, after the server's answer has begun (so the server has applied the write):
//   Answer503  the client gets "503 Service Unavailable" and the connection is closed
//   Drop       the connection is closed without a byte of answer
//   Stall      the client gets nothing and the connection is held open until the client
//              closes it (its time-out), or the proxy is destroyed
//   Pass       the answer is forwarded untouched (for the hook alone)
// A hook given to `arm` runs on the proxy's thread just before the armed request is forwarded
// (another writer moving the pointer first, say); the client waits for it.
//
// Each client connection gets its own connection to the server; requests are forwarded whole,
// one at a time, as libcurl sends them (a request with a chunked body is not supported: the
// connection is closed). Thread-safe; the destructor ends every connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::platform::objstore::testing {

class FaultProxy {
 public:
  enum class Fault : uint8_t { Answer503, Drop, Stall, Pass };

  // Listens on 127.0.0.1 at a free port and forwards to 127.0.0.1:upstream_port.
  explicit FaultProxy(int upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The next PUT or POST naming `object` gets `fault`; later ones pass. Re-arming replaces an
  // arm that has not fired.
  void arm(std::string object, Fault fault, std::function<void()> hook = {});
  // Whether the last arm has fired.
  bool fired() const;
  // PUT and POST requests naming `object` that reached the server so far.
  uint64_t writes_naming(std::string_view object) const;
  // "METHOD decoded-target" of every request forwarded so far.
  std::vector<std::string> requests() const;

 private:
  struct Armed {
    std::string object;
    Fault fault = Fault::Pass;
    std::function<void()> hook;
  };

  void accept_loop();
  void serve(int client_fd);
  // Logs a complete request and, if it is the armed one, takes the arm.
  std::optional<Armed> take_arm_for(std::string_view method, const std::string& target);

  int upstream_port_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards everything below
  std::optional<Armed> armed_;
  bool fired_ = false;
  std::vector<std::string> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace velkor::platform::objstore::testing
