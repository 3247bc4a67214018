# The scenarios that scripts/vm-test runs on the kernel's own serial drivers, each in a
# virtual machine of its own with the simulated device on the host behind the guest's port.
# This file is read by the host (bash, for device_NAME and after_NAME) and by the guest
# (busybox sh, for scenario_NAME), so it keeps to POSIX sh.
#
# A scenario NAME is up to three functions:
#   device_NAME    (host, optional) the simulated device's options beyond the usual
#                  --line-time --file
#   scenario_NAME  (guest) runs the program on $PORT and checks what it printed, its status,
#                  and the port as it was found after every run
#   after_NAME     (host, optional) checks the simulated device's file and log
# Both sides report with ok and fail; what the guest says with tell KEY VALUE the host reads
# with told KEY. A guest that lacks what a check needs says so with skip REASON: its scenario
# counts as skipped unless a check failed.
#
# In the guest: DRIVER is 8250 (the 16550 UART, PORT /dev/ttyS1) or ftdi (an FTDI USB
# adapter through ftdi_sio, PORT /dev/ttyUSB0).

# The scenarios of each driver, in the order they are listed (scripts/vm-test runs those of
# every driver).
scenarios_of() {
  echo oneshot_4800 oneshot_9600 session no_device falls_silent busy killed_mid_read \
    found_clocal port_as_found close_waits list_opens_nothing
  [ "$1" = 8250 ] && echo lines_watched stopped_output
  [ "$1" = ftdi ] && echo unplugged_oneshot unplugged_session
  return 0
}

# --- Reports (both sides) -----------------------------------------------------------------

failures=0
ok() { echo "vm: ok   $*"; }
fail() {
  echo "vm: FAIL $*"
  failures=$((failures + 1))
}
skip() { echo "vm: skip $*"; }
# check WHAT COMMAND...: ok or fail, by the command's status.
check() {
  what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
# expect_status WHAT WANT: the status of the last run.
expect_status() {
  if [ "$status" = "$2" ]; then ok "$1: status $2"; else fail "$1: status $status, not $2"; fi
}
has() { grep -qF -- "$2" "$1"; }

# --- The guest's runs ------------------------------------------------------------------------

# Every run is bounded: a program that hangs is ended, and its run fails.
bound=90

# What the program must find again after every run: the terminal settings, one a line, the
# driver's serial flags, and the adapter's latency timer.
port_state() {
  stty -a -F "$PORT" 2>/dev/null | tr ' ;' '\n\n' | grep .
  guest-tool flags "$PORT"
  if [ "$DRIVER" = ftdi ]; then
    echo "latency_timer $(cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer)"
  fi
}

# The 8250's modem lines as they change: a kprobe on the driver's writes to the UART's
# registers records every value written to the modem control register (the port, and the
# lines as its bits: DTR 1, RTS 2) as it happens, so a pulse that is over before /proc is
# read shows too. init sets it up (watch_setup).
tracing=/sys/kernel/tracing
watch_event=$tracing/events/pinfinch/mcr
watch_setup() {
  { [ -d $tracing/events ] || mount -t tracefs tracefs $tracing; } &&
    echo "p:pinfinch/mcr 0x$(port_writer) port=%di:x64 register=%si:u32 value=%dx:u32" \
      >$tracing/kprobe_events &&
    echo 'register == 4' >$watch_event/filter
}
# The address of the 8250 driver's own io_serial_out: the early console has one of the same
# name, so the nearest to the driver's serial8250_do_set_mctrl.
port_writer() {
  driver=$(sed -n 's/ T serial8250_do_set_mctrl$//p' /proc/kallsyms)
  best=""
  for at in $(sed -n 's/ t io_serial_out$//p' /proc/kallsyms); do
    d=$((0x$at - 0x$driver))
    [ "$d" -ge 0 ] || d=$((-d))
    if [ -z "$best" ] || [ "$d" -lt "$nearest" ]; then
      best=$at
      nearest=$d
    fi
  done
  echo "$best"
}
# watch_lines: the record starts afresh.
watch_lines() {
  [ -d $watch_event ] || return 0
  echo 0 >$tracing/tracing_on
  : >$tracing/trace
  echo 1 >$watch_event/enable
  echo 1 >$tracing/tracing_on
}
# lines_seen: the values written since watch_lines, "PORT VALUE" a line; the record stops.
lines_seen() {
  echo 0 >$tracing/tracing_on
  sed -n 's/.* port=\(0x[0-9a-f]*\) register=4 value=\([0-9]*\).*/\1 \2/p' $tracing/trace
}
# The values of lines_seen that lower DTR or RTS on a port where both were raised.
drops() {
  awk '{ both = $2 % 2 && int($2 / 2) % 2
         if (up[$1] && !both) print "port " $1 " MCR " $2
         up[$1] = both }'
}

