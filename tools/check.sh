#!/usr/bin/env bash
# R CMD build (vignette included) and R CMD check --no-manual on the files
# git knows; fails on any ERROR or WARNING and prints the check's summary
# (NOTEs are listed).
#
#   bash tools/check.sh            # the full log is kept in $MAVREK_CHECK_DIR if set
#   bash tools/check.sh --as-cran  # the stricter checks of a CRAN submission
#
# --as-cran adds the incoming checks (maintainer, spelling of the
# description, URLs, sizes, the HTML manual through 'tidy' when it is
# installed). Some of its NOTEs come from the machine rather than the
# package: a repository or time server that cannot be reached, 'tidy'
# missing, the installed size of a library built with debug symbols.
set -euo pipefail
cd "$(dirname "$0")/.."
check_args="--no-manual"
for a in "$@"; do
  case "$a" in
    --as-cran) check_args="$check_args --as-cran" ;;
    *) echo "check.sh: unknown argument '$a' (known: --as-cran)" >&2; exit 2 ;;
  esac
done
. tools/lib.sh
mavrek_deps
# --as-cran validates the HTML manual with 'tidy' (Debian package tidy),
# the shell script 'cleanup' with 'checkbashisms' (Debian package
# devscripts) and the sizes of PDFs with 'qpdf'; without them it notes or
# warns that it could not.
if [[ "$check_args" == *--as-cran* ]] && command -v apt-get >/dev/null &&
   [ "$(id -u)" = 0 ]; then
  for tool in tidy:tidy checkbashisms:devscripts qpdf:qpdf; do
    command -v "${tool%%:*}" >/dev/null && continue
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${tool##*:}" >/dev/null 2>&1 ||
      echo "check.sh: could not install ${tool##*:} (for ${tool%%:*})" >&2
  done
fi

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
(cd "$work" && R CMD check $check_args "$tarball" >check.log 2>&1) || status=$?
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
