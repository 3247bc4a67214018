// The file system on POSIX: reading a file, and replacing one atomically: the links
// followed, the new file with or without a name, the rename, and the temporary files
// of saves that were killed.
#include "store/new_file.h"

#include "system/errno_kept.h"

#include "store/store.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int max_links = 40;    // the kernel's own limit for one path
constexpr int names_tried = 100; // temporary names of this process tried in turn

// target's folder as a path of its own: "." for a bare name.
void folder_of(const char* target, char* out) {
  const int n = folder_length(target);
  if (n == 0)
    std::snprintf(out, PATH_MAX, ".");
  else
    std::snprintf(out, PATH_MAX, "%.*s", n, target);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock that tells later saves this file's save is alive, and checks that
// the name is still this file's. False when a later save took the file for a stale
// one in the moment before the lock: that save holds the lock or has removed the name.
bool lock_named(int fd, const char* name) {
  // On a file system without locks no save can tell a stale file, and none is removed.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat mine, now;
  return fstat(fd, &mine) == 0 && lstat(name, &now) == 0 && same_file(mine, now);
}

// Gives the new file exactly mode: open applies the umask to the mode it is given, and
// the file being replaced may have bits the umask strips.
int give_mode(int fd, mode_t mode) {
  if (fchmod(fd, mode) == 0) return 0;
  const errno_kept kept;
  close(fd);
  return -1;
}

// Links the unnamed file to name: through /proc, which any user may do, or, where no
// /proc is mounted, by the descriptor itself, which older kernels allow privileged
// users alone.
int link_unnamed(int fd, const char* name) {
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH);
}

// Gives the unnamed file f the first of this process's temporary names that is free.
int name_unnamed(new_file& f, const char* target) {
  for (int k = 0; k < names_tried; ++k) {
    if (temp_name(target, k, f.name) != 0) break;
    if (link_unnamed(f.fd, f.name) == 0) return 0;
    if (errno != EEXIST) break;
  }
  f.name[0] = '\0';
  return -1;
}

// Removes path when it is a regular file that no save holds the lock of.
void remove_if_stale(const char* path) {
  struct stat before;
  // Nothing but a regular file is opened: a device could act on the opening.
  if (lstat(path, &before) != 0 || !S_ISREG(before.st_mode)) return;
  // Some network file systems lock only what is open for writing.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open(path, O_RDWR | flags);
  if (fd < 0 && errno == EACCES) fd = open(path, O_RDONLY | flags);
  if (fd < 0) return;
  struct stat now;
  if (fstat(fd, &now) == 0 && same_file(before, now) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      lstat(path, &now) == 0 && same_file(before, now))
    unlink(path);
  close(fd);
}

} // namespace

size_t stored_length(const char* path) {
  return std::strlen(path);
}

int folder_length(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? static_cast<int>(slash - path) + 1 : 0;
}

long process_id() {
  return static_cast<long>(getpid());
}

file_kind kind_of(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return file_kind::none;
  if (S_ISREG(st.st_mode)) return file_kind::regular;
  if (S_ISDIR(st.st_mode)) return file_kind::folder;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return file_kind::device;
  if (S_ISFIFO(st.st_mode)) return file_kind::fifo;
  return file_kind::other;
}

namespace {

// Waits until fd has bytes to read or has ended (a FIFO's writer gone): 0, or -1 with
// errno (EINTR once file_stop is set). A regular file is ready at once; a FIFO opened
// without waiting is ready only once a writer has come. Signals are held back while the
// flag is tested and let in only inside the wait, so that one that comes just before
// the wait ends it instead of being missed.
int wait_readable(int fd) {
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  struct pollfd p = {fd, POLLIN, 0};
  int r = 0;
  do {
    if (file_stop != 0) {
      r = -1;
      errno = EINTR;
      break;
    }
    r = ppoll(&p, 1, nullptr, &before);
  } while (r < 0 && errno == EINTR);
  const errno_kept kept;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return r < 0 ? -1 : 0;
}

} // namespace

std::intptr_t open_to_read(const char* path, file_kind* only_regular) {
  // Opened without waiting: a FIFO's opening would wait for a writer where no interrupt
  // is seen; its wait is wait_readable's.
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  if (only_regular != nullptr) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const errno_kept kept;
      close(fd);
      return -1;
    }
    *only_regular = S_ISREG(st.st_mode)    ? file_kind::regular
                    : S_ISDIR(st.st_mode)  ? file_kind::folder
                    : S_ISFIFO(st.st_mode) ? file_kind::fifo
                                           : file_kind::other;
    if (*only_regular != file_kind::regular) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

