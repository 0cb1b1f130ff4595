#!/bin/sh
# VeldrakeDefaultConfig takes an argument starting with "-" as an option:
# --help prints the usage and succeeds, an unknown option prints it on stderr
# and fails; neither writes a file.
# Usage: default-config-options.sh <VeldrakeDefaultConfig>
set -u
tool="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-default-config.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "default-config-options test: $*" >&2; exit 1; }
cd "$work" || exit 1
"$tool" --help >out.txt 2>err.txt || fail "--help failed"
grep -q "^usage: VeldrakeDefaultConfig <path of config.xml>" out.txt || fail "--help printed: $(cat out.txt)"
[ -s err.txt ] && fail "--help wrote on stderr: $(cat err.txt)"
"$tool" --bogus >out.txt 2>err.txt && fail "an unknown option succeeded"
grep -q "unknown option --bogus" err.txt && grep -q "^usage: " err.txt || fail "--bogus printed: $(cat err.txt)"
[ -s out.txt ] && fail "--bogus wrote on stdout: $(cat out.txt)"
left=$(ls -A | grep -v -x -e out.txt -e err.txt)
[ -z "$left" ] || fail "files written: $left"
echo "default-config-options test: passed"
