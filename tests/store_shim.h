// Stand-ins for the system calls a save depends on (open, flock, fsync, linkat, rename), defined in
// the store test's own executable so that the store code linked into it calls them
// first: each passes the call on to the system unless the test has armed a failure,
// and every call is noted, so that a test can see in which order a save made them.
#pragma once

#include <string>
#include <vector>

namespace shim {

// What a save asked of the system, in order: "fsync file", "fsync folder", "linkat",
// "rename".
std::vector<std::string> calls();
void clear_calls();

// The next calls of that name fail with err, without reaching the system; 0 lets them
// through again. fsync fails only for a regular file's descriptor.
void fail_fsync(int err);
void fail_linkat(int err);
void fail_rename(int err);

// With true, every open of an unnamed file (O_TMPFILE) fails with EOPNOTSUPP, as on a
// file system that has none, so that a save takes the named temporary file.
void no_unnamed_files(bool on);

// The next times calls of flock fail with err (-1: every call, as on a file system
// without locks); 0 lets them through again.
void fail_flock(int err, int times = -1);

// Just before the next rename reaches the system, what another save to the same file
// would do at that instant: remove the temporary files whose save has died
// (remove_stale). Once only.
void clean_up_before_rename();

} // namespace shim
