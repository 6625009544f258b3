#!/usr/bin/env bash
# Checks the includes of the code against the two rules of ARCHITECTURE.md
# ("Modules and their floors") and prints every include that breaks one:
#
# 1. A header that a module keeps to itself (one in an internal/ folder or
#    one whose name ends in _internal.h) is included only by that module and
#    its tests.
# 2. A module includes only modules of lower floors and, inside its own
#    floor, modules earlier in that floor's order; its tests keep to what
#    the module may include. The floors and their order are read from the
#    floor table of ARCHITECTURE.md, the one place they are written down;
#    every module must stand in it.
#
# A module is a folder below src/ with a CMakeLists.txt (subfolders without
# one belong to it); its tests are the mirrored folder below tests/. The
# shared test library (tests/testing) and the benchmarks (bench/) stand
# above every module and are checked for rule 1 only. Fuzz targets drive
# parsers that modules keep internal, as the modules' own tests do, so
# fuzz/ is not checked.
#
#   scripts/check_includes.sh   # from anywhere
set -euo pipefail
cd "$(dirname "$0")/.."

# "floor module" per line, in the table's order: the backquoted names of
# the second column of the rows that begin with a floor number.
floors=$(awk '
  /^## / { inside = ($0 == "## Modules and their floors") }
  inside && /^\| *[0-9]+ / {
    split($0, cell, "|")
    floor = cell[2] + 0
    rest = cell[3]
    while (match(rest, /`[^`]+`/)) {
      print floor, substr(rest, RSTART + 1, RLENGTH - 2)
      rest = substr(rest, RSTART + RLENGTH)
    }
  }' ARCHITECTURE.md)
if [[ -z "$floors" ]]; then
  echo "check_includes: no floor table found under \"## Modules and their floors\" in ARCHITECTURE.md" >&2
  exit 1
fi
modules=$(find src -mindepth 2 -name CMakeLists.txt | sed -e 's|^src/||' -e 's|/CMakeLists.txt$||' | sort)

# Every include in quotes, as "file:line:text".
{ grep -rnE --include='*.h' --include='*.cc' --include='*.inc' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src tests bench || true; } |
awk -v floors="$floors" -v modules="$modules" '
  function module_of(path,    dir) {
    dir = path
    while (sub(/\/[^\/]*$/, "", dir)) {
      if (dir in is_module) return dir
    }
    return ""
  }
  function fail(text) {
    print text > "/dev/stderr"
    status = 1
  }
  BEGIN {
    n = split(modules, list, "\n")
    for (i = 1; i <= n; i++) is_module[list[i]] = 1

    n = split(floors, rows, "\n")
    last = 0
    for (i = 1; i <= n; i++) {
      split(rows[i], f, " ")
      if (f[1] < last) fail("ARCHITECTURE.md: floor " f[1] " comes after floor " last " in the floor table")
      last = f[1]
      if (!(f[2] in is_module)) fail("ARCHITECTURE.md: the floor table names " f[2] ", which is no module folder below src/")
      else if (f[2] in rank) fail("ARCHITECTURE.md: the floor table names " f[2] " twice")
      else { rank[f[2]] = i; floor[f[2]] = f[1] }
    }
    for (m in is_module) {
      if (!(m in rank)) fail("src/" m ": a module that the floor table of ARCHITECTURE.md does not place")
    }
  }
  match($0, /^[^:]+:[0-9]+:/) {
    where = substr($0, 1, RLENGTH - 1)
    header = substr($0, RLENGTH + 1)
    sub(/^[^"]*"/, "", header)
    sub(/".*$/, "", header)
    file = where
    sub(/:[0-9]+$/, "", file)
    own = ""
    if (file ~ /^(src|tests)\//) own = module_of(substr(file, index(file, "/") + 1))
    owner = module_of(header)

    if (header ~ /(^|\/)internal\// || header ~ /_internal\.h$/) {
      if (owner == "" || own != owner) {
        fail(where ": includes " header ", which module " (owner == "" ? "(none)" : owner) " keeps to itself")
        internal = 1
      }
    } else if (own != "" && owner != "" && own != owner && (own in rank) && (owner in rank) &&
               rank[owner] > rank[own]) {
      fail(where ": includes " header " of " owner " (floor " floor[owner] "), which is not below " own \
           " (floor " floor[own] ")")
      layering = 1
    }
  }
  END {
    if (internal) {
      print "check_includes: make the header public or move the code into its module (see CONTRIBUTING.md)" \
        > "/dev/stderr"
    }
    if (layering) {
      print "check_includes: a module includes only modules before it in the floor table of ARCHITECTURE.md;" \
        " move the code down, or the module in the table when its place there was wrong" > "/dev/stderr"
    }
    exit status
  }'
