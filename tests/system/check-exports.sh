#!/bin/sh
# Fails unless the library's dynamic symbol table defines exactly the names given.
set -e
library="$1"
shift
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
expected=$(printf '%s\n' "$@" | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols of $library differ:"
  echo "$actual"
  exit 1
fi
echo "exports of $library: $(echo $actual)"
