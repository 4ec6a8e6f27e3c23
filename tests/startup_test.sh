#!/usr/bin/env bash
# What the loader does for zarn_books at each start: its relative
# relocations are packed (DT_RELR), and every library it needs, bar the
# loader itself, is one that the program calls into.
#   startup_test.sh ZARN_BOOKS
set -u
program=$1
failed=0

if ! readelf -d "$program" | grep -q '(RELR)'; then
  echo "$program: relative relocations are not packed (no DT_RELR)"
  failed=1
fi

interpreter=$(readelf -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
# With immediate binding every symbol is bound at start; without it, --version binds what it calls.
bindings=$(LD_BIND_NOW=1 LD_DEBUG=bindings "$program" --version 2>&1 >/dev/null)
for library in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  [ "$library" = "$(basename "$interpreter")" ] && continue
  if ! grep -q "binding file $program \[0\] to [^ ]*/$library \[0\]" <<<"$bindings"; then
    echo "$program: needs $library but binds no symbol to it"
    failed=1
  fi
done
exit $failed
