#!/usr/bin/env bash
# scripts/ci.d/format.sh on small histories: each case builds a repository
# holding the style file and the check, then expects the check's status and,
# for a failure, the offending file named in its output.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command -v clang-format-14 >/dev/null || { echo "clang-format-14 missing: skipped"; exit 77; }

work=$(mktemp -d /tmp/torvex-format-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

clean='int add(int a, int b) { return a + b; }
'
messy='int  add( int a,int b ){
    return a+b;
}
'

put() { printf '%s' "$2" > "$1"; }
commit() { git add -A && git commit -qm "$1"; }

new_repo() {
  rm -rf "$work/repo" && mkdir -p "$work/repo/scripts/ci.d" "$work/repo/scripts/packages" && cd "$work/repo"
  git init -q -b main
  git config user.email test@example.invalid && git config user.name test
  cp "$root/.clang-format" . && cp "$root/scripts/ci.d/format.sh" scripts/ci.d/
  cp "$root/scripts/packages/format.txt" scripts/packages/
}

# Each case leaves HEAD at the commit under test and prints the file that must
# be named, or nothing when the check must pass.
case_root_clean() { put a.cpp "$clean"; commit first; }
case_root_messy() { put a.cpp "$messy"; commit first; echo a.cpp; }
case_change_messy() { put a.cpp "$clean"; commit first; put b.h "$messy"; commit second; echo b.h; }
case_change_clean_beside_old_messy() { put old.cpp "$messy"; commit first; put b.cpp "$clean"; commit second; }
case_earlier_commit_only() { put a.cpp "$messy"; commit first; put notes.txt "x"; commit second; }
case_deleted_messy() { put a.cpp "$messy"; put b.cpp "$clean"; commit first; git rm -q a.cpp; commit second; }
case_non_cpp_ignored() { put a.cpp "$clean"; commit first; put tool.py "x  =  1"; commit second; }
case_branch_messy_then_clean() {
  put a.cpp "$clean"; commit first
  git checkout -qb topic; put b.cpp "$messy"; commit messy; put c.cpp "$clean"; commit clean
  echo b.cpp
}
case_merge_brings_messy() {
  put a.cpp "$clean"; commit first
  git checkout -qb topic; put b.cpp "$messy"; commit messy
  git checkout -q main; put c.cpp "$clean"; commit other
  git merge -q --no-ff --no-edit topic
  echo b.cpp
}

failures=0
for c in root_clean root_messy change_messy change_clean_beside_old_messy earlier_commit_only deleted_messy \
         non_cpp_ignored branch_messy_then_clean merge_brings_messy; do
  new_repo
  named=$("case_$c")
  status=0
  out=$(bash scripts/ci.d/format.sh 2>&1) || status=$?
  if [ -n "$named" ]; then
    if [ "$status" -eq 0 ] || ! grep -q "format: $named differs" <<<"$out"; then
      echo "FAIL $c: expected a failure naming $named, got status $status:"; echo "$out"; failures=$((failures + 1))
    fi
  elif [ "$status" -ne 0 ]; then
    echo "FAIL $c: expected a pass, got status $status:"; echo "$out"; failures=$((failures + 1))
  fi
  cd "$root"
done
[ "$failures" -eq 0 ] && echo "format check: all cases behave"
exit $((failures > 0))
