#!/usr/bin/env bash
# The Windows ZIP as CPack makes it in a build folder: pinfinch.exe, the README and the
# license in one folder, and a program that needs no DLL but those every Windows has
# (a missing one would stop it before its first line, silently under Wine).
#
#   tests/windows/package_test.sh CPACK OBJDUMP BUILD-DIR VERSION
set -uo pipefail
cpack=$1 objdump=$2 build=$3 version=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/pinfinch-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$build" && "$cpack" -G ZIP -B "$work" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  exit 1
}
zip=$work/pinfinch-$version-windows-x86_64.zip
[ -f "$zip" ] || { echo "no $zip: $(ls "$work")" >&2; exit 1; }
top=pinfinch-$version-windows-x86_64
listed=$(cd "$work" && cmake -E tar tf "$zip" | sort | tr '\n' ' ')
want="$top/LICENSE $top/README.md $top/pinfinch.exe "
[ "$listed" = "$want" ] || { echo "the ZIP holds: $listed; wanted: $want" >&2; exit 1; }
(cd "$work" && cmake -E tar xf "$zip") || exit 1
dlls=$("$objdump" -p "$work/$top/pinfinch.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
for dll in $dlls; do
  case $dll in
  KERNEL32.DLL | MSVCRT.DLL | ADVAPI32.DLL | SHELL32.DLL | USER32.DLL | WS2_32.DLL) ;;
  *)
    echo "pinfinch.exe needs $dll, which is not on every Windows" >&2
    exit 1
    ;;
  esac
done
echo "the ZIP holds $want; pinfinch.exe needs only $(echo $dlls)"
