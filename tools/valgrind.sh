#!/usr/bin/env bash
# Run the whole test suite in an R session under valgrind's memcheck and
# fail on any invalid read or write, use of uninitialised memory, bad free,
# or definitely lost block whose stack passes through mavrek.
#
#   bash tools/valgrind.sh            # slow: R runs some 20-50 times slower
#
# R's own leaks and errors (it frees much of its memory only at exit) are
# counted and shown but not held against the package. The fuzzing run's
# child processes are traced too with MAVREK_VALGRIND_CHILDREN=1 (slower;
# tools/sanitize.sh covers them otherwise); MAVREK_FUZZ_CALLS=N sets the
# size of that run.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
mavrek_deps
if ! command -v valgrind >/dev/null; then
  echo "valgrind.sh: installing valgrind" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"; src="$work/src"
mavrek_sources "$src"
# Debug information for readable stacks; -O1 keeps the run tolerable.
mavrek_makevars "$work/Makevars" "-g -O1"
if ! MAVREK_MAKEVARS="$work/Makevars" mavrek_install "$src" "$lib" "$work/install.log"; then
  tail -n 40 "$work/install.log"; echo "valgrind.sh: build failed" >&2; exit 1
fi

children=""
if [ "${MAVREK_VALGRIND_CHILDREN:-0}" = 1 ]; then
  children="--trace-children=yes"
fi
start=$(date +%s)
status=0
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" R --vanilla --quiet --no-echo \
  -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite --error-exitcode=42 --num-callers=40 $children --log-file=$work/vg.%p.log" \
  -f tools/run-tests.R >"$work/tests.log" 2>&1 || status=$?
tail -n 4 "$work/tests.log"
echo "valgrind.sh: test suite under memcheck in $(( $(date +%s) - start )) s (exit status $status)"

# Split the log into records (an error or a loss record ends at a blank
# "==pid== " line) and keep those that involve mavrek.
awk '
  /^==[0-9]+== *$/ { if (rec != "" && rec ~ /mavrek/ && rec ~ /(Invalid|uninitialised|Uninitialised|free\(\)|Mismatched|overlap|definitely lost)/) { print rec; print "" ; n++ } rec = ""; next }
  { rec = rec $0 "\n" }
  END { if (rec != "" && rec ~ /mavrek/ && rec ~ /(Invalid|uninitialised|Uninitialised|free\(\)|Mismatched|overlap|definitely lost)/) { print rec; n++ } }
' "$work"/vg.*.log >"$work/mavrek.txt"
echo "valgrind.sh: $(grep -l "ERROR SUMMARY" "$work"/vg.*.log | wc -l) R process(es) traced to the end"
grep -h -E "ERROR SUMMARY|definitely lost:" "$work"/vg.*.log | sed 's/^==[0-9]*== *//' | sort | uniq -c || true
if [ -s "$work/mavrek.txt" ]; then
  head -n 200 "$work/mavrek.txt"
  echo "valgrind.sh: FAILED, memcheck reports involving mavrek (above)"
  exit 1
fi
if ! grep -q -E "^[0-9]+ passed, 0 failed" "$work/tests.log"; then
  echo "valgrind.sh: FAILED, the test suite failed under valgrind"; exit 1
fi
echo "valgrind.sh: OK, no invalid access and no definite leak involving mavrek"
