// Forming city portal packages: 200,000 (path, value) rows from memory, cut
// into packages by DIVIDE rows, through the exchange's own forming (envelope,
// serialiser, division, hash hook, package files), against libxml2's
// xmlTextWriter writing the same elements into the same number of files.
// Run by hand: build/bench/portal_packages_bench
#include <libxml/xmlwriter.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "exchanges/portals/TavrinolPortalDnevnik2018HandlerUnit.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"

namespace {

using morvanta::TSerializeSource;

// Both contenders take their work from these sizes. An item is one container row, one external_id
// row and six field rows, so 25,000 items give 200,000 rows, and 2,500 items a package make 10
// packages.
constexpr int kItems = 25000;  // 8 rows each
constexpr int kItemsPerPackage = 2500;
// The order is tied to FieldValue's switch: indexes 3, 4 and 5 get a date, a gender and an e-mail
// there, the rest a name. Adding a field also means changing the loops that count to six.
const char* const kFields[] = {"last_name",  "first_name", "middle_name",
                               "birth_date", "gender",     "email"};

// A divider row has no path and a container row no value, so both must be able to be absent, which
// is not the same as empty.
struct Row {
  std::optional<std::string> path;
  std::optional<std::string> value;
};

std::string FieldValue(int item, int field) {
  static const char* const kNames[] = {"Иванов", "Петрова", "Сидоренко", "Кузнецов"};
  switch (field) {
    case 3:
      // The month stays within 01 to 09 and the day within 10 to 19, so each result is a real
      // date: item 13 gives month 1 + 4 and day 13, 2010-05-13.
      return "2010-0" + std::to_string(1 + item % 9) + "-1" + std::to_string(item % 10);
    case 4:
      return item % 2 ? "male" : "female";
    case 5:
      return "pupil" + std::to_string(item) + "@school.example";
    default:
      return std::string(kNames[(item + field) % 4]) + "-" + std::to_string(item);
  }
}

std::vector<Row> MakeRows() {
  std::vector<Row> rows;
  rows.reserve(kItems * 8 + kItems / kItemsPerPackage);
  for (int i = 0; i < kItems; ++i) {
    // Dividers stand between packages, not before the first or after the last: items 2500, 5000
    // and so on to 22500 get one, nine in all for ten packages.
    if (i > 0 && i % kItemsPerPackage == 0) rows.push_back({std::nullopt, "DIVIDE"});
    rows.push_back({"wsdl&colon;PersonInput", std::nullopt});
    // identity gets no row of its own: it is a middle level of this path, where the libxml2 side
    // opens and closes the element explicitly.
    rows.push_back({"wsdl&colon;PersonInput:identity:external_id", "p" + std::to_string(i)});
    for (int f = 0; f < 6; ++f) {
      rows.push_back({"wsdl&colon;PersonInput:" + std::string(kFields[f]), FieldValue(i, f)});
    }
  }
  return rows;
}

// Walks the rows once without copying them. It keeps a reference to the vector and hands out views
// into its strings, so the rows must outlive it and stay unchanged. Path and Value index without a
// check, so they need Eof to be false.
class MemorySource : public TSerializeSource {
 public:
  explicit MemorySource(const std::vector<Row>& rows) : rows_(rows) {}
  bool Eof() override { return at_ >= rows_.size(); }
  void Next() override { ++at_; }
  std::optional<std::string_view> Path() override { return View(rows_[at_].path); }
  std::optional<std::string_view> Value() override { return View(rows_[at_].value); }