# The modem lines, read without opening the port (an opening raises them again). The 8250
# shows what it drives in /proc, and the watcher every change while the program ran; ftdi_sio
# logs every change of DTR and RTS (dyndbg).
lines_kept() {
  if [ "$DRIVER" = 8250 ]; then
    if [ -d $watch_event ]; then
      lines_seen >"/tmp/$1.lines"
      if [ -s "/tmp/$1.lines" ] && [ -z "$(drops <"/tmp/$1.lines")" ]; then
        ok "$1: DTR and RTS never dropped ($(wc -l <"/tmp/$1.lines") writes of the modem lines seen as they happened)"
      elif [ -s "/tmp/$1.lines" ]; then
        fail "$1: DTR or RTS dropped while it ran: $(drops <"/tmp/$1.lines" | tr '\n' ' ')"
      else
        fail "$1: the watcher saw no write of the modem lines at all"
      fi
    else
      skip "$1: no kprobe on the 8250's register writes in this kernel, the modem lines were not watched"
    fi
    serial=$(grep '^1:' /proc/tty/driver/serial)
    case $serial in
    *RTS*DTR*) ok "$1: DTR and RTS still raised after the close" ;;
    *) fail "$1: DTR or RTS dropped by the close: $serial" ;;
    esac
  elif dmesg | grep -q 'DTR LOW\|RTS LOW'; then
    fail "$1: DTR or RTS dropped: $(dmesg | grep 'update_mctrl' | tr '\n' ' ')"
  else
    ok "$1: DTR and RTS not dropped"
  fi
}

# The port as the run found it: the same terminal settings but for hang-up on close, which
# the program leaves off, and the same serial flags and latency timer.
as_found() {
  port_state >"/tmp/$1.after"
  sed 's/^-hupcl$/hupcl/' "/tmp/$1.before" >"/tmp/$1.b"
  sed 's/^-hupcl$/hupcl/' "/tmp/$1.after" >"/tmp/$1.a"
  if diff "/tmp/$1.b" "/tmp/$1.a" >"/tmp/$1.diff"; then
    ok "$1: the port as it was found (stty -a, serial flags$([ "$DRIVER" = ftdi ] && echo ", latency timer"))"
  else
    fail "$1: the port is not as it was found:"
    sed 's/^/vm: | /' "/tmp/$1.diff"
  fi
  check "$1: hang-up on close left off" grep -qx -- -hupcl "/tmp/$1.after"
}

# before_run NAME: the port as a run finds it, and the driver's log and the 8250's watcher
# from then on alone.
before_run() {
  port_state >"/tmp/$1.before"
  dmesg -c >/dev/null
  [ "$DRIVER" != 8250 ] || watch_lines
}

# wait_for_text FILE TEXT: until FILE holds TEXT, for at most ten seconds.
wait_for_text() {
  i=0
  while ! has "$1" "$2" && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
}

# run NAME ARGUMENT...: pinfinch with those arguments, its output in /tmp/NAME.out and
# /tmp/NAME.err, its status in $status; then the port must be as it was found.
run() {
  name=$1
  shift
  before_run "$name"
  timeout -s KILL "$bound" pinfinch "$@" >"/tmp/$name.out" 2>"/tmp/$name.err"
  status=$?
  after_run "$name"
}

# after_run NAME: the checks after every run: not ended by the bound, the modem lines still
# raised, the port as it was found.
after_run() {
  [ "$status" -lt 124 ] || fail "$1: ended by the bound of $bound s or a signal (status $status)"
  lines_kept "$1"
  as_found "$1"
}

# Shows a run's output, for a failure's context.
show_run() {
  for f in out err; do
    [ -s "/tmp/$1.$f" ] && awk -v p="vm: | $1.$f: " '{ print p $0 }' "/tmp/$1.$f"
  done
  return 0
}

