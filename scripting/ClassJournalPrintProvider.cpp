// Class journal printing: the journal's data document laid out on A4
// landscape pages, and the archive of several journals.
#include "scripting/ClassJournalPrintProvider.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/ZipKit.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/pdf/FontCache.h"
#include "platform/pdf/PdfDocument.h"
#include "platform/pdf/PdfHelpers.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/SignInSupport.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

// Points per millimetre: the short side of A4 (595 points) over 210 mm.
constexpr double kMm = 595.0 / 210.0;
// With 40 rows the grid ends at 10 + 2 * 4.5 + 40 * 4.5 = 199 mm, above the page number's baseline
// at 204.5 mm. Raising the count or kRowHeight has to keep that gap.
constexpr int kRowsPerPage = 40;      // student rows of a grid page
// Thirty columns end at 10 + 35 + 30 * 8 = 285 mm, inside the 287 mm right edge of the lesson
// table.
constexpr int kColumnsPerPage = 30;   // control columns of a grid page
constexpr double kRowHeight = 4.5;    // mm, grid rows
constexpr double kNameWidth = 35.0;   // mm, the grid's name column
constexpr double kColumnWidth = 8.0;  // mm, a control column
// Measured in mm from the page's top; a row of the lesson table may not reach below it.
constexpr double kTableBottom = 190.0;

// Lesson types of the four sections of a programme journal.
constexpr int kLessonTheme = 13329;
// Shares a section with kLessonTheme, as the secondType of PrintJournalSection.
constexpr int kLessonThemeExtra = 13330;
constexpr int kLessonDistance = 13331;
constexpr int kLessonSelfStudy = 13332;
constexpr int kLessonMethodical = 13336;

// Covers the control characters too, so tabs and line feeds count as blank. A no-break space does
// not.
bool IsBlank(char32_t c) {
  return c <= U' ';
}

// A line may end after one of these characters, which stays on the line it closes. A line feed is
// not among them, so it does not force a new line.
bool IsLineBreak(char32_t c) {
  return c == U' ' || c == U'.' || c == U',' || c == U'-' || c == U';' || c == U'?' || c == U'!';
}

// Throws when the element is absent, with the parent and child names in the message. The reference
// points into the parent's tree and is valid only as long as that tree.
const TXmlNode& NeedChild(const TXmlNode& parent, std::string_view name) {
  const TXmlNode* child = parent.FindNode(name);
  if (!child)
    throw Exception("В данных журнала нет элемента \"" + std::string(parent.Name()) + "/" +
                    std::string(name) + "\"");
  return *child;
}

// An element that is present but empty gives an empty string; only a missing one is an error.
std::string ChildText(const TXmlNode& parent, std::string_view name) {
  return std::string(NeedChild(parent, name).Value());
}

int64_t ChildInt(const TXmlNode& parent, std::string_view name) {
  return StrToInt(NeedChild(parent, name).Value());
}

// The children of a list element from the first one named first on.
std::span<TXmlNode* const> ItemsFrom(const TXmlNode& list, std::string_view first) {
  // Names are compared only to find the start: children after the first match are returned
  // whatever they are called. Without a match the span is empty, so a list with no items is not an
  // error.
  std::span<TXmlNode* const> children = list.Children();
  for (size_t i = 0; i < children.size(); ++i)
    if (children[i]->Name() == first) return children.subspan(i);
  return {};
}

// Letter case ignored, for any alphabet.
bool SameTextFolded(std::string_view a, std::string_view b) {
  // Simple case folding maps one code point to one code point, so texts of different length in
  // code points can never match and the loop can index both together.
  const std::u32string ua = DecodeUtf8(a), ub = DecodeUtf8(b);
  if (ua.size() != ub.size()) return false;
  for (size_t i = 0; i < ua.size(); ++i)
    if (u_foldCase(UChar32(ua[i]), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(UChar32(ub[i]), U_FOLD_CASE_DEFAULT))
      return false;
  return true;
}

std::string FormatHours(float hours) {
  const double h = hours;
  const double fraction = h - std::trunc(h);
  const double tenths = 10 * h - std::trunc(10 * h);
  // The 0.01 thresholds absorb the noise of a float widened to double. For 1.5 the fraction is 0.5
  // and the tenths remainder 15 - 15 = 0, hence one decimal; for 0.75 the remainder is 7.5 - 7 =
  // 0.5, hence two.
  const int decimals = fraction < 0.01 ? 0 : (tenths >= 0.01 ? 2 : 1);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, h);
  return buf;
}

