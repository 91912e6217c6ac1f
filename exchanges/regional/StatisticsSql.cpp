/*
 * Turns one statistics definition into a single SELECT and screens the text fragments that go into
 * it. BuildStatSql opens with the base tables of the query type, adds a join per item of QueryPath
 * under the aliases L0, L1 and so on, then a value join and a column per field, and last the
 * filters. It relies on earlier steps: MarkSharedFields must have set Shared, or value joins
 * repeat, and the filters and QueryDetails go in as they stand, so the two Check functions belong
 * before it. SqlWords is the scanner behind the state-change checks.
 */
#include "exchanges/regional/StatisticsSql.h"

#include <string_view>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {

namespace {

const char kBadName[] = "Неизвестный формат имени параметра";

// One pass over the text, so an "@" inside the inserted value is not expanded again. An "@" within
// a quoted literal is replaced too.
std::string ReplaceAt(const std::string& text, const std::string& with) {
  std::string out;
  for (char c : text) {
    if (c == '@')
      out += with;
    else
      out += c;
  }
  return out;
}

// Digits only: a sign, a blank or an empty text fails. Type and parameter numbers pass through
// here before they are joined into the SQL unquoted.
bool IsWholeNumber(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A reference left as it stands must stay a number or a column name.
bool IsPlainReference(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// An empty path gives no items, but a trailing comma gives an empty last one: "7,^9," becomes "7",
// "^9" and "", and BuildStatSql refuses the empty item.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> items;
  if (path.empty()) return items;
  size_t at = 0;
  while (true) {
    const size_t comma = path.find(',', at);
    items.push_back(path.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return items;
}

// Finds the path level a reference means; the first match wins. With the path "7,^9", "7" gives
// L0.OBJ_ID and "9" gives L1.PARENT_ID, because a backward join keeps the child in OBJ_ID and the
// object reached in PARENT_ID. A reference found nowhere in the path is used literally, as an
// object number or a column.
std::string ObjectOf(const std::vector<std::string>& path, const std::string& ref) {
  for (size_t k = 0; k < path.size(); ++k) {
    if (path[k] == ref) return "L" + std::to_string(k) + ".OBJ_ID";
    if (path[k] == "^" + ref) return "L" + std::to_string(k) + ".PARENT_ID";
  }
  if (!IsPlainReference(ref)) throw Exception(kBadName);
  return ref;
}

}  // namespace

std::string CheckSqlFragment(const std::string& text) {
  if (text.find("//") != std::string::npos || text.find("--") != std::string::npos ||
      text.find("/*") != std::string::npos)
    throw ERangeError("Недопустимый символ комментариев");
  if (text.find('#') != std::string::npos) throw ERangeError("Недопустимый символ \"#\"");
  if (text.find(';') != std::string::npos) throw ERangeError("Недопустимый символ \";\"");
  // The loop variable is unsigned on purpose: as signed chars, the bytes of Cyrillic letters would
  // be negative and refused. Tabs and line breaks are below 32, so a fragment has to be a single
  // line.
  for (unsigned char c : text)
    if (c < 32) throw ERangeError("Недопустимый символ #" + std::to_string(c));
  return text;
}

namespace {

bool IsWordStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsWordChar(char c) {
  return IsWordStart(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The end of a literal opened at `at` ("'", or "q'" + delimiter): the
// position after its closing quote, or the text's end.
size_t LiteralEnd(std::string_view text, size_t at, bool alternative) {
  // Only the closing delimiter followed by a quote ends this form, so the quote inside q'{it's}'
  // is passed over and the result is 9, the length of that text.
  if (alternative) {
    if (at + 2 >= text.size()) return text.size();
    const char open = text[at + 2];
    const char close = open == '('   ? ')'
                       : open == '{' ? '}'
                       : open == '[' ? ']'
                       : open == '<' ? '>'
                                     : open;
    for (size_t i = at + 3; i + 1 < text.size(); ++i)
      if (text[i] == close && text[i + 1] == '\'') return i + 2;
    return text.size();
  }
  // A doubled quote is a quote inside the literal, not its end: for 'a''b' the scan steps over
  // positions 2 and 3 and returns 6.
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != '\'') continue;
    if (i + 1 < text.size() && text[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i + 1;
  }
  return text.size();
}

}  // namespace

// A single left-to-right scan in which each branch moves `i` past what it recognised. Unclosed
// literals, identifiers and comments run to the end of the text, so the loop still finishes.
std::vector<std::string> SqlWords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      i = LiteralEnd(text, i, false);
    } else if ((c == 'q' || c == 'Q') && i + 1 < text.size() && text[i + 1] == '\'' &&
               (i == 0 || !IsWordChar(text[i - 1]))) {
      // This case has to stand before the plain word case. Otherwise "q" would be taken as a word
      // and the literal read by the ordinary quote rules, ending at the first inner quote.
      i = LiteralEnd(text, i, true);
    } else if (c == '"') {
      std::string word;
      size_t j = i + 1;
      for (; j < text.size(); ++j) {
        if (text[j] != '"') {
          word += text[j];
        } else if (j + 1 < text.size() && text[j + 1] == '"') {
          word += '"';
          ++j;
        } else {
          break;
        }
      }
      // The word goes in without its quotes and with "" reduced to one quote, so callers cannot
      // tell a quoted "UPDATE" from the keyword and treat both alike.
      words.push_back(std::move(word));
      i = j + 1;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      const size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
    } else if (IsWordChar(c)) {
      size_t j = i;
      while (j < text.size() && IsWordChar(text[j])) ++j;
      // The whole run is consumed either way, but it counts as a word only when it starts with a
      // letter; a number such as 365 leaves nothing in the list.
      if (IsWordStart(c)) words.push_back(UpperAscii(text.substr(i, j - i)));
      i = j;
    } else {
      ++i;
    }
  }
  return words;
}

// Looks at whole words without parsing the statements, so it errs towards true: an UPDATE in any
// position is enough. EXECUTE counts only before STATEMENT, which means that EXECUTE PROCEDURE
// alone does not make a body state-changing here.
bool PsqlChangesState(std::string_view source) {
  const std::vector<std::string> words = SqlWords(source);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const std::string next = i + 1 < words.size() ? words[i + 1] : "";
    if (w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "MERGE" || w == "GEN_ID" ||
        w == "RDB$SET_CONTEXT" || w == "POST_EVENT" || (w == "NEXT" && next == "VALUE") ||
        (w == "EXECUTE" && next == "STATEMENT"))
      return true;
  }
  return false;
}

// INSERT, UPDATE and the like are not looked for, because a read-only transaction already rejects
// them; the words refused here are the ones it does not cover. Unquoted names arrive in upper
// case, so `stateChanging` must hold them in upper case to match.
std::string CheckReadOnlyFragment(const std::string& text,
                                  const std::set<std::string>& stateChanging) {
  const std::vector<std::string> words = SqlWords(text);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string refused;
    if (w == "GEN_ID" || w == "RDB$SET_CONTEXT" || w == "EXECUTE" || stateChanging.count(w))
      refused = w;
    else if (w == "NEXT" && i + 1 < words.size() && words[i + 1] == "VALUE")
      refused = "NEXT VALUE FOR";
    if (!refused.empty()) throw ERangeError("Недопустимая конструкция \"" + refused + "\"");
  }
  return text;
}

