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

# The Firebird server runs as its own user, which must pass every folder on
# the way to the database: one closed to it is named, with what to do,
# instead of the server's bare "Permission denied".
check_reachable() { # database path
  [[ "$1" == /* ]] || return 0
  local folder="" part parts
  IFS=/ read -ra parts <<<"$(dirname "$1")"
  for part in "${parts[@]}"; do
    [[ -n "$part" ]] || continue
    folder="$folder/$part"
    "${as_root[@]}" test -d "$folder" || return 0
    "${as_root[@]}" setpriv --reuid=firebird --regid=firebird --init-groups test -x "$folder" &&
      continue
    echo "database.sh: the Firebird server (user firebird) cannot enter $folder, on the way to $1:" \
      "allow it with \"sudo setfacl -m u:firebird:x $folder\" (or chmod o+x), or choose" \
      "another folder with MORVANTA_DEMO_DB" >&2
    exit 1
  done
}

# A new database is made under another name beside its place and moved there
# only when whole: a run cut short (Ctrl-C) leaves nothing that the next run
# would take for a made database. What such a run left is made again.
making() { echo "$(dirname "$1")/making-$(basename "$1")"; }
start_making() { # database path
  "${as_root[@]}" rm -f "$(making "$1")"
}
put_in_place() { # database path
  "${as_root[@]}" mv -f "$(making "$1")" "$1"
}

# Every isql session costs a process start and a sign-in, seconds each on a
# loaded machine: the statements go in as few sessions as possible, each
# file followed by its commit.
script="$(mktemp)"
password_file="$(mktemp)"
trap 'rm -f "$script" "$password_file"' EXIT
printf '%s' "$password" >"$password_file"
forced_writes() { # sync | async
  gfix -write "$1" "127.0.0.1/3050:$target" -user SYSDBA -fetch_password "$password_file"
}
gained=()
created_db=""
target="$db"
if ! "${as_root[@]}" test -f "$db"; then
  check_reachable "$db"
  "${as_root[@]}" install -d -o firebird -g firebird -m 0770 "$(dirname "$db")"
  start_making "$db"
  target="$(making "$db")"
  { echo "create database '127.0.0.1/3050:$target' user 'SYSDBA' password '$password'"
    echo "  page_size 16384 default character set UTF8;"; } | isql-fb -q -b
  # Made without forced writes (each DDL commit would wait for the disk),
  # which it gets back below once everything is in.
  forced_writes async
  created_db=1
  connect="connect '127.0.0.1/3050:$target' user 'SYSDBA' password '$password';"
  {
    echo "$connect"
    for table in DC_USERS DC_USER_MODULES DC_USER_TOKENS; do
      cat "$root/server/sql/$table.sql"
      echo ";"
    done
    cat "$root/scripts/demo/school.sql"
    cat "$root/scripts/demo/pupils.sql"
    cat "$root/scripts/demo/exams.sql"
    echo "commit;"
  } >"$script"
  gained+=("Demo database created: $db")
  tables=""
  applied=""
else
  connect="connect '127.0.0.1/3050:$db' user 'SYSDBA' password '$password';"
  echo "$connect" >"$script"
  # What the database has of the demo's tables and the files applied to it.
  tables="$(printf "%s\nset list on;\nselect rdb\$relation_name as REL from rdb\$relations where rdb\$relation_name in ('DEMO_PUPILS', 'DEMO_EXAM_ROWS', 'DEMO_SQL_FILES');\n" \
    "$connect" | isql-fb -q -b | awk '$1 == "REL" { print $2 }')"
  applied=""
  if grep -qx DEMO_SQL_FILES <<<"$tables"; then
    applied="$(printf "%s\nset list on;\nselect NAME from DEMO_SQL_FILES;\n" "$connect" |
      isql-fb -q -b | awk '$1 == "NAME" { print $2 }')"
  fi
  # A demo database from before the pupils table gains it, and the demo test.
  if ! grep -qx DEMO_PUPILS <<<"$tables"; then
    { cat "$root/scripts/demo/pupils.sql"; echo "commit;"; } >>"$script"
    gained+=("Demo database gained the pupils table: $db")
  fi
  if ! grep -qx DEMO_EXAM_ROWS <<<"$tables"; then
    { cat "$root/scripts/demo/exams.sql"; echo "commit;"; } >>"$script"
    gained+=("Demo database gained the demo test: $db")
  fi
fi

# The school set of the tests, each file once (recorded in DEMO_SQL_FILES).
# A file that creates an object the demo's own SQL creates is left out: the
# demo makes those its own way, with sample data (school.sql, exams.sql).
if ! grep -qx DEMO_SQL_FILES <<<"$tables"; then
  echo "create table DEMO_SQL_FILES (NAME varchar(250) not null primary key);" >>"$script"
  echo "commit;" >>"$script"
fi
apply_once() { # name, file
  grep -qxF "$1" <<<"$applied" && return
  { cat "$2"
    echo "insert into DEMO_SQL_FILES (NAME) values ('$1');"
    echo "commit;"; } >>"$script"
  gained+=("Demo database gained $1")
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

if ((${#gained[@]})); then
  isql-fb -q -b -i "$script" >/dev/null
fi
if [[ -n "$created_db" ]]; then
  forced_writes sync
  put_in_place "$db"
fi
((${#gained[@]} == 0)) || printf '%s\n' "${gained[@]}"

# The server reads module versions from BIN.FDB beside a BASE.FDB.
if [[ "${db^^}" == *BASE.FDB ]]; then
  bin="${db:0:${#db}-8}BIN.FDB"
  # With the address register's small sample set (app.address/list), in the same file.
  if ! "${as_root[@]}" test -f "$bin"; then
    start_making "$bin"
    { echo "create database '127.0.0.1/3050:$(making "$bin")' user 'SYSDBA' password '$password'"
      echo "  page_size 16384 default character set UTF8;"
      cat "$root/scripts/demo/modules.sql"
      echo "commit;"
      cat "$root/testkit/sql/school-bin/020_gar.sql"; } | isql-fb -q -b >/dev/null
    put_in_place "$bin"
    echo "Demo module database created: $bin"
  else
    gar="$(printf "connect '127.0.0.1/3050:%s' user 'SYSDBA' password '%s';\nselect count(*) from rdb\$relations where rdb\$relation_name = 'GAR_OBJECTS';\n" \
      "$bin" "$password" | isql-fb -q -b | tr -d ' \n')"
    if [[ "$gar" == *0 ]]; then
      { echo "connect '127.0.0.1/3050:$bin' user 'SYSDBA' password '$password';"
        cat "$root/testkit/sql/school-bin/020_gar.sql"; } | isql-fb -q -b >/dev/null
      echo "Demo address register added to $bin"
    fi
  fi
  # The file database (lesson files, scans) the exchanges read beside it,
  # with the lesson material of the e-diary demo (scripts/demo/dnevnik.sql)
  # and the web site's template and files (scripts/demo/website_files.sql),
  # kept as they are written there.
  blob="${db:0:${#db}-8}BLOB.FDB"
  new_blob=""
  "${as_root[@]}" test -f "$blob" || new_blob=1
  [[ -z "$new_blob" ]] || start_making "$blob"
  {
    if [[ -n "$new_blob" ]]; then
      echo "create database '127.0.0.1/3050:$(making "$blob")' user 'SYSDBA' password '$password'"
      echo "  page_size 16384 default character set UTF8;"
      cat "$root"/testkit/sql/school-blob/*.sql
      echo "commit;"
    else
      echo "connect '127.0.0.1/3050:$blob' user 'SYSDBA' password '$password';"
    fi
    echo "update or insert into BLOBS (BLOB_ID, VAL) values (9001, 'Решить задачи 1-5 на странице 42.');"
    echo "commit;"
    if [[ "$regional" != --regional ]]; then
      cat "$root/scripts/demo/website_files.sql"
      echo "commit;"
    fi
  } >"$script"
  isql-fb -q -b -i "$script" >/dev/null
  if [[ -n "$new_blob" ]]; then
    put_in_place "$blob"
    echo "Demo file database created: $blob"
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
