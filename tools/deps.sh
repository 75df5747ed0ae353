#!/usr/bin/env bash
# Install what building, testing and running mavrek needs: Debian's r-cran-*
# packages first (R 4.2 on Debian), then, for anything Debian does not
# provide, the package sources of R's own configured repository
# (getOption("repos")). Does nothing when everything is present.
set -euo pipefail
# Imports, LinkingTo and the Suggests the tests, vignette and benchmarks use.
need_pkgs="Rcpp RcppEigen testthat glasso Matrix future future.apply parallelly progressr knitr rmarkdown future.batchtools mvtnorm huge bench igraph ${MAVREK_EXTRA_R_PKGS:-}"
# Bioconductor's classes of the input (SummarizedExperiment), from Debian's
# r-bioc-* packages.
bioc_pkgs="SummarizedExperiment ${MAVREK_BIOC_PKGS:-}"
# Packages with no Debian build (sda: the data of the vignette; glassoFast:
# the precision estimates of debias(); DNetFinder: the node-wise test that
# bench/fdr.R runs beside diffnet(), for the benchmark only, not a
# dependency of the package): straight from R's repository.
cran_only="sda glassoFast DNetFinder ${MAVREK_CRAN_PKGS:-}"
have() {
  Rscript -e 'p <- strsplit(commandArgs(TRUE)[1], " +")[[1]]; p <- p[nzchar(p)]; cat(p[!vapply(p, requireNamespace, NA, quietly = TRUE)])' "$1" 2>/dev/null || echo "R"
}
missing=$(have "$need_pkgs $bioc_pkgs $cran_only")
if [ -z "$missing" ] && command -v pandoc >/dev/null &&
   Rscript -e 'quit(status = !file.exists(file.path(R.home("include"), "R.h")))' 2>/dev/null; then
  exit 0
fi
echo "deps.sh: installing R build dependencies (missing: ${missing:-headers or pandoc})" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
debs="r-base-dev pandoc"
for p in $need_pkgs; do debs="$debs r-cran-$(echo "$p" | tr 'A-Z' 'a-z')"; done
for p in $bioc_pkgs; do debs="$debs r-bioc-$(echo "$p" | tr 'A-Z' 'a-z')"; done
apt-get install -y -qq $debs >/dev/null || {
  # One missing Debian package fails the whole transaction: install the
  # ones that exist, one by one, and leave the rest to R's repository.
  for d in $debs; do apt-get install -y -qq "$d" >/dev/null 2>&1 || true; done
}
# Whatever is still missing comes from R's configured repository. A
# repository left unset ("@CRAN@") is an error worth reporting, not a
# host name to hard-code here.
Rscript -e '
p <- strsplit(commandArgs(TRUE)[1], " +")[[1]]; p <- p[nzchar(p)]
p <- p[!vapply(p, requireNamespace, NA, quietly = TRUE)]
if (length(p)) {
  r <- getOption("repos")
  if (!length(r) || any(r == "@CRAN@")) stop("deps.sh: R has no repository configured (options(repos)); cannot install: ", paste(p, collapse = " "))
  install.packages(p)
  p <- p[!vapply(p, requireNamespace, NA, quietly = TRUE)]
  if (length(p)) stop("deps.sh: could not install: ", paste(p, collapse = " "))
}' "$need_pkgs $cran_only"