// Widths of the prefixes of a text in one font at one size: prefix i is the
// first i code points. Layout widths grow with the sum of advances, so the
// longest fitting prefix is found in one pass.
class TPrefixWidths {
 public:
  // Keeps a reference to the font, which must outlive this object. The leading zero gives the
  // empty prefix an entry, so units_ is one longer than the text.
  TPrefixWidths(std::string_view text, const TFontCacheEntry& font, double pageFontSize)
      : text_(DecodeUtf8(text)), font_(font), size_(pageFontSize) {
    units_.reserve(text_.size() + 1);
    units_.push_back(0);
    for (char32_t c : text_) units_.push_back(units_.back() + font.AdvanceUnits(c));
  }
  const std::u32string& Text() const { return text_; }
  // Needs from <= to <= Text().size(). With advances 500 and 600 the sums are 0, 500, 1100, and
  // Width(1, 2) lays out 1100 - 500 = 600 units. Summing whole font units and converting once
  // keeps rounding from piling up over a long text.
  double Width(size_t from, size_t to) const {
    return PdfLayoutWidth(units_[to] - units_[from], font_.UnitsPerEm(), size_);
  }

 private:
  std::u32string text_;
  const TFontCacheEntry& font_;
  double size_;
  std::vector<int64_t> units_;
};

}  // namespace

// Adds one empty mark per control in the controls' order, so that Marks[i] belongs to controls[i];
// PrintMarkPage indexes both alike. It appends, so Marks must be cleared first, and the marks
// point into the controls without owning them.
void TJournalStudent::InitMarks(const std::vector<std::unique_ptr<TJournalControl>>& controls) {
  Marks.reserve(Marks.size() + controls.size());
  for (const auto& control : controls) {
    auto mark = std::make_unique<TJournalMark>();
    mark->Control = control.get();
    Marks.push_back(std::move(mark));
  }
}

// Raw marks stay for the whole print, while Marks is rebuilt from them for every section.
void TJournalStudent::AddRawMark(int64_t controlId, std::string value) {
  auto mark = std::make_unique<TRawMark>();
  mark->ControlId = controlId;
  mark->Value = std::move(value);
  RawMarks.push_back(std::move(mark));
}

// Puts the value into the first column whose control or linked lesson has this id. Several values
// share the cell, "4" and then "5" giving "4,5". A mark whose control is not in the current
// section is passed over silently.
void TJournalStudent::AppendMark(int64_t controlId, std::string_view value) {
  for (auto& mark : Marks) {
    if (mark->Control->Id != controlId && mark->Control->LinkedId != controlId) continue;
    if (!mark->Text.empty()) mark->Text += ',';
    mark->Text += value;
    return;
  }
}

// Parses a width such as "50%" into Measure 50 with InEm false, or "3em" into Measure 3 with InEm
// true. The text before the unit must be a number; a width with neither unit is refused.
TPrintColumn::TPrintColumn(std::string caption, std::string key, std::string_view width)
    : Caption(std::move(caption)), Key(std::move(key)) {
  size_t at = width.find('%');
  InEm = at == std::string_view::npos;
  if (InEm) at = width.find("em");
  if (at == std::string_view::npos) throw Exception("Неверный формат поля");
  if (!TryStrToFloat(width.substr(0, at), Measure)) throw Exception("Неверный формат поля");
}

// Greedy wrapping. With characters one unit wide and a width of 5, "aaa bb cc" fits up to "aaa b",
// goes back to the break after "aaa " and leaves "bb cc", which fits whole. An empty source gives
// no lines at all, so callers must allow for zero.
std::vector<std::string> BreakTextLines(std::string_view source, double width,
                                        const TFontCacheEntry& font, double pageFontSize) {
  const TPrefixWidths widths(source, font, pageFontSize);
  const std::u32string& text = widths.Text();
  std::vector<std::string> lines;
  size_t start = 0;
  size_t end = text.size();
  while (start < end) {
    if (widths.Width(start, end) <= width) {
      lines.push_back(EncodeUtf8(std::u32string_view(text).substr(start, end - start)));
      break;
    }
    size_t fit = start, lastBreak = start;
    // Both fit and lastBreak are ends of a prefix, one past its last character; lastBreak stays at
    // start while no break character has been passed.
    while (fit < end && widths.Width(start, fit + 1) <= width) {
      ++fit;
      if (IsLineBreak(text[fit - 1])) lastBreak = fit;
    }
    // A word longer than the line has no break to go back to and is cut where the width runs out.
    const size_t cut = lastBreak > start ? lastBreak : fit;
    // Not even one character fits. Going on would leave start where it is and loop forever.
    if (cut == start) throw Exception("Не удалось разбить абзац на строки");
    lines.push_back(EncodeUtf8(std::u32string_view(text).substr(start, cut - start)));
    // The trimming below may bring start up to end, which ends the loop without an empty last
    // line. Blanks at the beginning of the first line are kept, as nothing trims before it.
    start = cut;
    // The rest is trimmed at both ends.
    while (start < end && IsBlank(text[start])) ++start;
    while (end > start && IsBlank(text[end - 1])) --end;
  }
  return lines;
}

// The order is the preference. Only the regular face is looked up, and "Arial" is returned even
// when the cache has none of the families.
std::string JournalFontFamily(const TFontCache& cache) {
  for (const char* family : {"PT Astra Fact", "PT Astra Serif", "Arial", "Liberation Sans"})
    if (cache.Find(family, false, false)) return family;
  return "Arial";
}

