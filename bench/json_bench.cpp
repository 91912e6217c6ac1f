// JSON throughput: a 100k-row result written through SerializeDataset and
// TJSONWriter against RapidJSON's Writer producing the same JSON, and a
// ~10 MB JSON text decoded with DecodeJson against RapidJSON's parser, side
// by side in one run, the two sides taking turns. Run by hand:
// build/bench/json_bench
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/rtl/Streams.h"

namespace {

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
class PupilRows : public morvanta::TSerializeSource {
 public:
  explicit PupilRows(const std::vector<Pupil>& pupils) : pupils_(pupils) {}
  bool Eof() final { return at_.AtEnd(pupils_.size()); }
  void Next() override { at_.Next(); }
  std::optional<std::string_view> Path() final { return PathAt(at_); }
  std::optional<std::string_view> Value() final { return ValueAt(at_); }
  // One call a row, as a database source gives the row's two columns.
  bool Current(std::optional<std::string_view>& path,
               std::optional<std::string_view>& value) override {
    if (Eof()) return false;
    path = Path();
    value = Value();
    return true;
  }
  bool Advance(std::optional<std::string_view>& path,
               std::optional<std::string_view>& value) override {
    Next();
    return Current(path, value);
  }
  // The rows one after another, as a cursor fetches them, handed over in a batch.
  size_t Fetch(morvanta::TSerializeRow* rows, size_t max, bool next) override {
    if (next) at_.Next();
    // The cursor moves in a local: stores to the rows could alias its fields.
    TCursor at = at_;
    const size_t count = pupils_.size();
    size_t n = 0;
    if (at.first) {
      // The array row leads the result, once.
      rows[n++] = {PathAt(at), ValueAt(at)};
      if (n == max || at.Last(count)) return n;
      at.Next();
    }
    // The pupils' rows, column after column.
    while (at.pupil < count) {
      const Pupil& p = pupils_[at.pupil];
      rows[n].path = kPaths[at.column];
      if (at.column == 0) {
        rows[n].value.reset();
      } else {
        rows[n].value = p.*kColumnsOf[at.column];
      }
      if (++n == max || (at.column + 1 == kColumns && at.pupil + 1 == count)) break;
      if (++at.column == kColumns) {
        at.column = 0;
        ++at.pupil;
      }
    }
    at_ = at;
    return n;
  }

 private:
  static constexpr size_t kColumns = 6;
  // A cursor over the pupils' columns, as a database hands one row after another.
  struct TCursor {
    bool first = true;
    size_t pupil = 0;
    size_t column = 0;
    bool AtEnd(size_t count) const { return !first && pupil >= count; }
    bool Last(size_t count) const {
      return first ? count == 0 : column + 1 == kColumns && pupil + 1 == count;
    }
    void Next() {
      if (first) {
        first = false;
      } else if (++column == kColumns) {
        column = 0;
        ++pupil;
      }
    }
  };

  // Views of known length, as a database row gives them, and the columns
  // by number; the record's own row is NULL.
  static constexpr std::string_view kPaths[kColumns] = {
      "data:row",       "data:row:id+number",    "data:row:name",
      "data:row:birth", "data:row:score+number", "data:row:class"};
  static constexpr std::string Pupil::*kColumnsOf[kColumns] = {
      nullptr, &Pupil::id, &Pupil::name, &Pupil::birth, &Pupil::score, &Pupil::className};

  static std::optional<std::string_view> PathAt(const TCursor& at) {
    return at.first ? std::string_view("data::json&colon;array") : kPaths[at.column];
  }
  std::optional<std::string_view> ValueAt(const TCursor& at) const {
    if (at.first) return "1";
    if (at.column == 0) return std::nullopt;
    return pupils_[at.pupil].*kColumnsOf[at.column];
  }

