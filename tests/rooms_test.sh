#!/usr/bin/env bash
# Calls go one way: no source includes a header of a room above its own, nor
# of a room beside it.
#   rooms_test.sh SOURCE_ROOT            checks the sources
#   rooms_test.sh --planted SOURCE_ROOT  checks a copy with one include planted
#                                        against the rules, which must fail
#
# The rooms, highest first; a room may include its own headers and those of
# the rooms of a lower rank, never those of its rank or above.
#   zarn_proc_dev: main.cpp (6) > server/ (5) > supervision/ (4)
#                  > processes/, logs/ (3) > paths/, waiting/ (2)
#                  > the protocol, zarn_text/ (1)
#   the client:    zarn_books/ (6, the front end) > lifecycle (5: lifecycle and
#                  blocking_client, which runs the lifecycle operations for
#                  programs without an event loop) > the client (4: the rest of
#                  zarn_proc_sdk/) > zarn_proc_sdk/openrpc/, the transport, and
#                  the protocol (zarn_proc_sdk/protocol/ with its public headers)
#                  (2) > zarn_text/, zarn_command_line/ (1)
# zarn_proc_dev's rooms see of the client library the protocol alone, as
# protocol_only_test.sh checks too.
set -euo pipefail

if [ "${1:-}" = "--planted" ]; then
  copy=$(mktemp -d)
  trap 'rm -rf "$copy"' EXIT
  for folder in zarn_books zarn_command_line zarn_proc_dev zarn_proc_sdk zarn_text; do
    cp -r "$2/$folder" "$copy/"
  done
  # The lowest room of zarn_proc_dev reaching for a higher one.
  echo '#include "zarn_proc_dev/supervision/supervisor.hpp"' >>"$copy/zarn_proc_dev/waiting/wakeup.hpp"
  if found=$("$0" "$copy" 2>&1); then
    echo "an include of supervision/ in waiting/ passed the check"
    exit 1
  fi
  expected='zarn_proc_dev/waiting/wakeup.hpp:[0-9]*: waiting/ includes zarn_proc_dev/supervision/supervisor.hpp'
  if ! grep -q "$expected" <<<"$found"; then
    echo "the check failed without naming the planted include:"
    echo "$found"
    exit 1
  fi
  exit 0
fi

root=$1
cd "$root"

# The room of a source file, by its path: "name rank"; nothing for a file of no room.
room_of_file() {
  case "$1" in
    zarn_proc_dev/main.cpp) echo "zarn_proc_dev/main.cpp 6" ;;
    zarn_proc_dev/server/*) echo "server/ 5" ;;
    zarn_proc_dev/supervision/*) echo "supervision/ 4" ;;
    zarn_proc_dev/processes/*) echo "processes/ 3" ;;
    zarn_proc_dev/logs/*) echo "logs/ 3" ;;
    zarn_proc_dev/paths/*) echo "paths/ 2" ;;
    zarn_proc_dev/waiting/*) echo "waiting/ 2" ;;
    zarn_books/*) echo "zarn_books/ 6" ;;
    zarn_proc_sdk/lifecycle.* | zarn_proc_sdk/include/zarn_proc_sdk/lifecycle.hpp) echo "lifecycle 5" ;;
    zarn_proc_sdk/blocking_client.* | zarn_proc_sdk/include/zarn_proc_sdk/blocking_client.hpp) echo "lifecycle 5" ;;
    zarn_proc_sdk/openrpc/*) echo "transport 2" ;;
    zarn_proc_sdk/protocol/* | zarn_proc_sdk/include/zarn_proc_sdk/protocol/*) echo "protocol 2" ;;
    zarn_proc_sdk/*) echo "client 4" ;;
    zarn_text/*) echo "zarn_text/ 1" ;;
    zarn_command_line/*) echo "zarn_command_line/ 1" ;;
  esac
}

# The room of an included header, as it is spelled: "name rank"; nothing for
# a header of no room (the standard library, Boost, generated version headers).
room_of_include() {
  case "$1" in
    zarn_proc_dev/server/*) echo "server/ 5" ;;
    zarn_proc_dev/supervision/*) echo "supervision/ 4" ;;
    zarn_proc_dev/processes/*) echo "processes/ 3" ;;
    zarn_proc_dev/logs/*) echo "logs/ 3" ;;
    zarn_proc_dev/paths/*) echo "paths/ 2" ;;
    zarn_proc_dev/waiting/*) echo "waiting/ 2" ;;
    zarn_books/version.hpp | zarn_proc_sdk/version.hpp) ;;
    zarn_books/*) echo "zarn_books/ 6" ;;
    zarn_proc_sdk/lifecycle.hpp | zarn_proc_sdk/blocking_client.hpp) echo "lifecycle 5" ;;
    zarn_proc_sdk/openrpc/*) echo "transport 2" ;;
    zarn_proc_sdk/protocol/*) echo "protocol 2" ;;
    zarn_proc_sdk/*) echo "client 4" ;;
    zarn_text/*) echo "zarn_text/ 1" ;;
    zarn_command_line/*) echo "zarn_command_line/ 1" ;;
  esac
}

# The rooms that zarn_proc_dev may include of the client's, whatever their rank.
client_room_for_proc_dev() {
  case "$1" in
    protocol | zarn_text/ | zarn_command_line/) return 1 ;;
    *) return 0 ;;
  esac
}

failed=0
while IFS= read -r -d '' file; do
  file=${file#./}
  room=""
  read -r room rank <<<"$(room_of_file "$file")" || true
  [ -n "$room" ] || continue
  while IFS= read -r hit; do
    line=${hit%%:*}
    included=$(sed -E 's/^[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*)[">].*/\1/' <<<"$hit")
    other=""
    read -r other other_rank <<<"$(room_of_include "$included")" || true
    [ -n "$other" ] || continue
    [ "$other" = "$room" ] && continue
    wrong=""
    if [ "$other_rank" -ge "$rank" ]; then
      wrong="a room of rank $other_rank, not below its own ($rank)"
    elif [[ $file == zarn_proc_dev/* && $included != zarn_proc_dev/* ]] && client_room_for_proc_dev "$other"; then
      wrong="of the client library, beyond its protocol"
    fi
    if [ -n "$wrong" ]; then
      echo "$file:$line: $room includes $included ($other): $wrong"
      failed=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]zarn_' "$file" || true)
done < <(find zarn_books zarn_command_line zarn_proc_dev zarn_proc_sdk zarn_text -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.hpp.in' \) -print0)

if [ "$failed" -ne 0 ]; then
  echo "a lower room includes a higher one: calls go one way (tests/rooms_test.sh says which way)"
  exit 1
fi