// The print of one journal: the handler's lists, the family, the current
// page and font.
struct TClassJournalPrinter::State {
  TPdfDocument document;
  // This and lessons point into the tree given to Print, which must stay alive until printing
  // ends.
  const TXmlNode* journal = nullptr;
  const TXmlNode* lessons = nullptr;
  std::vector<std::unique_ptr<TJournalStudent>> students;
  std::vector<std::unique_ptr<TJournalControl>> controls;
  std::vector<std::unique_ptr<TPrintColumn>> columns;
  std::string family;
  // The page being drawn on, owned by the document. It is null until the first AddPage, so
  // measuring and drawing need a page first.
  TPdfWriterPage* page = nullptr;
  const TFontCacheEntry* font = nullptr;
  double fontSize = 0;
  // Chooses the title lines and table columns: 0 shows homework, 0 and 1 name the subject, and 3
  // with "ou_type" P is a programme.
  int journalType = 0;
  bool programme = false;
  std::string title;  // "type_name" + " " + "name"
  // Numbers of page-sized blocks of students and of controls in the current section; page numbers
  // are computed from them.
  int studentGroups = 0;
  int controlGroups = 0;

  double PageHeight() const { return page->Height(); }
  double PageWidth() const { return page->Width(); }

  // Changes the page only. UseFont has to follow before text is drawn, because the font is
  // selected on a page's writer.
  void AddPage() { page = &document.AddPage().Writer(); }

  // The size comes in millimetres and is kept in points: 2.5 mm is 2.5 * 595 / 210, about 7.08
  // points.
  void UseFont(bool bold, double sizeMm) {
    fontSize = sizeMm * kMm;
    font = &SelectPdfFont(*page, family, bold, false, fontSize);
  }

  double Measure(std::string_view text) const { return MeasurePdfText(*page, font, family, text); }

  // Text with its baseline yMm below the page's top.
  void Text(double x, double yMm, std::string_view text) {
    // Mixed units: x is in points, yMm in millimetres. PDF counts y upwards from the page's
    // bottom, hence the subtraction; 8 mm below the top of a 595-point-high page is 595 - 22.67 =
    // 572.33.
    page->TextOut(x, PageHeight() - yMm * kMm, text);
  }
  // The bounds are in points. A text wider than the space between them sticks out equally on both
  // sides, so grid cells pass theirs through FitLine first.
  void Centered(double left, double right, double yMm, std::string_view text) {
    Text(left + (right - left - Measure(text)) / 2, yMm, text);
  }
  // Horizontal and vertical lines in millimetres from the top-left corner.
  void HLine(double x1Mm, double x2Mm, double yMm, double widthMm) {
    // Here x is in millimetres as well, unlike in Text and Centered.
    const double y = PageHeight() - yMm * kMm;
    page->Line(x1Mm * kMm, y, x2Mm * kMm, y, widthMm * kMm);
  }
  void VLine(double xMm, double y1Mm, double y2Mm, double widthMm) {
    page->Line(xMm * kMm, PageHeight() - y1Mm * kMm, xMm * kMm, PageHeight() - y2Mm * kMm,
               widthMm * kMm);
  }

  // The longest beginning of text (the whole, or shortened from its end)
  // that fits width points.
  std::string FitLine(std::string_view text, double width) const {
    // The usual case, a text that fits, returns before any prefix widths are built. A shortened
    // text is cut at a character, not at a word, and may come out empty.
    if (Measure(text) <= width) return std::string(text);
    TPrefixWidths widths(text, *font, page->FontSize());
    size_t fit = 0;
    while (fit < widths.Text().size() && widths.Width(0, fit + 1) <= width) ++fit;
    return EncodeUtf8(std::u32string_view(widths.Text()).substr(0, fit));
  }

  void ReadJournal(const TXmlNode& data);
  void PrintTitlePage();
  void PrintJournalSection(const std::string& caption, int type, int secondType);
  void PrintMarkPage(int firstStudent, int firstControl, const std::string& caption);
  void FitColumnWidths();
  void StartTablePage(const std::string& caption, int& pageNumber);
  void PrintLessonTable(const std::string& caption);
};

// Fills the lists that the sections share. The four elements "journal", "students", "marks" and
// "lessons" must exist, though the lists may be empty.
void TClassJournalPrinter::State::ReadJournal(const TXmlNode& data) {
  journal = &NeedChild(data, "journal");
  const TXmlNode& studentList = NeedChild(data, "students");
  const TXmlNode& markList = NeedChild(data, "marks");
  lessons = &NeedChild(data, "lessons");
  journalType = int(ChildInt(*journal, "type"));
  // "ou_type" is read only for type 3, so other journals may come without that element.
  programme = journalType == 3 && ChildText(*journal, "ou_type") == "P";
  title = ChildText(*journal, "type_name") + " " + ChildText(*journal, "name");

  // Raw pointers stay valid while students grows, because the vector moves the owning pointers and
  // not the students themselves.
  std::unordered_map<int64_t, TJournalStudent*> byId;
  for (const TXmlNode* node : ItemsFrom(studentList, "student")) {
    auto student = std::make_unique<TJournalStudent>();
    student->Id = ChildInt(*node, "id");
    student->Name = ChildText(*node, "name");
    byId.emplace(student->Id, student.get());  // the first of a repeated id wins
    students.push_back(std::move(student));
  }
  for (const TXmlNode* node : ItemsFrom(markList, "mark")) {
    // A mark of an unknown student is dropped, but its "control_id" is still read on the way and
    // must be there.
    auto it = byId.find(ChildInt(*node, "student_id"));
    const int64_t controlId = ChildInt(*node, "control_id");
    if (it != byId.end()) it->second->AddRawMark(controlId, ChildText(*node, "value"));
  }
}

