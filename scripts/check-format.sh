#!/usr/bin/env bash
# Checks that the tracked C and C++ files (third_party/ aside) are formatted as .clang-format
# says, and lists those that are not; ends with status 1 when any is not.
#
#   scripts/check-format.sh [--fix | --staged] [FILE...]
#
# --fix rewrites the files in place instead; --staged checks the staged content of the staged
# files (what the next commit holds; scripts/hooks/pre-commit). Without FILEs it takes every
# tracked C/C++ file.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
fix=0
staged=0
if [ "${1:-}" = "--fix" ]; then fix=1; shift; fi
if [ "${1:-}" = "--staged" ]; then
  staged=1
  shift
  if [ $# -eq 0 ]; then
    mapfile -t argv < <(git diff --cached --name-only --diff-filter=ACMR)
    [ ${#argv[@]} -eq 0 ] && exit 0
    set -- "${argv[@]}"
  fi
fi

if [ $# -gt 0 ]; then
  files=()
  for f in "$@"; do
    case "$f" in
      third_party/*) ;;
      *.c|*.cc|*.cpp|*.h|*.hpp) if [ $staged -eq 1 ] || [ -f "$f" ]; then files+=("$f"); fi ;;
    esac
  done
else
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' ':!:third_party/*')
fi
[ ${#files[@]} -eq 0 ] && exit 0

if [ $fix -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n 16 "$clang_format" -i --style=file
  exit 0
fi

bad=0
for f in "${files[@]}"; do
  if [ $staged -eq 1 ]; then
    ok() { git show ":$f" | "$clang_format" --style=file --assume-filename="$f" --dry-run --Werror >/dev/null 2>&1; }
  else
    ok() { "$clang_format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; }
  fi
  if ! ok; then
    echo "not formatted: $f (scripts/check-format.sh --fix $f)"
    bad=1
  fi
done
exit $bad
