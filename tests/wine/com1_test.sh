#!/usr/bin/env bash
# The Windows program on COM1 against the Linux program on the same kind of device: a
# save writes the same file (also under a name in UTF-8), --get the same text with LF
# line ends, and --set and --restore leave the simulated device's EEPROM as they do on
# Linux; --list names COM1, the port's name is taken in any case (COM12 as \\.\COM12
# too), and a COM1 with no
# device behind it is reported in the system's words with a line of advice, and a
# name with no port or file as not found.
#
#   tests/wine/com1_test.sh BUILD-DIR PINFINCH-WINE PINFINCH PINFINCH-SIM
#
# COM1 of the build folder's Wine prefix leads to BUILD-DIR/wine/com1 (tests/wine/prefix),
# the link that the simulated device here makes to its pseudo-terminal; the Linux program
# gets a second device of its own, started from the same sample.
set -uo pipefail
build=$1 wine_pinfinch_bin=$2 pinfinch_bin=$3 sim=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/pinfinch-com1-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# The two programs, each with its standard error kept for the report of a failure.
wine_pinfinch() { "$wine_pinfinch_bin" "$@" 2>"$work/stderr"; }
pinfinch() { "$pinfinch_bin" "$@" 2>"$work/stderr"; }
failures=0
fail() {
  echo "FAILED: $*" >&2
  # What the last program said on standard error, for the reason.
  [ -s "$work/stderr" ] && sed 's/^/  | /' "$work/stderr" >&2
  failures=$((failures + 1))
}

# start NAME [ARGUMENT]...: a simulated device keeping its EEPROM in WORK/NAME.hex; its
# pseudo-terminal's path in WORK/NAME.path.
start() {
  local name=$1
  shift
  "$sim" --file "$work/$name.hex" "$@" >"$work/$name.path" 2>"$work/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/$name.path" ] && return 0
    sleep 0.1
  done
  echo "the simulated device $name did not start" >&2
  exit 1
}

"$(dirname "$0")/prefix" "$build" >/dev/null || exit 1
start windows --link "$build/wine/com1"
start linux
linux_port=$(cat "$work/linux.path")
cd "$work" || exit 1

wine_pinfinch --quiet --save windows-saved.hex COM1 || fail "--save on COM1: status $?"
pinfinch --quiet --save linux-saved.hex "$linux_port" || fail "--save on Linux: status $?"
cmp windows-saved.hex linux-saved.hex || fail "the saves differ"
grep -q $'\r' windows-saved.hex && fail "the Windows save has CR line ends"
# COM12 leads to the same device: Windows reaches it only as \\.\COM12, which the program
# adds to the name as the user types it, with the colon of the old form too.
for name in COM12 com12 '\\.\COM12' COM12:; do
  wine_pinfinch --quiet --save "com12.hex" "$name" || fail "--save on $name: status $?"
  cmp -s com12.hex windows-saved.hex || fail "the save on $name differs"
  rm -f com12.hex
done
utf8_name=$'b\303\244ke-\346\227\245\346\234\254.bin' # "bäke-日本.bin", in bytes whatever the locale
wine_pinfinch --quiet --save "$utf8_name" COM1 || fail "--save to a UTF-8 name: status $?"
[ "$(stat -c %s "$utf8_name" 2>/dev/null)" = 256 ] || fail "no image of the UTF-8 name: $(ls)"
wine_pinfinch --quiet --get COM1 >windows.conf || fail "--get on COM1: status $?"
pinfinch --quiet --get "$linux_port" >linux.conf || fail "--get on Linux: status $?"
cmp windows.conf linux.conf || fail "--get prints other text: $(diff windows.conf linux.conf | head -5)"

wine_pinfinch --quiet --set call=DL1ABC-7 --set comment="QRV 144.800" com1 ||
  fail "--set on com1: status $?"
pinfinch --quiet --set call=DL1ABC-7 --set comment="QRV 144.800" "$linux_port" ||
  fail "--set on Linux: status $?"
cmp windows.hex linux.hex || fail "after --set the devices differ"
cmp -s windows.hex windows-saved.hex && fail "--set changed nothing"

wine_pinfinch --quiet --restore windows-saved.hex COM1 || fail "--restore on COM1: status $?"
pinfinch --quiet --restore linux-saved.hex "$linux_port" || fail "--restore on Linux: status $?"
cmp windows.hex linux.hex || fail "after --restore the devices differ"
cmp windows.hex windows-saved.hex || fail "--restore did not bring the saved image back"

wine_pinfinch --list >list.txt || fail "--list: status $?"
grep -qx COM1 list.txt || fail "--list does not name COM1: $(head -3 list.txt)"

# The device goes: COM1 leads nowhere, and the reason is the system's, in its words.
kill "${pids[0]}" && wait "${pids[0]}" 2>/dev/null
for _ in $(seq 50); do [ -e "$build/wine/com1" ] || break; sleep 0.1; done
"$wine_pinfinch_bin" --quiet --save gone.hex COM1 2>gone.err
status=$?
[ "$status" -eq 1 ] || fail "--save with no device behind COM1: status $status"
grep -q '^pinfinch: COM1: Unable to initialize serial port: .' gone.err || fail "no report: $(cat gone.err)"
grep -Eq 'Unknown error|error [0-9]+$' gone.err && fail "a report without words: $(cat gone.err)"
# Windows still knows the name: its words for the first question asked of the port
# (ERROR_INVALID_FUNCTION) are followed by a line a user can act on.
grep -Eqx 'pinfinch: COM1: Unable to initialize serial port: (Invalid|Incorrect) function' gone.err ||
  fail "not the system's words for its code: $(cat gone.err)"
grep -qx 'COM1 is listed by Windows but no device answers it: is the adapter plugged in?' gone.err ||
  fail "no plain-language line for a listed port without a device: $(cat gone.err)"

# A name Windows has no port or file for is not found, in the C library's words, and
# gets no advice about an adapter.
for name in COM300 'C:\nosuchport'; do
  "$wine_pinfinch_bin" --quiet --save missing.hex "$name" 2>missing.err
  status=$?
  [ "$status" -eq 1 ] || fail "--save on $name: status $status"
  [ "$(cat missing.err)" = "pinfinch: $name: Unable to initialize serial port: No such file or directory" ] ||
    fail "the report of the missing $name: $(cat missing.err)"
done

if [ "$failures" -eq 0 ]; then
  echo "COM1: --save byte for byte and --get as on Linux, --set and --restore as on Linux, a UTF-8 name, --list names it, a port without a device in the system's words and advice, a missing port not found"
  exit 0
fi
exit 1