void TClassJournalPrinter::State::PrintTitlePage() {
  AddPage();
  const double width = PageWidth();
  UseFont(true, 4.5);
  // In a programme "name" is the group number and gets a line of its own further down, so the
  // heading leaves it out.
  std::string heading = ChildText(*journal, "type_name");
  if (!programme) heading += " " + ChildText(*journal, "name");
  Centered(0, width, 44.5, heading);
  UseFont(true, 5);
  Centered(0, width, 57, ChildText(*journal, "period_name") + " учебный год");

  std::vector<std::string> lines;
  if (journalType == 0 || journalType == 1)
    lines.push_back("Предмет: " + ChildText(*journal, "subject_name"));
  if (programme) {
    lines.push_back("Наименование программы: " + ChildText(*journal, "program_name"));
    lines.push_back("Номер группы: " + ChildText(*journal, "name"));
    lines.push_back("Количество часов: " + ChildText(*journal, "program_hours"));
  }
  lines.push_back("Преподаватель(и): " + ChildText(*journal, "teacher_name"));
  if (programme)
    lines.push_back("Период обучения с " + ChildText(*journal, "date_from") + " по " +
                    ChildText(*journal, "date_to"));
  UseFont(false, 4);
  // Baselines fall at 76, 86, 96 mm and so on; the five lines of a programme end at 116 mm.
  double top = 72;
  for (const std::string& line : lines) {
    Centered(0, width, top + 4, line);
    top += 10;
  }
}

// Prints one section: picks its lessons, merges them into columns, spreads the students' marks,
// then draws the mark grids and the lesson table. Type 0 takes every item, and secondType 0 means
// there is no second type.
void TClassJournalPrinter::State::PrintJournalSection(const std::string& caption, int type,
                                                      int secondType) {
  // Marks point at controls, so both are emptied together; a mark left from the section before
  // would point at a destroyed control.
  controls.clear();
  for (auto& student : students) student->Marks.clear();

  const std::span<TXmlNode* const> items = ItemsFrom(*lessons, "control");
  for (size_t i = 0; i < items.size(); ++i) {
    const TXmlNode* node = items[i];
    if (type != 0) {
      int64_t lessonType = 0;
      // An unreadable lesson type becomes 0, which belongs to no programme section, so the item is
      // left out instead of stopping the print.
      if (!TryStrToInt(NeedChild(*node, "lesson_type").Value(), lessonType)) lessonType = 0;
      // Negative types are counted as ordinary themes and land in the first section.
      if (type == kLessonTheme && lessonType < 0) lessonType = kLessonTheme;
      if (lessonType != type && (secondType == 0 || lessonType != secondType)) continue;
    }
    int64_t linkedId = 0;
    // A lesson followed by a control of the same lesson makes one column.
    if (ChildText(*node, "type_id") == "0" && i + 1 < items.size()) {
      const TXmlNode* next = items[i + 1];
      // Only the directly following item can be joined, and one with "type_id" 1058 keeps its own
      // column.
      if (ChildInt(*next, "lesson_id") == ChildInt(*node, "lesson_id") &&
          ChildText(*next, "type_id") != "1058") {
        // Must be taken before node moves on. For a lesson with id 10 followed by its control with
        // id 11, the column gets Id 11 and LinkedId 10, and AppendMark puts the marks of both into
        // one cell.
        linkedId = ChildInt(*node, "id");
        node = next;
        ++i;
      }
    }
    auto control = std::make_unique<TJournalControl>();
    control->Id = ChildInt(*node, "id");
    control->LinkedId = linkedId;
    control->LessonId = ChildInt(*node, "lesson_id");
    control->Date = ISO8601ToDate(NeedChild(*node, "date").Value());
    control->Num = int32_t(ChildInt(*node, "num"));
    control->Name = ChildText(*node, "name");
    control->TeacherName = ChildText(*node, "teacher_name");
    control->Theme = ChildText(*node, "theme");
    control->Hometask = ChildText(*node, "hometask");
    control->Hours = float(StrToFloat(NeedChild(*node, "hours").Value()));
    control->LtName = ChildText(*node, "lt_name");
    controls.push_back(std::move(control));
  }
  // A section without lessons leaves no page behind, not even an empty table.
  if (controls.empty()) return;

  // Runs once controls is complete, since each student needs a mark for every column before the
  // raw marks can be placed.
  for (auto& student : students) {
    student->InitMarks(controls);
    for (const auto& raw : student->RawMarks) student->AppendMark(raw->ControlId, raw->Value);
  }

  // Rounded up: 41 students give (41 + 39) / 40 = 2 groups. Without students there are no groups
  // and thus no grid pages.
  studentGroups = int((students.size() + kRowsPerPage - 1) / kRowsPerPage);
  controlGroups = int((controls.size() + kColumnsPerPage - 1) / kColumnsPerPage);
  // These two sections are printed as a lesson table only, without mark grids.
  if (type != kLessonSelfStudy && type != kLessonMethodical)
    for (int s = 0; s < studentGroups; ++s)
      for (int c = 0; c < controlGroups; ++c)
        PrintMarkPage(s * kRowsPerPage, c * kColumnsPerPage, caption);

  // The order of the calls below is the order of the columns from left to right. Percentages need
  // not add up to 100, as FitColumnWidths scales them by their sum.
  columns.clear();
  auto column = [this](std::string heading, std::string key, std::string_view width) {
    columns.push_back(std::make_unique<TPrintColumn>(std::move(heading), std::move(key), width));
  };
  column("№", "index", "3em");
  column("Дата", "date", "10em");
  column(caption.empty() ? "Тема занятия" : caption, "theme", "50%");
  if (journalType == 0) {
    column("Домашнее задание", "hometask", "50%");
  } else if (journalType >= 1 && journalType <= 3) {
    if (programme) {
      column("Кол-во часов", "hours", "10%");
      // The empty key matches no cell content, so the column stays blank on paper for a signature.
      column("Подпись преподавателя", "", "15%");
    } else {
      column("Вид", "lt_name", "20%");
      column("Длит.", "hours", "4em");
    }
  }
  if (!programme) {
    column("Контроль", "controls", "20%");
    column("Преподаватель", "teacher", "20em");
  }
  // The em columns are measured in the current font, so the table's font is chosen before the
  // widths are fitted. StartTablePage selects the same one again on its pages.
  UseFont(false, 2.5);
  FitColumnWidths();
  PrintLessonTable(caption);
}

