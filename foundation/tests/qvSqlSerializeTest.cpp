#include "foundation/qvSqlSerialize.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/tests/XmlTestUtil.h"
#include "platform/rtl/Streams.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using Cell = std::optional<std::string>;
struct Row {
  Cell path, value;
};

class RowList : public TSerializeSource {
 public:
  explicit RowList(std::vector<Row> rows) : rows_(std::move(rows)) {}
  bool Eof() override { return at_ >= rows_.size(); }
  void Next() override { ++at_; }
  std::optional<std::string_view> Path() override { return View(rows_[at_].path); }
  std::optional<std::string_view> Value() override { return View(rows_[at_].value); }
  size_t At() const { return at_; }
  size_t Count() const { return rows_.size(); }

 private:
  static std::optional<std::string_view> View(const Cell& c) {
    if (!c) return std::nullopt;
    return std::string_view(*c);
  }
  std::vector<Row> rows_;
  size_t at_ = 0;
};

// The same rows handed over up to `batch` at a time, as a source that
// fetches ahead does.
class BatchRows : public RowList {
 public:
  BatchRows(std::vector<Row> rows, size_t batch) : RowList(std::move(rows)), batch_(batch) {}
  size_t Fetch(TSerializeRow* rows, size_t max, bool next) override {
    if (next) Next();
    size_t n = 0;
    while (!Eof()) {
      rows[n] = {Path(), Value()};
      if (++n == std::min(max, batch_) || At() + 1 == Count()) break;
      Next();
    }
    return n;
  }

 private:
  size_t batch_;
};

const Cell Null = std::nullopt;

// The rows under a root element "doc", as the tree dump of the result.
std::string Serialize(std::vector<Row> rows) {
  TXmlDocument doc;
  TXmlMemoryWriter2 writer(&doc);
  writer.OpenTag("doc");
  RowList source(std::move(rows));
  SerializeDataset(source, writer);
  writer.CloseTag("doc");
  return xmltest::Dump(*doc.Root());
}

