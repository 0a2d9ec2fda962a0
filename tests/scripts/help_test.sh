#!/usr/bin/env bash
# Every script in scripts/ answers --help (and -h) with its text and exit
# status 0, and runs nothing while doing so: the programs a stage would start
# (builds, package managers, Wine, the cross tools) are replaced on PATH by
# stand-ins that note the call and fail.
#
#   help_test.sh SCRIPTS_DIR
set -uo pipefail

scripts=$(cd "${1:?usage: help_test.sh SCRIPTS_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tessavine-help.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
calls="$work/calls"
for program in cmake ctest ninja make apt-get apt dpkg dpkg-query dpkg-source sudo \
    gcc g++ c++ cc clang clang++ wine wine64 wineserver \
    x86_64-w64-mingw32-g++ x86_64-w64-mingw32-gcc x86_64-w64-mingw32-objcopy x86_64-w64-mingw32-objdump \
    objcopy objdump readelf nm strip tar valgrind strace openssl chromium; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 97\n' "$program" "$calls" >"$work/bin/$program"
  chmod +x "$work/bin/$program"
done

failures=0
checked=0
for script in "$scripts"/*; do
  [[ -f "$script" && -x "$script" ]] || continue
  name=$(basename "$script")
  for option in --help -h; do
    rm -f "$calls"
    out=$(cd "$work" && PATH="$work/bin:$PATH" "$script" "$option" 2>"$work/err" </dev/null)
    status=$?
    if ((status != 0)); then
      echo "FAIL: scripts/$name $option exited with $status: $(head -c 400 "$work/err")"
      failures=$((failures + 1))
    elif [[ -z "$out" ]]; then
      echo "FAIL: scripts/$name $option printed nothing"
      failures=$((failures + 1))
    fi
    if [[ -s "$calls" ]]; then
      echo "FAIL: scripts/$name $option ran: $(tr '\n' ';' <"$calls")"
      failures=$((failures + 1))
    fi
  done
  checked=$((checked + 1))
done
if ((checked == 0)); then
  echo "FAIL: no scripts in $scripts"
  exit 1
fi
echo "$checked scripts checked, $failures failure(s)"
((failures == 0))