// Draws one block of the grid, up to 40 students by 30 controls. Both arguments are zero-based
// indexes of the block's first student and first control.
void TClassJournalPrinter::State::PrintMarkPage(int firstStudent, int firstControl,
                                                const std::string& caption) {
  AddPage();
  UseFont(true, 3);
  Text(10 * kMm, 8, caption.empty() ? title : caption);
  UseFont(false, 2.5);
  // Numbers go through the student groups before the next control group: with two student groups,
  // student 40 and control 30 give 1 * 2 + 1 + 1 = 4.
  const int pageNumber =
      (firstControl / kColumnsPerPage) * studentGroups + firstStudent / kRowsPerPage + 1;
  Centered(0, PageWidth(), 204.5, "Страница " + IntToStr(pageNumber));

  // The last block is narrower or shorter: of 35 controls, the page starting at 30 shows 5, and
  // the lines end there too.
  const int columnCount = std::min(kColumnsPerPage, int(controls.size()) - firstControl);
  const int rowCount = std::min(kRowsPerPage, int(students.size()) - firstStudent);
  const double left = 10, namesRight = 10 + kNameWidth;
  const double right = namesRight + kColumnWidth * columnCount;
  const double bottom = 10 + 2 * kRowHeight + kRowHeight * rowCount;
  for (double y : {10.0, 10 + kRowHeight, 10 + 2 * kRowHeight}) HLine(left, right, y, 0.3);
  VLine(left, 10, bottom, 0.1);
  VLine(namesRight, 10, bottom, 0.1);
  // Texts too wide for their cells are shortened rather than drawn over
  // their neighbours.
  const double cellWidth = kColumnWidth * kMm;
  for (int c = 0; c < columnCount; ++c) {
    const TJournalControl& control = *controls[size_t(firstControl + c)];
    const double x1 = namesRight + kColumnWidth * c, x2 = x1 + kColumnWidth;
    VLine(x2, 10, bottom, 0.1);
    Centered(x1 * kMm, x2 * kMm, 13, FormatDateTime("dd.mm", control.Date));
    Centered(x1 * kMm, x2 * kMm, 17.5, FitLine(control.Name, cellWidth));
  }
  for (int r = 0; r < rowCount; ++r) {
    const int index = firstStudent + r;
    const TJournalStudent& student = *students[size_t(index)];
    // Two header rows come first, so row 0 starts at 10 + 4.5 * 2 = 19 mm.
    const double top = 10 + kRowHeight * (r + 2);
    // The number continues over the pages. The text starts 0.5 mm inside the column, and its
    // allowed width is reduced by the same amount.
    Text(10.5 * kMm, top + 3,
         FitLine(IntToStr(index + 1) + "." + student.Name, (kNameWidth - 0.5) * kMm));
    HLine(left, right, top + kRowHeight, 0.1);
    for (int c = 0; c < columnCount; ++c) {
      const std::string& mark = student.Marks[size_t(firstControl + c)]->Text;
      if (mark.empty()) continue;
      const double x1 = namesRight + kColumnWidth * c;
      Centered(x1 * kMm, (x1 + kColumnWidth) * kMm, top + 3, FitLine(mark, cellWidth));
    }
  }
}

