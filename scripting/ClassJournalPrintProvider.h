// Class journal printing: one journal as a PDF document (title page, mark
// grid pages, lesson table pages) from the rows of the journal's print
// procedure, and several journals at once as a zip archive of such files.
//
// Handlers serve one request on its worker thread; the only shared state is
// the process font cache (filled before the servers start).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TFontCache;
class TFontCacheEntry;
class TStream;
class TXmlNode;

// One "mark" element as read.
class TRawMark {
 public:
  int64_t ControlId = 0;
  std::string Value;
};

// One column of the mark grid; controls sharing a LessonId make one row of
// the lesson table.
class TJournalControl {
 public:
  int64_t Id = 0;
  int64_t LinkedId = 0;  // the id of the lesson merged into this control, else 0
  int64_t LessonId = 0;
  TDateTime Date = 0;
  int32_t Num = 0;
  std::string Name;
  std::string TeacherName;
  std::string Theme;
  std::string Hometask;
  float Hours = 0;
  std::string LtName;
};

// The marks of one student for one control, joined with ",".
class TJournalMark {
 public:
  std::string Text;
  const TJournalControl* Control = nullptr;  // not owned
};

class TJournalStudent {
 public:
  std::string Name;
  int64_t Id = 0;
  std::vector<std::unique_ptr<TRawMark>> RawMarks;
  std::vector<std::unique_ptr<TJournalMark>> Marks;

  // One empty mark per control, in the controls' order.
  void InitMarks(const std::vector<std::unique_ptr<TJournalControl>>& controls);
  void AddRawMark(int64_t controlId, std::string value);
  // Appends value to the first mark whose control's Id or LinkedId is
  // controlId; nothing when there is none.
  void AppendMark(int64_t controlId, std::string_view value);
};

// A column of the lesson table.
class TPrintColumn {
 public:
  // width: "N%" (a percentage) or "Nem" (N widths of "W"). Exception
  // "Неверный формат поля" otherwise.
  TPrintColumn(std::string caption, std::string key, std::string_view width);
  std::string Caption;
  std::string Key;  // empty: the column shows nothing
  double Measure = 0;
  bool InEm = false;
  double Width = 0;     // points, set by fitting
  double Position = 0;  // points from the page's left edge
};

// Cuts text into lines no wider than width: a line ends after the last
// blank, ".", ",", "-", ";", "?" or "!" that keeps it within the width, else
// as many characters as fit; the rest is trimmed of blanks before the next
// line. Texts are measured as MeasurePdfText does at the page font size.
// Exception "Не удалось разбить абзац на строки" when not even one
// character fits.
std::vector<std::string> BreakTextLines(std::string_view text, double width,
                                        const TFontCacheEntry& font, double pageFontSize);

// The family journals are printed in: "PT Astra Fact", else "PT Astra
// Serif", else "Arial", else "Liberation Sans" (the same metrics as Arial),
// whichever the cache has in regular style first; "Arial" when none.
std::string JournalFontFamily(const TFontCache& cache);

// Lays out one journal from its data document. One thread; one print per object.
class TClassJournalPrinter {
 public:
  TClassJournalPrinter();
  ~TClassJournalPrinter();
  TClassJournalPrinter(const TClassJournalPrinter&) = delete;
  TClassJournalPrinter& operator=(const TClassJournalPrinter&) = delete;

  // The journal's file title: "name", with " - " and "subject_name" after it
  // when that is not empty. Exception for a missing "journal" element.
  static std::string JournalName(const TXmlNode& data);
  // Prints the journal of data (root "data" with "journal", "students",
  // "marks" and "lessons") and writes the PDF document into output. Missing
  // elements, unreadable numbers and dates, missing fonts raise.
  void Print(const TXmlNode& data, TStream& output);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "/webservice/app.cj/print": parameters "id" (required), "date_from",
// "date_to" (ISO 8601 dates); replies with the journal as application/pdf.
class TClassJournalPrintProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TClassJournalPrintProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.cj/print"; }
  // Nothing is queued for this service.
  static void ResetServiceQueue(const std::string&) {}
  void Execute() override;
  // Reads the journal of Params' "id" on Connection, prints it into output
  // and sets Params' "journal_name". Exception "Не указан id журнала"
  // without an id.
  void PrintInto(TStream& output);
};

// "/webservice/app.cj/print_list": "id" a comma-separated list of journal
// ids (at most 200), "date_from" and "date_to" for all; replies with
// "documents.zip" holding one PDF file per journal, as application/zip.
class TClassJournalPrintListProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TClassJournalPrintListProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.cj/print_list"; }
  static void ResetServiceQueue(const std::string&) {}
  void Execute() override;
};

// The most journals one list request may print.
inline constexpr size_t kMaxJournalsPerList = 200;

// Module initialisation: registers both services (the font cache must be
// filled before journals are printed).
void InitializeClassJournalPrintProvider();

}  // namespace morvanta
