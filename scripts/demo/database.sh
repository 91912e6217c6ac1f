#!/usr/bin/env bash
# Creates, once, the demo's school database on the local Firebird server and
# points the demo installation's settings.ini at it.
#   scripts/demo/database.sh DEMO_FOLDER [--regional]
# The database is $MORVANTA_DEMO_DB, by default
# /var/lib/firebird/3.0/data/morvanta-demo/BASE.FDB (the server's own user
# must reach the folder, which a home folder does not allow). It holds what
# scripts/demo/school.sql describes; the server adds its own objects at its
# first start. Beside a BASE.FDB it also creates BIN.FDB, the database of
# installed modules (scripts/demo/modules.sql) that the server reads there,
# and BLOB.FDB, the empty file database (testkit/sql/school-blob).
# The exchanges' procedures come from the tests' school set (testkit/sql),
# each file once, so a demo database gains the files added since it was made.
# --regional: the database of the second, regional installation
# ($MORVANTA_DEMO_REGIONAL_DB, by default .../morvanta-demo-regional/BASE.FDB),
# made from the same SQL and scripts/demo/regional.sql.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
demo="$1"
regional="${2:-}"
if [[ "$regional" == --regional ]]; then
  db="${MORVANTA_DEMO_REGIONAL_DB:-/var/lib/firebird/3.0/data/morvanta-demo-regional/BASE.FDB}"
else
  db="${MORVANTA_DEMO_DB:-/var/lib/firebird/3.0/data/morvanta-demo/BASE.FDB}"
fi
password="$("$root/scripts/firebird.sh" password)"

# Only the folder needs root: the server itself writes the file.
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)

if ! "${as_root[@]}" test -f "$db"; then
  "${as_root[@]}" install -d -o firebird -g firebird -m 0770 "$(dirname "$db")"
  script="$(mktemp)"
  trap 'rm -f "$script"' EXIT
  {
    echo "create database '127.0.0.1/3050:$db' user 'SYSDBA' password '$password'"
    echo "  page_size 16384 default character set UTF8;"
    for table in DC_USERS DC_USER_MODULES DC_USER_TOKENS; do
      cat "$root/server/sql/$table.sql"
      echo ";"
    done
    cat "$root/scripts/demo/school.sql"
    cat "$root/scripts/demo/pupils.sql"
    cat "$root/scripts/demo/exams.sql"
  } >"$script"
  isql-fb -q -b -i "$script" >/dev/null
  echo "Demo database created: $db"
else
  # A demo database from before the pupils table gains it.
  found="$(printf "connect '127.0.0.1/3050:%s' user 'SYSDBA' password '%s';\nselect count(*) from rdb\$relations where rdb\$relation_name = 'DEMO_PUPILS';\n" \
    "$db" "$password" | isql-fb -q -b | tr -d ' \n')"
  if [[ "$found" == *0 ]]; then
    { echo "connect '127.0.0.1/3050:$db' user 'SYSDBA' password '$password';"
      cat "$root/scripts/demo/pupils.sql"; } | isql-fb -q -b >/dev/null
    echo "Demo database gained the pupils table: $db"
  fi
  # ... and the demo test.
  found="$(printf "connect '127.0.0.1/3050:%s' user 'SYSDBA' password '%s';\nselect count(*) from rdb\$relations where rdb\$relation_name = 'DEMO_EXAM_ROWS';\n" \
    "$db" "$password" | isql-fb -q -b | tr -d ' \n')"
  if [[ "$found" == *0 ]]; then
    { echo "connect '127.0.0.1/3050:$db' user 'SYSDBA' password '$password';"
      cat "$root/scripts/demo/exams.sql"; } | isql-fb -q -b >/dev/null
    echo "Demo database gained the demo test: $db"
  fi
fi

# The school set of the tests, each file once (recorded in DEMO_SQL_FILES).
# A file that creates an object the demo's own SQL creates is left out: the
# demo makes those its own way, with sample data (school.sql, exams.sql).
connect="connect '127.0.0.1/3050:$db' user 'SYSDBA' password '$password';"
found="$(printf "%s\nselect count(*) from rdb\$relations where rdb\$relation_name = 'DEMO_SQL_FILES';\n" \
  "$connect" | isql-fb -q -b | tr -d ' \n')"
if [[ "$found" == *0 ]]; then
  printf "%s\ncreate table DEMO_SQL_FILES (NAME varchar(250) not null primary key);\n" "$connect" |
    isql-fb -q -b >/dev/null
fi
applied="$(printf "%s\nset list on;\nselect NAME from DEMO_SQL_FILES;\n" "$connect" |
  isql-fb -q -b | awk '$1 == "NAME" { print $2 }')"
