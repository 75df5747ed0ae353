#!/usr/bin/env bash
# Install what is needed, build mavrek into a private temporary library and
# run the worked example on generated data (tools/demo.R) with it; the
# example writes its heatmap mavrek-demo.png into the directory the command
# was started from. Neither the site library nor any fixed path is touched:
# the library and the build log live in temporary directories, removed at
# the end (the log is shown when the build fails).
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
repo=$(pwd)
. tools/lib.sh
mavrek_deps
work=$(mktemp -d "${TMPDIR:-/tmp}/mavrek-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
mavrek_sources "$work/src"
mavrek_install "$work/src" "$work/lib" "$work/install.log" || {
  cat "$work/install.log"; echo "demo.sh: the build failed (log above)" >&2; exit 1; }
rm -rf "$work/src"
cd "$here"
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript "$repo/tools/demo.R"
