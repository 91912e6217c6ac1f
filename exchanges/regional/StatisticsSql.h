// The statistics definitions of the regional service turned into SQL: pure
// text work, no database. The definitions come from outside, so every text
// that enters a statement is checked here.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"

namespace morvanta {

enum class TStatQueryType { sqtLinks = 0, sqtLessons = 1, sqtMarks = 2, sqtMovements = 3 };
enum class TStatFieldFunction {
  sffCount = 0,
  sffSum = 1,
  sffAvg = 2,
  sffMin = 3,
  sffMax = 4,
  sffNone = 5
};

struct TStatField {
  int64_t Id = 0;
  std::string FieldName;
  TStatFieldFunction FuncId = TStatFieldFunction::sffCount;
  std::string SubFuncId;
  std::string FieldFilter;
  bool Shared = false;  // an earlier field of the same query has the same name
};

struct TStatQuery {
  int64_t Id = 0;
  TStatQueryType QueryType = TStatQueryType::sqtLinks;
  int32_t UpdatePeriod = 0;
  std::string QueryName;
  std::string QueryPath;
  std::string QueryFilter;
  std::string PostFilter;
  std::string QueryDetails;
  std::vector<TStatField> Fields;
};

// The text unchanged, or ERangeError for comments, "#", ";" and control
// characters.
std::string CheckSqlFragment(const std::string& text);

// The words of an SQL or PSQL text: unquoted identifiers and keywords in
// upper case, quoted identifiers as written; literals (also q'{...}') and
// comments are passed over.
std::vector<std::string> SqlWords(std::string_view text);

// Whether a routine's PSQL body can change anything: rows, sequences,
// context variables, events, or a dynamic statement.
bool PsqlChangesState(std::string_view source);

// The text unchanged, or ERangeError when it can change state even in a
// read-only transaction: sequences (GEN_ID, NEXT VALUE FOR), context
// variables (RDB$SET_CONTEXT), EXECUTE, or a name of `stateChanging`
// (routines, and views or tables that reach them).
std::string CheckReadOnlyFragment(const std::string& text,
                                  const std::set<std::string>& stateChanging);

// The stored numbers of the enumerations; EConvertError for others.
TStatQueryType StatQueryTypeOf(int64_t value);
TStatFieldFunction StatFieldFunctionOf(int64_t value);

// Sets Shared on every field whose name an earlier field of the query has.
void MarkSharedFields(TStatQuery& query);

// The one statement of a query; its filter's "@" become the date.
std::string BuildStatSql(const TStatQuery& query, TDateTime date);

}  // namespace morvanta
