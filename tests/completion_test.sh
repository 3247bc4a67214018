#!/usr/bin/env bash
# Drives the bash completion of pinfinch and pinfinch-sim as bash-completion loads it from an
# installed tree: COMP_WORDS and COMP_CWORD set as readline sets them, the completion function
# called, COMPREPLY read back, for every kind of word.
#   words: options, the values named in --help, FILE names, PORTs
#   keys:  the setting keys after --get and --set, taken from `pinfinch --list-keys`, and the
#          PORTs beside them
# Skipped (status 77) where bash-completion is missing, and the keys while the program has no
# --list-keys.
# Usage: completion_test.sh CMAKE BUILD_DIR words|keys
set -euo pipefail
cmake=$1 build=$2 part=$3

loader=/usr/share/bash-completion/bash_completion
if [ ! -f "$loader" ]; then
  echo "SKIP: bash-completion is not installed (scripts/setup tests installs it): no completion was tried"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install into $work/prefix"; }
export PATH=$work/prefix/bin:$PATH

if [ "$part" = keys ] && ! pinfinch --list-keys >"$work/keys" 2>"$work/keys.err"; then
  echo "SKIP: 'pinfinch --list-keys' failed ($(head -n 1 "$work/keys.err")): the keys after --get and --set were not tried"
  exit 77
fi

# bash-completion finds the completion by the command's name in the folders it searches,
# PREFIX/share/bash-completion/completions among them: here the installed tree's alone.
export XDG_DATA_DIRS=$work/prefix/share BASH_COMPLETION_USER_DIR=$work/none
set +eu
# shellcheck source=/dev/null
. "$loader"
for program in pinfinch pinfinch-sim; do
  if declare -F _comp_load >/dev/null; then _comp_load "$program"; else __load_completion "$program"; fi
done
set -eu
[[ $(complete -p pinfinch) == "complete -F _pinfinch pinfinch" ]] ||
  fail "pinfinch: $(complete -p pinfinch 2>&1)"
[[ $(complete -p pinfinch-sim) == "complete -F _pinfinch_sim pinfinch-sim" ]] ||
  fail "pinfinch-sim: $(complete -p pinfinch-sim 2>&1)"

