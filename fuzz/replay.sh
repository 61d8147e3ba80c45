#!/usr/bin/env bash
# Runs a fuzz target once over every kept input: its seed corpus and the
# inputs past fuzz runs found (each folder given). Any crash, leak or
# sanitizer report fails, since the target then exits non-zero.
#   replay.sh TARGET FOLDER...
set -euo pipefail
target=$1
shift
inputs=()
for folder in "$@"; do
  [ -d "$folder" ] || continue
  while IFS= read -r -d '' file; do
    inputs+=("$(realpath "$file")")
  done < <(find "$folder" -maxdepth 1 -type f ! -name '*.md' -print0 | sort -z)
done
if [ ${#inputs[@]} -eq 0 ]; then
  echo "replay.sh: no inputs in $*" >&2
  exit 1
fi
echo "replaying ${#inputs[@]} inputs through $(basename "$target")"
# Inputs are run one by one (no fuzzing); -error_exitcode keeps a finding's
# exit status distinct from a target that fails to start.
exec "$target" -error_exitcode=77 -timeout=30 -rss_limit_mb=2048 "${inputs[@]}"