// Gives em columns their fixed width and divides the rest in proportion. With 600 points left and
// 50, 50 and 20 percent, the sum is 120 and the columns get 250, 250 and 100. Width and Position
// are in points.
void TClassJournalPrinter::State::FitColumnWidths() {
  const double em = Measure("W");
  // The frame between the landscape page's 10 mm margins.
  const double tableWidth = PageWidth() - 20 * kMm;
  double emWidth = 0, percentages = 0;
  bool anyPercentage = false;
  for (const auto& column : columns) {
    if (column->InEm) {
      column->Width = column->Measure * em;
      emWidth += column->Width;
    } else {
      percentages += column->Measure;
      anyPercentage = true;
    }
  }
  const double rest = tableWidth - emWidth;
  // Keeps the division below from using a zero sum and the columns from getting zero or negative
  // widths. A table of em columns alone passes and simply may not fill the frame.
  if (anyPercentage && (rest <= 0 || percentages <= 0))
    throw Exception("Невозможно выполнить подгонку ширины полей");
  double x = 10 * kMm;
  for (const auto& column : columns) {
    if (!column->InEm) column->Width = rest * column->Measure / percentages;
    column->Position = x;
    x += column->Width;
  }
}

// Leaves the regular 2.5 mm font selected, which wrapping and cell texts rely on, and advances the
// caller's page number. The caller itself must move its row position back to 14.5 mm, the header's
// lower line.
void TClassJournalPrinter::State::StartTablePage(const std::string& caption, int& pageNumber) {
  AddPage();
  UseFont(true, 3);
  Text(10 * kMm, 8, caption.empty() ? title : caption);
  UseFont(false, 2.5);
  Centered(0, PageWidth(), 204.5, "Страница " + IntToStr(pageNumber));
  ++pageNumber;
  const double right = PageWidth() / kMm - 10;
  HLine(10, right, 10, 0.3);
  HLine(10, right, 14.5, 0.3);
  for (const auto& column : columns) {
    page->TextOut(column->Position + 0.5 * kMm, PageHeight() - 13 * kMm, column->Caption);
    VLine(column->Position / kMm, 10, 14.5, 0.1);
  }
  // Closes the header on the right: 297 mm of landscape A4 less the 10 mm margin.
  VLine(287, 10, 14.5, 0.1);
}

