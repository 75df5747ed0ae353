#!/usr/bin/env bash
# Install what building, testing and running mavrek needs, from Debian's
# packages (R 4.2 on Debian), skipping the work when everything is present.
set -euo pipefail
need_pkgs="Rcpp RcppEigen testthat glasso ${MAVREK_EXTRA_R_PKGS:-}"
missing=$(Rscript -e 'p <- strsplit(commandArgs(TRUE)[1], " +")[[1]]; p <- p[nzchar(p)]; cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' "$need_pkgs" 2>/dev/null || echo "R")
if [ -z "$missing" ] && Rscript -e 'quit(status = !file.exists(file.path(R.home("include"), "R.h")))' 2>/dev/null; then
  exit 0
fi
echo "deps.sh: installing R build dependencies (missing: ${missing:-headers})" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
debs="r-base-dev"
for p in $need_pkgs; do debs="$debs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
if ! apt-get install -y -qq $debs >/dev/null; then
  # Fall back to CRAN for anything Debian could not provide.
  apt-get install -y -qq r-base-dev >/dev/null
  Rscript -e 'p <- strsplit(commandArgs(TRUE)[1], " +")[[1]]; p <- p[nzchar(p)]; p <- p[!vapply(p, requireNamespace, NA, quietly = TRUE)]; if (length(p)) install.packages(p, repos = "https://cloud.r-project.org")' "$need_pkgs"
fi
