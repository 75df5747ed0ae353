#!/usr/bin/env bash
# Build mavrek with AddressSanitizer and UndefinedBehaviorSanitizer (gcc) and
# run the whole test suite under them, the short fuzzing run included (its
# child R processes inherit the sanitizer). Fails on any sanitizer report.
#
#   bash tools/sanitize.sh            # MAVREK_FUZZ_CALLS=N to change the fuzz run
#
# R itself is not instrumented: the runtime is preloaded (LD_PRELOAD) so that
# it comes first, leak detection is off (R keeps memory until exit on
# purpose), and reports go to log files as well as ending the process, so
# that a report inside a child process cannot go unseen.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
mavrek_deps

libasan=$(gcc -print-file-name=libasan.so)
if [ ! -e "$libasan" ] || [ ! -e "$(gcc -print-file-name=libubsan.so)" ]; then
  echo "sanitize.sh: installing gcc's sanitizer runtimes" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  gccv=$(gcc -dumpversion | cut -d. -f1)
  apt-get install -y -qq "libgcc-${gccv}-dev" >/dev/null
  libasan=$(gcc -print-file-name=libasan.so)
fi
libasan=$(readlink -f "$libasan")

work=$(mktemp -d)
[ -n "${MAVREK_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT; echo "work: $work"
lib="$work/lib"; src="$work/src"; logs="$work/logs"
mkdir -p "$logs"

san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
mavrek_makevars "$work/Makevars" "-g -O1 $san" "$san"
mavrek_sources "$src"
start=$(date +%s)
# (no test load: loading needs the preloaded runtime, given below)
if ! MAVREK_MAKEVARS="$work/Makevars" mavrek_install "$src" "$lib" "$work/install.log" --no-test-load; then
  tail -n 40 "$work/install.log"; echo "sanitize.sh: build failed" >&2; exit 1
fi
so="$lib/mavrek/libs/mavrek.so"
syms=$(nm -D "$so")
if ! grep -q __asan_report <<<"$syms" || ! grep -q __ubsan_handle <<<"$syms"; then
  echo "sanitize.sh: $so is not instrumented" >&2; exit 1
fi
echo "sanitize.sh: instrumented build in $(( $(date +%s) - start )) s"

start=$(date +%s)
status=0
LD_PRELOAD="$libasan" \
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=4096:detect_odr_violation=0:log_path=$logs/asan:log_exe_name=1" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan:log_exe_name=1" \
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" \
  Rscript tools/run-tests.R >"$work/tests.log" 2>&1 || status=$?
tr '\r' '\n' <"$work/tests.log" | tail -n 25
# Reports that reached the test output rather than a log file.
tr '\r' '\n' <"$work/tests.log" | grep -E -A12 'runtime error|ERROR: AddressSanitizer|ERROR: LeakSanitizer' |
  grep -v -E '^ +#[0-9]+ .*libR\.so' | head -n 60 >"$logs/from-test-output" || true
[ -s "$logs/from-test-output" ] || rm -f "$logs/from-test-output"
echo "sanitize.sh: test suite under ASan/UBSan in $(( $(date +%s) - start )) s"

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
  # the head of each report and the frames in mavrek (R's own frames are
  # uninstrumented and many)
  for f in $reports; do
    echo "==== $f"
    { head -n 6 "$f"; grep -E "mavrek|SUMMARY|runtime error|is located|allocated by" "$f"; } | awk '!seen[$0]++' | head -n 60
  done
  echo "sanitize.sh: FAILED, $(echo "$reports" | wc -l) sanitizer report(s)"
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize.sh: FAILED, the test suite failed under the sanitizers (status $status)"
  exit 1
fi
echo "sanitize.sh: OK, no sanitizer report"
