#!/usr/bin/env bash
# R CMD build and R CMD check --no-manual on the files git knows; fails on
# any ERROR or WARNING and prints the check's summary (NOTEs are listed).
#
#   bash tools/check.sh        # the full log is kept in $MAVREK_CHECK_DIR if set
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
mavrek_deps

work=${MAVREK_CHECK_DIR:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${MAVREK_CHECK_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
src="$work/mavrek"
rm -rf "$src"
mavrek_sources "$src"

# No network here: skip the check of file times against a time server.
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=FALSE
export MAKEFLAGS="-j$(nproc)"
start=$(date +%s)
(cd "$work" && R CMD build --no-manual mavrek >build.log 2>&1) || {
  cat "$work/build.log"; echo "check.sh: R CMD build failed"; exit 1; }
tarball=$(ls "$work"/mavrek_*.tar.gz)
echo "check.sh: built $(basename "$tarball") in $(( $(date +%s) - start )) s"

start=$(date +%s)
status=0
(cd "$work" && R CMD check --no-manual "$tarball" >check.log 2>&1) || status=$?
echo "check.sh: R CMD check in $(( $(date +%s) - start )) s"
# the checks that are not OK, with the lines that explain them
awk '/^\* / { show = ($0 ~ /(NOTE|WARNING|ERROR)$/) } show' "$work/check.log" | head -n 80 || true
summary=$(grep -E '^Status:' "$work/check.log" || echo "Status: unknown")
echo "check.sh: $summary"
if [ "$status" -ne 0 ] || echo "$summary" | grep -q -E 'ERROR|WARNING|unknown'; then
  tail -n 40 "$work/check.log"
  echo "check.sh: FAILED"
  exit 1
fi
echo "check.sh: OK (0 errors, 0 warnings)"