  const std::vector<Pupil>& pupils_;
  TCursor at_;
};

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

void WriteOurs(const std::vector<Pupil>& pupils, morvanta::TStream& out) {
  morvanta::TJSONWriter writer(&out);
  writer.SetFormatted(false);
  PupilRows rows(pupils);
  morvanta::SerializeDataset(rows, writer);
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

template <class Write>
std::string TextOf(Write write, const std::vector<Pupil>& pupils) {
  BufferStream out;
  write(pupils, out);
  return out.Text();
}

void WriteRapid(const std::vector<Pupil>& pupils, rapidjson::StringBuffer& buffer) {
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("data");
  w.StartArray();
  for (const Pupil& p : pupils) {
    w.StartObject();
    w.Key("id");
    w.RawValue(p.id.data(), p.id.size(), rapidjson::kNumberType);
    w.Key("name");
    w.String(p.name.data(), rapidjson::SizeType(p.name.size()));
    w.Key("birth");
    w.String(p.birth.data(), rapidjson::SizeType(p.birth.size()));
    w.Key("score");
    w.RawValue(p.score.data(), p.score.size(), rapidjson::kNumberType);
    w.Key("class");
    w.String(p.className.data(), rapidjson::SizeType(p.className.size()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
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

int Run() {
  const std::vector<Pupil> pupils = MakePupils(kRows);
  const std::string ours = TextOf(WriteOurs, pupils);
  rapidjson::StringBuffer rapid;
  WriteRapid(pupils, rapid);
  const std::string theirs(rapid.GetString(), rapid.GetSize());
  if (ours != theirs || TextOf(WriteEvents, pupils) != theirs) {
    std::fprintf(stderr, "json_bench: the two writers disagree\nours:   %.200s\ntheirs: %.200s\n",
                 ours.c_str(), theirs.c_str());
    return 1;
  }
  // Each run writes into a fresh sink, ours as well as theirs.
  auto timeRapid = [&] {
    rapidjson::StringBuffer buffer;
    return bench::Timed([&] { WriteRapid(pupils, buffer); });
  };
  auto timeOurs = [&](auto write) {
    return [&pupils, write] {
      BufferStream out;
      return bench::Timed([&] { write(pupils, out); });
    };
  };
  std::vector<bench::Comparison> rows;
  std::vector<double> goals;
  const double writeMb = double(ours.size()) / 1e6;
  auto inTurns = [&](const char* work, double mb, const std::function<double()>& oursOnce,
                     const std::function<double()>& theirsOnce, double goal) {
    const auto [oursSeconds, theirsSeconds] = bench::MedianSecondsInTurns(oursOnce, theirsOnce, 15);
    rows.push_back({work, mb, oursSeconds, theirsSeconds});
    goals.push_back(goal);
  };
  inTurns("write 100k rows", writeMb, timeOurs(WriteOurs), timeRapid, 1.0);
  inTurns("write, events", writeMb, timeOurs(WriteEvents), timeRapid, 1.0);
  // The same events into a TStringStream, whose growth is the stream's cost.
  const double intoStringStream = bench::BestSeconds([&] {
    morvanta::TStringStream out;
    return bench::Timed([&] { WriteEvents(pupils, out); });
  });

  // A ~10 MB text of the same shape for decoding.
  const std::string text = TextOf(
      WriteOurs, MakePupils(int(double(kRows) * double(kDecodeBytes) / double(ours.size()))));
  const double decodeMb = double(text.size()) / 1e6;
  size_t oursNodes = 0;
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

  std::printf(
      "JSON: %d rows written (%.2f MB); decoding %.2f MB into %zu nodes; "
      "medians of >= 15 rounds in turns; load %s\n\n",
      kRows, writeMb, decodeMb, oursNodes, bench::LoadAverage().c_str());
  bench::PrintComparisons("ours", "RapidJSON", rows, goals);
  std::printf(
      "\n(write 100k rows: SerializeDataset + TJSONWriter from (path, value) rows vs\n"
      " rapidjson::Writer, same bytes, both into RapidJSON's StringBuffer; write, events:\n"
      " TJSONWriter driven by events directly; decode: DecodeJson into a TXmlDocument vs\n"
      " rapidjson::Document::Parse)\n"
      "write, events into a TStringStream instead: %.1f MB/s\n",
      writeMb / intoStringStream);
  return 0;
}

}  // namespace

int main() {
  return bench::Main("json_bench", Run);
}
