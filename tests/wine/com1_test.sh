#!/usr/bin/env bash
# The Windows program on COM1 against the Linux program on the same kind of device: a
# save writes the same file, and --set and --restore leave the simulated device's EEPROM
# as they do on Linux; --list names COM1, and the port's name is taken in any case.
#
#   tests/wine/com1_test.sh BUILD-DIR PINFINCH-WINE PINFINCH PINFINCH-SIM
#
# COM1 of the build folder's Wine prefix leads to BUILD-DIR/wine/com1 (tests/wine/prefix),
# the link that the simulated device here makes to its pseudo-terminal; the Linux program
# gets a second device of its own, started from the same sample.
set -uo pipefail
build=$1 wine_pinfinch=$2 pinfinch=$3 sim=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/pinfinch-com1-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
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

"$wine_pinfinch" --quiet --save windows-saved.hex COM1 || fail "--save on COM1: status $?"
"$pinfinch" --quiet --save linux-saved.hex "$linux_port" || fail "--save on Linux: status $?"
cmp windows-saved.hex linux-saved.hex || fail "the saves differ"
grep -q $'\r' windows-saved.hex && fail "the Windows save has CR line ends"

"$wine_pinfinch" --quiet --set call=DL1ABC-7 --set comment="QRV 144.800" com1 ||
  fail "--set on com1: status $?"
"$pinfinch" --quiet --set call=DL1ABC-7 --set comment="QRV 144.800" "$linux_port" ||
  fail "--set on Linux: status $?"
cmp windows.hex linux.hex || fail "after --set the devices differ"
cmp -s windows.hex windows-saved.hex && fail "--set changed nothing"

"$wine_pinfinch" --quiet --restore windows-saved.hex COM1 || fail "--restore on COM1: status $?"
"$pinfinch" --quiet --restore linux-saved.hex "$linux_port" || fail "--restore on Linux: status $?"
cmp windows.hex linux.hex || fail "after --restore the devices differ"
cmp windows.hex windows-saved.hex || fail "--restore did not bring the saved image back"

"$wine_pinfinch" --list >list.txt 2>&1 || fail "--list: status $?"
grep -qx COM1 list.txt || fail "--list does not name COM1: $(head -3 list.txt)"

if [ "$failures" -eq 0 ]; then
  echo "COM1: --save byte for byte as on Linux, --set and --restore as on Linux, --list names it"
  exit 0
fi
exit 1
