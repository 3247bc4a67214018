// Replacing a file atomically, for store/ alone (and its test): the links followed
// to the file itself, a new file written beside that file and given its name in one
// step, and the temporary files of saves that were killed taken away.
//
// The new file has no name while it is written where the file system allows it
// (O_TMPFILE), so that a save killed then leaves nothing. It gets a temporary name,
// "DIR/.BASE.pinfinch-PID-N" beside DIR/BASE (BASE cut to its first 200 bytes), for
// the instant before the rename, and from the start where the file system has no
// unnamed files. Its save holds a lock (flock) on it until it has the file's name, so
// a temporary file whose lock can be taken is one whose save has died, and the next
// save to the same file removes it.
//
// Every function that can fail returns -1 with errno set.
#pragma once

#include <climits>
#include <sys/types.h>

// The file that a save to path replaces: path, or when path is a symbolic link, the
// name at the end of its links, which need not exist. ELOOP after 40 links.
int follow_links(const char* path, char* target /* PATH_MAX bytes */);

// A new file being written for a target, before it takes the target's name.
struct new_file {
  int fd = -1;
  char name[PATH_MAX] = ""; // its temporary name; empty while it has none
};

// Opens an unnamed file, locked, in target's folder. 1, with nothing opened, when
// the file system (or the kernel) has no unnamed files.
int open_unnamed(const char* target, mode_t mode, new_file& f);

// Creates a file, locked, under a temporary name in target's folder.
int open_named(const char* target, mode_t mode, new_file& f);

// Gives the written and flushed file the name target in one step (a temporary name
// first, when it has none), then closes it.
int put_in_place(new_file& f, const char* target);

// Closes f and removes its temporary name, if it has one.
void discard(new_file& f);

// Removes the temporary files in target's folder that saves to target left when
// they were killed; those of saves still running stay.
void remove_stale(const char* target);
