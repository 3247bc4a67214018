// Other processes of this program, as the system starts them (system/process_posix.cpp,
// system/process_win32.cpp): one for each port of a run on several ports, its standard
// output and standard error on pipes of the caller's, its standard input the caller's.
//
// A child shares the caller's console, and so its process group: an interrupt typed
// at the terminal reaches every child at once, as it reaches the caller, and each
// child ends as a run on one port ends. Nothing here sends a child a signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A started child: the system's handle of it and the reading ends of its two pipes.
struct child_process {
  std::intptr_t id = -1; // the process ID (POSIX) or the process HANDLE (Windows)
  std::intptr_t out = -1;
  std::intptr_t err = -1;
};

// How a child ended: its exit status, or the interrupt (signal) that ended it.
struct child_end {
  int status = 0;
  int signal = 0; // the signal on POSIX; 0 when it exited. On Windows an end by Ctrl-C
                  // is the status STATUS_CONTROL_C_EXIT and signal is then SIGINT.
};

// The path of the running program, for starting it again; empty after a failure.
std::string own_program();

// Puts name=value into the environment that every child is started with.
bool set_child_environment(const char* name, const char* value);

// Starts program with args (args[0] is the program's name as the child sees it).
// False, errno kept, when it could not be started.
bool start_process(const std::string& program, const std::vector<std::string>& args,
                   child_process& c);

// One read of a child's pipe: the byte count, 0 at its end, -1 after a failure (errno).
long read_pipe(std::intptr_t pipe, char* p, std::size_t n);

// Closes the reading end of a pipe.
void close_pipe(std::intptr_t pipe);

// The one name of the device that port names, for telling two names of one device
// apart: a local path with its links resolved (POSIX), a COM port's name in capitals
// without the \\.\ prefix (Windows); port itself when it is no local name
// (rfc2217://, socket://) or cannot be resolved.
std::string resolved_port(const std::string& port);

// Waits for the child to end and gives back its handle.
child_end wait_process(child_process& c);
