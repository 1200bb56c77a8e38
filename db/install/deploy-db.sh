#!/usr/bin/env bash
# Deploys the CRM stand-in (tables, views, functions, demo content) into an EMPTY database.
#
#   db/install/deploy-db.sh [PSQL-CONNECTION-ARGS...]
#
# The connection comes from the usual libpq variables (PGHOST, PGPORT, PGDATABASE,
# PGUSER, PGPASSWORD) and/or the arguments, which are handed to psql as they are, e.g.
#   PGPASSWORD=vardok db/install/deploy-db.sh -h 127.0.0.1 -p 55432 -U zorvika -d crm_main
#   db/install/deploy-db.sh "host=127.0.0.1 port=55432 dbname=crm_main user=zorvika"
# Connect as the role that is to own the objects. The files run in one transaction:
# a failure leaves the database as it was.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
psql=psql
[ -x /usr/lib/postgresql/15/bin/psql ] && psql=/usr/lib/postgresql/15/bin/psql

files=()
for f in "$here"/[0-9][0-9][0-9]_*.sql; do
  files+=(-f "$f")
done

PGOPTIONS="${PGOPTIONS:-} -c client_min_messages=warning" \
  "$psql" -X -q -v ON_ERROR_STOP=1 --single-transaction "${files[@]}" "$@"
