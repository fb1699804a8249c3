// Test servers the cloud back ends are checked against, started on 127.0.0.1 and stopped when
// the handle goes away. A server that cannot start fails the test loudly (never a skip): the
// peers are part of the machine set-up.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velkor::platform::objstore::testing {

// A child process with a pipe to its stdin (closed on stop) and one from its stdout.
class ServerProcess {
 public:
  // argv[0] is looked up on PATH. `env` entries are added to the inherited environment.
  ServerProcess(std::vector<std::string> argv, std::map<std::string, std::string> env);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  bool alive();
  // The next line of the child's stdout ("" at end of file or after `timeout_ms`).
  std::string read_line(int timeout_ms);
  // The child's stderr so far (kept in a temporary file), for failure messages.
  std::string stderr_text() const;
  void stop();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string stderr_path_;
  std::string pending_;
};

int free_port();
class ServerProcess;
// Waits until 127.0.0.1:port accepts connections; gives up early when `process` has ended.
bool wait_for_port(int port, int timeout_ms, ServerProcess* process = nullptr);
std::string source_dir();  // the repository root (VELKOR_SOURCE_DIR)

// moto serving S3 with signature checks on: an IAM user with full S3 rights was created and
// `bucket` exists.
struct MotoServer {
  std::unique_ptr<ServerProcess> process;
  std::string endpoint;  // http://127.0.0.1:port
  std::string access_key_id;
  std::string secret_access_key;
  std::string error;  // set when the server did not start
};
MotoServer start_moto(const std::vector<std::string>& buckets);

// azurite's blob service (in memory) with the well-known development account.
struct AzuriteServer {
  std::unique_ptr<ServerProcess> process;
  std::string endpoint;  // http://127.0.0.1:port/devstoreaccount1
  std::string error;
  bool missing = false;  // azurite is not installed here: its tests are skipped, not failed
};
AzuriteServer start_azurite();

// The fake GCS JSON-API server of this test tree.
struct FakeGcsServer {
  std::unique_ptr<ServerProcess> process;
  std::string endpoint;  // http://127.0.0.1:port
  std::string error;
};
// `extra_args` are passed to the server (e.g. the public key its token endpoint checks).
FakeGcsServer start_fake_gcs(const std::vector<std::string>& buckets, const std::vector<std::string>& extra_args = {});

}  // namespace velkor::platform::objstore::testing
