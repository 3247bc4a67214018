#!/bin/sh
# Builds the Debian package from the build's install rules with CPack and checks what a user
# of it gets: its metadata, every file it holds, and both programs run from the unpacked tree.
# Skipped (status 77) where dpkg-deb is missing: no Debian package can be looked into there.
# Usage: package_test.sh CPACK BUILD_DIR VERSION
set -eu
cpack=$1 build=$2 version=$3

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

# Every file of the package, and nothing of the tests.
dpkg-deb --contents "$deb" | awk '{ print $NF }' | grep -v '/$' | sort >"$work/files"
cat >"$work/want" <<END
./usr/bin/pinfinch
./usr/bin/pinfinch-sim
./usr/share/bash-completion/completions/pinfinch
./usr/share/bash-completion/completions/pinfinch-sim
./usr/share/doc/pinfinch/LICENSE
./usr/share/doc/pinfinch/README.md
./usr/share/man/man1/pinfinch-sim.1
./usr/share/man/man1/pinfinch.1
END
cmp -s "$work/files" "$work/want" ||
  fail "the package holds other files than it should: $(diff "$work/want" "$work/files")"

# Unpacked, the programs run where they are.
dpkg-deb -x "$deb" "$work/root"
for program in pinfinch pinfinch-sim; do
  out=$(timeout 10 "$work/root/usr/bin/$program" --version </dev/null) ||
    fail "$program --version from the package ended with status $?"
  [ "$out" = "$program $version" ] || fail "$program --version printed '$out'"
done
echo "built and checked $(basename "$deb")"
