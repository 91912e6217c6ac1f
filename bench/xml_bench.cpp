// XML parse and write throughput: NeoXml against pugixml on the same ~10 MB
// exchange package, side by side in one run. Run by hand: build/bench/xml_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <sstream>

#include <string>
#include <vector>
#include "bench/BenchUtil.h"

#include <pugixml.hpp>

#include "foundation/NeoXml.h"
#include "platform/rtl/Streams.h"

namespace {

using bench::Clock;
using bench::kMinSeconds;
using bench::Seconds;

// Generates one package text in memory, checks that both libraries see the same number of elements
// in it, then times parsing and two ways of writing. The trees built for the check, ours and
// theirs, are kept and serve as the input of the writers, while the parsers get a new document
// each round. Any disagreement or failed parse ends the program through Fail before a table is
// printed. PackageGenerator draws everything from a single random sequence, and the timing lambdas
// in Run leave their output sizes in shared variables for the report.
constexpr size_t kTargetBytes = 10u * 1024u * 1024u;
// Every package passes through the parser; the writers' goal is lower.
constexpr double kParseGoal = 1.0;
constexpr double kWriteGoal = 0.8;

// Builds the package text. A fixed seed keeps every run on the same bytes.
class PackageGenerator {
 public:
  // Adds whole records until the text reaches targetBytes, so the result ends a little above it
  // and is always a closed document. Call it once per generator: the text is moved out, and the
  // record count would run on.
  std::string Build(size_t targetBytes) {
    // The spare 64 KiB takes the record that crosses the target and the closing tags without
    // another reallocation.
    out_.reserve(targetBytes + 64 * 1024);
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out_ +=
        "<ExchangePackage format=\"2.3\" created=\"2024-03-15T10:20:30\" "
        "sender=\"Морванта &amp; Ко\">\n";
    out_ += "  <Header>\n";
    out_ += "    <PackageId>{6F1C2A9E-4B7D-4E0A-9C3F-2D8B5A1E7C40}</PackageId>\n";
    out_ += "    <Sender code=\"MRV\">ООО «Морванта»</Sender>\n";
    out_ += "    <Receiver code=\"BRCH-07\">Филиал №7 &quot;Северный&quot;</Receiver>\n";
    out_ += "    <Comment>Выгрузка &lt;полная&gt; за период</Comment>\n";
    out_ += "  </Header>\n";
    out_ += "  <Records>\n";
    while (out_.size() < targetBytes) AddRecord();
    out_ += "  </Records>\n";
    out_ += "</ExchangePackage>\n";
    return std::move(out_);
  }
  int Records() const { return records_; }

 private:
  // Both ends are included. How the distribution maps the generator's output is left to the
  // standard library, so another library may build a different text from the same seed.
  int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Chance(80) holds for the draws 1 to 80 of 1 to 100, which is 80 percent.
  bool Chance(int percent) { return Between(1, 100) <= percent; }
  template <size_t N>
  const char* Pick(const char* const (&items)[N]) {
    return items[Between(0, int(N) - 1)];
  }

  void Indent(int level) { out_.append(size_t(level) * 2, ' '); }
  // The value is written as it stands, without escaping. Callers pass text that is already valid
  // XML, which is why the sample strings hold entities such as &lt; and &amp;.
  void Leaf(int level, const char* name, const std::string& value) {
    Indent(level);
    out_ += '<';
    out_ += name;
    out_ += '>';
    out_ += value;
    out_ += "</";
    out_ += name;
    out_ += ">\n";
  }
  // Returns text and not a number, so leading zeros survive and the length is exactly count.
  std::string Digits(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += char('0' + Between(0, 9));
    return s;
  }
  std::string Money() { return std::to_string(Between(1, 999999)) + "." + Digits(2); }

