#!/usr/bin/env bash
# Install what is needed, build and install mavrek, and run the worked
# example on generated data (tools/demo.R); the example writes its heatmap
# mavrek-demo.png into the directory the command was started from.
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
repo=$(pwd)
bash tools/deps.sh
MAKEFLAGS="-j$(nproc)" R CMD INSTALL --preclean . >/tmp/mavrek-install.log 2>&1 || {
  cat /tmp/mavrek-install.log; exit 1; }
bash cleanup
cd "$here"
Rscript "$repo/tools/demo.R"
