#!/usr/bin/env bash
# The format and static checks of the project's own C++ code: clang-format
# (.clang-format) over every source file, the order of the rooms' includes
# (scripts/check-layering.py) and clang-tidy (.clang-tidy) over every
# translation unit of the build. Exits non-zero on any finding.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"

# Files whose clang-tidy findings wait until the work under way in them has
# landed; the findings are fixed there, and the files then leave this list.
pending_tidy=(
)

is_pending() {
  local file="$1" entry
  for entry in "${pending_tidy[@]}"; do
    [[ "$file" == "$entry" ]] && return 0
  done
  return 1
}

failed=0

echo "--- clang-format"
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}" || failed=1

echo "--- layering"
scripts/check-layering.py || failed=1

echo "--- clang-tidy"
# clang-tidy shares clang 16's front end, so it reads the compile commands of a
# configure-only clang 16 build (g++'s -std=c++23 is unknown to clang 16).
cmake -S . -B build-lint -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null || exit 1
mapfile -t units < <(python3 -c '
import json, os, sys
root = sys.argv[1]
for entry in json.load(open(os.path.join(root, "build-lint/compile_commands.json"))):
    print(os.path.relpath(entry["file"], root))
' "$root" | sort -u)
checked=()
for unit in "${units[@]}"; do
  is_pending "$unit" || checked+=("$unit")
done
# Findings are kept only in the project's files that are not pending, headers
# included (a file's name in the filter matches the end of its path).
filter=""
for source in "${sources[@]}"; do
  is_pending "$source" || filter+="{\"name\":\"$source\"},"
done
# Every unit is checked in seconds. One that runs past the limit is a fault to
# find (clang-tidy 16's optional-access analysis once spun without end on test
# bodies comparing many optionals): it fails the check instead of holding it up.
tidy_unit() {
  local status limit=300
  timeout "$limit" clang-tidy-16 -p build-lint --quiet "--line-filter=[$tidy_filter]" "$1"
  status=$?
  [[ "$status" -eq 124 ]] && echo "lint.sh: clang-tidy ran past $limit s on $1" >&2
  return "$status"
}
export -f tidy_unit
export tidy_filter="${filter%,}"
printf '%s\n' "${checked[@]}" |
  xargs -P "$jobs" -n 1 bash -c 'tidy_unit "$1"' tidy_unit 2>&1 |
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$'
[[ "${PIPESTATUS[1]}" -eq 0 ]] || failed=1

if [[ "$failed" -ne 0 ]]; then
  echo "lint.sh: findings above" >&2
  exit 1
fi
echo "lint.sh: no findings"
