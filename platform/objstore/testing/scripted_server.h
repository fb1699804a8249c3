// ScriptedServer: a loopback HTTP server (127.0.0.1, a free port) that answers each connection
// with the next line of a script, for tests of the cloud back ends' HTTP layer against servers
// that misbehave: stall, flood, trickle, or answer with a status of the script's choosing.
//
// Usage:
//   ScriptedServer server({"503", "200 done"});   // a 503, then 200 with the body "done"
//   http::Request req;
//   req.url = server.url();                        // http://127.0.0.1:<port>/x
//   ... send it ...
//   EXPECT_EQ(server.requests(), 2);
//
// Script lines, one per connection (the last one repeats):
//   "NNN body"           status NNN with that body and its length stated
//   "stall"              reads the request and never answers (the connection is held open)
//   "flood NNN"          status NNN, no stated length, then bytes until the client hangs up
//   "flood NNN LENGTH"   the same with a stated length of LENGTH bytes (which may lie)
//   "trickle"            status 200 stating 1 MiB, then one byte every 100 ms until the client
//                        hangs up
//   "raw TEXT"           TEXT as it is, then the connection is closed
// A flood ends after 1 GiB even when the client never hangs up. Connections are served one at a
// time, in the order they arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkor::platform::objstore::testing {

// A TCP socket listening on 127.0.0.1 at a free port, with the accept queue `backlog`.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener listen_on_loopback(int backlog);

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:<port>"; `url` adds the path "/x".
  std::string endpoint() const;
  std::string url() const { return endpoint() + "/x"; }
  int requests() const { return requests_; }
  // Ends the server once the connection in hand is served; the counts below are then final.
  void stop();
  // Body bytes the kernel took from the server so far (what the client read, plus what the
  // sockets' buffers held when it hung up).
  uint64_t body_bytes_sent() const { return sent_; }
  // "METHOD target" of every request seen.
  std::vector<std::string> lines() const;

 private:
  void run();
  void answer(int c, const std::string& line);
  // Sends all of `data`; false once the client has hung up or the server is stopping.
  bool send_all(int c, const std::string& data, bool body);

  std::vector<std::string> script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<uint64_t> sent_{0};
  std::vector<int> held_;     // stalled connections; only the server thread touches it
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace velkor::platform::objstore::testing
