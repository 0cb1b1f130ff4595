#!/bin/sh
# Runs one test with the sanitizer's reports written into a folder of its own
# (log_path), so that a report from any process the test started, such as the
# agent run as a service or the command-line client, fails that test and not
# only one from the test program itself. The reports are shown on stderr.
# Usage: run-with-reports.sh VARIABLE[=options]... -- program args...
# Each VARIABLE (TSAN_OPTIONS, ASAN_OPTIONS, ...) gets the options, then
# log_path, after what the environment already holds.
set -u
reports=$(mktemp -d "${TMPDIR:-/tmp}/qm-reports.XXXXXX") || exit 1
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    variable="${1%%=*}"
    options=""
    [ "$variable" = "$1" ] || options="${1#*=}:"
    eval "current=\${$variable:-}"
    eval "$variable=\"\${current:+\$current:}\${options}log_path=\$reports/report\""
    export "$variable"
    shift
done
[ $# -gt 0 ] && shift
"$@"
status=$?
found=0
for report in "$reports"/report.*; do
    [ -e "$report" ] || continue
    found=1
    echo "=== sanitizer report of process ${report##*.} ===" >&2
    cat "$report" >&2
done
rm -rf "$reports"
if [ "$found" -eq 1 ] && [ "$status" -eq 0 ]; then
    echo "run-with-reports: a process this test started wrote a sanitizer report" >&2
    status=1
fi
exit "$status"
