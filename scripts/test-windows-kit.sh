#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the Windows kit (scripts/build-windows-kit.sh) from the x64 and x86
# builds and uses it as a Windows user would, under Wine, for each processor:
# checks its files, follows the walk-through of the kit's README.txt command
# by command (the lines "  > COMMAND", taken from the README itself, so the
# two cannot drift; the x86 run with bin\x86 in place of bin\x64), links a
# small program the way MSVC does (lld-link, Microsoft's object format)
# against the kit's KORLIN.lib and runs it against virtual adapters, and
# reads the kit's KORLIN.dll version resource.
#
#   scripts/test-windows-kit.sh [X64_BUILD [X86_BUILD]]
#   (default build/windows, build/windows-x86)
set -eu
cd "$(dirname "$0")/.."
source=$(pwd)
x64_build=$(cd "${1:-build/windows}" && pwd)
x86_build=$(cd "${2:-build/windows-x86}" && pwd)
version=$(sed -n 's/^project(korlin VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
fail() { echo "test-windows-kit: $*" >&2; exit 1; }
work=$(mktemp -d)
sessions=""
end_sessions() {
  for session in $sessions; do
    WINEPREFIX="$session" /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap end_sessions EXIT

zip=$(scripts/build-windows-kit.sh "$x64_build" "$x86_build" "$work")
echo "$(basename "$zip"): $(du -k "$zip" | cut -f1) KiB"
unzip -q "$zip" -d "$work/unzipped"
kit=$work/unzipped/korlin-$version-windows
for file in README.txt LICENSE.txt LICENSE-uPlot.txt include/korlin.h examples/send_receive.c; do
  [ -f "$kit/$file" ] || fail "the kit has no $file"
done
for processor in x64 x86; do
  for file in KORLIN.dll KORLIN.lib korlinctl.exe korlin-sim.exe korlin-hub.exe; do
    [ -f "$kit/bin/$processor/$file" ] || fail "the kit has no bin/$processor/$file"
  done
done
grep -q "MIT License" "$kit/LICENSE.txt" || fail "LICENSE.txt is not the MIT licence"

# The README's commands, in order.
walkthrough=$(sed -n 's/^  > //p' "$kit/README.txt")
[ -n "$walkthrough" ] || fail "README.txt has no walk-through"

# Follows the walk-through for one processor in a Wine session of its own
# (one wineserver, so that korlin-sim.exe and the programs meet).
follow() {
  processor=$1 build=$2 gcc=$3
  session=$work/session-$processor
  sessions="$sessions $session"
  wine() {
    KORLIN_WINE_TEMPLATE="$build/wineprefix" KORLIN_WINE_SESSION="$session" \
      "$source/scripts/wine-run" "$@"
  }
  cd "$work/unzipped"
  printf '%s\n' "$walkthrough" | sed "s/bin\\\\x64/bin\\\\$processor/g" >"$work/commands-$processor"
  started=0
  while IFS= read -r command; do
    printf '== (%s) > %s\n' "$processor" "$command"
    # Windows' separators, as the README writes paths.
    set -- $(printf '%s\n' "$command" | tr '\\' '/')
    program=$1
    shift
    case $program in
      cd) cd "$1" ;;
      start)
        started=$((started + 1))
        log=$work/started-$processor-$started
        wine "$@" >"$log" 2>&1 &
        # korlin-sim.exe prints one line per adapter once it serves them.
        want=1
        [ "${2:-}" = "--adapters" ] && want=$3
        tries=0
        while [ "$(grep -c . "$log" || true)" -lt "$want" ]; do
          tries=$((tries + 1))
          [ "$tries" -le 600 ] || { cat "$log"; fail "$program $*: nothing printed in 60 s"; }
          sleep 0.1
        done
        cat "$log"
        ;;
      cl) echo "(no MSVC here: KORLIN.lib's MSVC-style link is checked below with lld-link)" ;;
      gcc) "$gcc" "$@" ;;
      *.exe)
        wine "$program" "$@" | tee "$work/out"
        case "$program $*" in
          "korlinctl.exe list")
            [ "$(grep -c KORLIN-SIM "$work/out")" -eq 2 ] || fail "list does not show both adapters" ;;
          "send_receive.exe")
            grep -q "received 123#11223344" "$work/out" || fail "send_receive.exe received nothing" ;;
        esac
        ;;
      *) fail "README.txt: the test does not know the command '$command'" ;;
    esac
  done <"$work/commands-$processor"

  # The MSVC-style link: Microsoft's object format, lld-link, the kit's
  # KORLIN.lib, no C run-time.
  case $processor in
    x64) target=x86_64-pc-windows-msvc machine=x64 ;;
    x86) target=i686-pc-windows-msvc machine=x86 ;;
  esac
  bin=$kit/bin/$processor
  clang --target=$target -ffreestanding -Wall -Werror -I"$kit/include" \
    -c "$source/tests/kit/msvc_link_check.c" -o "$work/msvc_link_check.obj"
  lld=$(command -v lld-link || echo /usr/lib/llvm-14/bin/lld-link)
  "$lld" -nologo -nodefaultlib -machine:$machine -subsystem:console -entry:mainCRTStartup \
    "$work/msvc_link_check.obj" "$bin/KORLIN.lib" -out:"$bin/msvc_link_check.exe"
  cp "$build/tests/kit/run_with_sim.exe" "$build/tests/exports/exports_version_tests.exe" "$bin/"
  cd "$bin"
  echo "== ($processor) msvc_link_check.exe (lld-link, KORLIN.lib)"
  status=0
  KORLIN_WINE_TEMPLATE="$build/wineprefix" "$source/scripts/wine-run" run_with_sim.exe \
    msvc_link_check.exe || status=$?
  [ "$status" -eq 42 ] || fail "msvc_link_check.exe ($processor) ended with $status"
  echo "== ($processor) version resource of the kit's KORLIN.dll"
  KORLIN_WINE_TEMPLATE="$build/wineprefix" "$source/scripts/wine-run" \
    exports_version_tests.exe --gtest_brief=1
  [ "$(KORLIN_WINE_TEMPLATE="$build/wineprefix" "$source/scripts/wine-run" korlinctl.exe \
    --version)" = "korlinctl $version" ] || fail "korlinctl.exe --version ($processor)"
  [ "$(KORLIN_WINE_TEMPLATE="$build/wineprefix" "$source/scripts/wine-run" korlin-hub.exe \
    --version)" = "korlin-hub $version" ] || fail "korlin-hub.exe --version ($processor)"
}

follow x64 "$x64_build" x86_64-w64-mingw32-gcc
follow x86 "$x86_build" i686-w64-mingw32-gcc
echo "windows kit test passed"
