#!/bin/sh
# Run at the end of a whole test run: fails when any sanitizer report is left
# below the run's report root (QM_REPORT_ROOT of run-with-reports.sh). Such a
# report was written after its test had ended (a detached process, such as the
# agent run as a service) or by a test killed at its time limit, so no test
# failed for it. Each is named and shown; the empty test folders go.
# Usage: leftover-reports.sh ROOT
set -u
root="$1"
[ -d "$root" ] || exit 0
left=$(find "$root" -type f -name 'report.*' | sort)
find "$root" -mindepth 1 -type d -empty -delete
[ -z "$left" ] && exit 0
for report in $left; do
    echo "=== sanitizer report left after its test: $report ===" >&2
    cat "$report" >&2
done
echo "leftover-reports: $(printf '%s\n' "$left" | wc -l) report(s) left in $root after the run" >&2
exit 1
