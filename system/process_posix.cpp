// Other processes of this program on POSIX: posix_spawn, with the pipes' writing ends as
// the child's descriptors 1 and 2.
#include "system/errno_kept.h"
#include "system/process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Closes both ends of each pipe given, errno kept.
void close_pipes(int (&a)[2], int (&b)[2]) {
  const errno_kept kept;
  for (int fd : {a[0], a[1], b[0], b[1]})
    if (fd >= 0) close(fd);
}

} // namespace

std::string own_program() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

bool set_child_environment(const char* name, const char* value) {
  return setenv(name, value, 1) == 0;
}

bool start_process(const std::string& program, const std::vector<std::string>& args,
                   child_process& c) {
  // Close-on-exec, so that no other child inherits these ends: a pipe stays open while
  // any process holds its writing end, and its reader would wait for that one too.
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    close_pipes(out, err);
    return false;
  }
  posix_spawn_file_actions_t actions;
  int e = posix_spawn_file_actions_init(&actions);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (e == 0) e = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  out[1] = err[1] = -1;
  if (e != 0) {
    errno = e;
    close_pipes(out, err);
    return false;
  }
  c.id = pid;
  c.out = out[0];
  c.err = err[0];
  return true;
}

std::string resolved_port(const std::string& port) {
  if (port.find("://") != std::string::npos) return port;
  char path[PATH_MAX];
  if (realpath(port.c_str(), path) == nullptr) return port;
  return path;
}

long read_pipe(std::intptr_t pipe, char* p, std::size_t n) {
  for (;;) {
    const ssize_t r = read(static_cast<int>(pipe), p, n);
    // An interrupt handled on this thread: the child's end tells what became of it.
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

void close_pipe(std::intptr_t pipe) {
  close(static_cast<int>(pipe));
}

child_end wait_process(child_process& c) {
  int status = 0;
  pid_t r;
  do
    r = waitpid(static_cast<pid_t>(c.id), &status, 0);
  while (r < 0 && errno == EINTR);
  c.id = -1;
  child_end end;
  if (r < 0) {
    end.status = 1;
    return end;
  }
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  return end;
}