 private:
  static std::optional<std::string_view> View(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }
  const std::vector<Row>& rows_;
  size_t at_ = 0;
};

// The exchange's forming; returns the seconds and the bytes written.
double Ours(const std::vector<Row>& rows, const std::string& folder, const std::string& ext,
            double& megabytes) {
  // Clears the packages of the previous round, outside the timer; leftovers could be added to the
  // size below.
  std::filesystem::remove_all(folder);
  morvanta::TZConnection unconnected;
  morvanta::TDnevnik2018Task task(&unconnected, false);
  task.Login = "school1";
  task.Password = "secret";
  task.OutgoingFolder = folder + "/";
  task.PackageExtension = ext;
  task.TableName = "PERSONS";
  MemorySource source(rows);
  double seconds = bench::Timed([&] { task.FormRows(source); });
  // Set afresh because the rounds share one variable; adding on would count earlier rounds too.
  megabytes = 0;
  for (auto& file : std::filesystem::directory_iterator(folder)) {
    megabytes += double(file.file_size()) / 1e6;
  }
  return seconds;
}

// The same elements through xmlTextWriter, one file per package.
double Theirs(const std::string& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return bench::Timed([&] {
    for (int package = 0; package * kItemsPerPackage < kItems; ++package) {
      xmlBufferPtr buffer = xmlBufferCreate();
      xmlTextWriterPtr w = xmlNewTextWriterMemory(buffer, 0);
      xmlTextWriterSetIndent(w, 1);
      xmlTextWriterSetIndentString(w, BAD_CAST "\t");
      xmlTextWriterStartDocument(w, "1.0", "UTF-8", nullptr);
      xmlTextWriterStartElement(w, BAD_CAST "soapenv:Envelope");
      xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:soapenv",
                                  BAD_CAST "http://schemas.xmlsoap.org/soap/envelope/");
      xmlTextWriterWriteAttribute(w, BAD_CAST "xmlns:wsdl",
                                  BAD_CAST "http://integration.velistra.school/ws");
      xmlTextWriterStartElement(w, BAD_CAST "soapenv:Header");
      xmlTextWriterWriteElement(w, BAD_CAST "wsdl:login", BAD_CAST "school1");
      xmlTextWriterWriteElement(w, BAD_CAST "wsdl:password", BAD_CAST "secret");
      xmlTextWriterEndElement(w);
      xmlTextWriterStartElement(w, BAD_CAST "soapenv:Body");
      const int end = std::min(kItems, (package + 1) * kItemsPerPackage);
      for (int i = package * kItemsPerPackage; i < end; ++i) {
        xmlTextWriterStartElement(w, BAD_CAST "wsdl:PersonInput");
        xmlTextWriterStartElement(w, BAD_CAST "identity");
        // BAD_CAST expands to a plain cast and .c_str() binds tighter, so the cast applies to the
        // character pointer. The temporary string lives until the call returns.
        xmlTextWriterWriteElement(w, BAD_CAST "external_id",
                                  BAD_CAST("p" + std::to_string(i)).c_str());
        xmlTextWriterEndElement(w);
        for (int f = 0; f < 6; ++f) {
          xmlTextWriterWriteElement(w, BAD_CAST kFields[f], BAD_CAST FieldValue(i, f).c_str());
        }
        xmlTextWriterEndElement(w);
      }
      xmlTextWriterEndDocument(w);
      // Freed before the buffer is read, so that everything the writer still holds has reached the
      // buffer. The writer does not own the buffer, which is freed separately below.
      xmlFreeTextWriter(w);
      std::string path = folder + "/PERSONS+" + std::to_string(package) + ".xml";
      if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(xmlBufferContent(buffer), 1, size_t(xmlBufferLength(buffer)), file);
        std::fclose(file);
      }
      xmlBufferFree(buffer);
    }
  });
}

int Run() {
  const std::string root = (std::filesystem::temp_directory_path() /
                            ("portal_packages_bench." + std::to_string(getpid())))
                               .string();
  std::filesystem::create_directories(root);
  morvanta::TEST_ResetLog(root + "/");
  const std::vector<Row> rows = MakeRows();
  double textMb = 0, zipMb = 0;
  const double theirs = bench::BestSeconds([&] { return Theirs(root + "/libxml2"); });
  const double oursText =
      bench::BestSeconds([&] { return Ours(rows, root + "/ours-xml", ".xml", textMb); });
  const double oursZip =
      bench::BestSeconds([&] { return Ours(rows, root + "/ours-zip", ".zip", zipMb); });
  std::filesystem::remove_all(root);

  const double rowCount = double(rows.size());
  std::printf("%zu rows, %d packages, package texts %.1f MB, zipped %.1f MB\n", rows.size(),
              kItems / kItemsPerPackage, textMb, zipMb);
  std::printf("%-28s %14s %14s %8s %6s\n", "work", "ours rows/s", "libxml2 rows/s", "ratio",
              "goal");
  // Both inputs are times, so libxml2's over ours gives a speed ratio: 0.6 s for ours against 0.3
  // s is 0.50x, which just meets a goal of 0.5. A goal of zero prints a dash. A missed goal
  // changes the printed word, not Run's return value.
  auto row = [&](const char* work, double ours, double goal) {
    const double ratio = theirs / ours;
    std::printf("%-28s %14.0f %14.0f %7.2fx %6s\n", work, rowCount / ours, rowCount / theirs, ratio,
                goal > 0 ? (ratio >= goal ? "ok" : "below") : "-");
  };
  row("forming, package texts", oursText, 0.5);
  // Zipped packages are held against the same uncompressed libxml2 time, so compression counts
  // against the exchange.
  row("forming, zipped packages", oursZip, 0.5);
  return 0;
}

}  // namespace

int main() {
  return bench::Main("portal_packages_bench", Run);
}