// The range is tested before the cast, so no value outside the enumeration gets into a TStatQuery.
// A new enumerator needs the bound raised here, and likewise in StatFieldFunctionOf.
TStatQueryType StatQueryTypeOf(int64_t value) {
  if (value < 0 || value > 3) throw EConvertError("Недопустимый тип запроса статистики");
  return static_cast<TStatQueryType>(value);
}

TStatFieldFunction StatFieldFunctionOf(int64_t value) {
  if (value < 0 || value > 5) throw EConvertError("Недопустимая функция поля статистики");
  return static_cast<TStatFieldFunction>(value);
}

// Starts from false for every field, so it can be repeated after the fields change. Of two fields
// named "L7.D5" the second is marked, and BuildStatSql then reuses the alias V5 instead of joining
// it twice.
void MarkSharedFields(TStatQuery& query) {
  for (size_t i = 0; i < query.Fields.size(); ++i) {
    query.Fields[i].Shared = false;
    for (size_t j = 0; j < i; ++j)
      if (query.Fields[j].FieldName == query.Fields[i].FieldName) query.Fields[i].Shared = true;
  }
}

// The result has the QueryDetails column first, if there is one, and then exactly one column per
// field in the order of Fields. Definitions that cannot be expressed end in an exception, not in
// partial SQL.
std::string BuildStatSql(const TStatQuery& q, TDateTime date) {
  using T = TStatQueryType;
  using F = TStatFieldFunction;
  std::string from, where;
  switch (q.QueryType) {
    case T::sqtMovements:
      from = "from PERSON_MOVEMENTS M ";
      where = "M.DATE_DEL is null";
      break;
    case T::sqtLessons:
      from =
          "from CJ2_JOURNAL J join CJ2_JOURNAL_LESSONS S on S.DATE_DEL is null and "
          "S.CJ_ID = J.OBJ_ID ";
      where = "J.DATE_DEL is null";
      break;
    case T::sqtMarks:
      from =
          "from CJ2_JOURNAL J join CJ2_JOURNAL_LESSONS S on S.DATE_DEL is null and "
          "S.CJ_ID = J.OBJ_ID join CJ2_CONTROL C on C.DATE_DEL is null and C.LESSON_ID = "
          "S.OBJ_ID join CJ2_MARK M on M.DATE_DEL is null and M.CONTROL_ID = C.CONTROL_ID join "
          "CJ2_MARK_TYPE T on T.MARK_TYPE_ID = M.MARK_TYPE_ID ";
      where = "J.DATE_DEL is null";
      break;
    case T::sqtLinks:
      break;
  }

  const std::vector<std::string> path = SplitPath(q.QueryPath);
  // The path level whose parameter 43 is restricted near the end; 0 stands for no such level.
  size_t k = 0;
  bool levelFiltered = false;
  bool movementsMarked = false;
  for (size_t i = 0; i < path.size(); ++i) {
    const bool backward = !path[i].empty() && path[i][0] == '^';
    const std::string e = backward ? path[i].substr(1) : path[i];
    const std::string a = "L" + std::to_string(i);
    const std::string prev = "L" + std::to_string(i == 0 ? 0 : i - 1);
    const bool token = (q.QueryType == T::sqtMovements || q.QueryType == T::sqtMarks) &&
                       !backward && (e == "L9" || e == "L10" || e == "L187");
    // From here on the item is either digits or one of the three known tokens, which is why the
    // joins below can insert it without quotes.
    if (!token && !IsWholeNumber(e)) throw Exception(kBadName);
    if (backward) {
      if (q.QueryType == T::sqtLinks && i == 0)
        throw Exception("Запрос типа LINK не может начинаться с обратной выборки");
      // A backward item climbs to a parent. In the LINK path "7,^9,^11", L1 joins on L0.OBJ_ID
      // with parent type 9, and L2 joins on L1.PARENT_ID, since after one climb the current object
      // is the parent, not the child.
      const bool prevBackward = i > 0 && !path[i - 1].empty() && path[i - 1][0] == '^';
      from += "join LINKS " + a + " on " + a + ".OBJ_ID = " + prev +
              (prevBackward ? ".PARENT_ID " : ".OBJ_ID ") + "and " + a + ".PARENT_TYPE_ID = " + e +
              " and " + a + ".DATE_DEL is null ";
      continue;
    }
    if (q.QueryType == T::sqtLinks && i == 0) {
      // The first item of a LINK query is no join: it picks the links of that type without a
      // parent as the starting rows, and fills `from` and `where`, which the switch above left
      // empty for this type.
      from = "from LINKS L0 ";
      where = "L0.PARENT_ID is null and L0.OBJ_TYPE_ID = " + e + " and L0.DATE_DEL is null ";
      continue;
    }
    if (q.QueryType == T::sqtMovements) {
      movementsMarked = true;
      if (e == "L9" || e == "L187") {
        from += "join OBJECTS " + a + " on " + a + ".OBJ_ID = M.GROUP_ID and " + a +
                ".TYPE_ID = " + e.substr(1) + " ";
        continue;
      }
      if (e == "L10") {
        from += "join OBJECTS " + a + " on " + a + ".OBJ_ID = M.PERSON_ID ";
        continue;
      }
      if (i == 0) throw Exception("Данный тип связей не может быть указан первым");
    } else if (q.QueryType == T::sqtMarks) {
      if (e == "L10") {
        from += "join OBJECTS " + a + " on " + a + ".OBJ_ID = M.STUDENT_ID ";
        continue;
      }
      if (e == "L9") k = i;
    } else if (q.QueryType == T::sqtLinks && e == "7") {
      k = i;
    }
    // A forward item descends to the children of the previous level that have the given type. It
    // is an inner join, so a row without such a child drops out of the statistics.
    from += "join LINKS " + a + " on " + a + ".PARENT_ID = " + prev + ".OBJ_ID and " + a +
            ".OBJ_TYPE_ID = " + e + " and " + a + ".DATE_DEL is null  ";
  }

  // Details must be the first column, since the closing "group by 1" refers to it by position.
  std::vector<std::string> columns;
  if (!q.QueryDetails.empty()) {
    const TStatField* named = nullptr;
    for (const TStatField& f : q.Fields)
      if (f.FieldName == q.QueryDetails) {
        named = &f;
        break;
      }
    if (!named) {
      columns.push_back(q.QueryDetails);
    } else {
      const std::string& name = named->FieldName;
      const size_t dot = name.find('.');
      const std::string part = dot == std::string::npos ? "" : name.substr(dot + 1);
      const std::string head = name.substr(0, 2);
      if (head == "M." || head == "J." || head == "S." || head == "C.") {
        columns.push_back(name);
      } else {
        const std::string v = "V" + (part.empty() ? "" : part.substr(1));
        // Grouping by parameter 43 already names the V43 alias, which the field loop joins later,
        // so the restriction goes on that alias and levelFiltered keeps the separate V43F join
        // out.
        if (v == "V43") {
          where += " and V43.LISTVAL_ID in (22, 26, 27)";
          levelFiltered = true;
        }
        const char letter = part.empty() ? '\0' : part[0];
        if (letter == 'L')
          columns.push_back(v + ".LISTVAL_ID");
        else if (letter == 'X')
          columns.push_back("CAST(" + v + ".V AS BIGINT)");
        else
          columns.push_back(v + ".VAL");
      }
    }
  }

  for (const TStatField& f : q.Fields) {
    if (f.FieldName == "*") {
      if (f.FuncId != F::sffCount)
        throw Exception("Поле * для запроса " + q.QueryName + " может быть только типа COUNT");
      if (!f.FieldFilter.empty()) {
        if (f.FieldFilter.rfind("DISTINCT ", 0) != 0)
          throw Exception("Недопустимый фильтр для поля типа COUNT *");
        // The 9 skips "DISTINCT " with its blank. With the path "7,^9", the filter "DISTINCT 9"
        // yields COUNT(DISTINCT L1.PARENT_ID).
        columns.push_back("CAST(COUNT(DISTINCT " + ObjectOf(path, f.FieldFilter.substr(9)) +
                          ") AS INTEGER)");
      } else {
        columns.push_back("CAST(COUNT(*) AS INTEGER)");
      }
      continue;
    }
    const std::string& name = f.FieldName;
    if (name.empty() || name[0] != 'L') throw Exception(kBadName);
    const size_t dot = name.find('.');
    if (dot == std::string::npos) throw Exception("Не найдена позиция с типом и номером параметра");
    // A field name is a reference, a type letter and a parameter number: "L7.D5" means the object
    // at level 7 of the path, value table VALD, parameter 5, alias V5.
    const std::string object = ObjectOf(path, name.substr(1, dot - 1));
    const std::string part = name.substr(dot + 1);
    const char letter = part.empty() ? '\0' : part[0];
    const std::string number = part.empty() ? "" : part.substr(1);
    switch (letter) {
      case 'D':
      case 'I':
      case 'F':
      case 'L':
      case 'X':
        break;
      // These four kinds may be joined, so that filters can use them, but not aggregated.
      case 'S':
      case 'R':
      case 'M':
      case 'N':
        if (f.FuncId != F::sffNone)
          throw Exception("Недопустимый тип параметра в неагрегатном выражении");
        break;
      default:
        throw Exception("Недопустимый тип параметра");
    }
    if (!IsWholeNumber(number)) throw Exception(kBadName);
    const std::string v = "V" + number;
    std::string value;
    // Both kinds use left joins, so objects without a value stay in the result and in COUNT(*).
    // For X the value comes from VAL_GET in column V; the others read VAL from the table the
    // letter names.
    if (letter == 'X') {
      if (!f.Shared)
        from += "left join VAL_GET(" + object + ", " + number + ") " + v + " on 1 = 1 ";
      value = v + ".V";
    } else {
      if (!f.Shared)
        from += "left join VAL" + std::string(1, letter) + " " + v + " on " + v +
                ".OBJ_ID = " + object + " and " + v + ".PARAM_ID = " + number + " and " + v +
                ".IS_DEL = 0 ";
      value = v + ".VAL";
    }
    // The age is measured against the database's CURRENT_DATE, not the `date` argument. The
    // parentheses keep the expression whole when a filter puts it in place of "@".
    if (f.SubFuncId == "AGE") value = "(DATEDIFF(DAY, " + value + ", CURRENT_DATE) / 365.0)";
    if (!f.FieldFilter.empty()) {
      // Makes SUM count matches: the filter "@ > 18" on V5 becomes SUM(IIF(V5.VAL > 18, 1, 0)).
      if (f.FuncId == F::sffSum)
        value = "IIF(" + ReplaceAt(f.FieldFilter, value) + ", 1, 0)";
      else if (f.FuncId != F::sffCount)
        throw EConvertError("Фильтр по полю может применяться только к выборками типа COUNT и SUM");
    }
    switch (f.FuncId) {
      case F::sffCount:
        columns.push_back("CAST(COUNT(*) AS INTEGER)");
        break;
      case F::sffSum:
        columns.push_back("CAST(SUM(" + value + ") AS DOUBLE PRECISION)");
        break;
      case F::sffAvg:
        columns.push_back("CAST(AVG(" + value + ") AS DOUBLE PRECISION)");
        break;
      case F::sffMin:
        columns.push_back("CAST(MIN(" + value + ") AS DOUBLE PRECISION)");
        break;
      case F::sffMax:
        columns.push_back("CAST(MAX(" + value + ") AS DOUBLE PRECISION)");
        break;
      case F::sffNone:
        // The constant keeps the column's place, so later columns do not shift. The field's join
        // was still added above, for filters and details to refer to.
        columns.push_back("0");
        break;
    }
  }

  if (columns.empty()) throw Exception("Отсутствуют поля для выборки в запросе");
  // An inner join under its own alias V43F, so it filters rows without clashing with a V43 that a
  // field may have joined.
  if (k > 0 && !levelFiltered)
    from += " join VALL V43F on V43F.OBJ_ID = L" + std::to_string(k) +
            ".OBJ_ID and V43F.PARAM_ID = 43 and V43F.IS_DEL = 0 and V43F.LISTVAL_ID in (22, 26, "
            "27) ";
  else if (movementsMarked)
    where += " and M.LEVEL_ID in (22, 26, 27)";

  std::string list;
  for (const std::string& c : columns) list += (list.empty() ? "" : ", ") + c;
  std::string sql = "select " + list + " " + from + "where " + where;
  // Every "@" of the query filter becomes the date as a quoted dd.mm.yyyy literal. PostFilter gets
  // no such replacement.
  if (!q.QueryFilter.empty())
    sql += " and " + ReplaceAt(q.QueryFilter, "'" + FormatDateTime("dd.mm.yyyy", date) + "'");
  if (!q.QueryDetails.empty()) sql += " group by 1";
  if (!q.PostFilter.empty()) sql += " having " + q.PostFilter;
  return sql;
}

}  // namespace morvanta
