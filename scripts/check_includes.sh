#!/usr/bin/env bash
# Fails when a file includes a header that another module keeps to itself:
# one in an internal/ folder or one whose name ends in _internal.h. A module
# is a folder below src/ with a CMakeLists.txt (subfolders without one
# belong to it); its tests are the mirrored folder below tests/. Fuzz
# targets drive parsers that modules keep internal, as the modules' own
# tests do, so fuzz/ is not checked.
#
#   scripts/check_includes.sh   # from anywhere; prints every offending include
set -euo pipefail
cd "$(dirname "$0")/.."

# The module folder (relative to src/) that owns a path relative to src/:
# its nearest folder with a CMakeLists.txt; empty when there is none.
module_of() {
  local dir
  dir=$(dirname "$1")
  while [[ "$dir" != "." && "$dir" != "/" ]]; do
    if [[ -f "src/$dir/CMakeLists.txt" ]]; then
      printf '%s\n' "$dir"
      return
    fi
    dir=$(dirname "$dir")
  done
}

status=0
while IFS=: read -r file line text; do
  header=${text#*\"}
  header=${header%%\"*}
  case "$file" in
    src/*) own=$(module_of "${file#src/}") ;;
    tests/*) own=$(module_of "${file#tests/}") ;;
    *) own="" ;;
  esac
  owner=$(module_of "$header")
  if [[ -z "$owner" || "$own" != "$owner" ]]; then
    echo "$file:$line: includes $header, which module ${owner:-(none)} keeps to itself" >&2
    status=1
  fi
done < <(grep -rnE --include='*.h' --include='*.cc' --include='*.inc' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*/)?(internal/[^"]*|[^"/]*_internal\.h)"' src tests bench || true)

if [[ $status -ne 0 ]]; then
  echo "check_includes: make the header public or move the code into its module (see CONTRIBUTING.md)" >&2
fi
exit $status
