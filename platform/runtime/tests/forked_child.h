// Runs a check in a forked child process, for tests of what a fork leaves to the child.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace velkor::platform::runtime::testing {

// Forks; the child runs `check` and ends at once with the code it returns, running no
// destructor of the parent's. The child's exit code, 128 + the signal that ended it, or -1 when it
// has not ended after a minute (it is then killed: a hang).
inline int in_forked_child(const std::function<int()>& check) {
  const pid_t pid = fork();
  if (pid == 0) _exit(check());
  if (pid < 0) return -2;
  for (int waited_ms = 0; waited_ms < 60000; ++waited_ms) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace velkor::platform::runtime::testing
