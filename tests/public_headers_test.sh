#!/usr/bin/env bash
# What the client library's public headers show, as installed or in the
# sources: none of its insides (the JSON member lists, Boost.Describe, the
# transport), no namespace alias, and nothing of Asio in the blocking
# client's header.
#   public_headers_test.sh CXX INCLUDE_DIR...    (the first one holds zarn_proc_sdk/)
set -uo pipefail
cxx=$1
shift
headers=$1/zarn_proc_sdk
includes=()
for dir in "$@"; do includes+=(-I "$dir"); done
failed=0

inside=$(grep -rnE 'ZARN_JSON_RECORD|BOOST_DESCRIBE|RpcTransport|send_unix|TransportError|zarn_text' "$headers" || true)
if [ -n "$inside" ]; then
  echo "public headers show the library's insides:"
  echo "$inside"
  failed=1
fi
aliases=$(grep -rnE '^\s*namespace\s+[A-Za-z_][A-Za-z_0-9]*\s*=' "$headers" || true)
if [ -n "$aliases" ]; then
  echo "public headers declare namespace aliases:"
  echo "$aliases"
  failed=1
fi
if ! included=$("$cxx" -std=c++23 -M "${includes[@]}" -x c++ - <<<'#include <zarn_proc_sdk/blocking_client.hpp>'); then
  echo "blocking_client.hpp does not compile alone"
  failed=1
elif grep -q 'boost/asio' <<<"$included"; then
  echo "blocking_client.hpp pulls in Boost.Asio:"
  tr ' ' '\n' <<<"$included" | grep 'boost/asio' | head -5
  failed=1
fi
exit $failed
