#!/bin/sh
# A sanitizer report of a process whose output goes nowhere (as the agent's
# does when it runs as a service) fails the test that started it: the launcher
# shows the report and exits non-zero, though the test itself exited 0.
# Every row runs with the child's output to /dev/null and with it closed.
# Usage: silent-report.sh CHILD PLUGIN ROW... -- LAUNCHER...
# Rows: leak or race (the build's own kind of report), undefined (undefined
# behaviour in the child), plugin (undefined behaviour in a library it loads).
set -u
child="$1"
plugin="$2"
shift 2
rows=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    rows="$rows $1"
    shift
done
[ $# -gt 0 ] && shift
out=$(mktemp "${TMPDIR:-/tmp}/qm-silent.XXXXXX") || exit 1
trap 'rm -f "$out"' EXIT
# The test the launcher runs: the child without output, then success.
script='output=$1; shift
if [ "$output" = closed ]; then "$@" >&- 2>&-; else "$@" >/dev/null 2>&1; fi
exit 0'
failed=0
for row in $rows; do
    case "$row" in
        leak) expect="ERROR: LeakSanitizer: detected memory leaks" ;;
        race) expect="WARNING: ThreadSanitizer: data race" ;;
        undefined) expect="ReportedChild.cpp:[0-9]*:[0-9]*: runtime error: signed integer overflow" ;;
        plugin) expect="ReportedPlugin.cpp:[0-9]*:[0-9]*: runtime error: signed integer overflow" ;;
        *) echo "silent-report test: unknown row $row" >&2; exit 2 ;;
    esac
    for output in nowhere closed; do
        case "$row" in
            undefined) "$@" sh -c "$script" sh "$output" "$child" undefined ;;
            plugin) "$@" sh -c "$script" sh "$output" "$child" plugin "$plugin" ;;
            *) "$@" sh -c "$script" sh "$output" "$child" ;;
        esac >"$out" 2>&1
        status=$?
        problem=""
        if [ "$status" -eq 0 ]; then
            problem="the launcher exited 0"
        elif ! grep -q "^=== sanitizer report of process [0-9]* ===$" "$out" || ! grep -q "$expect" "$out"; then
            problem="no report of the child shown (want: $expect)"
        elif ! grep -q "^run-with-reports: a process this test started wrote a sanitizer report$" "$out"; then
            problem="the launcher did not say why the test failed"
        fi
        if [ -n "$problem" ]; then
            echo "silent-report test: $row, output $output: $problem; status $status, output:" >&2
            cat "$out" >&2
            failed=1
        else
            echo "silent-report test: $row, output $output: reported, status $status"
        fi
    done
done
exit "$failed"
