#!/usr/bin/env bash
# Install what is needed, build and install mavrek, and run the worked
# example on generated data (tools/demo.R).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
MAKEFLAGS="-j$(nproc)" R CMD INSTALL --preclean . >/tmp/mavrek-install.log 2>&1 || {
  cat /tmp/mavrek-install.log; exit 1; }
bash cleanup
Rscript tools/demo.R
