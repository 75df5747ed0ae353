#!/usr/bin/env bash
# Install what is needed, build and install mavrek into a private library,
# and run the whole test suite. Ends with "N passed, N failed"; exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/lib.sh
mavrek_deps
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
src=$(mktemp -d)
mavrek_sources "$src"
mavrek_install "$src" "$lib" "$lib/install.log" || {
  cat "$lib/install.log"; echo "0 passed, 1 failed"; exit 1; }
rm -rf "$src"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/run-tests.R
