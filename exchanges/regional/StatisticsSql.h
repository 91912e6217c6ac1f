// The statistics definitions of the regional service turned into SQL: pure
// text work, no database. The definitions come from outside, so every text
// that enters a statement is checked here.
#pragma once

#include <cstdint>
#include <string>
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

// The stored numbers of the enumerations; EConvertError for others.
TStatQueryType StatQueryTypeOf(int64_t value);
TStatFieldFunction StatFieldFunctionOf(int64_t value);

// Sets Shared on every field whose name an earlier field of the query has.
void MarkSharedFields(TStatQuery& query);

// The one statement of a query; its filter's "@" become the date.
std::string BuildStatSql(const TStatQuery& query, TDateTime date);

}  // namespace morvanta