apply_once() { # name, file
  grep -qxF "$1" <<<"$applied" && return
  { echo "$connect"
    cat "$2"
    echo "insert into DEMO_SQL_FILES (NAME) values ('$1');"
    echo "commit;"; } | isql-fb -q -b >/dev/null
  echo "Demo database gained $1"
}
created() { # the names of the tables, procedures and others the files create
  grep -hoiE '^[[:space:]]*create[[:space:]]+(or[[:space:]]+alter[[:space:]]+)?(table|procedure|function|exception|view|generator|sequence)[[:space:]]+[A-Za-z0-9_$]+' "$@" |
    awk '{ print toupper($NF) }' | sort -u
}
own="$(created "$root"/scripts/demo/*.sql)"
for file in "$root"/testkit/sql/*.sql "$root"/testkit/sql/school/*.sql; do
  [[ -n "$(comm -12 <(created "$file") <(echo "$own"))" ]] && continue
  apply_once "testkit/sql/${file#"$root/testkit/sql/"}" "$file"
done
# The e-diary export's sample rows, over the school set's objects.
apply_once scripts/demo/portal.sql "$root/scripts/demo/portal.sql"
# The olympiad exchange's sample rows and known participants.
apply_once scripts/demo/olympiad.sql "$root/scripts/demo/olympiad.sql"
# The messenger chats' sample settings and chats, over the school set's objects.
apply_once scripts/demo/chats.sql "$root/scripts/demo/chats.sql"
# The e-diary export's journal rows, over the school set's objects.
apply_once scripts/demo/dnevnik.sql "$root/scripts/demo/dnevnik.sql"
# The MySchool export's sample rows, over the school set's objects.
apply_once scripts/demo/myschool.sql "$root/scripts/demo/myschool.sql"
# The exchanges' demo data (changed rows, a register right), over the school set's objects.
if [[ "$regional" != --regional ]]; then
  apply_once scripts/demo/exchanges.sql "$root/scripts/demo/exchanges.sql"
fi
# The video rooms' lessons and the demo user's person, after exchanges.sql's USERS row.
if [[ "$regional" != --regional ]]; then
  apply_once scripts/demo/video.sql "$root/scripts/demo/video.sql"
fi
# The record book's blocks and the exam file data, over the school set's objects.
if [[ "$regional" != --regional ]]; then
  apply_once scripts/demo/recordbook.sql "$root/scripts/demo/recordbook.sql"
fi
# The web site's content blocks' data, over the school set's objects.
if [[ "$regional" != --regional ]]; then
  apply_once scripts/demo/website.sql "$root/scripts/demo/website.sql"
fi
# The turnstile, school-meal and card demo data, over the school set's objects.
if [[ "$regional" != --regional ]]; then
  apply_once scripts/demo/meals.sql "$root/scripts/demo/meals.sql"
  apply_once scripts/demo/cards.sql "$root/scripts/demo/cards.sql"
fi
# The institution package's tables, procedures and sample rows, over the
# school set's objects (its 00* files are the tests' copy of those).
for file in "$root"/testkit/sql/school-ou/0[1-9]*.sql; do
  apply_once "testkit/sql/${file#"$root/testkit/sql/"}" "$file"
done
# The statistics' columns in shared tables and the account upkeep's users,
# after every file that fills those tables without column lists.
if [[ "$regional" != --regional ]]; then
  apply_once scripts/demo/statistics.sql "$root/scripts/demo/statistics.sql"
fi
# The regional installation's own data, over the school set's objects.
if [[ "$regional" == --regional ]]; then
  apply_once scripts/demo/regional.sql "$root/scripts/demo/regional.sql"
  apply_once scripts/demo/regional_package.sql "$root/scripts/demo/regional_package.sql"
fi

# The server reads module versions from BIN.FDB beside a BASE.FDB.
if [[ "${db^^}" == *BASE.FDB ]]; then
  bin="${db:0:${#db}-8}BIN.FDB"
  if ! "${as_root[@]}" test -f "$bin"; then
    { echo "create database '127.0.0.1/3050:$bin' user 'SYSDBA' password '$password'"
      echo "  page_size 16384 default character set UTF8;"
      cat "$root/scripts/demo/modules.sql"; } | isql-fb -q -b >/dev/null
    echo "Demo module database created: $bin"
  fi
  # The address register's small sample set (app.address/list), in the same file.
  gar="$(printf "connect '127.0.0.1/3050:%s' user 'SYSDBA' password '%s';\nselect count(*) from rdb\$relations where rdb\$relation_name = 'GAR_OBJECTS';\n" \
    "$bin" "$password" | isql-fb -q -b | tr -d ' \n')"
  if [[ "$gar" == *0 ]]; then
    { echo "connect '127.0.0.1/3050:$bin' user 'SYSDBA' password '$password';"
      cat "$root/testkit/sql/school-bin/020_gar.sql"; } | isql-fb -q -b >/dev/null
    echo "Demo address register added to $bin"
  fi
  # The file database (lesson files, scans) the exchanges read beside it, empty.
  blob="${db:0:${#db}-8}BLOB.FDB"
  if ! "${as_root[@]}" test -f "$blob"; then
    { echo "create database '127.0.0.1/3050:$blob' user 'SYSDBA' password '$password'"
      echo "  page_size 16384 default character set UTF8;"
      cat "$root"/testkit/sql/school-blob/*.sql; } | isql-fb -q -b >/dev/null
    echo "Demo file database created: $blob"
  fi
  # The lesson material of the e-diary demo (scripts/demo/dnevnik.sql).
  printf "connect '127.0.0.1/3050:%s' user 'SYSDBA' password '%s';\n%s\ncommit;\n" "$blob" "$password" \
    "update or insert into BLOBS (BLOB_ID, VAL) values (9001, 'Решить задачи 1-5 на странице 42.');" |
    isql-fb -q -b >/dev/null
  # The web site's template and files (scripts/demo/website_files.sql), kept
  # as they are written there.
  if [[ "$regional" != --regional ]]; then
    { echo "connect '127.0.0.1/3050:$blob' user 'SYSDBA' password '$password';"
      cat "$root/scripts/demo/website_files.sql"
      echo "commit;"; } | isql-fb -q -b >/dev/null
  fi
fi

settings="$demo/settings.ini"
if ! grep -q '^\[Databases\]' "$settings"; then
  cat >>"$settings" <<INI
[Databases]
Host=127.0.0.1
Port=3050
Database=$db
User=SYSDBA
Password=$password
INI
fi
echo "Demo sign-in: user \"demo\", password \"demo-Velistra-2026\""
