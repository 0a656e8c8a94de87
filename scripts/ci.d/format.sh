#!/usr/bin/env bash
# The C++ files that the commit under test changes must be formatted as
# .clang-format says. The change is measured against FORMAT_BASE when set,
# else against the merge base with main when HEAD is on another line of
# history, else against the first parent; a commit without a parent has every
# file checked. Deleted files are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

clang_format=$(command -v clang-format-14 || true)
if [ -z "$clang_format" ]; then
  echo "format: installing clang-format (scripts/packages/format.txt)"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  mapfile -t packages < <(sed 's/#.*//' scripts/packages/format.txt | xargs -n1)
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}"
  clang_format=$(command -v clang-format-14)
fi

base=${FORMAT_BASE:-}
if [ -z "$base" ] && git rev-parse -q --verify HEAD~1 >/dev/null; then
  base=HEAD~1
  for main in origin/main main; do
    if git rev-parse -q --verify "$main" >/dev/null; then
      fork=$(git merge-base HEAD "$main" || true)
      if [ -n "$fork" ] && [ "$fork" != "$(git rev-parse HEAD)" ]; then base=$fork; fi
      break
    fi
  done
fi

pattern='\.(c|cc|cpp|cxx|h|hh|hpp)$'
if [ -n "$base" ]; then
  echo "format: files changed since $(git rev-parse --short "$base")"
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" HEAD | grep -E "$pattern" || true)
else
  echo "format: first commit, every file"
  mapfile -t files < <(git ls-files | grep -E "$pattern" || true)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no C++ file changed"
  exit 0
fi

status=0
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file --dry-run --Werror "$f"; then
    echo "format: $f differs from the house style; run: $(basename "$clang_format") -i $f" >&2
    status=1
  fi
done
echo "format: ${#files[@]} files checked, status $status"
exit $status