  void AddRecord() {
    static const char* const kTypes[] = {"invoice", "payment", "waybill", "contract", "act"};
    static const char* const kStatus[] = {"new", "posted", "cancelled", "draft"};
    static const char* const kComments[] = {
        "ok", "проверено бухгалтерией", "Оплата &lt;частичная&gt; &amp; отсрочка",
        "see &quot;terms&quot; in the contract, section 4",
        "Повторная выгрузка после исправления реквизитов контрагента"};
    ++records_;
    const int id = records_;
    Indent(2);
    out_ += "<Record id=\"" + std::to_string(id) + "\" type=\"" + Pick(kTypes) + "\"";
    // 3 to 6 attributes of mixed lengths.
    const int attrs = Between(3, 6);
    // The id and type written above count as the first two attributes, and each test adds one
    // more. With attrs at 4 the record gets status and guid, four in all; at 6 it gets version and
    // comment as well.
    if (attrs > 2) out_ += std::string(" status=\"") + Pick(kStatus) + "\"";
    if (attrs > 3) out_ += " guid=\"{" + Digits(8) + "-" + Digits(4) + "-" + Digits(12) + "}\"";
    if (attrs > 4) out_ += " version=\"" + std::to_string(Between(1, 40)) + "\"";
    if (attrs > 5) out_ += std::string(" comment=\"") + Pick(kComments) + "\"";
    out_ += ">\n";

    // 5 to 15 children: a few fixed fields, then a random mix.
    const int children = Between(5, 15);
    // Number, Date, Counterparty, Items and Amount are always present and make up the minimum of
    // five children, so the optional ones start at index 5.
    Leaf(3, "Number", "DOC-" + Digits(6));
    // One digit after a fixed 0 and one after a fixed 1 give months 01 to 09 and days 10 to 19, so
    // every date is a real one.
    Leaf(3, "Date", "2024-0" + std::to_string(Between(1, 9)) + "-1" + Digits(1));
    AddCounterparty();
    AddItems();
    Leaf(3, "Amount", Money());
    // With children at 8 this adds the indexes 5, 6 and 7; with 5 it adds nothing.
    for (int i = 5; i < children; ++i) AddOptional(i);
    Indent(2);
    out_ += "</Record>\n";
  }

  void AddCounterparty() {
    static const char* const kNames[] = {"ООО «Ромашка»", "АО &quot;Северсталь-Сервис&quot;",
                                         "ИП Иванов И.И.", "Smith &amp; Sons Ltd",
                                         "ЗАО «Тест &amp; Контроль»"};
    static const char* const kCities[] = {"Москва", "Санкт-Петербург", "Новосибирск", "Kazan",
                                          "Екатеринбург"};
    static const char* const kStreets[] = {"ул. Ленина", "пр. Мира", "Main street",
                                           "наб. реки Фонтанки"};
    Indent(3);
    out_ += "<Counterparty inn=\"" + Digits(10) + "\" kpp=\"" + Digits(9) + "\">\n";
    Leaf(4, "Name", Pick(kNames));
    Indent(4);
    out_ += "<Address kind=\"legal\">\n";
    Leaf(5, "City", Pick(kCities));
    Leaf(5, "Street", std::string(Pick(kStreets)) + ", д. " + std::to_string(Between(1, 120)));
    Leaf(5, "Zip", Digits(6));
    // About half of the addresses get an element with attributes and no content, so the parsers
    // also meet the self-closing form.
    if (Chance(50)) {
      Indent(5);
      out_ += "<Geo lat=\"55." + Digits(6) + "\" lon=\"37." + Digits(6) + "\"/>\n";
    }
    Indent(4);
    out_ += "</Address>\n";
    Indent(3);
    out_ += "</Counterparty>\n";
  }

  void AddItems() {
    static const char* const kGoods[] = {"Бумага А4", "Toner cartridge", "Стол офисный",
                                         "Кабель UTP 5e &lt;305 м&gt;", "Услуги связи"};
    Indent(3);
    out_ += "<Items>\n";
    const int items = Between(1, 4);
    for (int i = 1; i <= items; ++i) {
      Indent(4);
      out_ += "<Item line=\"" + std::to_string(i) + "\" sku=\"SKU-" + Digits(7) + "\">\n";
      Leaf(5, "Name", Pick(kGoods));
      Leaf(5, "Qty", std::to_string(Between(1, 500)));
      Leaf(5, "Price", Money());
      Leaf(5, "Vat", Chance(80) ? "20" : "0");
      Indent(4);
      out_ += "</Item>\n";
    }
    Indent(3);
    out_ += "</Items>\n";
  }

