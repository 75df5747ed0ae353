#!/usr/bin/env bash
# Install what is needed, build and install mavrek into a private library,
# and run the whole test suite. Ends with "N passed, N failed"; exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
lib=$(mktemp -d)
trap 'rm -rf "$lib"' EXIT
src=$(mktemp -d)
# Build from the files git knows (tracked, or new and not ignored), so that
# stale objects in the work tree never reach the build.
if git rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$src"
else
  cp -r . "$src"
fi
MAKEFLAGS="-j$(nproc)" R CMD INSTALL --no-docs --library="$lib" "$src" >"$lib/install.log" 2>&1 || {
  cat "$lib/install.log"; echo "0 passed, 1 failed"; exit 1; }
rm -rf "$src"
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript tools/run-tests.R
