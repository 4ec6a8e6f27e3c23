#!/usr/bin/env bash
# zarn_proc_dev includes of the client library only the protocol's headers:
#   protocol_only_test.sh ZARN_PROC_DEV_SOURCES
set -euo pipefail
found=$(grep -rn '#include ["<]zarn_proc_sdk/' "$1" | grep -v '#include ["<]zarn_proc_sdk/protocol/' || true)
if [ -n "$found" ]; then
  echo "zarn_proc_dev includes headers of the client beyond its protocol:"
  echo "$found"
  exit 1
fi