# run_on_terminal NAME SECONDS TEXT COUNT INPUT ARGUMENT...: pinfinch at a terminal of its
# own, typing INPUT, until it has shown TEXT COUNT times (then Ctrl-C) or SECONDS passed.
run_on_terminal() {
  name=$1
  seconds=$2
  until=$3
  count=$4
  input=$5
  shift 5
  before_run "$name"
  printf "$input" | guest-tool terminal "$seconds" "$until" "$count" pinfinch "$@" \
    >"/tmp/$name.out" 2>"/tmp/$name.err"
  status=$?
}

# Milliseconds since the guest started.
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# tell KEY VALUE: a value for the host's checks.
tell() { echo "vm: tell $1 $2"; }

# The md5 sum of a file, for the host.
tell_md5() { tell "$1" "$(md5sum "$2" | cut -d' ' -f1)"; }

# --- The scenarios ----------------------------------------------------------------------------

# The one-shot commands at the device's speed: a save, its listing, a change, a second save,
# both files restored in turn and compared. The device ends holding the changed file.
oneshot() {
  speed=$1
  run save --speed "$speed" --save /tmp/found.hex "$PORT"
  expect_status "--save" 0
  check "--save: the handshake at $speed baud" has /tmp/save.err "Trying $speed baud."
  tell_md5 found /tmp/found.hex

  pinfinch --show /tmp/found.hex >/tmp/show.out 2>&1
  status=$?
  expect_status "--show of the saved file" 0
  check "--show: the device's call sign" has /tmp/show.out "N0CALL-9"

  run set --speed "$speed" --set call=VK1ABC-7 --set beacon-interval=60 "$PORT"
  expect_status "--set call and beacon-interval" 0

  run get --get call "$PORT"
  expect_status "--get call" 0
  check "--get: the call sign set" grep -qx VK1ABC-7 /tmp/get.out
  check "--get: speeds tried in turn" has /tmp/get.err "Trying 4800 baud."

  run changed --speed "$speed" --save /tmp/changed.hex "$PORT"
  expect_status "--save of the changed device" 0
  tell_md5 changed /tmp/changed.hex

  run restore --speed "$speed" --restore /tmp/found.hex "$PORT"
  expect_status "--restore of the first file" 0

  run same --speed "$speed" --compare /tmp/found.hex "$PORT"
  expect_status "--compare with the file restored" 0
  check "--compare: the same" has /tmp/same.out "The device holds the configuration in /tmp/found.hex"

  run differ --speed "$speed" --compare /tmp/changed.hex "$PORT"
  expect_status "--compare with the changed file" 1
  check "--compare: the call sign differs" has /tmp/differ.out "VK1ABC-7"

  run back --speed "$speed" --restore /tmp/changed.hex "$PORT"
  expect_status "--restore of the changed file" 0
  [ "$failures" -eq 0 ] || for r in save set get changed restore same differ back; do show_run $r; done
}

scenario_oneshot_4800() { oneshot 4800; }
after_oneshot_4800() { after_oneshot; }

device_oneshot_9600() { echo --speed 9600; }
scenario_oneshot_9600() { oneshot 9600; }
after_oneshot_9600() {
  after_oneshot
  check "the device ignored what came at 4800 baud" has "$SIM_LOG" "sent at 4800 baud: the device runs at 9600 baud"
}

after_oneshot() {
  check "the first save holds what the device held" test "$(told found)" = "$(md5 "$DEVICE_FOUND")"
  check "the device holds the changed file restored" test "$(told changed)" = "$(md5 "$DEVICE_FILE")"
  check "the device's call sign" test "$(device_get call)" = VK1ABC-7
  check "the device's beacon interval" test "$(device_get beacon-interval)" = 60
}

# The interactive program from a script on its standard input: two changes, then q.
scenario_session() {
  printf '\n1\nVK1ABC-7\n3\n60\nq\n' >/tmp/session.in
  run session "$PORT" </tmp/session.in
  expect_status "two changes and q" 0
  check "the first change written" has /tmp/session.out "Setting source address..."
  check "the second change written" has /tmp/session.out "Setting beacon interval..."
  check "the listing shows both" grep -q "Beacon interval:[[:space:]]*60" /tmp/session.out
  [ "$failures" -eq 0 ] || show_run session
}
after_session() {
  check "the device's call sign" test "$(device_get call)" = VK1ABC-7
  check "the device's beacon interval" test "$(device_get beacon-interval)" = 60
}

