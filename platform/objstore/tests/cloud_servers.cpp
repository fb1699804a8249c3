/*
 * Runs storage servers as child processes for the tests and hands back their endpoints. Each start
 * function builds a command line, spawns it through ServerProcess and then finds out whether the
 * server is up: moto and the fake GCS server print their port on stdout, while azurite is given a
 * port picked beforehand and is polled by connecting to it. A failed start is reported in the
 * handle's error field, which may quote the child's stderr, and leaves endpoint empty. Destroying
 * the handle stops the child, first through its stdin and then by signals.
 */
#include "platform/objstore/tests/cloud_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velkor::platform::objstore::testing {

ServerProcess::ServerProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  char tmpl[] = "/tmp/velkor-server-XXXXXX";
  int err_fd = mkstemp(tmpl);
  stderr_path_ = tmpl;
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Stderr goes to a file and not a pipe, so a chatty child cannot block on a full pipe that
  // nobody reads.
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The child must not hold the write end of its own stdin, or closing the parent's copy would
  // never show it end of file.
  posix_spawn_file_actions_addclose(&actions, in_pipe[1]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // own group: stop() ends its children too
  // Group 0 makes the child's pid its group id, which is what lets stop() signal the group as
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so an entry in env replaces one of the same name.
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // The pointers go into env_strings, so it must be complete before this loop: a later push_back
  // could move the strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in_pipe[0]);
  // With the parent's copy of the write end closed, read_line() sees end of file once the child's
  // side is gone.
  close(out_pipe[1]);
  close(err_fd);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
}

ServerProcess::~ServerProcess() {
  stop();
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

// Buffered text is searched before the deadline is checked, so a line already received is returned
// even with no time left. Bytes after the newline stay in pending_ for the next call: reading
// "81\nab" returns "81" and keeps "ab". An empty line also returns "", just like a timeout.
std::string ServerProcess::read_line(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_fd_ < 0) return {};
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buf[4096];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::string ServerProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Only the tail is kept, because the reason for a failure tends to be printed last.
  if (s.size() > 4000) s = "..." + s.substr(s.size() - 4000);
  return s;
}

// May be called repeatedly: descriptors and pid are reset to -1 once handled.
void ServerProcess::stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    // Closing stdin asks the launcher to stop; then the group gets SIGTERM, later SIGKILL.
    for (int i = 0; i < 20; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      // Five sleeps of 50 ms give the child about 250 ms to leave by itself; SIGKILL follows after
      // about one second in total.
      if (i == 5) kill(-pid_, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Closed last, so the child can still write to its stdout while it shuts down.
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is
// closed so that the server can bind the port itself.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

bool ServerProcess::alive() {
  if (pid_ <= 0) return false;
  // A successful waitpid() reaps the child, after which its pid may be reused; pid_ is cleared so
  // that stop() does not signal it.
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool wait_for_port(int port, int timeout_ms, ServerProcess* process) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process != nullptr && !process->alive()) return false;
    // Each attempt takes a new socket, since one whose connect() failed cannot be reused portably.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string source_dir() {
  const char* d = std::getenv("VELKOR_SOURCE_DIR");
  return d != nullptr ? d : ".";
}

MotoServer start_moto(const std::vector<std::string>& buckets) {
  MotoServer s;
  std::vector<std::string> argv = {"python3", source_dir() + "/platform/objstore/tests/s3_moto_server.py"};
  for (const auto& b : buckets) argv.push_back(b);
  s.process = std::make_unique<ServerProcess>(argv, std::map<std::string, std::string>{});
  if (!s.process->started()) {
    s.error = "could not run python3 (the pyenv interpreter with moto must be on PATH)";
    return s;
  }
  std::string line = s.process->read_line(60'000);
  std::istringstream in(line);
  int port = 0;
  in >> port >> s.access_key_id >> s.secret_access_key;
  // The line holds port, key id and secret in that order. The secret is read last, so if it is
  // present the other two were read as well; a timeout gives an empty line and leaves port at 0.
  if (port == 0 || s.secret_access_key.empty()) {
    s.error = "moto did not start: " + s.process->stderr_text();
    return s;
  }
  s.endpoint = "http://127.0.0.1:" + std::to_string(port);
  return s;
}

AzuriteServer start_azurite() {
  AzuriteServer s;
  std::string bin = source_dir() + "/tools/peers/node_modules/.bin/azurite-blob";
  // Checked before spawning so that a tool that is not installed can be told apart, through
  // missing, from one that fails to start.
  if (access(bin.c_str(), X_OK) != 0) {
    s.error = bin + " is missing: run `make setup-test` (npm ci in tools/peers)";
    s.missing = true;
    return s;
  }
  int port = free_port();
  s.process = std::make_unique<ServerProcess>(
      std::vector<std::string>{bin, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port), "--inMemoryPersistence",
                               "--disableTelemetry", "--silent", "--skipApiVersionCheck"},
      std::map<std::string, std::string>{});
  if (!s.process->started() || !wait_for_port(port, 60'000, s.process.get())) {
    s.error = "azurite did not start: " + s.process->stderr_text();
    return s;
  }
  s.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/devstoreaccount1";
  return s;
}

FakeGcsServer start_fake_gcs(const std::vector<std::string>& buckets, const std::vector<std::string>& extra_args) {
  FakeGcsServer s;
  std::vector<std::string> argv = {"/usr/bin/python3", source_dir() + "/platform/objstore/tests/fake_gcs/fake_gcs.py"};
  for (const auto& a : extra_args) argv.push_back(a);
  for (const auto& b : buckets) argv.push_back(b);
  s.process = std::make_unique<ServerProcess>(argv, std::map<std::string, std::string>{});
  std::string line = s.process->read_line(30'000);
  // No started() check is needed: if the spawn failed, read_line() returns "", atoi() makes that
  // 0, and the error branch is taken.
  int port = std::atoi(line.c_str());
  if (port == 0) {
    s.error = "fake GCS did not start: " + s.process->stderr_text();
    return s;
  }
  s.endpoint = "http://127.0.0.1:" + std::to_string(port);
  return s;
}

}  // namespace velkor::platform::objstore::testing
