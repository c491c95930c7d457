#!/bin/sh
# Makes the Windows kit from the windows build (cpack -G ZIP) and uses it as
# a Windows developer would, under Wine: checks its files, builds
# examples/send_receive.c with MinGW against the kit's KORLIN.lib and header,
# links a small program the way MSVC does (lld-link, Microsoft's object
# format) against the same KORLIN.lib, runs both and the kit's korlinctl.exe
# against virtual adapters served over named pipes (run_with_sim), and reads
# the kit's KORLIN.dll version resource.
#
#   scripts/test-windows-kit.sh [BUILD_DIR]   (default build/windows)
set -eu
cd "$(dirname "$0")/.."
source=$(pwd)
build=$(cd "${1:-build/windows}" && pwd)
version=$(sed -n 's/^project(korlin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fail() { echo "test-windows-kit: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -f "$build"/korlin-*-win64.zip
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$build/korlin-$version-win64.zip
echo "$(basename "$zip"): $(du -k "$zip" | cut -f1) KiB"
unzip -q "$zip" -d "$work"
kit=$work/korlin-$version-win64
for file in README.txt bin/KORLIN.dll bin/korlinctl.exe bin/korlin-hub.exe lib/KORLIN.lib include/korlin.h; do
  [ -f "$kit/$file" ] || fail "the kit has no $file"
done

run=$work/run
mkdir "$run"
cp "$kit/bin/KORLIN.dll" "$kit/bin/korlinctl.exe" "$kit/bin/korlin-hub.exe" "$build/tests/kit/run_with_sim.exe" \
  "$build/tests/exports/exports_version_tests.exe" "$run/"
x86_64-w64-mingw32-gcc -std=c11 -Wall -Wextra -Werror -I"$kit/include" \
  examples/send_receive.c "$kit/lib/KORLIN.lib" -o "$run/send_receive.exe"
clang --target=x86_64-pc-windows-msvc -ffreestanding -Wall -Werror -I"$kit/include" \
  -c tests/kit/msvc_link_check.c -o "$work/msvc_link_check.obj"
lld=$(command -v lld-link || echo /usr/lib/llvm-14/bin/lld-link)
"$lld" -nologo -nodefaultlib -subsystem:console -entry:mainCRTStartup \
  "$work/msvc_link_check.obj" "$kit/lib/KORLIN.lib" -out:"$run/msvc_link_check.exe"

cd "$run"
export KORLIN_WINE_TEMPLATE="$build/wineprefix"
wine() { "$source/scripts/wine-run" "$@"; }
echo "== korlinctl.exe --version"
[ "$(wine korlinctl.exe --version)" = "korlinctl $version" ] || fail "korlinctl.exe --version"
echo "== korlin-hub.exe --version"
[ "$(wine korlin-hub.exe --version)" = "korlin-hub $version" ] || fail "korlin-hub.exe --version"
echo "== send_receive.exe (MinGW, KORLIN.lib) against virtual adapters over named pipes"
wine run_with_sim.exe send_receive.exe
echo "== msvc_link_check.exe (lld-link, KORLIN.lib)"
status=0
wine run_with_sim.exe msvc_link_check.exe || status=$?
[ "$status" -eq 42 ] || fail "msvc_link_check.exe ended with $status"
echo "== korlinctl.exe list"
wine run_with_sim.exe korlinctl.exe list | tee list.txt
[ "$(grep -c 'KORLIN-SIM' list.txt)" -eq 2 ] || fail "korlinctl.exe list does not show both adapters"
echo "== version resource of the kit's KORLIN.dll"
wine exports_version_tests.exe --gtest_brief=1
echo "windows kit test passed"
