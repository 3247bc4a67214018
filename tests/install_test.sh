#!/bin/sh
# Installs the build into a fresh prefix and checks what a user finds there: both
# programs, both manual pages, the README, the license and the shell completion, and the
# options that print and exit without touching a port.
# Usage: install_test.sh CMAKE BUILD_DIR VERSION
set -eu
cmake=$1 build=$2 version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install into $prefix"; }

for f in bin/pinfinch bin/pinfinch-sim; do
  [ -f "$prefix/$f" ] && [ -x "$prefix/$f" ] || fail "$f is not installed as a program"
done
for f in share/man/man1/pinfinch.1 share/man/man1/pinfinch-sim.1 share/doc/pinfinch/README.md \
  share/doc/pinfinch/LICENSE share/bash-completion/completions/pinfinch \
  share/bash-completion/completions/pinfinch-sim; do
  [ -s "$prefix/$f" ] || fail "$f is not installed"
done
# One completion file for both programs: the second name is a link to the first.
link=$(readlink "$prefix/share/bash-completion/completions/pinfinch-sim") ||
  fail "share/bash-completion/completions/pinfinch-sim is no link"
[ "$link" = pinfinch ] || fail "share/bash-completion/completions/pinfinch-sim links to $link"

# Runs the installed pinfinch with one argument. A bound on the time, since an
# option taken for a port path would retry that port every second for ever.
run() {
  status=0
  timeout 10 "$prefix/bin/pinfinch" "$1" </dev/null >"$work/out" 2>"$work/err" || status=$?
  [ "$status" -eq 0 ] || fail "pinfinch $1 ended with status $status"
  [ ! -s "$work/err" ] || fail "pinfinch $1 wrote to standard error: $(cat "$work/err")"
  # Nothing of a cycle: no banner, no port.
  for text in 'Pinfinch programmer' '****' 'memver:' 'Initializing serial port'; do
    if grep -qF -- "$text" "$work/out"; then fail "pinfinch $1 printed \"$text\""; fi
  done
}

run --help
head -n 1 "$work/out" | grep -q '^Usage: pinfinch \[--trace\] \[--speed BAUD\] \[PORT\]$' || fail "pinfinch --help: no usage line"
grep -q -- '--version' "$work/out" || fail "pinfinch --help does not name --version"
cp "$work/out" "$work/help"

run -h
cmp -s "$work/out" "$work/help" || fail "pinfinch -h differs from pinfinch --help"

# The keys a shell's completion reads: one a line, in the listing's order.
run --list-keys
[ "$(head -n 1 "$work/out")" = call ] && [ "$(tail -n 1 "$work/out")" = altitude ] &&
  [ "$(wc -l <"$work/out")" -eq 17 ] || fail "pinfinch --list-keys printed \"$(cat "$work/out")\""
grep -q -- '--list-keys' "$work/help" || fail "pinfinch --help does not name --list-keys"

run --version
[ "$(cat "$work/out")" = "pinfinch $version" ] ||
  fail "pinfinch --version printed \"$(cat "$work/out")\", not \"pinfinch $version\""

status=0
timeout 10 "$prefix/bin/pinfinch-sim" --help </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "pinfinch-sim --help ended with status $status"
grep -q -- '--link' "$work/out" || fail "pinfinch-sim --help does not name --link"

status=0
timeout 10 "$prefix/bin/pinfinch-sim" --version </dev/null >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 0 ] || fail "pinfinch-sim --version ended with status $status"
[ "$(cat "$work/out")" = "pinfinch-sim $version" ] ||
  fail "pinfinch-sim --version printed \"$(cat "$work/out")\", not \"pinfinch-sim $version\""

# The pages as man shows them: groff's warnings are what a reader sees as
# stray text or broken layout.
if command -v groff >/dev/null 2>&1; then
  for page in pinfinch pinfinch-sim; do
    groff -man -Tutf8 -ww -z "$prefix/share/man/man1/$page.1" 2>"$work/groff" ||
      fail "groff cannot format $page.1"
    [ ! -s "$work/groff" ] || fail "$page.1: $(cat "$work/groff")"
  done
else
  echo "groff is not installed: the manual pages were not formatted"
fi
echo "installed and checked under $prefix"