// Prints one row per lesson. Theme and homework are wrapped and may run over several pages; other
// cells hold one shortened line.
void TClassJournalPrinter::State::PrintLessonTable(const std::string& caption) {
  int pageNumber = controlGroups * studentGroups + 1;
  // Either pointer stays null when the section has no such column; its text is then neither
  // wrapped nor counted in the row's height.
  const TPrintColumn* themeColumn = nullptr;
  const TPrintColumn* hometaskColumn = nullptr;
  for (const auto& column : columns) {
    if (column->Key == "theme") themeColumn = column.get();
    if (column->Key == "hometask") hometaskColumn = column.get();
  }
  // The "controls" cell of each lesson: its controls' names but "Ур.".
  std::unordered_map<int64_t, std::string> controlNames;
  // Names are gathered before printing because a lesson's controls can be separate entries, while
  // its row is printed at the first of them.
  for (const auto& control : controls) {
    std::string& names = controlNames[control->LessonId];
    if (SameTextFolded(control->Name, "Ур.")) continue;
    if (!names.empty()) names += ',';
    names += control->Name;
  }

  const double right = PageWidth() / kMm - 10;
  const double lineHeight = 3;
  double top = 14.5;
  bool pageStarted = false, rowsOnPage = false, haveRow = false;
  int64_t lastLessonId = 0;
  int lessonNumber = 0;
  for (const auto& control : controls) {
    // Compares with the previous entry only, so a lesson's controls must stand next to each other
    // to share a row. haveRow keeps the first lesson from being skipped when its id is 0.
    if (haveRow && control->LessonId == lastLessonId) continue;
    haveRow = true;
    lastLessonId = control->LessonId;
    // The page is opened before the texts are wrapped, because wrapping uses the font and size
    // that StartTablePage selects.
    if (!pageStarted) {
      StartTablePage(caption, pageNumber);
      pageStarted = true;
    }
    // The homework takes room only in a table that shows it.
    std::vector<std::string> themeLines, hometaskLines;
    // The 1 mm taken off is the half millimetre of padding on each side of the cell.
    if (themeColumn)
      themeLines =
          BreakTextLines(control->Theme, themeColumn->Width - 1 * kMm, *font, page->FontSize());
    if (hometaskColumn)
      hometaskLines = BreakTextLines(control->Hometask, hometaskColumn->Width - 1 * kMm, *font,
                                     page->FontSize());
    // A row holds at least one line: its one-line cells need it even when
    // the theme and the homework are empty.
    const size_t totalLines = std::max<size_t>({1, themeLines.size(), hometaskLines.size()});
    size_t from = 0;
    bool firstPart = true;
    // Each pass draws the part of the row that fits. Lines before from are already on paper.
    for (;;) {
      size_t count = totalLines - from;
      // Three millimetres a line and one of padding: a row of three lines is 10 mm high.
      double height = double(count) * lineHeight + 1;
      if (top + height > kTableBottom) {
        // A row that does not fit below others moves whole to a new page. Clearing rowsOnPage
        // makes the next pass split it if it is still too tall, instead of opening pages forever.
        if (rowsOnPage) {
          StartTablePage(caption, pageNumber);
          top = 14.5;
          rowsOnPage = false;
          continue;
        }
        // Taller than an empty page: the row goes on over as many pages as
        // it needs, the further parts holding only its remaining lines.
        count = std::max<size_t>(1, size_t((kTableBottom - top - 1) / lineHeight));
        // An empty page takes (190 - 14.5 - 1) / 3 = 58 lines, 175 mm high. A row of 70 lines
        // prints 58, and the remaining 12 no longer fit below, so the next pass opens another page
        // for them.
        height = double(count) * lineHeight + 1;
      }
      HLine(10, right, top + height, 0.1);
      for (const auto& column : columns) {
        VLine(column->Position / kMm, top, top + height, 0.1);
        const double x = column->Position + 0.5 * kMm;
        const std::vector<std::string>* lines = column->Key == "theme"      ? &themeLines
                                                : column->Key == "hometask" ? &hometaskLines
                                                                            : nullptr;
        if (lines) {
          // The theme and homework can differ in length, so each stops at its own end while the
          // row keeps the height of the longer. Subtracting from starts a continued part at the
          // top of its cell.
          for (size_t j = from; j < from + count && j < lines->size(); ++j)
            Text(x, top + 3 + lineHeight * double(j - from), (*lines)[j]);
          continue;
        }
        if (!firstPart) continue;
        std::string cell;
        if (column->Key == "index") {
          // Lessons whose Num is not positive show no number.
          if (control->Num > 0) cell = IntToStr(lessonNumber + 1);
        } else if (column->Key == "date") {
          cell = FormatDateTime("dd.mm.yyyy", control->Date);
        } else if (column->Key == "controls") {
          cell = controlNames[control->LessonId];
          // A numbered lesson always shows "Ур." first: no other controls give "Ур.", and a
          // control named "Тест" gives "Ур.,Тест".
          if (control->Num >= 1 && !cell.starts_with("Ур."))
            cell = cell.empty() ? "Ур." : "Ур.," + cell;
        } else if (column->Key == "teacher") {
          cell = control->TeacherName;
        } else if (column->Key == "lt_name") {
          cell = control->LtName;
        } else if (column->Key == "hours") {
          cell = FormatHours(control->Hours);
        }
        Text(x, top + 3, FitLine(cell, column->Width));
      }
      VLine(287, top, top + height, 0.1);
      top += height;
      rowsOnPage = true;
      from += count;
      firstPart = false;
      if (from >= totalLines) break;
    }
    // Counted after the whole row, and only for numbered lessons, so the others leave no gap in
    // the numbering.
    if (control->Num > 0) ++lessonNumber;
  }
}

TClassJournalPrinter::TClassJournalPrinter() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete; a unique_ptr cannot destroy a type that is only declared.
TClassJournalPrinter::~TClassJournalPrinter() = default;

// Gives "9А - Алгебра" for name "9А" and subject "Алгебра", and the bare name when the subject is
// empty.
std::string TClassJournalPrinter::JournalName(const TXmlNode& data) {
  const TXmlNode& journal = NeedChild(data, "journal");
  std::string name = ChildText(journal, "name");
  const std::string subject = ChildText(journal, "subject_name");
  if (!subject.empty()) name += " - " + subject;
  return name;
}

// Meant for one call per printer: the student list and the document are added to and never reset,
// so a second journal would mix with the first. PrintInto makes a new printer each time.
void TClassJournalPrinter::Print(const TXmlNode& data, TStream& output) {
  State& s = *state_;
  // Has to precede the first AddPage, as it sets the default for new pages.
  s.document.SetDefaultPageLandscape(true);
  s.ReadJournal(data);
  s.family = JournalFontFamily(PdfFontCache());
  s.PrintTitlePage();
  if (s.programme) {
    s.PrintJournalSection("Тема занятия", kLessonTheme, kLessonThemeExtra);
    s.PrintJournalSection(
        "Учебные занятия с использованием дистанционных образовательных технологий",
        kLessonDistance, 0);
    s.PrintJournalSection("Самостоятельная работа слушателей", kLessonSelfStudy, 0);
    s.PrintJournalSection("Учебно-методическая работа", kLessonMethodical, 0);
  } else {
    // With an empty caption the pages are headed by the journal's title.
    s.PrintJournalSection("", 0, 0);
  }
  EnsurePdfSection(s.document.Writer());
  s.document.SaveToStream(output);
}