# The port as the program found it, after a run with the wire trace: the low-latency request
# taken by the driver and named so (every other run checks the port as found as well).
scenario_port_as_found() {
  run trace --trace --get call "$PORT"
  expect_status "--trace --get call" 0
  check "the trace: the driver took the low-latency request" has /tmp/trace.err "opened $PORT, low latency set"
  check "low latency off before the run" has /tmp/trace.before "low-latency off"
  [ "$failures" -eq 0 ] || show_run trace
}

# The close waits until the leave sequence has left the line: a second run straight after
# the first hears its identification a leave sequence's time after its wake-up (1 s at 4800
# baud), not two.
scenario_close_waits() {
  run first --speed 4800 --get call "$PORT"
  expect_status "the first run" 0
  run second --trace --speed 4800 --get call "$PORT"
  expect_status "the second run, straight after" 0
  wait_ms=$(awk '/sent 21  "!"/ { sent = $2 } /got  50 46/ && sent != "" { printf "%d\n", $2 - sent; exit }' /tmp/second.err)
  if [ -n "$wait_ms" ] && [ "$wait_ms" -lt 1400 ]; then
    ok "the second run's identification came $wait_ms ms after its wake-up"
  else
    fail "the second run's identification came ${wait_ms:-never} ms after its wake-up: the first run's leave sequence was still on the line"
    show_run second
  fi
}
after_close_waits() {
  check "the device heard four leave sequences whole, and nothing else but the exchanges" \
    test "$(leave_bursts_heard)" = "640, 0 ignored"
}

# The leave bursts the simulated device heard in all, and the lines of bytes it ignored.
leave_bursts_heard() {
  awk '/ leave bursts?/ { for (i = 1; i < NF; i++) if ($i == "heard") n += $(i + 1) }
       /ignored/ { ignored++ }
       END { printf "%d, %d ignored\n", n, ignored }' "$SIM_LOG"
}

# A line that takes no more bytes while the program reads: its output stopped (TCOOFF) by
# guest-tool, which holds the port open too, so that the program's close is not the port's last
# (a last close drops what is queued on a stopped line) and the queue it leaves shows. The read
# times out and the leave sequence stays in the driver's queue: the close waits for it, up to
# a bound (its line time and a reply time-out), and drops it then, so that the port is never
# let go with bytes still queued, which would reach the device at the settings put back, or
# be lost at a close that is the last. On the 8250 alone: the USB serial drivers go on sending
# while the output is stopped.
scenario_stopped_output() {
  before_run stopped
  timeout -s KILL "$bound" pinfinch --trace --save /tmp/stopped.hex "$PORT" >/tmp/stopped.out 2>/tmp/stopped.err &
  pid=$!
  wait_for_text /tmp/stopped.err "sent 52 00"
  check "the program reads the device" has /tmp/stopped.err "sent 52 00"
  guest-tool hold-output "$PORT" >/tmp/stopped.queue 2>&1
  check "guest-tool held the output until the program let go of the port" test $? -eq 0
  queue=$(cat /tmp/stopped.queue)
  tell queue "$queue"
  wait $pid
  status=$?
  expect_status "--save on a line that stopped taking bytes" 1
  check "--save: the read timed out" has /tmp/stopped.err "Error reading eeprom contents: Connection timed out"
  most=$(echo "$queue" | sed -n 's/^queued at most \([0-9]*\) bytes.*/\1/p')
  check "the leave sequence's 480 bytes were queued ($queue)" test "${most:-0}" -ge 480
  check "the port was let go with nothing queued ($queue)" \
    test "$(echo "$queue" | sed -n 's/.*, \([0-9]*\) when the port was let go$/\1/p')" = 0
  after_run stopped
  [ "$failures" -eq 0 ] || show_run stopped
}
after_stopped_output() {
  check "the device heard the opening's leave sequence alone: nothing left the line after the stop" \
    test "$(leave_bursts_heard | cut -d, -f1)" = 160
}

