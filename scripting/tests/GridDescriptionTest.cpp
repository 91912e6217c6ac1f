// Grid columns as XML byte for byte; filters and sorting to SQL, hostile
// filter values included.
#include "scripting/GridDescription.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "platform/rtl/Exceptions.h"

namespace morvanta {
namespace {

// The events as elements of a document, read back as compact XML text (the
// memory writer takes attributes of an element whose children are closed).
struct Xml {
  // The writer is built from the address of this document, so the document has to be declared
  // first: members are constructed in declaration order and destroyed in reverse.
  TXmlDocument document;
  TXmlMemoryWriter2 writer{&document};
  std::string Text() { return document.SaveToString(false); }
};

// A grid over the columns name (text), age (int), price (float), cls
// (drop-down, alternative expression), with the request's parameters.
std::string Describe(TdwsNativeXmlLib& grid, std::string_view filter, std::string_view sorted) {
  Xml xml;
  // The id column opens the description and carries the request's filter and sort strings. The
  // calls below are refused on a grid where it has not been declared yet.
  GridIdColumn(grid, xml.writer, "id", filter, sorted);
  GridGenericColumn(grid, xml.writer, "name", "text", "Имя", "p.NAME", "", 120, true, false);
  // The raw name is left empty and only the raw id name is given, and the expected conditions then
  // use the field name: age:>=18 becomes age >=  18, not p.AGE_ID. The last argument appears as
  // ftype="none" in the XML, yet a filter on the column still reaches the condition.
  GridGenericColumn(grid, xml.writer, "age", "int", "Возраст", "", "p.AGE_ID", 0, false, true);
  // Widths are written with two decimals, so 12.5 gives 12.50, while the 0 passed for age gives an
  // empty width attribute.
  GridGenericColumn(grid, xml.writer, "price", "float", "Цена", "p.PRICE", "", 12.5, false, false);
  int row = 0;
  // The callback is asked for list rows until it returns false. Here row goes 0, 1, 2: the first
  // two calls fill id and value, the third finds row at 2 and ends the list. The counter lives
  // outside the lambda because it must keep its value between calls.
  GridDropDownColumn(grid, xml.writer, "cls", "dropdown", "Класс", "c.NAME", "c.ID", 80,
                     [&row](std::string& id, std::string& value) {
                       if (row == 2) return false;
                       id = std::to_string(++row);
                       value = row == 1 ? "1А" : "<2Б>";
                       return true;
                     });
  // The column must already be declared, otherwise the call is refused. With the second expression
  // set, a filter on cls tests both: cls:3 becomes (c.ID = 3 or c.ALT_ID = 3).
  GridColumnAltName(grid, "cls", "c.ALT_ID");
  GridEndColumns(grid, xml.writer);
  return xml.Text();
}

TEST(GridDescription, WritesColumnsByteForByte) {
  TdwsNativeXmlLib grid;
  // The filter arrives percent-encoded and is written decoded, so %D0%98%D0%B2 becomes Ив. DESC
  // comes out in lower case, and columns without a filter or sorting get no such attribute.
  EXPECT_EQ(Describe(grid, "name:%D0%98%D0%B2,cls:2", "cls:DESC"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<columns json:array=\"1\">"
            "<column field=\"id\" caption=\"\" key=\"1\"/>"
            "<column field=\"name\" caption=\"Имя\" type=\"text\" key=\"0\" main=\"1\" "
            "width=\"120.00\" filter=\"Ив\"/>"
            "<column field=\"age\" caption=\"Возраст\" type=\"int\" key=\"0\" ftype=\"none\" "
            "width=\"\"/>"
            "<column field=\"price\" caption=\"Цена\" type=\"float\" key=\"0\" width=\"12.50\"/>"
            "<column field=\"cls\" caption=\"Класс\" type=\"dropdown\" ftype=\"dropdown\" "
            "key=\"0\" width=\"80.00\" filter=\"2\" sorted=\"desc\"><list json:array=\"1\">"
            "<r><id>1</id><value>1А</value></r><r><id>2</id><value>&lt;2Б&gt;</value></r>"
            "</list></column></columns>");
}

TEST(GridDescription, FiltersAndSortingToSql) {
  // Text is upper-cased and matched anywhere in the column, and the decoded apostrophe of ив%27ан
  // is dropped, leaving ИВАН. Entries that match no column (junk, :x, name=x:1) and the value *
  // add no condition. Column names match in either case, so PRICE:1e3 gives p.PRICE = 1000.
  // Integer conditions carry two spaces after the operator, and the comparison is exact.
  struct Case {
    const char* filter;
    const char* sorted;
    const char* condition;  // FilterText(false)
    // An empty sort string falls back to name asc, name being the column declared as main, and the
    // unknown direction in name:up is read as asc.
    const char* order;
  } cases[] = {
      {"", "", "1 = 1", "name asc"},
      {"name:abc,age:>=18,cls:*", "age:DESC", "UPPER(p.NAME) like '%ABC%' and age >=  18",
       "age desc"},
      {"name:ив%27ан,age:<>7", "name:up", "UPPER(p.NAME) like '%ИВАН%' and age <>  7", "name asc"},
      {"price:<2.5,cls:3", "", "p.PRICE < 2.5 and (c.ID = 3 or c.ALT_ID = 3)", "name asc"},
      {"PRICE:1e3,junk,:x,name=x:1", "id:asc", "p.PRICE = 1000", "id asc"},
      {"age:-2147483648", "", "age =  -2147483648", "name asc"},
      // A float is written back as the shortest text of the very same double.
      {"price:123456789012345678", "", "p.PRICE = 123456789012345680", "name asc"},
      {"price:-12345678901234567890", "", "p.PRICE = -1.2345678901234567e+19", "name asc"},
      {"price:>=0.30000000000000004", "", "p.PRICE >= 0.30000000000000004", "name asc"},
      {"price:<-1e-7", "", "p.PRICE < -1e-07", "name asc"},
  };
  for (const Case& c : cases) {
    // Each case needs its own grid, because a second id column on the same grid is refused.
    TdwsNativeXmlLib grid;
    // The XML is thrown away here; the call is made for the columns, filter and sorting it leaves
    // in the grid.
    Describe(grid, c.filter, c.sorted);
    EXPECT_EQ(GridFilterText(grid, false), c.condition) << c.filter;
    EXPECT_EQ(GridSortOrderText(grid), c.order) << c.sorted;
  }
  TdwsNativeXmlLib none;
  Describe(none, "", "");
  // With true the result is meant to follow an existing condition: it is empty without filters and
  // otherwise starts with "and ". With false it stands alone, which is why no filters gives 1 = 1
  // there.
  EXPECT_EQ(GridFilterText(none, true), "");
  TdwsNativeXmlLib one;
  Describe(one, "age:5", "");
  EXPECT_EQ(GridFilterText(one, true), "and age =  5");
}

TEST(GridDescription, HostileFilterValuesNeverReachSqlAsText) {
  const std::string bad = "Недопустимое значение для фильтра по полю ";
  struct Case {
    // Numbers must be valid as a whole: 2147483648 is one above the largest 32-bit integer, and
    // the drop-down takes no comparison sign, so cls:<1 is refused. Text may hold anything that
    // stays inside the quoted literal: x') or 1=1-- loses its apostrophe and remains a search
    // pattern.
    const char* filter;
    const char* error;  // nullptr: the condition below
    const char* condition;
  } cases[] = {
      {"name:x%27)%20or%201=1--", nullptr, "UPPER(p.NAME) like '%X) OR 1=1--%'"},
      {"name:a%0Ab", "Недопустимый символ в sql-запросе", nullptr},
      {"name:%FF%FE", "name", nullptr},
      // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8.
      {"name:%C0%AF", "name", nullptr},
      {"name:%E0%80%AF", "name", nullptr},
      {"name:%ED%A0%80", "name", nullptr},
      {"name:%F4%90%80%80", "name", nullptr},
      {"name:%F0%9F%98%80%F4%8F%BF%BF", nullptr, "UPPER(p.NAME) like '%😀\xF4\x8F\xBF\xBF%'"},
      {"age:1 or 1=1", "age", nullptr},
      {"age:2147483648", "age", nullptr},
      {"age:>=", "age", nullptr},
      {"price:1;drop table x", "price", nullptr},
      {"price:NAN", "price", nullptr},
      {"price:INF", "price", nullptr},
      {"cls:1 or 1=1", "cls", nullptr},
      {"cls:<1", "cls", nullptr},
  };
  for (const Case& c : cases) {
    TdwsNativeXmlLib grid;
    // This stays outside the try block on purpose: describing a grid with a bad filter must
    // succeed, since the value is checked only when the condition is built.
    Describe(grid, c.filter, "");
    if (c.error == nullptr) {
      EXPECT_EQ(GridFilterText(grid, false), c.condition) << c.filter;
      continue;
    }
    try {
      GridFilterText(grid, false);
      ADD_FAILURE() << c.filter;
    } catch (const Exception& e) {
      // An error without a space is a field name and gets the common prefix, so "age" expects the
      // prefix followed by age. An error containing a space is already the complete message.
      const std::string expected =
          std::string(c.error).find(' ') == std::string::npos ? bad + c.error : c.error;
      EXPECT_EQ(e.Message(), expected) << c.filter;
    }
  }
  // A sort column the script did not declare never comes back as SQL.
  TdwsNativeXmlLib grid;
  // As with filters, the unknown sort column is accepted while the grid is described and refused
  // when the order text is requested.
  Describe(grid, "", "name;drop table x:asc");
  EXPECT_THROW(GridSortOrderText(grid), Exception);
}

TEST(GridDescription, RefusesCallsOutOfOrder) {
  Xml xml;
  TdwsNativeXmlLib grid;
  // Turns a call into its error text so that refusals can be compared as strings. A call that
  // passes yields "no error", and an exception of another type escapes and fails the test.
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const Exception& e) {
      return e.Message();
    }
    return std::string("no error");
  };
  const std::string noKey =
      "Работа со столбцами таблицы должна начинаться с объявления ключевого поля";
  EXPECT_EQ(
      message([&] { GridGenericColumn(grid, xml.writer, "a", "", "", "", "", 0, false, false); }),
      noKey);
  EXPECT_EQ(message([&] { GridColumnAltName(grid, "a", "x"); }), noKey);
  EXPECT_EQ(message([&] { GridEndColumns(grid, xml.writer); }), noKey);
  EXPECT_EQ(message([&] { GridSortOrderText(grid); }), "Не объявлена структура столбцов таблицы");
  EXPECT_EQ(message([&] { GridFilterText(grid, false); }),
            "Не объявлена структура столбцов таблицы");
  EXPECT_EQ(message([&] { GridFilterValueGet(grid, "a"); }), "Недекларированное поле a");
  // The order of these two calls matters. After the refusal of the empty name the same grid counts
  // as begun, so even a valid name is then answered with the "already started" message.
  EXPECT_EQ(message([&] { GridIdColumn(grid, xml.writer, "", "", ""); }),
            "Требуется указать непустое наименование для идентифицирующего поля");
  EXPECT_EQ(message([&] { GridIdColumn(grid, xml.writer, "id", "", ""); }),
            "Формирование структуры данных для работы с таблицами уже начато, нельзя вызывать "
            "повторно");

