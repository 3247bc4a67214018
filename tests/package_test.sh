#!/bin/sh
# Builds the Debian package from the build's install rules with CPack and checks what a user
# of it gets: its metadata, every file it holds, the copyright file, changelog and manual pages
# in Debian's forms, both programs built with Debian's hardening and run from the unpacked tree,
# and lintian's verdict at its most thorough.
# Skipped (status 77) where dpkg-deb is missing: no Debian package can be looked into there;
# and in a build that is not one a package is made from (BUILD_KIND other than release: a Debug,
# sanitizer or fuzz build, whose programs are not fortified, since the optimizer or the
# sanitizers' own checks stand in for it).
# Usage: package_test.sh CPACK BUILD_DIR VERSION [BUILD_KIND]
set -eu
cpack=$1 build=$2 version=$3 kind=${4:-release}

if [ "$kind" != release ]; then
  echo "SKIP: this is a $kind build; the package is made from a release build, hardened as Debian builds"
  exit 77
fi

if ! command -v dpkg-deb >/dev/null 2>&1; then
  echo "SKIP: dpkg-deb is not installed (it comes with dpkg): no Debian package was built"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
arch=$(dpkg --print-architecture)
deb=$work/out/pinfinch_${version}_$arch.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

# The fields, as dpkg-deb reads them.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = pinfinch ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), not $arch"
[ "$(field Section)" = hamradio ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for lib in libc6 libstdc++6; do
  case ", $depends," in
  *", $lib "* | *", $lib,"*) ;;
  *) fail "Depends names no $lib: '$depends'" ;;
  esac
done
dpkg-deb --info "$deb" >"$work/info"
grep -q '^ Description: Configuration programmer for Pinfinch APRS beacons$' "$work/info" ||
  fail "no summary in the Description: $(cat "$work/info")"
grep -q '^  pinfinch-sim, a simulated device' "$work/info" ||
  fail "no long description: $(cat "$work/info")"

case "$(field Maintainer)" in
*" <"*@*">") ;;
*) fail "the Maintainer has no mail address: $(field Maintainer)" ;;
esac

# Every file of the package, and nothing of the tests: the license as Debian's copyright file,
# the changelog and the manual pages compressed.
# A link shows as "NAME -> TARGET".
dpkg-deb --contents "$deb" | awk '{ s = $6; for (i = 7; i <= NF; i++) s = s " " $i; print s }' |
  grep -v '/$' | sort >"$work/files"
cat >"$work/want" <<END
./usr/bin/pinfinch
./usr/bin/pinfinch-sim
./usr/share/bash-completion/completions/pinfinch
./usr/share/bash-completion/completions/pinfinch-sim -> pinfinch
./usr/share/doc/pinfinch/README.md
./usr/share/doc/pinfinch/changelog.gz
./usr/share/doc/pinfinch/copyright
./usr/share/man/man1/pinfinch-sim.1.gz
./usr/share/man/man1/pinfinch.1.gz
END
cmp -s "$work/files" "$work/want" ||
  fail "the package holds other files than it should: $(diff "$work/want" "$work/files")"

# Unpacked, the programs run where they are.
dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/pinfinch
head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format: $(head -3 "$doc/copyright")"
grep -qx 'License: Expat' "$doc/copyright" || fail "the copyright file names no Expat license"
grep -q '^ Permission is hereby granted, free of charge' "$doc/copyright" ||
  fail "the copyright file lacks the license's terms"
# The changelog's latest entry is this version's.
top=$(gzip -dc "$doc/changelog.gz" | head -1)
[ "$top" = "pinfinch ($version) unstable; urgency=medium" ] ||
  fail "the changelog's latest entry is not $version: $top"
for page in pinfinch pinfinch-sim; do
  gzip -dc "$work/root/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH ' ||
    fail "$page.1.gz is no compressed manual page"
done
for program in pinfinch pinfinch-sim; do
  out=$(timeout 10 "$work/root/usr/bin/$program" --version </dev/null) ||
    fail "$program --version from the package ended with status $?"
  [ "$out" = "$program $version" ] || fail "$program --version printed '$out'"
done
# Built as Debian builds its packages (dpkg-buildflags' hardening), and stripped as it strips
# them: relocations read-only and bound at start, fortified functions and the stack protector
# called, no .comment section. readelf comes with binutils, which dpkg-dev needs.
for program in pinfinch pinfinch-sim; do
  bin=$work/root/usr/bin/$program
  readelf -lW "$bin" | grep -q GNU_RELRO || fail "$program has no read-only relocations (relro)"
  readelf -dW "$bin" | grep -Eq '\((BIND_NOW|FLAGS_1)\).*NOW' ||
    fail "$program is not bound at start (-z now)"
  readelf --dyn-syms -W "$bin" | grep -q '__[a-z_]*_chk' ||
    fail "$program calls no fortified function (-D_FORTIFY_SOURCE)"
  readelf --dyn-syms -W "$bin" | grep -q '__stack_chk_fail' ||
    fail "$program has no stack protector (-fstack-protector-strong)"
  if readelf -SW "$bin" | grep -q '\.comment'; then fail "$program keeps its .comment section"; fi
done
# Debian's own check of the package, with every tag it has, the informational and pedantic
# ones included (-I --pedantic): any tag fails the test unless the package overrides it,
# and every override it carries says why, in a comment line above it. Skipped where lintian
# is missing; scripts/setup installs it.
overrides=$work/root/usr/share/lintian/overrides/pinfinch
if [ -f "$overrides" ]; then
  awk '/^#/ { why = 1; next } NF && !why { print; bad = 1 } { why = 0 } END { exit bad }' \
    "$overrides" >"$work/unexplained" || fail "overrides without a reason: $(cat "$work/unexplained")"
fi
if command -v lintian >/dev/null 2>&1; then
  # Its own temporary files (it leaves some) go with the test's folder. An overridden tag is
  # not printed; every printed one ("E: ", "W: ", "I: ", "P: ", ...) counts.
  status=0
  TMPDIR=$work lintian -I --pedantic "$deb" >"$work/lintian" 2>"$work/lintian.err" || status=$?
  # Status 2 is its verdict on an error tag; any other but 0, that it could not check.
  [ "$status" -le 2 ] || fail "lintian ended with status $status: $(cat "$work/lintian.err")"
  if grep -E '^[A-Z]: ' "$work/lintian" >"$work/tags"; then
    fail "lintian -I --pedantic reports tags that the package does not override: $(cat "$work/tags")"
  fi
  [ "$status" -eq 0 ] || fail "lintian ended with status $status: $(cat "$work/lintian.err")"
  echo "lintian -I --pedantic: no tag"
else
  echo "SKIP (part): lintian is not installed; the package was not checked by it"
fi
echo "built and checked $(basename "$deb")"
