# Steps shared by tools/test.sh, check.sh, sanitize.sh and valgrind.sh, which
# source this file after moving to the repository root:
#
#   cd "$(dirname "$0")/.." && . tools/lib.sh
#
# It defines functions only; nothing runs when it is sourced.

# Install the declared dependencies that are missing.
mavrek_deps() {
  bash tools/deps.sh
}

# Copy the files git knows (tracked, or new and not ignored) into the
# directory $1, so that stale objects in the work tree never reach a build.
# Outside a git checkout the whole tree is copied.
mavrek_sources() {
  mkdir -p "$1"
  if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$1"
  else
    cp -r . "$1"
  fi
}

# Write a user Makevars file $1 that compiles C and every C++ standard with
# the flags $2 and links with the flags $3 (optional).
mavrek_makevars() {
  local file=$1 cflags=$2 ldflags=${3:-}
  {
    echo "CFLAGS = $cflags"
    echo "CXXFLAGS = $cflags"
    echo "CXX11FLAGS = $cflags"
    echo "CXX14FLAGS = $cflags"
    echo "CXX17FLAGS = $cflags"
    [ -z "$ldflags" ] || echo "LDFLAGS = $ldflags"
  } >"$file"
}

# Install the package source $1 into the library $2, on all cores, with the
# log in $3; further arguments go to R CMD INSTALL (--no-docs is always
# given). A Makevars file named by MAVREK_MAKEVARS replaces the user's.
mavrek_install() {
  local src=$1 lib=$2 log=$3
  shift 3
  mkdir -p "$lib"
  if [ -n "${MAVREK_MAKEVARS:-}" ]; then
    R_MAKEVARS_USER="$MAVREK_MAKEVARS" MAKEFLAGS="-j$(nproc)" \
      R CMD INSTALL --no-docs "$@" --library="$lib" "$src" >"$log" 2>&1
  else
    MAKEFLAGS="-j$(nproc)" R CMD INSTALL --no-docs "$@" --library="$lib" "$src" >"$log" 2>&1
  fi
}
