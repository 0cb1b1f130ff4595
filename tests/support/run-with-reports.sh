#!/bin/sh
# Runs one test with the sanitizer's reports written into a folder of its own
# (log_path), so that a report from any process the test started, such as the
# agent run as a service or the command-line client, fails that test and not
# only one from the test program itself. The reports are shown on stderr.
# Usage: run-with-reports.sh VARIABLE[=options]... -- program args...
# Each VARIABLE (TSAN_OPTIONS, ASAN_OPTIONS, ...) gets the options, then
# log_path, after what the environment already holds.
# With QM_REPORT_ROOT set (scripts/test sets it for the whole run), the folder
# is made below it, named after the test, and stays when the test ends: a
# report written later (by a detached process) or by a test killed at its
# time limit is still there for tests/support/leftover-reports.sh at the end
# of the run. Without it the folder is a temporary one, removed at the end.
set -u
if [ -n "${QM_REPORT_ROOT:-}" ]; then
    # The test's name: the gtest filter of a discovered test, else the program.
    name=""
    for argument in "$@"; do
        case "$argument" in --gtest_filter=*) name="${argument#--gtest_filter=}" ;; esac
    done
    if [ -z "$name" ]; then
        seen=0
        for argument in "$@"; do
            if [ "$seen" -eq 1 ]; then name="${argument##*/}"; break; fi
            [ "$argument" = "--" ] && seen=1
        done
    fi
    name=$(printf '%s' "${name:-test}" | tr -c 'A-Za-z0-9._-' '_')
    mkdir -p "$QM_REPORT_ROOT" && reports=$(mktemp -d "$QM_REPORT_ROOT/$name.XXXXXX") || exit 1
else
    reports=$(mktemp -d "${TMPDIR:-/tmp}/qm-reports.XXXXXX") || exit 1
fi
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
    rm -f "$report"
done
[ -n "${QM_REPORT_ROOT:-}" ] || rm -rf "$reports"
if [ "$found" -eq 1 ] && [ "$status" -eq 0 ]; then
    echo "run-with-reports: a process this test started wrote a sanitizer report" >&2
    status=1
fi
exit "$status"
