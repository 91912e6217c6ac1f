// The school set with the columns the statistics read, for the statistics'
// tests and the built server's run of the nightly task.
#pragma once

#include <string>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FirebirdFixture.h"

namespace morvanta::stattest {

// The columns the statistics read in tables other exchanges share, and
// VALM, which the institution set shapes otherwise.
inline const char* const kStatisticsColumns[] = {
    "create table VALM (OBJ_ID bigint not null, PARAM_ID integer not null, VAL varchar(1000), "
    "IS_DEL smallint default 0 not null)",
    "alter table STAT_QUERIES add QUERY_TYPE integer",
    "alter table STAT_QUERIES add QUERY_PATH varchar(1000)",
    "alter table STAT_QUERIES add QUERY_FILTER varchar(4000)",
    "alter table STAT_QUERIES add POST_FILTER varchar(1000)",
    "alter table STAT_QUERIES add QUERY_DETAILS varchar(1000)",
    "alter table STAT_QUERIES add UPDATE_PERIOD integer",
    "alter table STAT_QUERIES add QUERY_NAME varchar(500)",
    "alter table STAT_FIELDS add FIELD_NAME varchar(250)",
    "alter table STAT_FIELDS add FUNC_ID integer",
    "alter table STAT_FIELDS add SUBFUNC_ID varchar(50)",
    "alter table STAT_FIELDS add FIELD_FILTER varchar(1000)",
    "alter table STAT_FIELDS add FIELD_TITLE varchar(500)",
    "alter table STAT_FIELDS add FIELD_DIR integer",
    "alter table STAT_FIELDS add IS_REGMON integer",
    "alter table STAT_FIELDS add LIMIT_W double precision",
    "alter table STAT_FIELDS add LIMIT_A double precision",
    "alter table STAT_FIELDS add MASTER_SCALE double precision",
    "alter table STAT_FIELDS add MASTER_PARAM_ID bigint",
    "alter table STAT_FIELDS add BOTTOM_PARAM_ID bigint",
    "alter table PERSON_MOVEMENTS add DATE_DEL timestamp",
    "alter table PERSON_MOVEMENTS add GROUP_ID bigint",
    "alter table PERSON_MOVEMENTS add PERSON_ID bigint",
    "alter table PERSON_MOVEMENTS add LEVEL_ID bigint",
    "alter table CJ2_JOURNAL add DATE_DEL timestamp",
    "alter table CJ2_JOURNAL_LESSONS add DATE_DEL timestamp",
    "alter table CJ2_JOURNAL_LESSONS add CJ_ID bigint",
    "alter table CJ2_CONTROL add DATE_DEL timestamp",
    "alter table CJ2_CONTROL add LESSON_ID bigint",
    "alter table VALD add IS_DEL smallint default 0 not null",
    "alter table VALI add IS_DEL smallint default 0 not null",
    "alter table VALF add IS_DEL smallint default 0 not null",
    "alter table VALR add IS_DEL smallint default 0 not null",
};

// The school set with the statistics' columns.
inline testkit::FirebirdOptions StatisticsOptions() {
  testkit::FirebirdOptions options = SchoolOptions();
  options.hookName = "task-table+statistics";
  // The school hook is copied before options.hook is replaced, and the lambda captures the copy by
  // value. Calling options.hook from inside the lambda instead would make the new hook call
  // itself.
  auto school = options.hook;
  options.hook = [school](TZConnection& c) {
    // The school's own set-up comes first, since most of the statements below alter tables instead
    // of creating them.
    school(c);
    for (const char* sql : kStatisticsColumns) {
      // A column another exchange's file already adds is left as it is.
      const std::string text = sql;
      // A statement with " add " is looked up in the system tables first; the "create table" one
      // has no such text, so it runs without a check.
      const size_t add = text.find(" add ");
      if (add != std::string::npos) {
        TZReadOnlyQuery q;
        q.SetConnection(&c);
        q.SetSQL(
            "select count(*) from RDB$RELATION_FIELDS where RDB$RELATION_NAME = :T and "
            "RDB$FIELD_NAME = :F");
        // "alter table " is 12 characters long, so the table name is what lies between there and "
        // add ". In "alter table STAT_QUERIES add QUERY_TYPE integer" add is 24, the table is the
        // 12 characters from 12, and the column starts at 29 and ends before the next space.
        // Firebird keeps unquoted names in upper case, so the list has to spell them that way for
        // the lookup to match.
        q.ParamByName("T").SetAsString(text.substr(12, add - 12));
        const size_t at = add + 5;
        q.ParamByName("F").SetAsString(text.substr(at, text.find(' ', at) - at));
        q.Open();
        // Adding a column that exists is an error in Firebird, so a match skips the statement and
        // goes on with the next one.
        if (q.Fields(0).AsInt64() > 0) continue;
      }
      SchoolExec(c, text);
    }
  };
  return options;
}

}  // namespace morvanta::stattest
