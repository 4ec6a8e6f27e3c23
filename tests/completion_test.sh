#!/usr/bin/env bash
# What the bash completions of both programs offer.
set -u
source "$1/zarn_books.bash"
source "$1/zarn_proc_dev.bash"
failed=0

# expect FUNCTION "WORDS ON THE LINE" "EXPECTED REPLIES"
expect() {
  local function=$1 expected=$3
  read -ra COMP_WORDS <<<"$2"
  [[ $2 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function"
  if [ "${COMPREPLY[*]}" != "$expected" ]; then
    echo "completing '$2': got '${COMPREPLY[*]}', expected '$expected'"
    failed=1
  fi
}

expect _zarn_books "zarn_books --st" "--start --stop --status"
expect _zarn_books "zarn_books " "--start --stop --status --help --version"
expect _zarn_books "zarn_books -" "--start --stop --status --help --version"
expect _zarn_books "zarn_books --start " ""
expect _zarn_proc_dev "zarn_proc_dev --s" "--socket --startup-grace"
expect _zarn_proc_dev "zarn_proc_dev --p" "--process-groups"
expect _zarn_proc_dev "zarn_proc_dev --startup-grace " ""
expect _zarn_proc_dev "zarn_proc_dev --socket /et" "/etc"
exit $failed