void TClassJournalPrintProvider::Execute() {
  if (!ContentData) ContentData = std::make_unique<TMemoryStream>();
  UseStream = true;
  PrintInto(*ContentData);
}

// Shared by Execute and the list provider. It reads the id from Params and leaves the journal's
// name there as "journal_name", which the list provider uses for the file name.
void TClassJournalPrintProvider::PrintInto(TStream& output) {
  const std::string id = Params ? Params->Values("id") : std::string();
  if (id.empty()) throw Exception("Не указан id журнала");
  ContentType = "application/pdf";
  TClassJournalPrinter printer;

  // Ends a transaction left open on the connection before the query runs.
  if (Connection->Connected() && Connection->InTransaction()) Connection->Commit();
  EnsureConnected(this, Connection);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  query.SetSQL("select * from CJ2_PRINT_DATA(:CJ_ID, :DATE_FROM, :DATE_TO, :USER_ID)");
  query.ParamByName("CJ_ID").SetAsInt64(StrToInt(id));
  for (const char* name : {"DATE_FROM", "DATE_TO"}) {
    // The request's keys are the parameter names in lower case, "date_from" for DATE_FROM. An
    // empty or absent date is sent as a cleared parameter.
    const std::string value = Params->Values(LowerAscii(name));
    TZParam& param = query.ParamByName(name);
    if (value.empty())
      param.Clear();
    else
      param.SetAsDate(ISO8601ToDate(value));
  }
  query.ParamByName("USER_ID").SetAsString(Context.UserID);
  RunQueryWithReconnect(query, true);
  TXmlDocument data;
  {
    // The inner block ends the writer's life before the document is read.
    TXmlMemoryWriter2 writer(&data);
    writer.OpenTag("data");
    SerializeQuery(query, writer);
    writer.CloseTag("data");
  }
  query.Close();
  // Only read: the transaction ends here, not on the pool's rollback.
  if (Connection->InTransaction()) Connection->Commit();

  Params->SetValues("journal_name", TClassJournalPrinter::JournalName(*data.Root()));
  printer.Print(*data.Root(), output);
}

void TClassJournalPrintListProvider::Execute() {
  // A copy is needed, since "id" in Params is overwritten with one journal's id on each pass of
  // the loop.
  const std::string list = Params ? Params->Values("id") : std::string();
  if (list.empty()) throw Exception("Не указан список id журналов для печати");
  std::vector<std::string> ids;
  // Splits at commas: "5,7," gives "5", "7" and an empty last piece. An empty piece in the middle
  // is kept and makes PrintInto throw.
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    ids.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (ids.size() > 1 && ids.back().empty()) ids.pop_back();  // a trailing comma
  if (ids.size() > kMaxJournalsPerList)
    throw Exception("Слишком много журналов для печати: " + IntToStr(int64_t(ids.size())) +
                    " (не более " + IntToStr(int64_t(kMaxJournalsPerList)) + ")");

  TClassJournalPrintProvider inner(Connection, false);
  // The parameters are shared with the inner provider: it takes the id set in the loop and hands
  // back the journal's name through them.
  inner.Params = Params;
  inner.Context = Context;
  // One buffer serves the journals in turn; it is rewound before being added to the archive and
  // cleared afterwards.
  TMemoryStream memory;
  auto content = std::make_unique<TMemoryStream>();
  TZipStream zip(content.get(), "documents.zip");
  std::map<std::string, int> repeats;
  std::set<std::string> fileNames;
  for (const std::string& id : ids) {
    Params->SetValues("id", id);
    inner.PrintInto(memory);
    memory.Seek(0, TSeekOrigin::soBeginning);
    std::string name = Params->Values("journal_name");
    std::string suffix;
    // Counts repeats of the unaltered name: the second journal of a name gets " (2)", the third "
    // (3)".
    auto [it, first] = repeats.emplace(name, 0);
    if (!first) suffix = " (" + IntToStr(++it->second + 1) + ")";
    for (char& c : name)
      if (c == '/' || c == '\\' || c == '?' || c == '*' || c == ':') c = '_';
    std::string fileName = name + suffix + ".pdf";
    // Names that differ only in replaced characters would meet here: the
    // later file gets a further number instead of replacing the earlier.
    for (int n = 2; fileNames.count(fileName); ++n)
      fileName = name + suffix + " (" + IntToStr(n) + ").pdf";
    // Stores the final name, so later journals are checked against the suffixed names too. "A/B"
    // and "A:B" both become "A_B.pdf", and the second is saved as "A_B (2).pdf".
    fileNames.insert(fileName);
    zip.AddFromStream(fileName, memory);
    memory.Clear();
  }
  zip.Save();
  // Handed over only after the archive is saved, so a journal that fails leaves ContentData as it
  // was. Moving the pointer does not move the stream that zip refers to.
  ContentData = std::move(content);
  UseStream = true;
  ContentType = "application/zip";
}

void InitializeClassJournalPrintProvider() {
  RegisterContentProvider<TClassJournalPrintProvider>();
  RegisterContentProvider<TClassJournalPrintListProvider>();
}

}  // namespace morvanta