long read_some(std::intptr_t h, char* to, size_t n) {
  const int fd = static_cast<int>(h);
  for (;;) {
    if (wait_readable(fd) != 0) return -1;
    const ssize_t r = read(fd, to, n);
    // Retried, after a signal too: the wait gives up once file_stop is set.
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return static_cast<long>(r);
  }
}

void close_read(std::intptr_t h) {
  close(static_cast<int>(h));
}

mode_t mode_for(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0) return st.st_mode & 07777;
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

int open_new(const char* target, mode_t mode, new_file& f) {
  const int r = open_unnamed(target, mode, f);
  return r == 1 ? open_named(target, mode, f) : r;
}

int write_new(new_file& f, const char* text, size_t n) {
  while (n > 0) {
    ssize_t r = write(f.fd, text, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    text += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

int flush_new(new_file& f) {
  return fsync(f.fd);
}

void sync_folder(const char* target) {
  char dir[PATH_MAX];
  folder_of(target, dir);
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

int follow_links(const char* path, char* target) {
  const int n = std::snprintf(target, PATH_MAX, "%s", path);
  if (n < 0 || n >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int hops = 0;; ++hops) {
    struct stat st;
    // A name that cannot be looked at is taken as it is: the steps that use it say why.
    if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    if (hops == max_links) {
      errno = ELOOP;
      return -1;
    }
    char to[PATH_MAX];
    const ssize_t k = readlink(target, to, sizeof to - 1);
    if (k < 0) return -1;
    to[k] = '\0';
    // A relative link is read from the link's own folder.
    char next[PATH_MAX];
    const int m = std::snprintf(next, sizeof next, "%.*s%s",
                                to[0] == '/' ? 0 : folder_length(target), target, to);
    if (m < 0 || m >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(target, next, static_cast<size_t>(m) + 1);
  }
}

int open_unnamed(const char* target, mode_t mode, new_file& f) {
  char folder[PATH_MAX];
  folder_of(target, folder);
  const int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  // EISDIR: a kernel older than O_TMPFILE, which takes it for a folder opened to write.
  if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR ? 1 : -1;
  if (give_mode(fd, mode) != 0) return -1;
  // Nobody else can reach the file yet, so the lock is free; it counts from the moment
  // the file has a temporary name. A file system without locks leaves it unlocked.
  flock(fd, LOCK_EX | LOCK_NB);
  f.fd = fd;
  f.name[0] = '\0';
  return 0;
}

int open_named(const char* target, mode_t mode, new_file& f) {
  for (int k = 0; k < names_tried; ++k) {
    if (temp_name(target, k, f.name) != 0) break;
    const int fd = open(f.name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) break;
    if (give_mode(fd, mode) != 0) {
      const errno_kept kept;
      unlink(f.name);
      break;
    }
    if (lock_named(fd, f.name)) {
      f.fd = fd;
      return 0;
    }
    close(fd); // the later save that took it removes it
    errno = EEXIST;
  }
  f.name[0] = '\0';
  return -1;
}

int put_in_place(new_file& f, const char* target) {
  if (f.name[0] == '\0' && name_unnamed(f, target) != 0) return -1;
  if (rename(f.name, target) != 0) return -1;
  f.name[0] = '\0';
  // The lock was held until the rename. The bytes are on disk (the caller flushed
  // them) and under their name: closing can tell nothing more about them.
  close(f.fd);
  f.fd = -1;
  return 0;
}

void discard(new_file& f) {
  // The name goes first, while the lock still tells other saves to leave it.
  if (f.name[0] != '\0') unlink(f.name);
  if (f.fd >= 0) close(f.fd);
  f.fd = -1;
  f.name[0] = '\0';
}

void remove_stale(const char* target) {
  char folder[PATH_MAX];
  folder_of(target, folder);
  const std::string start = temp_start(target);
  DIR* d = opendir(folder);
  if (d == nullptr) return; // the save itself reports what is wrong with the folder
  while (const dirent* e = readdir(d)) {
    if (!is_temp_name(e->d_name, start)) continue;
    char path[PATH_MAX];
    const int m =
        std::snprintf(path, sizeof path, "%.*s%s", folder_length(target), target, e->d_name);
    if (m > 0 && m < PATH_MAX) remove_if_stale(path);
  }
  closedir(d);
}
