#!/usr/bin/env bash
# Runs each SQL check file against its own fresh copy of crm_main.
#   tests/db_install/run.sh DIR     (DIR: a directory started with scripts/localdb start)
# Stops at the first failing file and keeps its database for a look.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
[ -f "$dir/env" ] || { echo "no $dir/env: run scripts/localdb start $dir first" >&2; exit 2; }
# shellcheck disable=SC1091
. "$dir/env"
psql=/usr/lib/postgresql/15/bin/psql
export PGOPTIONS='-c client_min_messages=warning'

passed=0 failed=0
for f in "$here"/[0-9]*.sql; do
  name=$(basename "$f" .sql)
  db="t_${name}_$$"
  if ! "$root/scripts/localdb" fresh "$dir" "$db"; then
    failed=$((failed + 1)); echo "FAIL $name (no fresh database)"; break
  fi
  if out=$("$psql" -X -q -v ON_ERROR_STOP=1 -d "$db" -o /dev/null -f "$f" 2>&1); then
    passed=$((passed + 1)); echo "ok   $name"
    "$psql" -X -q -d postgres -c "DROP DATABASE \"$db\"" >/dev/null
  else
    failed=$((failed + 1)); echo "FAIL $name (database $db kept)"
    printf '%s\n' "$out" | sed 's/^/     /'
    break
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
