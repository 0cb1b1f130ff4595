#!/bin/sh
# A report written after its test ended (by a process the test left running,
# as an agent run as a service is) fails the whole run and is named; a report
# written while its test runs fails that test and is not counted again.
# Usage: leftover-reports.sh <tests/support folder>
set -u
support="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-leftover.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
root="$work/reports"
gate="$work/gate"
fail() { echo "leftover-reports test: $*" >&2; exit 1; }

# Writes a report as a sanitizer would, to log_path.<pid>.
cat >"$work/writer.sh" <<'WRITER'
path=$(printf '%s' "$TSAN_OPTIONS" | sed -n 's/.*log_path=\([^:]*\).*/\1/p')
[ -n "$1" ] && while [ ! -e "$1" ]; do sleep 0.05; done
echo "WARNING: ThreadSanitizer: data race (pid=$$)" >"$path.$$"
WRITER

# During the test: that test fails, the report is shown, nothing is left.
QM_REPORT_ROOT="$root" "$support/run-with-reports.sh" TSAN_OPTIONS -- sh "$work/writer.sh" "" \
    >"$work/during.txt" 2>&1 && fail "a report during the test did not fail it"
grep -q "ThreadSanitizer: data race" "$work/during.txt" || fail "the report was not shown"
"$support/leftover-reports.sh" "$root" || fail "a report already counted was counted again"

# After the test: the test passes, the run does not, and the report is named.
QM_REPORT_ROOT="$root" "$support/run-with-reports.sh" TSAN_OPTIONS -- \
    sh -c 'sh "$1" "$2" </dev/null >/dev/null 2>&1 &' late "$work/writer.sh" "$gate" >"$work/after.txt" 2>&1 ||
    fail "the test itself failed: $(cat "$work/after.txt")"
touch "$gate"
# Waits for the detached writer; only a hang uses up the guard.
tries=0
# The writer's line goes in one write: a file that is not empty is whole.
while [ -z "$(find "$root" -type f -name 'report.*' -size +0c)" ]; do
    tries=$((tries + 1))
    [ "$tries" -gt 1200 ] && fail "the late report never arrived in $root"
    sleep 0.05
done
"$support/leftover-reports.sh" "$root" 2>"$work/left.txt" && fail "a late report did not fail the run"
grep -q "report left after its test: $root/sh\.[^/]*/report\.[0-9]" "$work/left.txt" || fail "not named: $(cat "$work/left.txt")"
grep -q "ThreadSanitizer: data race" "$work/left.txt" || fail "not shown: $(cat "$work/left.txt")"
echo "leftover-reports test: passed"