# Two programs on one port: the second is refused as busy while the first one reads, and the
# first finishes. Meanwhile the driver has the low-latency flag the first one asked for.
scenario_busy() {
  before_run first
  timeout -s KILL "$bound" pinfinch --trace --save /tmp/first.hex "$PORT" >/tmp/first.out 2>/tmp/first.err &
  first=$!
  wait_for_text /tmp/first.err "sent 52 00"
  check "the first program reads the device" has /tmp/first.err "sent 52 00"
  check "the driver holds the low-latency flag" sh -c "guest-tool flags $PORT | grep -q 'low-latency on'"
  if [ "$DRIVER" = ftdi ]; then
    check "the adapter's latency timer at 1 ms" test "$(cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer)" = 1
  fi
  started=$(now_ms)
  timeout -s KILL 20 pinfinch --get call "$PORT" >/tmp/second.out 2>/tmp/second.err
  status=$?
  took=$(($(now_ms) - started))
  expect_status "the second program" 1
  check "the second program: the port is busy" has /tmp/second.err "Device or resource busy"
  check "the second program gave up at once ($took ms)" test "$took" -lt 3000
  pinfinch --list >/tmp/list.out 2>/tmp/list.err
  check "--list marks the port in use" grep -qx "$PORT  (in use)" /tmp/list.out
  wait $first
  status=$?
  expect_status "the first program" 0
  after_run first
  tell_md5 first /tmp/first.hex
  [ "$failures" -eq 0 ] || { show_run first; show_run second; show_run list; }
}
after_busy() {
  check "the first program saved what the device holds" test "$(told first)" = "$(md5 "$DEVICE_FOUND")"
}

# Nothing on the line answers (the simulated device hears and stays silent): the eleven
# attempts, then the next cycle, in a bounded time.
device_no_device() { echo --silent --speed any; }
scenario_no_device() {
  started=$(now_ms)
  run_on_terminal nobody 90 "Connect Pinfinch" 2 '\n' "$PORT"
  took=$(($(now_ms) - started))
  check "the interactive program came to its next cycle within 90 s ($took ms)" test "$status" -ne 124
  attempts=$(grep -c "No programmable Pinfinch found" /tmp/nobody.out)
  check "eleven attempts ($attempts)" test "$attempts" -eq 11
  check "ended by the interrupt" has /tmp/nobody.err "ended by signal 2"
  lines_kept nobody
  as_found nobody
  [ "$failures" -eq 0 ] || show_run nobody
}
after_no_device() {
  check "the device heard eleven wake-ups, the last at 4800 baud" has "$SIM_LOG" "wake-up 11 at 4800 baud"
  check "the wake-ups alternated between the speeds" has "$SIM_LOG" "wake-up 10 at 9600 baud"
}

# The device falls silent in the middle of a read: the program gives up after one reply
# time-out (1 s) and ends with status 1 once its leave sequence is out, within a bound.
device_falls_silent() { echo --mute-after 100; }
scenario_falls_silent() {
  started=$(now_ms)
  run silent --trace --save /tmp/silent.hex "$PORT"
  took=$(($(now_ms) - started))
  expect_status "--save from a device that falls silent" 1
  check "--save: the read timed out" has /tmp/silent.err "Error reading eeprom contents: Connection timed out"
  check "--save kept no file" test ! -e /tmp/silent.hex
  check "the device answered reads before it fell silent" \
    test "$(awk '/ sent 52 / { reading = 1 } / got / && reading { n++ } END { print n + 0 }' /tmp/silent.err)" -gt 10
  # From the last request of the read before the silence to the time-out, and to the close
  # (the handshake's short quiet windows come before the read).
  silence='/ sent 52 / { reading = 1 } / sent / && !silent { sent = $2 } reading && /nothing came/ { silent++ }'
  waited=$(awk "$silence"' silent == 1 { printf "%d\n", $2 - sent; exit }' /tmp/silent.err)
  closed=$(awk "$silence"' silent && / closed$/ { printf "%d\n", $2 - sent; exit }' /tmp/silent.err)
  tell "silence to time-out" "${waited:-none} ms"
  tell "silence to close" "${closed:-none} ms"
  tell "run" "$took ms"
  check "the wait for the missing reply ended after ${waited:-no} ms (1 s, at most 4 s)" \
    test "${waited:-99999}" -ge 900 -a "${waited:-99999}" -le 4000
  check "the port closed ${closed:-never} ms after the silence began (at most 8000)" \
    test "${closed:-99999}" -le 8000
  [ "$failures" -eq 0 ] || show_run silent
}

