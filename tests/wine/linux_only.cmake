# The tests of behaviour that only the Linux program has, skipped for the Windows program
# under Wine: linux_only(PATTERN REASON) for each, PATTERN a regular expression for the
# test's whole name as ctest lists it, REASON without a semicolon (which would end it as a
# CMake list item and give the rows after it the wrong reasons). Every other end-to-end test
# applies to both programs and runs against both.
linux_only("terminal\\.a_line_longer_than_the_pane_is_read_whole"
           "Wine's console breaks a line at the pane's width itself, as a Windows console does, so tmux cannot join it again")
linux_only("terminal\\.a_line_ended_by_ctrl_d_is_not_joined_to_the_next"
           "a line ended by Ctrl-D without Enter is a POSIX terminal's, where a Windows console ends a line only at Enter")
linux_only("terminal\\.the_own_terminal_is_refused_as_the_port_and_left_as_it_was"
           "the program's own terminal as its port, by the names /dev/tty and /dev/pts/N, which a Windows console has not")
linux_only("terminal\\.a_terminal_closed_under_the_program_leaves_the_device_released"
           "Wine ends the program at once when its terminal hangs up (SIGHUP), where Windows sends the close event that this test stands for")
linux_only("terminal\\.try_script_ctrl_c_in_a_write_back_reaches_the_program_alone"
           "scripts/try is the Linux program's quick start: its trap and the terminal's process group are POSIX's")
linux_only("terminal\\.several_ports_each_have_a_line_drawn_in_place_and_gone_before_the_summary"
           "Wine's console shows the cursor sequences that draw a line over in place as text, where a Windows console with virtual terminal processing moves the cursor")
linux_only("descriptors\\..*"
           "counts the Linux program's descriptors in /proc")
linux_only("session_leader\\..*"
           "a hang-up of the controlling terminal, SIGHUP to a session leader, is POSIX's")
linux_only("low_latency\\..*"
           "the low-latency request of Linux's serial drivers (TIOCSSERIAL)")
linux_only("commands/image_file_wait\\.ends_at_an_interrupt/show_a_pipe"
           "/dev/stdin under Wine names the wine server's own standard input (/dev/null), which the program refuses as a device, not the program's pipe")
linux_only("image_file_wait\\.a_fifo_waits_for_its_writer"
           "Wine opens a FIFO without waiting for a writer, and a read before the writer comes gives the end at once (0 bytes)")
linux_only("interrupt_before_a_wait\\..*"
           "the interrupt raised by a stand-in for Linux's serial driver (LD_PRELOAD)")
linux_only("list\\..*"
           "the ports of a folder made to look like the machine's root, where the Windows program lists the registry's")
linux_only("save\\.the_new_file_is_flushed_to_disk_before_it_takes_the_name"
           "watches the flush and the rename with strace, where under Wine the rename is made by the wine server, a process the trace does not follow")
linux_only("one_shot_port\\.the_own_terminal_is_refused_with_a_reason_of_its_own"
           "the program's own terminal given as the port by the name /dev/stdin, which a Windows console has not")
linux_only("started/closed_stream\\.never_becomes_the_port/with_(standard_output|both)_closed"
           "standard output closed at the start: Wine itself takes the free descriptor 1 while it starts (for the current folder) and gives the program that as its standard output, which no write can go to")
linux_only("exclusive\\..*"
           "the Linux program's exclusive mode and lock on the terminal (TIOCEXCL, flock), where Windows opens a port for one program at a time, which Wine does not model (a second Windows program opens it too)")
linux_only("port_settings\\..*"
           "the terminal settings found (termios) put back at the close, where Wine makes the settings from the control block (DCB) that the Windows program puts back")
linux_only("trace\\.a_write_taken_in_pieces_shows_them_and_a_repeat_is_counted_once"
           "a write taken in part by a stand-in for Linux's serial driver (LD_PRELOAD)")
linux_only("fleet_links\\..*"
           "a symbolic link to the device and its target, which the Windows program sees as two names")
