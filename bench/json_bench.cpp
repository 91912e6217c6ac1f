// JSON throughput side by side with RapidJSON in one run, medians of rounds
// taken in turns:
// - write 100k rows: 100,000 pupils as (path, value) rows of a query loaded
//   whole from the Firebird server the tests use, written by SerializeQuery
//   through the product's own row source (TQuerySource) and TJSONWriter,
//   against rapidjson::Writer writing the same bytes from the pupils in
//   memory (key lengths given), both into RapidJSON's StringBuffer;
// - write, events: TJSONWriter driven by events directly, the same bytes;
// - query to JSON: the same rows queried forward-only and serialized into a
//   TStringStream, end to end, against the plain Firebird client
//   (bench/PlainFirebird.h) fetching the same query and writing the same JSON
//   with RapidJSON into its StringBuffer;
// - decode 10 MB: DecodeJson into a TXmlDocument against Document::Parse.
// Run by hand (needs the test Firebird server): build/bench/json_bench [write|query|decode]
// (every part by default).
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "bench/PlainFirebird.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Streams.h"
#include "testkit/FirebirdFixture.h"

namespace {

using morvanta::testkit::FirebirdFixture;

constexpr int kRows = 100000;
constexpr size_t kDecodeBytes = 10u * 1024u * 1024u;

// One result row of a typical reply: a pupil with a few typed columns.
struct Pupil {
  std::string id, name, birth, score, className;
};

std::vector<Pupil> MakePupils(int count) {
  static const char* const kNames[] = {"Иванов Иван Иванович", "Петрова Анна Сергеевна",
                                       "Smith John Jr.", "Сидоров Пётр",
                                       "Кузнецова Мария Алексеевна"};
  std::vector<Pupil> rows;
  rows.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    rows.push_back({std::to_string(100000 + i), kNames[i % 5],
                    std::to_string(1 + i % 28) + ".0" + std::to_string(1 + i % 9) + ".2012",
                    std::to_string(i % 5 + 1) + "." + std::to_string(i % 10),
                    std::to_string(1 + i % 11) + "А"});
  }
  return rows;
}

// The pupils as (path, value) rows, the way a stored procedure returns them:
// first a row that makes "data" an array, then six rows per pupil, the first
// of which (a NULL value on the record's own path) starts the next record.
// The same formulas as MakePupils, in PSQL.
constexpr const char* kFillRows =
    "execute block as declare i integer = 0; begin "
    "insert into PUPIL_ROWS values ('data::json&colon;array', '1'); "
    "while (i < 100000) do begin "
    "insert into PUPIL_ROWS values ('data:row', null); "
    "insert into PUPIL_ROWS values ('data:row:id+number', 100000 + :i); "
    "insert into PUPIL_ROWS values ('data:row:name', case mod(:i, 5) "
    "when 0 then 'Иванов Иван Иванович' when 1 then 'Петрова Анна Сергеевна' "
    "when 2 then 'Smith John Jr.' when 3 then 'Сидоров Пётр' "
    "else 'Кузнецова Мария Алексеевна' end); "
    "insert into PUPIL_ROWS values ('data:row:birth', "
    "(1 + mod(:i, 28)) || '.0' || (1 + mod(:i, 9)) || '.2012'); "
    "insert into PUPIL_ROWS values ('data:row:score+number', "
    "(mod(:i, 5) + 1) || '.' || mod(:i, 10)); "
    "insert into PUPIL_ROWS values ('data:row:class', (1 + mod(:i, 11)) || 'А'); "
    "i = i + 1; end end";
// In the order they were written: a fresh table's natural order.
constexpr const char* kSelectRows = "select PATH, VAL from PUPIL_ROWS";

// The sink both writers fill: RapidJSON's own growing buffer behind a
// TStream, so that both pay the same for memory and the ratio is the
// writers' own. (How a TStringStream grows is measured on its own line.)
class BufferStream : public morvanta::TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* data, int64_t count) override {
    std::memcpy(buffer_.Push(size_t(count)), data, size_t(count));
    return count;
  }
  // Always at its end.
  int64_t Seek(int64_t, morvanta::TSeekOrigin) override { return int64_t(buffer_.GetSize()); }
  std::string Text() const { return std::string(buffer_.GetString(), buffer_.GetSize()); }

 private:
  rapidjson::StringBuffer buffer_;
};

// The rows of the query, loaded whole, from the first.
void WriteOurs(morvanta::TZReadOnlyQuery& rows, morvanta::TStream& out) {
  rows.First();
  morvanta::TJSONWriter writer(&out);
  writer.SetFormatted(false);
  morvanta::SerializeQuery(rows, writer);
}