  void AddOptional(int index) {
    static const char* const kNotes[] = {"срочно", "Price &lt; 100 &amp; qty &gt; 5",
                                         "&quot;as agreed&quot;", "без НДС",
                                         "Доставка до склада покупателя"};
    // The kind follows from the index alone: 5 gives Basis, 6 Note, 7 Currency and so on, with
    // Basis again at 11. Only the number of optional children and their values are random. A
    // record has at most 15 children, so the highest index is 14.
    switch (index % 6) {
      case 0:
        Leaf(3, "Note", Pick(kNotes));
        break;
      case 1:
        Leaf(3, "Currency", Chance(85) ? "RUB" : "EUR");
        break;
      case 2:
        Leaf(3, "Manager", Chance(50) ? "Петрова А.С." : "J. Doe");
        break;
      case 3:
        Indent(3);
        out_ += "<Posted/>\n";
        break;
      case 4:
        Leaf(3, "Warehouse", "WH-" + Digits(3));
        break;
      default:
        Leaf(3, "Basis",
             "Договор №" + Digits(4) + " от 01.0" + std::to_string(Between(1, 9)) + ".2023");
        break;
    }
  }

  // Every helper draws from this one sequence. Adding, removing or reordering a draw changes all
  // the text after it, and timings from before and after such a change are then taken on different
  // packages.
  std::mt19937 rng_{20240315};
  std::string out_;
  int records_ = 0;
};

// Walks without recursion so the counting cost stays out of any question.
long CountElements(const morvanta::TXmlNode* root) {
  long count = 0;
  // The root itself is on the stack from the start, so it is counted. Children come off in reverse
  // order, which does not matter for a total.
  std::vector<const morvanta::TXmlNode*> stack{root};
  while (!stack.empty()) {
    const morvanta::TXmlNode* node = stack.back();
    stack.pop_back();
    ++count;
    for (const morvanta::TXmlNode* child : node->Children()) stack.push_back(child);
  }
  return count;
}

long CountElements(const pugi::xml_document& doc) {
  long count = 0;
  // Starting at the root element leaves out whatever stands beside it at document level. In the
  // loop below, text nodes are siblings of elements in pugixml, so the type test is what makes
  // this count comparable with the NeoXml one.
  std::vector<pugi::xml_node> stack{doc.document_element()};
  while (!stack.empty()) {
    pugi::xml_node node = stack.back();
    stack.pop_back();
    ++count;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
      if (child.type() == pugi::node_element) stack.push_back(child);
  }
  return count;
}

// pugixml hands over its output in pieces through repeated calls to write, and appending them in
// order gives the whole document.
struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "xml_bench: %s\n", message.c_str());
  std::exit(1);
}

