#!/usr/bin/env bash
# Every place that shows the version shows the project's one:
#   version_test.sh VERSION ZARN_BOOKS ZARN_PROC_DEV MANUAL_DIR CHANGELOG SDK_VERSION_HEADER
set -u
version=$1 zarn_books=$2 zarn_proc_dev=$3 manual_dir=$4 changelog=$5 sdk_header=$6
failed=0

# same WHAT ACTUAL EXPECTED
same() {
  if [ "$2" != "$3" ]; then
    echo "$1: got '$2', expected '$3'"
    failed=1
  fi
}

same "zarn_books --version" "$("$zarn_books" --version)" "zarn_books $version"
same "zarn_proc_dev --version" "$("$zarn_proc_dev" --version)" "zarn_proc_dev $version"
for page in zarn_books.1 zarn_proc_dev.1; do
  same "$page .TH" "$(grep '^\.TH' "$manual_dir/$page" | cut -d'"' -f2)" "zarn_books $version"
  # The version wherever the page names one (zarn_books.1 shows what --version prints).
  same "$page, versions named" "$(grep -o 'zarn_books [0-9][0-9.]*[0-9]' "$manual_dir/$page" | sort -u)" "zarn_books $version"
done
# The client library's header: ZARN_PROC_SDK_VERSION_MAJOR, _MINOR and _PATCH.
part() { sed -n "s/^#define ZARN_PROC_SDK_VERSION_$1 \([0-9]*\)$/\1/p" "$sdk_header"; }
same "zarn_proc_sdk/version.hpp" "$(part MAJOR).$(part MINOR).$(part PATCH)" "$version"
same "changelog's latest entry" "$(head -1 "$changelog" | sed -n 's/^zarn-books (\([^)]*\)).*/\1/p')" "$version"
exit $failed
