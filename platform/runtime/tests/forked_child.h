// Runs a check in a forked child process, for tests of what a fork leaves to the child.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace velkor::platform::runtime::testing {

// Forks; the child runs `check` and ends at once with the code it returns, running no
// destructor of the parent's. The child's exit code, 128 + the signal that ended it, or -1 when it
// has not ended after `limit` (it is then killed: a hang).
inline int in_forked_child(const std::function<int()>& check,
                           std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check());
  if (pid < 0) return -2;
  const auto status_of = [](int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); };
  // Woken as the child ends rather than after a sleep: on a busy host each short sleep costs a
  // wait for the scheduler, which a test forking hundreds of times would pay again and again.
  if (const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&ended, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    int status = 0;
    if (ready > 0 && waitpid(pid, &status, 0) == pid) return status_of(status);
  } else {
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(1)) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return status_of(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace velkor::platform::runtime::testing