int Run() {
  PackageGenerator generator;
  const std::string text = generator.Build(kTargetBytes);
  // Rates use decimal megabytes while the target is 10 MiB, so the figure comes out just above
  // 10.48.
  const double megabytes = double(text.size()) / 1e6;

  // Sanity: both sides see the same tree, and pugixml reads what we write.
  long oursElements = 0;
  long theirsElements = 0;
  size_t oursStringBytes = 0;
  size_t oursStreamBytes = 0;
  size_t theirsBytes = 0;
  morvanta::TXmlDocument ours;
  ours.LoadFromString(text);
  // Equal counts show that neither parser dropped or added elements, without which the times would
  // not be comparable. Names, attributes and texts are not compared.
  oursElements = CountElements(ours.Root());
  pugi::xml_document theirs;
  if (pugi::xml_parse_result r = theirs.load_buffer(text.data(), text.size()); !r)
    Fail(std::string("pugixml cannot parse the package: ") + r.description());
  theirsElements = CountElements(theirs);
  if (oursElements != theirsElements)
    Fail("element counts differ: NeoXml " + std::to_string(oursElements) + ", pugixml " +
         std::to_string(theirsElements));
  {
    // The output is parsed back by the other library, so a fault in our writer cannot hide behind
    // the same fault in our parser.
    const std::string written = ours.SaveToString(false);
    pugi::xml_document check;
    if (pugi::xml_parse_result r = check.load_buffer(written.data(), written.size()); !r)
      Fail(std::string("pugixml cannot parse NeoXml's output: ") + r.description());
    if (CountElements(check) != oursElements)
      Fail("NeoXml's output has " + std::to_string(CountElements(check)) + " elements, not " +
           std::to_string(oursElements));
  }

  // Parsing and writing have different goals, and each goal applies to a whole table, so the rows
  // are collected apart.
  std::vector<bench::Comparison> parseRows;
  std::vector<bench::Comparison> rows;

  // NeoXml parses into a fresh document; freeing it is not parsing, so it is
  // untimed. load_buffer copies the text into its own buffer and parses that
  // in situ, inside the timed call: each run starts from untouched input and
  // pays for the copy, as NeoXml pays for its own. The two take turns.
  const auto [oursParse, theirsParse] = bench::MedianSecondsInTurns(
      [&] {
        auto doc = std::make_unique<morvanta::TXmlDocument>();
        const Clock::time_point t0 = Clock::now();
        doc->LoadFromString(text);
        return Seconds(t0, Clock::now());
      },
      [&] {
        pugi::xml_document doc;
        const Clock::time_point t0 = Clock::now();
        pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size());
        const double s = Seconds(t0, Clock::now());
        // The result is tested after the clock has been read, so the check costs no measured time.
        if (!r) Fail("pugixml parse failed");
        return s;
      });
  parseRows.push_back({"parse", megabytes, oursParse, theirsParse});

  // The writers take turns as the parsers do; each output is freed untimed.
  const auto [oursString, theirsString] = bench::MedianSecondsInTurns(
      [&] {
        const Clock::time_point t0 = Clock::now();
        std::string out = ours.SaveToString(false);
        const double s = Seconds(t0, Clock::now());
        // The size is kept for the report, which also makes the written text a used result. The
        // string is freed when the lambda returns, after the second reading of the clock.
        oursStringBytes = out.size();
        return s;
      },
      [&] {
        StringWriter writer;
        const Clock::time_point t0 = Clock::now();
        // An empty indent and format_raw keep pugixml from adding line breaks and indentation of
        // its own.
        theirs.save(writer, "", pugi::format_raw);
        const double s = Seconds(t0, Clock::now());
        theirsBytes = writer.out.size();
        return s;
      });
  rows.push_back({"write, string", megabytes, oursString, theirsString});

  const auto [oursStream, theirsStream] = bench::MedianSecondsInTurns(
      [&] {
        morvanta::TMemoryStream stream;
        const Clock::time_point t0 = Clock::now();
        ours.SaveToStream(stream, false);
        const double s = Seconds(t0, Clock::now());
        oursStreamBytes = size_t(stream.Size());
        return s;
      },
      [&] {
        std::ostringstream stream;
        const Clock::time_point t0 = Clock::now();
        theirs.save(stream, "", pugi::format_raw);
        const double s = Seconds(t0, Clock::now());
        // tellp gives -1 on a failed stream and 0 on an empty one, so this one test catches both.
        if (stream.tellp() <= 0) Fail("pugixml wrote nothing");
        return s;
      });
  rows.push_back({"write, stream", megabytes, oursStream, theirsStream});

  // Every rate is over the source document's size, so the ratio is the time ratio.
  std::printf(
      "XML package: %.2f MB, %d records, %ld elements; medians of >= 7 rounds in turns"
      " (ours, theirs, theirs, ours) over >= %.0f s; load %s\n",
      megabytes, generator.Records(), oursElements, 2 * kMinSeconds, bench::LoadAverage().c_str());
  std::printf("written: NeoXml string %zu B, stream %zu B; pugixml %zu B\n\n", oursStringBytes,
              oursStreamBytes, theirsBytes);
  bench::PrintComparisons("NeoXml", "pugixml", parseRows, kParseGoal);
  std::printf("\n");
  bench::PrintComparisons("NeoXml", "pugixml", rows, kWriteGoal);
  std::printf(
      "\n(stream: TMemoryStream vs std::ostringstream; string: SaveToString vs an\n"
      " xml_writer appending to std::string; pugixml with format_raw; goals >= %.1fx parse,\n"
      " >= %.1fx write)\n",
      kParseGoal, kWriteGoal);
  return 0;
}

}  // namespace

int main() {
  return bench::Main("xml_bench", Run);
}
