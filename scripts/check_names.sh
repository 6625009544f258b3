#!/usr/bin/env bash
# Checks the names of the code against CONTRIBUTING.md ("Names") and prints
# every name that breaks one of these rules:
#
# 1. A private data member is in snake_case with a trailing underscore: a
#    name that ends in an underscore has no capital letter (`retry_interval_`,
#    not `maxRetries_`).
# 2. A type begins with a capital letter: the classes, structs, unions and
#    enums defined here and the aliases made with `using`.
# 3. A constant (a `const` or `constexpr` variable at namespace scope, or a
#    `static constexpr` member of a class) is named kPascalCase, or
#    ErrSomething for an error value.
#
# Names listed in scripts/check_names.allow keep their spelling. The check
# reads one line at a time, after cutting off string literals and comments:
# a declaration spread over several lines may go unseen, and it does not
# look at functions or the fields of plain structs.
#
#   scripts/check_names.sh   # from anywhere
set -euo pipefail
cd "$(dirname "$0")/.."

allow=scripts/check_names.allow
if [[ ! -f "$allow" ]]; then
  echo "check_names: $allow is missing" >&2
  exit 1
fi

{ grep -rnE --include='*.h' --include='*.cc' '' src tests bench fuzz || true; } |
awk -v allow_file="$allow" '
  function fail(where, kind, name) {
    if (name in allowed) return
    print where ": " kind " " name > "/dev/stderr"
    status = 1
  }
  BEGIN {
    while ((getline line < allow_file) > 0) {
      sub(/#.*/, "", line)
      gsub(/[[:space:]]/, "", line)
      if (line != "") allowed[line] = 1
    }
    # The member types a standard container or iterator must have.
    split("iterator const_iterator iterator_category value_type size_type difference_type pointer reference", std)
    for (i in std) allowed[std[i]] = 1
  }
  match($0, /^[^:]+:[0-9]+:/) {
    where = substr($0, 1, RLENGTH - 1)
    code = substr($0, RLENGTH + 1)
    gsub(/\\./, "", code)                # escapes first, so that \" ends no literal
    gsub(/"[^"]*"/, "\"\"", code)
    gsub(/'\''[^'\'']*'\''/, "0", code)
    gsub(/\/\*([^*]|\*[^\/])*\*\//, " ", code)
    sub(/\/\/.*/, "", code)
    sub(/\/\*.*/, "", code)
    if (code ~ /^[[:space:]]*(\*|#)/) next

    # 1. camelCase names with a trailing underscore.
    rest = code
    while (match(rest, /(^|[^A-Za-z0-9_])[a-z][a-z0-9]*[A-Z][A-Za-z0-9]*_([^A-Za-z0-9_]|$)/)) {
      name = substr(rest, RSTART, RLENGTH)
      sub(/^[^A-Za-z]/, "", name)
      sub(/[^A-Za-z0-9_]$/, "", name)
      fail(where, "private member not in snake_case_:", name)
      rest = substr(rest, RSTART + RLENGTH)
    }

    # 2. Type definitions and aliases whose name begins in lower case.
    keyword = "(^|[^A-Za-z0-9_])(class|struct|union|enum)[[:space:]]+((class|struct)[[:space:]]+)?"
    if (match(code, keyword "[a-z][A-Za-z0-9_]*[[:space:]]*(final[[:space:]]*)?(\\{|:([^:]|$))")) {
      t = substr(code, RSTART, RLENGTH)
      sub(/[[:space:]]*(final[[:space:]]*)?(\{|:[^:]?)$/, "", t)
      sub(/.*[[:space:]]/, "", t)
      fail(where, "type name not in PascalCase:", t)
    }
    if (match(code, /(^|[^A-Za-z0-9_])using[[:space:]]+[a-z][A-Za-z0-9_]*[[:space:]]*=/)) {
      t = substr(code, RSTART, RLENGTH)
      sub(/[[:space:]]*=$/, "", t)
      sub(/.*[[:space:]]/, "", t)
      fail(where, "type name not in PascalCase:", t)
    }

    # 3. Constants: declarations that begin at the start of the line (namespace
    # scope) and static constexpr members.
    decl = code
    gsub(/\[\[[^]]*\]\]/, "", decl)
    sub(/^[[:space:]]+/, "", decl)
    if ((code ~ /^(\[\[[^]]*\]\][[:space:]]*)?(inline|static|extern|const|constexpr)[[:space:]]/ &&
         decl ~ /^((inline|static|extern)[[:space:]]+)*(const|constexpr)[[:space:]]/) ||
        decl ~ /^((inline|static)[[:space:]]+)*static[[:space:]]+((inline)[[:space:]]+)?constexpr[[:space:]]/) {
      head = decl
      sub(/[={;[].*/, "", head)
      if (head !~ /[()]/ && head !~ /operator/ && match(head, /[A-Za-z_][A-Za-z0-9_]*[[:space:]]*$/)) {
        name = substr(head, RSTART, RLENGTH)
        sub(/[[:space:]]+$/, "", name)
        if (name !~ /^k[A-Z0-9]/ && name !~ /^Err[A-Z]/) fail(where, "constant not in kPascalCase:", name)
      }
    }
  }
  END {
    if (status) {
      print "check_names: rename it as CONTRIBUTING.md (\"Names\") says; a name that must keep its spelling" \
        " goes into scripts/check_names.allow" > "/dev/stderr"
    }
    exit status
  }'