// The same JSON from writer events alone, without paths: the writer's share.
void WriteEvents(const std::vector<Pupil>& pupils, morvanta::TStream& out) {
  morvanta::TJSONWriter w(&out);
  w.SetFormatted(false);
  w.OpenTag("data");
  w.WriteAttribute("json:array", "1");
  // Each event written out, as the RapidJSON side writes its own.
  for (const Pupil& p : pupils) {
    w.OpenTag("row");
    w.OpenTag("id+number");
    w.WriteValue(p.id);
    w.CloseTag("id+number");
    w.OpenTag("name");
    w.WriteValue(p.name);
    w.CloseTag("name");
    w.OpenTag("birth");
    w.WriteValue(p.birth);
    w.CloseTag("birth");
    w.OpenTag("score+number");
    w.WriteValue(p.score);
    w.CloseTag("score+number");
    w.OpenTag("class");
    w.WriteValue(p.className);
    w.CloseTag("class");
    w.CloseTag("row");
  }
}

template <class Write, class Input>
std::string TextOf(Write write, Input& input) {
  BufferStream out;
  write(input, out);
  return out.Text();
}

// Keys as RapidJSON's users write known keys: with their lengths.
constexpr std::string_view kData = "data", kId = "id", kName = "name", kBirth = "birth",
                           kScore = "score", kClass = "class";

void Key(rapidjson::Writer<rapidjson::StringBuffer>& w, std::string_view key) {
  w.Key(key.data(), rapidjson::SizeType(key.size()));
}

