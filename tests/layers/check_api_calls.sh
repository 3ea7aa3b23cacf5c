#!/usr/bin/env bash
# The rooms below the API call internal functions, never the library's own
# exported ones (a call would re-enter the API counter and its checks).
# usage: check_api_calls.sh SOURCE_DIR
set -u
src=$1
# Every exported function's name, from the public header.
names=$(grep -o '^QVORO_API[^;(]*(' "$src/include/qvoro.h" | grep -o '[A-Za-z_][A-Za-z0-9_]*($' | tr -d '(' | sort -u)
pattern="\\b($(echo $names | tr ' ' '|'))[[:space:]]*\\("
found=$(cd "$src" && grep -rnE "$pattern" src/drivers src/devdata src/record src/transport src/stream \
  | grep -vE '^[^:]+:[0-9]+:[[:space:]]*(//|\*|/\*)')
if [ -n "$found" ]; then
  echo "calls of exported functions below the API room:"
  echo "$found"
  exit 1
fi
echo "no exported function is called below the API room"
