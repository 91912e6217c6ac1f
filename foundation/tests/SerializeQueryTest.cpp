// The query adapter of the serializer over real queries of a Firebird server.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/XMLSerializer.h"
#include "foundation/qvSqlSerialize.h"
#include "foundation/tests/XmlTestUtil.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "testkit/DbQueries.h"
#include "testkit/FirebirdFixture.h"

namespace morvanta {
namespace {

TEST(SerializeQuery, HooksSeeTheQueryAndDivisionsSplitTheOutput) {
  testkit::FirebirdFixture fb;
  auto conn = fb.Connect();
  conn->ExecuteDirect(
      "create table ROWS_T (N integer, P varchar(20), V varchar(20), X varchar(20))");
  conn->ExecuteDirect(
      "execute block as begin insert into ROWS_T values (1, 'r:a', '1', 'x1'); insert into ROWS_T "
      "values (2, 'r:b', null, 'x2'); insert into ROWS_T values (3, null, 'DIVIDE', null); insert "
      "into ROWS_T values (4, 'r:c', '3', 'x4'); end");
  for (bool forwardOnly : {false, true}) {
    SCOPED_TRACE(forwardOnly);
    auto q = testkit::Query(*conn, "select P, V, X from ROWS_T order by N");
    q->SetForwardOnly(forwardOnly);
    q->Open();
    std::vector<std::string> parts, hooked;
    int progress = 0;
    TStringStream out;
    {
      TXmlWriter writer(&out);
      writer.SetFormatted(false);
      SerializeQuery(
          *q, writer, [&](TSerializeSource&, int count) { progress = count; },
          xmltest::SplitInto(out, parts),
          [&](TSerializeSource& source, std::string_view path, int, std::string& value) {
            const std::string third =
                static_cast<TQuerySource&>(source).Query().FieldByName("X").AsString();
            hooked.push_back(std::string(path) + "=" + value + "/" + third);
            value += third;
          });
    }
    parts.push_back(out.DataString());
    EXPECT_EQ(hooked, (std::vector<std::string>{"r:a=1/x1", "r:c=3/x4"})) << "NULL not hooked";
    EXPECT_EQ(progress, 3);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(parts[0].find("<a>1x1</a>"), std::string::npos) << parts[0];
    EXPECT_EQ(parts[0].find("<c>"), std::string::npos) << parts[0];
    EXPECT_NE(parts[1].find("<c>3x4</c>"), std::string::npos) << parts[1];
  }
}

// Rows read many at a time from a whole-loaded query, one at a time from a
// forward-only one or for a hook: each row keeps its own text, whatever the
// column's type.
TEST(SerializeQuery, EveryRowKeepsItsOwnValueText) {
  testkit::FirebirdFixture fb;
  auto conn = fb.Connect();
  conn->ExecuteDirect("create table N_T (N integer)");
  conn->ExecuteDirect(
      "execute block as declare n integer = 0; begin while (n < 100) do begin insert into N_T "
      "values (:n); n = n + 1; end end");
  const TDateTime morning = EncodeDateTime(2024, 1, 1, 10, 0, 0, 0);
  struct Case {
    const char* value;
    std::function<std::string(int)> text;
  };
  const Case cases[] = {
      {"N * 7", [](int n) { return IntToStr(n * 7); }},
      {"N / 8.0e0", [](int n) { return FloatToStr(n / 8.0); }},
      {"cast(N as numeric(9, 2)) / 4", [](int n) { return FloatToStr(n / 4.0); }},
      {"dateadd(N day to timestamp '2024-01-01 10:00:00')",
       [&](int n) { return DateTimeToStr(morning + n); }},
      {"'t' || N", [](int n) { return "t" + std::to_string(n); }},
  };
  for (const Case& c : cases) {
    std::string expected = "<r>";
    for (int n = 0; n < 100; ++n) expected += "<v>" + c.text(n) + "</v>";
    expected += "</r>";
    for (bool forwardOnly : {false, true}) {
      for (bool hooked : {false, true}) {
        auto q =
            testkit::Query(*conn, std::string("select 'r:v', ") + c.value + " from N_T order by N");
        q->SetForwardOnly(forwardOnly);
        q->Open();
        TStringStream out;
        {
          TXmlWriter writer(&out);
          writer.SetFormatted(false);
          SerializeQuery(*q, writer,
                         hooked ? TSerializeProgress([](TSerializeSource&, int) {}) : nullptr);
        }
        // The elements alone, without the declaration and the layout between them.
        std::string elements = out.DataString().substr(out.DataString().find("<r>"));
        std::erase_if(elements, [](char ch) { return ch == '\t' || ch == '\r' || ch == '\n'; });
        EXPECT_EQ(elements, expected)
            << c.value << (forwardOnly ? ", forward-only" : "") << (hooked ? ", hooked" : "");
      }
    }
  }
}

}  // namespace
}  // namespace morvanta