  // The first grid can no longer be started, so the remaining checks use a fresh one.
  TdwsNativeXmlLib g2;
  Xml x2;
  GridIdColumn(g2, x2.writer, "id", "", "");
  GridGenericColumn(g2, x2.writer, "a", "int", "", "", "", 0, false, false);
  // A repeated column name is refused with the list's own error type, not with one of the messages
  // above.
  EXPECT_THROW(GridGenericColumn(g2, x2.writer, "a", "int", "", "", "", 0, false, false),
               EListError);
  EXPECT_EQ(message([&] { GridColumnAltName(g2, "b", "x"); }),
            "Поле b не найдено среди продекларированных");
  EXPECT_EQ(message([&] { GridFilterValueSet(g2, "zz", "1"); }), "Недекларированное поле zz");
  // A value set by code is parsed like one from the request, operator included, while the getter
  // returns it unchanged. Setting an empty string removes the filter, which brings back 1 = 1. The
  // columns have not been ended on this grid, and neither call needs that.
  GridFilterValueSet(g2, "a", ">3");
  EXPECT_EQ(GridFilterValueGet(g2, "a"), ">3");
  EXPECT_EQ(GridFilterText(g2, false), "a >  3");
  GridFilterValueSet(g2, "a", "");
  EXPECT_EQ(GridFilterText(g2, false), "1 = 1");
}

}  // namespace
}  // namespace morvanta