void WriteRapid(const std::vector<Pupil>& pupils, rapidjson::StringBuffer& buffer) {
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  Key(w, kData);
  w.StartArray();
  for (const Pupil& p : pupils) {
    w.StartObject();
    Key(w, kId);
    w.RawValue(p.id.data(), p.id.size(), rapidjson::kNumberType);
    Key(w, kName);
    w.String(p.name.data(), rapidjson::SizeType(p.name.size()));
    Key(w, kBirth);
    w.String(p.birth.data(), rapidjson::SizeType(p.birth.size()));
    Key(w, kScore);
    w.RawValue(p.score.data(), p.score.size(), rapidjson::kNumberType);
    Key(w, kClass);
    w.String(p.className.data(), rapidjson::SizeType(p.className.size()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// The query's rows as JSON the way a RapidJSON user who knows their shape
// writes them: the first row opens the array, a NULL value starts the next
// record, the path's last step is the key and "+number" marks a number.
void QueryRapid(bench::PlainFirebird& client, rapidjson::StringBuffer& buffer) {
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  bool first = true, inRecord = false;
  client.Each(kSelectRows, [&](const unsigned char* message,
                               const std::vector<bench::PlainFirebird::Column>& columns) {
    if (first) {
      first = false;
      w.StartObject();
      Key(w, kData);
      w.StartArray();
      return;
    }
    if (bench::PlainFirebird::IsNull(message, columns[1])) {
      if (inRecord) w.EndObject();
      w.StartObject();
      inRecord = true;
      return;
    }
    std::string_view key = bench::PlainFirebird::Text(message, columns[0]);
    key.remove_prefix(key.rfind(':') + 1);
    const std::string_view value = bench::PlainFirebird::Text(message, columns[1]);
    constexpr std::string_view kNumber = "+number";
    if (key.size() > kNumber.size() && key.substr(key.size() - kNumber.size()) == kNumber) {
      key.remove_suffix(kNumber.size());
      Key(w, key);
      w.RawValue(value.data(), value.size(), rapidjson::kNumberType);
    } else {
      Key(w, key);
      w.String(value.data(), rapidjson::SizeType(value.size()));
    }
  });
  if (inRecord) w.EndObject();
  w.EndArray();
  w.EndObject();
}

// The same query forward-only through SerializeQuery into the stream a reply
// is written to.
void QueryOurs(morvanta::TZConnection& connection, morvanta::TStringStream& out) {
  morvanta::TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL(kSelectRows);
  q.SetForwardOnly(true);
  q.Open();
  morvanta::TJSONWriter writer(&out);
  writer.SetFormatted(false);
  morvanta::SerializeQuery(q, writer);
  writer.Finish();
}

size_t CountOurs(const morvanta::TXmlNode* node) {
  size_t n = 1;
  std::vector<const morvanta::TXmlNode*> stack{node};
  while (!stack.empty()) {
    const morvanta::TXmlNode* at = stack.back();
    stack.pop_back();
    n += at->Children().size();
    for (const morvanta::TXmlNode* c : at->Children()) stack.push_back(c);
  }
  return n;
}

int Run(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  auto part = [&](const char* name) { return only.empty() || only == name; };
  const std::vector<Pupil> pupils = MakePupils(kRows);
  FirebirdFixture fb;
  auto connection = fb.Connect();
  connection->ExecuteDirect("create table PUPIL_ROWS (PATH varchar(40), VAL varchar(100))");
  connection->ExecuteDirect(kFillRows);
  morvanta::TZReadOnlyQuery loaded;
  loaded.SetConnection(connection.get());
  loaded.SetSQL(kSelectRows);
  loaded.Open();
  bench::PlainFirebird client(FirebirdFixture::Host() + "/" +
                                  std::to_string(FirebirdFixture::Port()) + ":" + fb.DatabasePath(),
                              FirebirdFixture::User(), FirebirdFixture::Password());

  // Every side writes the same bytes.
  const std::string ours = TextOf(WriteOurs, loaded);
  rapidjson::StringBuffer rapid;
  WriteRapid(pupils, rapid);
  const std::string theirs(rapid.GetString(), rapid.GetSize());
  morvanta::TStringStream queried;
  QueryOurs(*connection, queried);
  rapidjson::StringBuffer rapidQueried;
  QueryRapid(client, rapidQueried);
  const std::string plain(rapidQueried.GetString(), rapidQueried.GetSize());
  const std::string events = TextOf(WriteEvents, pupils);
  for (const std::string* text : {&ours, &events, &queried.DataString(), &plain}) {
    if (*text != theirs) {
      std::fprintf(stderr, "json_bench: the writers disagree\nours:   %.200s\ntheirs: %.200s\n",
                   text->c_str(), theirs.c_str());
      return 1;
    }
  }
  // Each run writes into a fresh sink, ours as well as theirs.
  auto timeRapid = [&] {
    rapidjson::StringBuffer buffer;
    return bench::Timed([&] { WriteRapid(pupils, buffer); });
  };
  std::vector<bench::Comparison> rows;
  std::vector<double> goals;
  const double writeMb = double(ours.size()) / 1e6;
  auto inTurns = [&](const char* work, double mb, const std::function<double()>& oursOnce,
                     const std::function<double()>& theirsOnce, double goal, int rounds = 15) {
    const auto [oursSeconds, theirsSeconds] =
        bench::MedianSecondsInTurns(oursOnce, theirsOnce, rounds);
    rows.push_back({work, mb, oursSeconds, theirsSeconds});
    goals.push_back(goal);
  };
  if (part("write")) {
    inTurns(
        "write 100k rows", writeMb,
        [&] {
          BufferStream out;
          return bench::Timed([&] { WriteOurs(loaded, out); });
        },
        timeRapid, 1.0);
    inTurns(
        "write, events", writeMb,
        [&] {
          BufferStream out;
          return bench::Timed([&] { WriteEvents(pupils, out); });
        },
        timeRapid, 1.0);
  }
  if (part("query")) {
    inTurns(
        "query to JSON", writeMb,
        [&] {
          morvanta::TStringStream out;
          return bench::Timed([&] { QueryOurs(*connection, out); });
        },
        [&] {
          rapidjson::StringBuffer buffer;
          return bench::Timed([&] { QueryRapid(client, buffer); });
        },
        0.9, 7);
  }
  // The same events into a TStringStream, whose growth is the stream's cost.
  std::vector<double> intoStringStream;
  for (int r = 0; r < 7; ++r) {
    morvanta::TStringStream out;
    intoStringStream.push_back(bench::Timed([&] { WriteEvents(pupils, out); }));
  }

  // A ~10 MB text of the same shape for decoding.
  const std::vector<Pupil> more =
      MakePupils(int(double(kRows) * double(kDecodeBytes) / double(ours.size())));
  const std::string text = TextOf(WriteEvents, more);
  const double decodeMb = double(text.size()) / 1e6;
  size_t oursNodes = 0;
  if (part("decode")) {
    inTurns(
        "decode 10 MB", decodeMb,
        [&] {
          morvanta::TXmlDocument doc;
          double s = bench::Timed([&] { morvanta::DecodeJson(text, doc.Root()); });
          oursNodes = CountOurs(doc.Root());
          return s;
        },
        [&] {
          rapidjson::Document doc;
          double s = bench::Timed([&] { doc.Parse(text.data(), text.size()); });
          if (doc.HasParseError()) std::fprintf(stderr, "rapidjson: parse error\n");
          return s;
        },
        0.8);
  }

  std::printf(
      "JSON: %d rows written (%.2f MB); decoding %.2f MB into %zu nodes; "
      "medians of >= 15 rounds in turns (7 for the query); load %s\n\n",
      kRows, writeMb, decodeMb, oursNodes, bench::LoadAverage().c_str());
  bench::PrintComparisons("ours", "RapidJSON", rows, goals);
  std::printf(
      "\n(write 100k rows: SerializeQuery (TQuerySource + TJSONWriter) over 600,001 (path, value)\n"
      " rows loaded whole vs rapidjson::Writer from the pupils in memory, same bytes, both into\n"
      " RapidJSON's StringBuffer; write, events: TJSONWriter driven by events directly; query to\n"
      " JSON: the same rows queried forward-only into a TStringStream vs the plain Firebird\n"
      " client + rapidjson::Writer into its StringBuffer, end to end; decode: DecodeJson into a\n"
      " TXmlDocument vs rapidjson::Document::Parse)\n"
      "write, events into a TStringStream instead: %.1f MB/s (median of 7)\n",
      writeMb / bench::Median(intoStringStream));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::Main("json_bench", Run, argc, argv);
}
