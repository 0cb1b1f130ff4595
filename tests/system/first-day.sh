#!/bin/bash
# Runs the README's "First day" blocks, exactly as written there, against a
# copy of the built installation in a folder of its own, on a loopback
# address of its own, then checks what they printed and left behind; then
# runs them all again in the same folder and checks the same.
# Usage: first-day.sh <README.md> <dist folder> <tools folder> <tests folder>
set -u
README=$1
BUILT_DIST=$2
WORK=$(mktemp -d)
export DIST=$WORK/dist TOOLS=$3 TESTS=$4 QUILLMARK_APPDATA=$WORK/appdata
mkdir -p "$DIST/Plugins"
cp "$BUILT_DIST/Tarnhollow" "$BUILT_DIST/Tamrix" "$DIST/"
cp "$BUILT_DIST/Plugins/Veldrake.so" "$DIST/Plugins/"

# A loopback address on which the walkthrough's fixed ports are free.
port_free() {
    python3 - "$1" "$2" "$3" <<'PY'
import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[3] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
try:
    s.bind((sys.argv[1], int(sys.argv[2])))
except OSError:
    sys.exit(1)
PY
}
AGENT=
for i in $(seq 1 50); do
    candidate=127.68.$(( ($$ + i) % 250 + 1 )).$(( i + 3 ))
    if port_free "$candidate" 12348 tcp && port_free "$candidate" 2260 tcp && port_free "$candidate" 2258 udp; then
        AGENT=$candidate
        break
    fi
done
[ -n "$AGENT" ] || { echo "first-day: no free loopback address"; exit 1; }
export AGENT

cleanup() {
    # A walkthrough that failed half-way leaves no service running.
    "$DIST/Tarnhollow" --stop-service --uninstall-service >/dev/null 2>&1
    [ -n "${FIRST_DAY_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

# The fenced sh blocks of the section, in order.
awk '/^## First day/ { inside = 1; next } /^## / { inside = 0 }
     inside && /^```sh$/ { block = 1; next } block && /^```$/ { block = 0; next }
     inside && block { print }' "$README" > "$WORK/steps"
[ -s "$WORK/steps" ] || { echo "first-day: no blocks found in $README"; exit 1; }
# The walkthrough's directory server goes with it, also when a step failed.
{ echo 'trap "exit 143" TERM'
  echo 'trap '"'"'[ -n "${DIRECTORY:-}" ] && kill "$DIRECTORY" 2>/dev/null'"'"' EXIT'
  cat "$WORK/steps"; } \
    > "$WORK/first-day-steps.sh"

# The walk twice in the same tree, each bounded so that the clean-up below
# always runs: the second finds what the first left behind (the directory's
# port file, config.xml, users.xml, static.csv, the logs) and must do the
# same, block by block.
failed=0
fail() { echo "first-day: $*"; failed=1; }
walk_fails() { fail "walk $walk: $*"; }
printed() { grep -c -F -x -e "$1" "$WORK/transcript"; }
for walk in 1 2; do
    (cd "$(dirname "$README")" && timeout 180 bash -e -x "$WORK/first-day-steps.sh") > "$WORK/transcript" 2>&1
    status=$?
    echo "=== walk $walk ==="
    cat "$WORK/transcript"
    [ $status -eq 0 ] || walk_fails "a step failed (exit status $status)"
    [ "$(printed 'CORP\jsmith')" = 2 ] || walk_fails "the appliance query was not answered CORP\\jsmith before and after the restart"
    [ "$(printed 'ALPHA\alice')" = 1 ] || walk_fails "the domain controller's logon did not reach the appliance's answer"
    grep -q '"MethodName":"GetAgentProperties".*"Result":true' "$WORK/transcript" || walk_fails "GetAgentProperties"
    for method in AddAppliance AddStaticUser UpdateAgentProperties AddDC; do
        grep -q "\"Message\":\"success\",\"MethodName\":\"$method\",\"MethodOutput\":[^,]*,\"Result\":true" "$WORK/transcript" ||
            walk_fails "$method did not succeed"
    done
    grep -q '"MethodName":"GetUserList".*"10.0.0.5".*"Result":true' "$WORK/transcript" || walk_fails "GetUserList lacks the user"
    grep -q '^10.0.0.5,CORP\\jsmith,' "$WORK/transcript" || walk_fails "ExportUserList lacks the user"
    [ -e "$DIST/users.xml" ] || walk_fails "the stop with SaveUsers wrote no users.xml"
    # A walk run again starts from the built-in settings, not from what the last one added.
    [ "$(grep -c '<Appliance ' "$DIST/config.xml")" = 1 ] && [ "$(grep -c '<DomainController ' "$DIST/config.xml")" = 1 ] ||
        walk_fails "config.xml holds other than one appliance and one domain controller"
    ls "$QUILLMARK_APPDATA"/Quillmark/Services/*.conf >/dev/null 2>&1 && walk_fails "the service is still installed"
done
# Apart from the unanswered notifications to the lab appliance, which the
# walkthrough announces (they come 10 s after each, so a slow run sees them).
unexpected_errors() {
    grep "TAG_ERROR" "$QUILLMARK_APPDATA/Quillmark/Veldrake/Veldrake.log" "$QUILLMARK_APPDATA/Quillmark/Tarnhollow.log" |
        grep -v -F "TAG_ERROR Could not get response from appliance(127.0.0.1), "
}
if unexpected_errors >/dev/null; then
    unexpected_errors
    fail "error records were written"
fi
exit $failed
