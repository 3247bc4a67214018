// The file system as the store uses it, for store/ alone (and its test), in what both
// systems mean: what a name is, reading a file whole, the file a save replaces, whether a
// file can be made beside it, and replacing it in one step, so that a save that fails or
// is killed leaves the old file whole. Names are UTF-8 on both systems. What both do
// alike is in store/replace.cpp; each system's part, and how the new file stays out of
// the way of other saves until it takes its name, is behind store/new_file.h.
//
// Every function that can fail returns -1 with errno set.
#pragma once

#include <cstddef>
#include <string>

// What a name is (its links followed): nothing there (or nothing that can be looked
// at), a regular file, a folder, a device (a serial port, a disk), a FIFO, or something
// else (a socket).
enum class file_kind { none, regular, folder, device, fifo, other };

// How many of path's bytes name the file as the file system stores it: all of them on
// POSIX; on Windows a name's last blanks and dots are dropped ("beacon.hex " is the file
// beacon.hex), so that a name is judged by the file it makes.
size_t stored_length(const char* path);
file_kind kind_of(const char* path);

// Reads path into buf, which has room for max bytes; the count read, or -1. Only
// max bytes are kept; *longer tells whether the file held more. With only_regular,
// anything but a regular file is refused once it is open, -1 with *only_regular
// telling what it is (regular otherwise); it is opened without waiting, so that a FIFO
// that nothing writes is refused at once, not waited on. Without only_regular a FIFO or
// a pipe is read to its end; the wait for its writer and its bytes ends once file_stop
// (store/store.h) is set, -1 with errno EINTR.
long read_whole(const char* path, char* buf, size_t max, bool* longer,
                file_kind* only_regular = nullptr);

// The file that a save to path replaces: path, or when path is a symbolic link, the
// name at the end of its links, which need not exist. ELOOP after 40 links (Windows
// takes a link as it is).
int save_target(const char* path, std::string& target);

// 0 when a file can be created beside target, in its folder (one is made and removed).
int can_create_beside(const std::string& target);

// Replaces target with the n bytes of text in one step: the temporary files that killed
// saves to target left are removed, a new file is written beside it, flushed to the
// disk and given target's name, and the folder's entry flushed too. The new file has the
// mode of the file it replaces (else what the umask leaves). On a failure nothing of the
// new file is left, and *step says which step failed: "cannot create a file in its
// folder", "cannot write", "cannot flush to disk" or "cannot replace".
int replace_file(const std::string& target, const char* text, size_t n, const char** step);
