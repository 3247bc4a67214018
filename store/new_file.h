// The system's part of the store's file system, behind store/replace.h: for store/ alone
// and its test. Each system has a source of its own (store/replace_posix.cpp,
// store/replace_win32.cpp); what both do alike is in store/replace.cpp.
//
// The new file has no name while it is written where the file system allows it
// (O_TMPFILE), so that a save killed then leaves nothing. It gets a temporary name,
// "DIR/.BASE.pinfinch-PID-N" beside DIR/BASE (BASE cut to its first 200 bytes), for
// the instant before the rename, and from the start where the file system has no
// unnamed files. Its save holds a lock (flock) on it until it has the file's name, so
// a temporary file whose lock can be taken is one whose save has died, and the next
// save to the same file removes it.
//
// On Windows the new file has a temporary name from the start, and it is open for
// this program alone until it takes the file's name (MoveFileExW, replacing and
// written through, after FlushFileBuffers): a temporary file that can be removed is
// one whose save has died. Names that are links are taken as they are.
//
// What is Linux's own here, and what another POSIX system would use instead: the
// unnamed file (O_TMPFILE) and its naming through /proc/self/fd (linkat with
// AT_SYMLINK_FOLLOW, or AT_EMPTY_PATH); a BSD or macOS build takes the named temporary
// file and rename, which this code already falls back to.
//
// Every function that can fail returns -1 with errno set.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "store/replace.h"

// --- What both systems share (store/replace.cpp) -----------------------------------

// How every temporary name for DIR/BASE begins: ".BASE.pinfinch-", BASE cut to its first
// 200 bytes.
std::string temp_start(const char* target);

// This process's temporary name number k for target, "DIR/.BASE.pinfinch-PID-k", into
// out (PATH_MAX bytes). ENAMETOOLONG when it does not fit.
int temp_name(const char* target, int k, char* out);

// Whether a folder's entry is a temporary name that begins with start: start, a number,
// "-", a number, and nothing more.
bool is_temp_name(const std::string& entry, const std::string& start);

// --- What each system gives --------------------------------------------------------

// The length of path's folder, its last separator included; 0 for a bare name.
int folder_length(const char* path);

// This process's number, as the temporary names carry it.
long process_id();

// path opened for reading, as read_whole opens it (only_regular: refused, -1, when it is
// no regular file, *only_regular telling what it is); the system's handle or -1.
std::intptr_t open_to_read(const char* path, file_kind* only_regular);
// Up to n bytes of h into to: how many (0 at the end), or -1.
long read_some(std::intptr_t h, char* to, size_t n);
void close_read(std::intptr_t h);

// The mode a new file gets: that of the file it replaces, else what the umask leaves.
// The new file is given exactly this mode, whatever the umask would strip from it.
mode_t mode_for(const char* path);

// save_target into a buffer of PATH_MAX bytes.
int follow_links(const char* path, char* target);

// A new file being written for a target, before it takes the target's name.
struct new_file {
  int fd = -1;              // the C library's descriptor of it, on Windows too
  char name[PATH_MAX] = ""; // its temporary name; empty while it has none
};

// Opens an unnamed file, locked, in target's folder. 1, with nothing opened, when
// the file system (or the kernel) has no unnamed files.
int open_unnamed(const char* target, mode_t mode, new_file& f);

// Creates a file, locked, under a temporary name in target's folder.
int open_named(const char* target, mode_t mode, new_file& f);

// A new file for target: unnamed where the file system allows it, else under a
// temporary name.
int open_new(const char* target, mode_t mode, new_file& f);

// Writes n bytes of text into f.
int write_new(new_file& f, const char* text, size_t n);

// Flushes what f holds to the disk.
int flush_new(new_file& f);

// Gives the written and flushed file the name target in one step (a temporary name
// first, when it has none), then closes it.
int put_in_place(new_file& f, const char* target);

// Flushes the folder's entry for the renamed file to disk. The new file is in place
// whatever this gives, so a failure here is not one of the save.
void sync_folder(const char* target);

// Closes f and removes its temporary name, if it has one.
void discard(new_file& f);

// Removes the temporary files in target's folder that saves to target left when
// they were killed; those of saves still running stay.
void remove_stale(const char* target);