# The program killed in the middle of a read (SIGKILL: no close of its own): the kernel closes
# the port with the program's raw settings, which must not drop DTR and RTS either. Those
# settings, read while the program holds the port (root passes its exclusive mode, and a
# close that is not the last drops no line): no hang-up on close, and the modem lines
# ignored, so that a carrier lost mid-read (a device switched off) hangs nothing up.
scenario_killed_mid_read() {
  before_run killed
  pinfinch --trace --save /tmp/killed.hex "$PORT" >/tmp/killed.out 2>/tmp/killed.err &
  pid=$!
  wait_for_text /tmp/killed.err "sent 52 00"
  check "the program reads the device" has /tmp/killed.err "sent 52 00"
  stty -a -F "$PORT" | tr ' ;' '\n\n' | grep . >/tmp/killed.held
  tell "settings while it reads" "$(grep -x -- '-\{0,1\}\(clocal\|hupcl\|crtscts\|cread\|cs8\|icanon\|echo\)' /tmp/killed.held | tr '\n' ' ')"
  for word in clocal -hupcl -crtscts cread cs8 -icanon -echo; do
    check "the settings while it reads: $word" grep -qx -- "$word" /tmp/killed.held
  done
  kill -KILL $pid
  wait $pid
  status=$?
  expect_status "killed mid-read" 137
  lines_kept killed
  [ "$failures" -eq 0 ] || show_run killed
}

# A port found without CLOCAL (modem lines heeded) and without a carrier (nothing behind the
# guest's port drives DCD): the opening must not wait for a carrier, the run works, and the
# port keeps -clocal after it.
scenario_found_clocal() {
  stty -F "$PORT" -clocal
  before_run clocal
  check "the port found without CLOCAL" grep -qx -- -clocal /tmp/clocal.before
  started=$(now_ms)
  timeout -s KILL 30 pinfinch --trace --get call "$PORT" >/tmp/clocal.out 2>/tmp/clocal.err &
  pid=$!
  wait_for_text /tmp/clocal.err "opened $PORT"
  opened=$(($(now_ms) - started))
  check "the opening returned at once ($opened ms, at most 3000)" test "$opened" -lt 3000
  wait $pid
  status=$?
  expect_status "--get call on a port found without CLOCAL" 0
  check "--get: the call sign" grep -qx N0CALL-9 /tmp/clocal.out
  after_run clocal
  [ "$failures" -eq 0 ] || show_run clocal
}

# --list opens no port, on a port that nothing has opened since the guest started: no setting
# of any modem line on the 8250 (the watcher) and its line in /proc the same; on the FTDI
# adapter no word from ftdi_sio, which logs every opening's change of the lines.
scenario_list_opens_nothing() {
  serial_found=$(grep '^1:' /proc/tty/driver/serial)
  dmesg -c >/dev/null
  [ "$DRIVER" != 8250 ] || watch_lines
  pinfinch --list >/tmp/list.out 2>/tmp/list.err
  status=$?
  expect_status "--list" 0
  check "--list names $PORT" grep -qx "$PORT" /tmp/list.out
  tell list "$(tr '\n' ' ' </tmp/list.out)"
  if [ "$DRIVER" = 8250 ] && [ ! -d $watch_event ]; then
    skip "no kprobe on the 8250's register writes in this kernel"
  elif [ "$DRIVER" = 8250 ]; then
    seen=$(lines_seen)
    check "no modem line of any port written while --list ran${seen:+: $seen}" test -z "$seen"
    check "ttyS1 in /proc as it was: $serial_found" test "$(grep '^1:' /proc/tty/driver/serial)" = "$serial_found"
  else
    check "ftdi_sio said nothing while --list ran" test -z "$(dmesg | grep ttyUSB)"
  fi
  [ "$failures" -eq 0 ] || show_run list
}

# The 8250's modem lines watched as they change while the program runs on a port whose DTR
# and RTS are raised already: not once lowered, the opening's and the close's settings
# included. First the watcher's own check: a close with hang-up on close drops them, seen.
scenario_lines_watched() {
  if [ ! -d $watch_event ]; then
    skip "no kprobe on the 8250's register writes in this kernel"
    return
  fi
  watch_lines
  stty -F "$PORT" hupcl
  check "the watcher sees a close with hang-up on close drop DTR and RTS" \
    test -n "$(lines_seen | drops)"
  stty -F "$PORT" -hupcl
  case $(grep '^1:' /proc/tty/driver/serial) in
  *RTS*DTR*) ok "DTR and RTS raised before the run" ;;
  *) fail "DTR and RTS not raised before the run: $(grep '^1:' /proc/tty/driver/serial)" ;;
  esac
  run watched --get call "$PORT"
  expect_status "--get call" 0
  lowered=$(awk '$2 % 2 == 0 || int($2 / 2) % 2 == 0' /tmp/watched.lines)
  tell "modem control register values" "$(awk '{ printf "%s ", $2 }' /tmp/watched.lines)"
  check "every write of the lines while it ran kept DTR and RTS raised${lowered:+: $lowered}" \
    test -z "$lowered"
  [ "$failures" -eq 0 ] || show_run watched
}