# What the completion offers for the last of the words, sorted, one a line.
offered() {
  local function
  function=$(complete -p "$1" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE=${line_given:-$*}
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  set +eu
  "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>"$work/stderr"
  set -eu
  [ ! -s "$work/stderr" ] || fail "completing '$*' wrote: $(cat "$work/stderr")"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect WANTED WORD...: WANTED is every word offered, one a line.
expect() {
  local want=$1 got
  shift
  got=$(offered "$@")
  [ "$got" = "$want" ] || fail "completing '$*': offered
$got
instead of
$want"
}

# expect_line WANTED LINE: the same for LINE as readline splits it, at blanks and at each
# colon (as COMP_WORDBREAKS has it), so that a PORT like rfc2217://HOST:PORT is five words.
expect_line() {
  local want=$1 line_given=$2 got
  local -a words
  read -ra words <<<"${line_given//:/ : }"
  [[ $line_given == *" " ]] && words+=("")
  got=$(offered "${words[@]}")
  [ "$got" = "$want" ] || fail "completing '$line_given': offered
$got
instead of
$want"
}

# has WANTED WORD...: every line of WANTED is among the words offered.
has() {
  local want=$1 got w
  shift
  got=$(offered "$@")
  while IFS= read -r w; do
    grep -qxF -- "$w" <<<"$got" || fail "completing '$*' does not offer '$w' (it offers: $got)"
  done <<<"$want"
}

mkdir "$work/files" "$work/files/sub"
: >"$work/files/a.hex"
: >"$work/files/b.bin"
cd "$work/files"

if [ "$part" = keys ]; then
  keys=$(grep -v '^$' "$work/keys" | sort)
  [ -n "$keys" ] || fail "pinfinch --list-keys printed no key"
  first=$(head -n 1 <<<"$keys")
  second=$(sed -n 2p <<<"$keys")
  # One USB port, so that what is offered beside the keys is known.
  root=$work/root
  mkdir -p "$root/dev"
  : >"$root/dev/ttyUSB0"
  export PINFINCH_LIST_ROOT=$root
  port=$root/dev/ttyUSB0
  # After --get a KEY or PORT, and after each KEY another KEY or PORT.
  expect "$(printf '%s\n%s\n' "$keys" "$port" | sort)" pinfinch --get ""
  expect "$(printf '%s\n%s\n' "$keys" "$port" | sort)" pinfinch --get "$first" ""
  expect "$(printf '%s\n%s\n' "$keys" "$port" | sort)" pinfinch --quiet --get "$first" "$second" ""
  expect "$port" pinfinch --get "$first" "$root/dev/tty"
  # Sorted again with the "=": "comment-interval=" comes before "comment=".
  expect "$(sed 's/$/=/' <<<"$keys" | sort)" pinfinch --set ""
  # After --set KEY=VALUE another KEY=VALUE or PORT.
  expect "$( (sed 's/$/=/' <<<"$keys" && echo "$port") | sort)" pinfinch --set "$first=1" ""
  expect "$( (sed 's/$/=/' <<<"$keys" && echo "$port") | sort)" pinfinch --apply a.conf ""
  expect "$(grep -F -- "${first:0:2}" <<<"$keys" | grep -- "^${first:0:2}" || true)" \
    pinfinch --get "${first:0:2}"
  expect "" pinfinch --set "$first=some value"
  expect "" pinfinch --set "$first=1" "$second=some value"
  # After "--" only PORT.
  expect "$port" pinfinch --get "$first" -- ""
  # A PORT over the network, colons and all, is one word: the KEYs go on after it, and
  # nothing is offered within it.
  expect_line "$(grep -- "^${first:0:2}" <<<"$keys")" "pinfinch --get rfc2217://127.0.0.1:2217 ${first:0:2}"
  expect_line "$( (sed 's/$/=/' <<<"$keys" && echo "$port") | sort)" \
    "pinfinch --set $first=1 socket://127.0.0.1:4001 "
  expect_line "" "pinfinch --get rfc2217://127.0.0.1:22"
  unset PINFINCH_LIST_ROOT
  echo "the keys of pinfinch --list-keys completed after --get and --set, and the ports after them"
  exit 0
fi

# Options, from the programs' own --help.
has "--save
--restore
--compare
--show
--list
--speed
--trace
--help
--version" pinfinch --
expect "--save" pinfinch --sa
expect "--silent
--size" pinfinch-sim --si
got=$(offered pinfinch --)
! grep -qv -- '^--' <<<"$got" || fail "pinfinch -- offers words that are no options: $got"

# FILE names after the options that take a file, as a word of their own or after "=".
for option in --save --restore --compare --show; do
  expect "a.hex
b.bin
sub" pinfinch "$option" ""
done
expect "a.hex" pinfinch --restore a
expect "b.bin" pinfinch --compare=b
expect "a.hex" pinfinch-sim --file a
expect "sub" pinfinch-sim --link=s

# The values the programs' --help names; none for a number.
expect "4800
9600" pinfinch --speed ""
expect "9600" pinfinch --speed=9
expect "4800" pinfinch --trace --speed 4
expect "128
256" pinfinch-sim --size ""
expect "4800
9600
any" pinfinch-sim --speed ""
expect "crlf
zero" pinfinch-sim --ident-tail ""
expect "" pinfinch-sim --sw-version ""
expect "" pinfinch-sim ""

# PORTs: the USB serial ports, by their stable names and their own, nothing else; under
# PINFINCH_LIST_ROOT as pinfinch --list takes it.
root=$work/root
mkdir -p "$root/dev/serial/by-id"
for n in ttyUSB0 ttyACM0 ttyS0 tty0 null; do : >"$root/dev/$n"; done
ln -s ../../ttyUSB0 "$root/dev/serial/by-id/usb-Maker_Adapter_A1B2-if00-port0"
export PINFINCH_LIST_ROOT=$root
ports="$root/dev/serial/by-id/usb-Maker_Adapter_A1B2-if00-port0
$root/dev/ttyACM0
$root/dev/ttyUSB0"
expect "$ports" pinfinch ""
expect "$ports" pinfinch --trace ""
expect "$ports" pinfinch --save b.bin ""
expect "$ports" pinfinch -- ""
expect "$root/dev/ttyUSB0" pinfinch "$root/dev/ttyU"
# A path that is no USB port (a simulated device's link): file names.
expect "./sub" pinfinch ./s
unset PINFINCH_LIST_ROOT
echo "options, values, files and ports completed for pinfinch and pinfinch-sim"