TEST(SerializeDataset, RowsBecomeNestedElements) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* tree;
  } cases[] = {
      {"repeated path gives siblings", {{"r:a", "1"}, {"r:a", "2"}}, R"(doc{r{a="1";a="2"}})"},
      {"repeated attribute starts a record",
       {{"r:p::id", "1"}, {"r:p:name", "x"}, {"r:p::id", "2"}, {"r:p:name", "y"}},
       R"(doc{r{p[id=1]{name="x"};p[id=2]{name="y"}}})"},
      {"new attribute joins, repeated one splits",
       {{"r:p::id", "1"}, {"r:p::nm", "a"}, {"r:p::id", "2"}},
       R"(doc{r{p[id=1,nm=a];p[id=2]}})"},
      {"NULL value leaves the element open",
       {{"r:a", Null}, {"r:a:b", "1"}, {"r:c", "2"}},
       R"(doc{r{a{b="1"};c="2"}})"},
      {"&colon; is a literal colon",
       {{"doc2:a&colon;b", "v"}, {"x::k&colon;1", "w"}},
       R"(doc{doc2{a:b="v"};x[k:1=w]})"},
      {"attribute after a value starts a new element",
       {{"r:a", "1"}, {"r:a::k", "2"}},
       R"(doc{r{a="1";a[k=2]}})"},
      {"value of an element with attributes",
       {{"r:p::id", "1"}, {"r:p", "v"}},
       R"(doc{r{p[id=1]="v"}})"},
      {"NULL attribute value is empty text", {{"r::k", Null}}, R"(doc{r[k=]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Serialize(c.rows), c.tree) << c.name;
}

TEST(SerializeDataset, PathErrors) {
  struct Case {
    Cell path;
    const char* error;
  } cases[] = {
      {"a::b:c", "Attribute prefix must be the last in path (b:c)"},
      {"a::b::c", "Attribute prefix must be the last in path (b::c)"},
      {"", "SerializeDataset: Path is empty"},
      {Null, "SerializeDataset: Path is empty"},
      {"::k", "SerializeDataset: Path is empty"},
  };
  for (const Case& c : cases) {
    try {
      Serialize({{"ok", "1"}, {c.path, "v"}});
      ADD_FAILURE() << c.error;
    } catch (const ESerializeDatasetError& e) {
      EXPECT_EQ(e.Message(), c.error);
    }
  }
}

TEST(SerializeDataset, DivisionRowsSplitTheOutput) {
  std::vector<std::string> parts;
  TStringStream out;
  {
    TXmlWriter writer(&out);
    writer.SetFormatted(false);
    RowList source({{"r:a", "1"}, {Null, "DIVIDE"}, {"r:b", "2"}});
    int progressCalls = 0;
    SerializeDataset(
        source, writer, [&](TSerializeSource&, int count) { progressCalls = count; },
        xmltest::SplitInto(out, parts));
    EXPECT_EQ(progressCalls, 2) << "division rows do not count";
  }
  parts.push_back(out.DataString());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(parts[0].find("<r>\t<a>1</a></r>"), std::string::npos) << parts[0];
  EXPECT_NE(parts[1].find("<r>\t<b>2</b></r>"), std::string::npos) << parts[1];
  EXPECT_EQ(parts[1].rfind("<?xml", 0), 0u) << "each part has its declaration";

  RowList undivided({{"r:a", "1"}, {Null, "DIVIDE"}});
  TXmlDocument doc;
  TXmlMemoryWriter2 writer(&doc);
  try {
    SerializeDataset(undivided, writer);
    FAIL();
  } catch (const ESerializeDatasetError& e) {
    EXPECT_EQ(e.Message(), "File division callback not provided");
  }
}

TEST(SerializeDataset, ValueHookSeesNonNullRowsAndMayChangeThem) {
  TXmlDocument doc;
  TXmlMemoryWriter2 writer(&doc);
  RowList source({{"r:a", "1"}, {"r:b", Null}, {"r:c", "3"}});
  std::vector<std::string> seen;
  SerializeDataset(source, writer, nullptr, nullptr,
                   [&](TSerializeSource&, std::string_view path, int index, std::string& value) {
                     seen.push_back(std::string(path) + "#" + std::to_string(index));
                     value += "!";
                   });
  EXPECT_EQ(seen, (std::vector<std::string>{"r:a#0", "r:c#2"}));
  EXPECT_EQ(xmltest::Dump(*doc.Root()), R"(r{a="1!";b;c="3!"})");
}

TEST(SerializeDataset, DrivesTheJsonWriter) {
  TStringStream out;
  {
    TJSONWriter writer(&out);
    writer.SetFormatted(false);
    // Array items are objects: a NULL row on the item's own path starts the next one.
    RowList source({{"r:list::json&colon;array", "1"},
                    {"r:list:el:v", "x"},
                    {"r:list:el", Null},
                    {"r:list:el:v", "y"},
                    {"r:n+number", "5"}});
    SerializeDataset(source, writer);
  }
  EXPECT_EQ(out.DataString(), R"({"r":{"list":[{"v":"x"},{"v":"y"}],"n":5}})");
}

// Many distinct paths overflow the serializer's table of known paths, which
// then starts over: the open path and the attributes written so far must
// survive that.
TEST(SerializeDataset, ManyDistinctPathsKeepTheDocumentWhole) {
  std::vector<Row> elements;
  std::string json = R"({"doc":{"r":{)";
  for (int i = 0; i < 20000; ++i) {
    const std::string name = "e" + std::to_string(i), value = std::to_string(i);
    elements.push_back({"doc:r:" + name, value});
    json += (i > 0 ? ",\"" : "\"") + name + "\":\"" + value + "\"";
  }
  json += "}}}";
  TStringStream out;
  {
    TJSONWriter writer(&out);
    writer.SetFormatted(false);
    RowList source(elements);
    SerializeDataset(source, writer);
  }
  EXPECT_TRUE(out.DataString() == json) << out.DataString().substr(0, 200);

  // A repeated attribute starts a new record, also when the tables started
  // over after it was written.
  std::vector<Row> attributes;
  std::string tree = "doc{r[";
  for (int i = 0; i < 6000; ++i) {
    const std::string name = "a" + std::to_string(i), value = std::to_string(i);
    attributes.push_back({"doc:r::" + name, value});
    tree += (i > 0 ? "," : "") + name + "=" + value;
  }
  attributes.push_back({"doc:r::a0", "again"});
  tree += "];r[a0=again]}";
  TXmlDocument doc;
  TXmlMemoryWriter2 writer(&doc);
  RowList source(attributes);
  SerializeDataset(source, writer);
  const std::string dump = xmltest::Dump(*doc.Root());
  EXPECT_TRUE(dump == tree) << dump.substr(dump.size() - 100);
}

// Numbers below a bound from a fixed seed, the same in every run.
class Random {
 public:
  explicit Random(uint32_t seed) : seed_(seed) {}
  uint32_t operator()(uint32_t bound) {
    seed_ = seed_ * 1103515245u + 12345u;
    return (seed_ >> 16) % bound;
  }

 private:
  uint32_t seed_;
};

// Element rows as plain events: close what the path does not share, a new
// sibling when the path names the open element again, open the rest, and a
// value closes the element it fills.
void WriteLikeRows(const std::vector<Row>& rows, TXmlCustomWriter& w) {
  std::vector<std::string> open;
  for (const Row& row : rows) {
    std::vector<std::string> steps;
    for (size_t from = 0;;) {
      const size_t colon = row.path->find(':', from);
      steps.push_back(row.path->substr(from, colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    size_t common = 0;
    while (common < open.size() && common < steps.size() && open[common] == steps[common]) {
      ++common;
    }
    while (open.size() > common) {
      w.CloseTag(open.back());
      open.pop_back();
    }
    if (common == steps.size()) {
      w.CloseTag(open.back());
      w.OpenTag(open.back());
    }
    for (size_t i = common; i < steps.size(); ++i) {
      w.OpenTag(steps[i]);
      open.push_back(steps[i]);
    }
    if (row.value) {
      w.WriteValue(*row.value);
      w.CloseTag(open.back());
      open.pop_back();
    }
  }
}

// Random walks over a few paths that share steps in every way: the rows
// give what the plain events give, through both kinds of writer. The
// serializer remembers how a path follows the one before; a path that
// follows another than last time must not reuse it.
TEST(SerializeDataset, RowsAreThePlainEventsWhateverPathFollows) {
  const char* const paths[] = {"d:r",     "d:r:a", "d:r:b+number", "d:r:a:x", "d:s", "d:s:a",
                               "d:r:b:x", "d",     "d:r:a:y"};
  Random next(12345);
  for (int round = 0; round < 300; ++round) {
    std::vector<Row> rows;
    const uint32_t count = 1 + next(40);
    for (uint32_t i = 0; i < count; ++i) {
      // Runs of one cycle of paths, so that paths follow the same path
      // often and another one now and then.
      const char* path = paths[next(4) == 0 ? next(9) : i % 3 + round % 6];
      rows.push_back({path, next(3) == 0 ? Null : Cell(std::to_string(i))});
    }
    TXmlDocument expected, actual;
    std::string expectedError, actualError;
    {
      TXmlMemoryWriter2 w(&expected);
      expectedError = xmltest::ErrorOf([&] { WriteLikeRows(rows, w); });
    }
    {
      TXmlMemoryWriter2 w(&actual);
      RowList source(rows);
      actualError = xmltest::ErrorOf([&] { SerializeDataset(source, w); });
    }
    ASSERT_EQ(actualError, expectedError) << round;
    ASSERT_EQ(xmltest::Dump(*actual.Root()), xmltest::Dump(*expected.Root())) << round;

    TStringStream expectedJson, actualJson;
    {
      TJSONWriter w(&expectedJson);
      w.SetFormatted(false);
      expectedError = xmltest::ErrorOf([&] { WriteLikeRows(rows, w); });
    }
    {
      TJSONWriter w(&actualJson);
      w.SetFormatted(false);
      RowList source(rows);
      actualError = xmltest::ErrorOf([&] { SerializeDataset(source, w); });
    }
    ASSERT_EQ(actualError, expectedError) << round;
    ASSERT_EQ(actualJson.DataString(), expectedJson.DataString()) << round;

    // Rows in batches of every size, the last one cut short.
    TStringStream batchedJson;
    {
      TJSONWriter w(&batchedJson);
      w.SetFormatted(false);
      BatchRows source(rows, 1 + round % 7);
      actualError = xmltest::ErrorOf([&] { SerializeDataset(source, w); });
    }
    ASSERT_EQ(actualError, expectedError) << round;
    ASSERT_EQ(batchedJson.DataString(), expectedJson.DataString()) << round;
  }
}

// Forwards events to another writer, so that SerializeDataset drives that
// one through its general steps and not the JSON writer's own.
class Forwarding : public TXmlCustomWriter {
 public:
  explicit Forwarding(TXmlCustomWriter& to) : to_(to) {}
  void WriteRaw(std::string_view text, int level) override { to_.WriteRaw(text, level); }
  void OpenTag(std::string_view name) override { to_.OpenTag(name); }
  void CloseTag(std::string_view name) override { to_.CloseTag(name); }
  void WriteAttribute(std::string_view name, std::string_view value) override {
    to_.WriteAttribute(name, value);
  }
  void WriteValue(std::string_view value, bool raw) override { to_.WriteValue(value, raw); }

 private:
  TXmlCustomWriter& to_;
};

// Random walks with arrays and attributes: the JSON writer's own steps give
// the output and errors of the general ones, row by row and in batches.
TEST(SerializeDataset, JsonRowsAreTheGeneralStepsWhateverPathFollows) {
  const char* const paths[] = {"d:r::json&colon;array",
                               "d:r",
                               "d:r:a",
                               "d:r:b+number",
                               "d:r:a::json&colon;array",
                               "d:r:a:x",
                               "d:s:a",
                               "d:r::k",
                               "d"};
  Random next(777);
  for (int round = 0; round < 400; ++round) {
    std::vector<Row> rows;
    const uint32_t count = 1 + next(30);
    for (uint32_t i = 0; i < count; ++i) {
      const char* path = paths[next(5) == 0 ? next(9) : i % 4 + round % 5];
      rows.push_back({path, next(3) == 0 ? Null : Cell(next(4) == 0 ? "x\"y" : "7")});
    }
    auto write = [&](TSerializeSource& source, bool general) {
      TStringStream out;
      std::string error;
      {
        TJSONWriter json(&out);
        json.SetFormatted(false);
        Forwarding forwarding(json);
        error = xmltest::ErrorOf([&] {
          if (general) {
            SerializeDataset(source, forwarding);
          } else {
            SerializeDataset(source, json);
          }
        });
      }
      return error + "|" + out.DataString();
    };
    RowList reference(rows), single(rows);
    BatchRows batched(rows, 1 + round % 6);
    const std::string expected = write(reference, true);
    ASSERT_EQ(write(single, false), expected) << round;
    ASSERT_EQ(write(batched, false), expected) << round;
  }
}

// Division rows inside a batch split the output where the rows one at a
// time split it, and the source ends past its last row either way.
TEST(SerializeDataset, BatchedRowsDivideAndEndAsSingleRows) {
  const std::vector<Row> rows = {{"r:a", "1"},  {"r:b", "x"},     {Null, "DIVIDE"},   {"r:b", "2"},
                                 {"r:c", Null}, {Null, "DIVIDE"}, {"q:z+number", "3"}};
  auto parts = [&](TSerializeSource& source) {
    std::vector<std::string> split;
    TStringStream out;
    {
      TJSONWriter writer(&out);
      writer.SetFormatted(false);
      SerializeDataset(source, writer, nullptr, [&](TXmlCustomWriter& w) {
        w.Finish();
        split.push_back(out.DataString());
        out.Clear();
      });
    }
    split.push_back(out.DataString());
    EXPECT_TRUE(source.Eof());
    return split;
  };
  RowList single(rows);
  const std::vector<std::string> expected = parts(single);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[2], R"({"q":{"z":3}})");
  for (size_t batch : {1, 2, 3, 5, 32}) {
    BatchRows batched(rows, batch);
    EXPECT_EQ(parts(batched), expected) << batch;
  }
}

TEST(PrimaryMacAddress, PrefersEth0ThenEth1ThenTheFirst) {
  testkit::TempDir net;
  net.Write("lo/address", "00:00:00:00:00:00\n");
  net.Write("wlan5/address", "aa:aa:aa:aa:aa:aa\n");
  std::string folder = net.Path() + "/";
  EXPECT_EQ(TEST_PrimaryMacAddressIn(folder), "aa:aa:aa:aa:aa:aa");
  net.Write("eth1/address", "11:11:11:11:11:11\n");
  EXPECT_EQ(TEST_PrimaryMacAddressIn(folder), "11:11:11:11:11:11");
  net.Write("eth0/address", "");
  EXPECT_EQ(TEST_PrimaryMacAddressIn(folder), "00:00:00:00:00:00");
  EXPECT_EQ(TEST_PrimaryMacAddressIn(folder + "none/"), "00:00:00:00:00:00");
  EXPECT_FALSE(PrimaryMacAddress().empty());
}

}  // namespace
}  // namespace morvanta