# The USB adapter pulled out in the middle of a read: the one-shot command fails within a
# few seconds, keeps no file, and the adapter's port is gone.
device_unplugged_oneshot() { echo --hangup-after 50; }
scenario_unplugged_oneshot() {
  started=$(now_ms)
  timeout -s KILL 30 pinfinch --save /tmp/pulled.hex "$PORT" >/tmp/pulled.out 2>/tmp/pulled.err
  status=$?
  took=$(($(now_ms) - started))
  expect_status "--save from a pulled adapter" 1
  check "--save: an input/output error" has /tmp/pulled.err "Input/output error"
  check "--save: done within 10 s ($took ms)" test "$took" -lt 10000
  check "--save kept no file" test -z "$(ls -A /tmp | grep pulled.hex)"
  check "the adapter's port is gone" test ! -e "$PORT"
  [ "$failures" -eq 0 ] || show_run pulled
}
after_unplugged_oneshot() {
  check "the device hung up after 50 requests" has "$SIM_LOG" "hanging up after 50 requests"
}

# The adapter pulled out while the interactive program reads: its cycle ends with the error,
# and the next cycle finds no port.
device_unplugged_session() { echo --hangup-after 50; }
scenario_unplugged_session() {
  run_on_terminal pulled 60 "No such file or directory" 1 '\n' "$PORT"
  check "the next cycle came and found no port" test "$status" -ne 124
  check "the read failed with an input/output error" has /tmp/pulled.out "Error reading eeprom contents: Input/output error"
  check "the next cycle: no port" has /tmp/pulled.out "Unable to initialize serial port: No such file or directory"
  check "ended by the interrupt" has /tmp/pulled.err "ended by signal 2"
  [ "$failures" -eq 0 ] || show_run pulled
}
after_unplugged_session() { after_unplugged_oneshot; }

# --- Figures, not tests (scripts/vm-test --measure) ------------------------------------------

# exchange_ms NAME LETTER: the milliseconds from one request of a kind (R reads, W writes) to
# the next in the trace of a run, the median of every such step, and how many requests.
# The median, since a run's two reads of the whole image have a quiet window between them.
exchange_ms() {
  awk -v request="sent $2 " '
    index($0, request) { if (n > 0) step[n] = $2 - last; last = $2; n++ }
    END {
      if (n < 2) exit
      for (i = 1; i < n; i++)
        for (j = i + 1; j < n; j++)
          if (step[j] < step[i]) { t = step[i]; step[i] = step[j]; step[j] = t }
      printf "%.2f ms over %d exchanges\n", step[int(n / 2)], n
    }' "/tmp/$1.err"
}

# measure_at SPEED LABEL: a whole read and a whole write-back at SPEED, timed: --save reads
# every byte twice; the interactive program's write-back writes every byte (a one-shot command
# writes only the bytes that differ).
measure_at() {
  started=$(now_ms)
  run "read$1$2" --trace --speed "$1" --save /tmp/read.hex "$PORT"
  tell "save $1 baud$2" "$(($(now_ms) - started)) ms, status $status"
  tell "read $1 baud$2" "$(exchange_ms "read$1$2" 52)"
  printf '\n4\n33\nq\n' >/tmp/write.in
  run "write$1$2" --trace --speed "$1" "$PORT" </tmp/write.in
  tell "write $1 baud$2" "$(exchange_ms "write$1$2" 57)"
}

device_measure() { echo --speed any; }
scenario_measure() {
  for speed in 4800 9600; do measure_at $speed ""; done
  if [ "$DRIVER" = 8250 ]; then
    trigger=/sys/class/tty/ttyS1/rx_trig_bytes
    tell "rx_trig_bytes as found" "$(cat $trigger)"
    echo 1 >$trigger
    tell "rx_trig_bytes set" "$(cat $trigger)"
    for speed in 4800 9600; do measure_at $speed ", rx_trig_bytes 1"; done
  fi
}
