# The tests of behaviour that only the Linux program has, skipped for the Windows program
# under Wine: linux_only(PATTERN REASON) for each, PATTERN a regular expression for the
# test's whole name as ctest lists it. Every other end-to-end test applies to both
# programs and runs against both.
linux_only("terminal\\..*"
           "runs the program in a terminal of tmux, which Wine makes no Windows console of")
linux_only("descriptors\\..*"
           "counts the Linux program's descriptors in /proc")
linux_only("session_leader\\..*"
           "a hang-up of the controlling terminal, SIGHUP to a session leader, is POSIX's")
linux_only("low_latency\\..*"
           "the low-latency request of Linux's serial drivers (TIOCSSERIAL)")
linux_only("(commands/)?image_file_wait\\..*"
           "an image file that is a FIFO or a pipe, and the Linux program's descriptors in /proc")
linux_only("interrupt_before_a_wait\\..*"
           "the interrupt raised by a stand-in for Linux's serial driver (LD_PRELOAD)")
linux_only("list\\..*"
           "the ports of a folder made to look like the machine's root, where the Windows program lists the registry's")
linux_only("save\\.the_new_file_is_flushed_to_disk_before_it_takes_the_name"
           "watches the Linux program's system calls with strace")
linux_only("one_shot_port\\..*"
           "the program's own terminal given as the port, and Linux's words for it")
linux_only("bad_files\\.a_save_where_the_file_cannot_be_written_is_refused_before_the_port"
           "Linux's words: a path through a file is not a directory there, not found on Windows")
linux_only("started/closed_stream\\..*"
           "standard streams closed at the start, which Wine gives the program open")
linux_only("options\\.operands_after_port_are_ignored_and_the_cycle_runs_on_port"
           "names /dev/ttyS1, which tests/wine/pinfinch refuses to give the Windows program")
linux_only("exclusive\\..*"
           "the terminal's exclusive mode and the lock (TIOCEXCL, flock), which Wine does not model")
linux_only("port_settings\\..*"
           "the terminal settings (termios) put back at the close")
linux_only("paths/unusable_port\\..*/(regular_file|dev_null)"
           "Linux's words for a file that is no port (Inappropriate ioctl for device)")
linux_only("commands/command_output_gone\\..*_into_a_closed_pipe"
           "the end by SIGPIPE, which Windows has not")
linux_only("outputs/output_gone\\..*/a_pipe_closed_early"
           "the end by SIGPIPE, which Windows has not")
linux_only("trace\\.(a_session_shows_every_byte_on_the_line_in_order|a_write_taken_in_pieces_shows_them_and_a_repeat_is_counted_once|a_device_not_found_shows_the_waits_that_ended_empty)"
           "the trace's opening line in the words of Linux's low-latency request, and writes taken in part by a stand-in for Linux's driver")
linux_only("faults/fault_matrix\\..*|faults/lost_device\\..*|tables/commands\\..*/(numbers|refused_values|single_bytes|refusals_on_128_bytes|refusals_on_256_bytes|choice_lines)|cycle\\.(without_a_device_eleven_attempts_then_the_next_cycle_a_second_later|a_device_that_hangs_up_during_the_read_ends_the_cycle_with_its_report|a_failed_read_is_reported_the_device_released_and_nothing_kept_open|a_reopening_that_fails_ends_the_cycle_without_the_leave_sequence)"
           "types into the program on a Unix terminal, which Wine turns into a console of its own that takes no typing from the test")
