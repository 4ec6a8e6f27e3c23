#!/usr/bin/env bash
# The reference manual's run fails on a public declaration without its
# comment, even in a header that documents nothing else.
#   reference_test.sh DOXYGEN DOXYFILE
set -euo pipefail
doxygen=$1
doxyfile=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-reference.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/added.hpp" <<'HEADER'
#pragma once
namespace zarn_proc_sdk {
void undocumented_call();
}
HEADER
status=0
{ cat "$doxyfile"; echo "INPUT += $work/added.hpp"; echo "OUTPUT_DIRECTORY = $work/out"; } |
  "$doxygen" - >"$work/log" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
  echo "reference_test: Doxygen accepted an undocumented declaration" >&2
  exit 1
fi
grep -q "undocumented_call() (function) of namespace zarn_proc_sdk is not documented" "$work/log" || {
  echo "reference_test: Doxygen failed for another reason:" >&2
  cat "$work/log" >&2
  exit 1
}
