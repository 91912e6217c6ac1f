// Class journals printed from a real database's print procedure and read
// back with poppler's pdftotext -layout; archives of several journals listed
// with unzip -l.
#include "scripting/ClassJournalPrintProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/pdf/FontCache.h"
#include "platform/pdf/PdfHelpers.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/testing/SchoolDatabase.h"
#include "testkit/PdfTools.h"
#include "testkit/Process.h"
#include "testkit/TextShape.h"

namespace morvanta {
namespace {

struct Student {
  int64_t id;
  std::string name;
};
struct Lesson {  // one element under "lessons"
  // A mark refers to id. lessonId groups the entries of one lesson: a lesson and the test held in
  // it share it and can print as one column.
  int64_t id;
  int64_t lessonId;
  std::string typeId = "1";
  std::string name = "Ур.";
  // Stored in ISO form; the printed pages show "01.09" in the grid and "01.09.2026" in the table.
  std::string date = "2026-09-01";
  int num = 1;
  std::string theme = "Тема";
  std::string hometask = "";
  std::string hours = "1";
  // The kind of lesson, by which a programme journal sorts its lessons into sections.
  std::string lessonType = "0";
  std::string teacher = "Петрова А.А.";
  std::string ltName = "Урок";
};
// student and control hold the ids of a Student and a Lesson. Nothing checks them here, so tests
// can store marks that belong to nobody.
struct Mark {
  int64_t student, control;
  std::string value;
};
// The defaults make an ordinary class journal, so a test sets just the fields it is about. Left
// without students and lessons, it prints as a title page alone.
struct JournalData {
  std::string name = "5А";
  std::string subject = "Математика";
  std::string type = "0";
  std::string typeName = "Классный журнал";
  std::string ouType = "S";
  std::vector<Student> students;
  std::vector<Lesson> lessons;
  std::vector<Mark> marks;
};

std::string Num(int64_t v) {
  return std::to_string(v);
}

// The text between pages' form feeds.
std::vector<std::string> SplitPages(const std::string& all) {
  // pdftotext ends each page with a form feed, so the number of form feeds is the number of pages,
  // and what follows the last one is dropped.
  std::vector<std::string> pages;
  size_t from = 0;
  for (size_t ff; (ff = all.find('\f', from)) != std::string::npos; from = ff + 1)
    pages.push_back(all.substr(from, ff - from));
  return pages;
}

// Gives the message as a value, so tables of bad inputs can compare it. An action that succeeds
// yields "(no error)", which differs from the expected texts and shows up in the failure output.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Store writes a journal's rows to the database, Run lets a handler print them, and Tool feeds the
// resulting bytes to an external reader whose output the tests compare. PrintBytes and PrintPages
// chain these steps for a single journal. A test must store a journal before printing it.
class ClassJournalPrintTest : public SchoolDatabaseTest {
 protected:
  void SetUp() override {
    SchoolDatabaseTest::SetUp();
    InitPdfFontCache();
    connection_ = Connect();
  }

  // Stores the print rows of a journal that user may see.
  void Store(int64_t id, const JournalData& j, const std::string& user = "7") {
    // A path and its value, where no value means SQL NULL: that is how an element that merely
    // holds others is stored.
    std::vector<std::pair<std::string, std::optional<std::string>>> rows;
    auto add = [&rows](std::string path, std::optional<std::string> value = std::nullopt) {
      rows.emplace_back(std::move(path), std::move(value));
    };
    add("journal");
    add("journal:name", j.name);
    add("journal:subject_name", j.subject);
    add("journal:type", j.type);
    add("journal:type_name", j.typeName);
    add("journal:ou_type", j.ouType);
    // From here to date_to the values are the same for all journals; the title page checks quote
    // them.
    add("journal:period_name", "2026/2027");
    add("journal:program_name", "Основы робототехники");
    add("journal:program_hours", "72");
    add("journal:teacher_name", "Петрова А.А.");
    add("journal:date_from", "01.09.2026");
    add("journal:date_to", "31.05.2027");
    add("students");
    // The students' rows repeat the same paths, so the order alone tells which id and name belong
    // together. The bare "students:student" row comes first for each one, and marks and lessons
    // follow the same pattern.
    for (const Student& s : j.students) {
      add("students:student");
      add("students:student:id", Num(s.id));
      add("students:student:name", s.name);
    }
    add("marks");
    for (const Mark& m : j.marks) {
      add("marks:mark");
      add("marks:mark:student_id", Num(m.student));
      add("marks:mark:control_id", Num(m.control));
      add("marks:mark:value", m.value);
    }
    add("lessons");
    for (const Lesson& l : j.lessons) {
      add("lessons:control");
      add("lessons:control:id", Num(l.id));
      add("lessons:control:lesson_id", Num(l.lessonId));
      add("lessons:control:lesson_type", l.lessonType);
      add("lessons:control:type_id", l.typeId);
      add("lessons:control:num", Num(l.num));
      add("lessons:control:date", l.date);
      add("lessons:control:name", l.name);
      add("lessons:control:teacher_name", l.teacher);
      add("lessons:control:theme", l.theme);
      add("lessons:control:hometask", l.hometask);
      add("lessons:control:hours", l.hours);
      add("lessons:control:lt_name", l.ltName);
    }
    // A connection of its own leaves connection_ without an open transaction, and the commit below
    // makes the rows visible to it.
    auto c = Connect();
    c->StartTransaction();
    TZQuery q;
    q.SetConnection(c.get());
    q.SetSQL(
        "insert into CJ_PRINT_ROWS (CJ_ID, OWNER_ID, SEQ, PATH, VAL) "
        "values (:ID, :OWNER, :SEQ, :PATH, :VAL)");
    // The statement is kept and its parameters are bound anew for each row. SEQ records the order
    // of the rows. VAL has to be cleared explicitly, or a row without a value would keep the one
    // bound before it.
    for (size_t i = 0; i < rows.size(); ++i) {
      q.ParamByName("ID").SetAsInt64(id);
      q.ParamByName("OWNER").SetAsString(user);
      q.ParamByName("SEQ").SetAsInteger(int32_t(i));
      q.ParamByName("PATH").SetAsString(rows[i].first);
      if (rows[i].second)
        q.ParamByName("VAL").SetAsString(*rows[i].second);
      else
        q.ParamByName("VAL").Clear();
      q.ExecSQL();
    }
    c->Commit();
  }

  // Runs a handler on the test's connection as user 7; returns its content.
  template <class Handler>
  std::string Run(TStringList& params, std::string* contentType = nullptr) {
    Handler handler(connection_.get(), true);
    // The handler works on the caller's list itself, so a test can read afterwards what the
    // handler wrote there, such as journal_name.
    handler.Params = &params;
    // Matches the default user of Store; a journal stored for another user is out of this
    // handler's reach.
    handler.Context.UserID = "7";
    handler.Execute();
    if (contentType) *contentType = handler.ContentType;
    TMemoryStream& data = *handler.ContentData;
    // Copied out by length, since the content is binary and may hold NUL bytes, and before the
    // handler goes out of scope.
    return std::string(data.Memory(), size_t(data.Size()));
  }

  // extra holds further "name=value" lines, such as a date range.
  std::string PrintBytes(const std::string& id, const std::string& extra = "") {
    TStringList params;
    params.SetText("id=" + id + "\n" + extra);
    return Run<TClassJournalPrintProvider>(params);
  }

  std::string Tool(const std::string& program, std::vector<std::string> args,
                   const std::string& bytes, const std::string& file) {
    dir_.Write(file, bytes);
    // An argument that is exactly "FILE" becomes the path of the file just written; the word
    // inside a longer argument is left alone. The expectations below do not stop the test, so the
    // output is returned even from a failed run.
    std::replace(args.begin(), args.end(), std::string("FILE"), dir_.File(file));
    const auto r = testkit::RunProgram("/usr/bin/" + program, args);
    EXPECT_EQ(r.exitCode, 0) << program << ": " << r.err;
    EXPECT_EQ(r.err, "") << program;  // poppler warns of nothing
    return r.out;
  }

  std::vector<std::string> PrintPages(const std::string& id, const std::string& extra = "") {
    // "-" sends the text to standard output, where Tool picks it up.
    return SplitPages(Tool("pdftotext", {"-layout", "FILE", "-"}, PrintBytes(id, extra), "j.pdf"));
  }

  // One connection serves all prints of a test, so a transaction left open by one print would be
  // met by the next.
  std::unique_ptr<TZConnection> connection_;
};

// The line of a page's text that holds what, squeezed and without leading blanks.
std::string LineWith(const std::string& page, const std::string& what) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    // The first line that matches is taken, so what has to be specific enough to skip headings and
    // similar names.
    if (line.find(what) == std::string::npos) continue;
    line = testkit::SqueezeBlanks(line);
    return line.substr(line.find_first_not_of(' '));
  }
  // Returned in place of an empty string, so a failed comparison tells which text was missing.
  return "(no line with " + what + ")";
}

TEST_F(ClassJournalPrintTest, PrintsTitleMarkGridAndLessonTable) {
  JournalData j;
  j.students = {{11, "Иванов Иван"}, {12, "Петров Пётр"}, {13, "Сидорова Анна"}};
  j.lessons = {
      // A lesson merged with its test: one column, its own marks included.
      {.id = 100, .lessonId = 1, .typeId = "0", .theme = "ignored"},
      {.id = 101, .lessonId = 1, .typeId = "7", .name = "К/р", .theme = "Сложение дробей"},
      {.id = 102,
       .lessonId = 2,
       .date = "2026-09-03",
       .theme = "Вычитание",
       .hometask = "№ 12, 14"},
      // A lesson not followed by its own control stays a column of its own.
      {.id = 103,
       .lessonId = 3,
       .typeId = "0",
       .date = "2026-09-05",
       .num = 0,
       .theme = "Повторение"},
      {.id = 104, .lessonId = 4, .typeId = "1058", .name = "Зачёт", .date = "2026-09-07"},
  };
  // Marks 5 and 4 go to the merged lesson 100/101 and must print as "5,4"; 3 and "н" share one
  // control and print as "3,н". Student 99 and control 555 do not exist, so their marks have no
  // cell.
  j.marks = {{11, 100, "5"},   {11, 101, "4"}, {12, 102, "3"}, {12, 102, "н"},
             {13, 104, "зач"}, {99, 102, "2"}, {11, 555, "1"}};
  Store(42, j);

  TStringList params;
  // date_to carries a time on purpose: the logged call below must show the bare date.
  params.SetText("id=42\ndate_from=2026-09-01\ndate_to=2026-12-31T00:00:00");
  std::string type;
  const std::string pdf = Run<TClassJournalPrintProvider>(params, &type);
  EXPECT_EQ(type, "application/pdf");
  // The handler leaves the journal's name and subject, joined by " - ", in the caller's
  // parameters.
  EXPECT_EQ(params.Values("journal_name"), "5А - Математика");
  // The handler ends its read-only transaction itself (the pool would roll
  // it back, with a journal line, on every print).
  EXPECT_FALSE(connection_->InTransaction());
  TZQuery log;
  log.SetConnection(connection_.get());
  log.SetSQL("select ARGS from CALL_LOG where PROC_NAME = 'CJ2_PRINT_DATA'");
  log.Open();
  // The logged arguments are the journal id, both dates and the user, which shows that the user of
  // the context reaches the procedure.
  EXPECT_EQ(log.Fields(0).AsString(), "42;2026-09-01;2026-12-31;7");

  const auto pages = SplitPages(Tool("pdftotext", {"-layout", "FILE", "-"}, pdf, "j.pdf"));
  testkit::ExpectReadersSilent(dir_.File("j.pdf"));
  // The title, one grid page and one table page. ASSERT, because the pages are indexed below.
  ASSERT_EQ(pages.size(), 3u);
  for (const char* line : {"Классный журнал 5А", "2026/2027 учебный год", "Предмет: Математика",
                           "Преподаватель(и): Петрова А.А."})
    EXPECT_NE(pages[0].find(line), std::string::npos) << line;
  // The grid: dates and names over the columns, marks in their students' rows.
  EXPECT_NE(pages[1].find("Классный журнал 5А"), std::string::npos);
  // Five stored lessons give four columns, since 100 and 101 share the first one. Ids and dates
  // run the same way, so the columns can be read from left to right.
  EXPECT_EQ(LineWith(pages[1], "01.09"), "01.09 03.09 05.09 07.09");
  EXPECT_EQ(LineWith(pages[1], "К/р"), "К/р Ур. Ур. Зачёт");
  EXPECT_EQ(LineWith(pages[1], "Иванов"), "1.Иванов Иван 5,4");
  EXPECT_EQ(LineWith(pages[1], "Петров"), "2.Петров Пётр 3,н");
  EXPECT_EQ(LineWith(pages[1], "Сидорова"), "3.Сидорова Анна зач");
  EXPECT_NE(pages[1].find("Страница 1"), std::string::npos);
  // The lesson table: one row per lesson, running numbers only for Num > 0.
  const std::string& table = pages[2];
  EXPECT_EQ(LineWith(table, "Дата"), "№ Дата Тема занятия Домашнее задание Контроль Преподаватель");
  // The merged lesson takes its theme from the test and lists both names under "Контроль".
  EXPECT_EQ(LineWith(table, "01.09.2026"), "1 01.09.2026 Сложение дробей Ур.,К/р Петрова А.А.");
  EXPECT_EQ(LineWith(table, "03.09.2026"), "2 03.09.2026 Вычитание № 12, 14 Ур. Петрова А.А.");
  // This lesson has num 0, so its row carries no number and the next row goes on with 3. The other
  // lessons all have num 1, so the printed numbers are a running count and not the stored value.
  EXPECT_EQ(LineWith(table, "05.09.2026"), "05.09.2026 Повторение Петрова А.А.");
  EXPECT_EQ(LineWith(table, "07.09.2026"), "3 07.09.2026 Тема Ур.,Зачёт Петрова А.А.");
  EXPECT_NE(table.find("Страница 2"), std::string::npos);
  // The theme of entry 100 gives way to that of 101 and must not appear anywhere in the table.
  EXPECT_EQ(table.find("ignored"), std::string::npos);
}

TEST_F(ClassJournalPrintTest, GridPagesRunDownTheStudentsAndAreNumberedAcrossTheControls) {
  JournalData j;
  // A grid page holds 40 students and 30 controls, so 41 and 31 are the smallest counts that
  // overflow both ways and give two by two pages.
  for (int s = 1; s <= 41; ++s) j.students.push_back({s, "Ученик" + Num(s)});
  for (int c = 1; c <= 31; ++c) {
    j.lessons.push_back({.id = 1000 + c, .lessonId = c, .name = "К" + Num(c)});
    // Control c has a mark for student c, so the marks lie on the diagonal and their texts tell
    // from which row and column they come.
    j.marks.push_back({c, 1000 + c, "m" + Num(c)});
  }
  // The far corner, student 41 under control 31, is found on the last grid page alone.
  j.marks.push_back({41, 1031, "last"});
  Store(5, j);
  const auto pages = PrintPages("5");
  ASSERT_EQ(pages.size(), 6u);  // title, four grid pages, the lessons
  struct Expected {
    const char* page;
    const char* has;
    const char* hasNot;
  };
  // In file order: students 1 to 40 with controls 1 to 30, then with control 31, then student 41
  // with the same two groups. The printed numbers go down the students first, hence 1, 3, 2, 4.
  const Expected grid[] = {
      {"Страница 1", "40.Ученик40", "Ученик41"},
      {"Страница 3", "К31", "К30"},
      {"Страница 2", "41.Ученик41", "Ученик40"},
      {"Страница 4", "last", "Ученик40"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const std::string& page = pages[i + 1];
    EXPECT_NE(page.find(grid[i].page), std::string::npos) << i;
    EXPECT_NE(page.find(grid[i].has), std::string::npos) << i;
    EXPECT_EQ(page.find(grid[i].hasNot), std::string::npos) << i;
  }
  // The trailing blank keeps "1.Ученик1 " from matching the rows of students 10 to 19 or 11.
  EXPECT_EQ(LineWith(pages[1], "1.Ученик1 "), "1.Ученик1 m1");
  // Student 30 has a mark for control 30, which is on the page before; under control 31 the row is
  // bare.
  EXPECT_EQ(LineWith(pages[2], "30.Ученик30"), "30.Ученик30");
  EXPECT_EQ(LineWith(pages[4], "41.Ученик41"), "41.Ученик41 last");
  // The lesson table continues the numbering of the four grid pages.
  EXPECT_NE(pages[5].find("Страница 5"), std::string::npos);
  EXPECT_NE(pages[5].find("К31"), std::string::npos);
}

TEST_F(ClassJournalPrintTest, ProgrammeJournalPrintsFourSections) {
  JournalData j;
  j.type = "3";
  j.ouType = "P";
  j.name = "Группа 7";
  j.typeName = "Журнал программы";
  j.students = {{1, "Слушатель Один"}};
  // Lesson kinds with a theme each. The first three print in the first section, the next three in
  // one section each, and 777 fits none of them.
  const std::pair<const char*, const char*> kinds[] = {
      {"13329", "Очное"}, {"-5", "Отрицательное"}, {"13330", "Практика"}, {"13331", "Дистанция"},
      {"13332", "Сам"},   {"13336", "Методика"},   {"777", "Чужое"}};
  int64_t id = 1;
  for (const auto& [type, theme] : kinds) {
    j.lessons.push_back(
        {.id = id, .lessonId = id, .theme = theme, .hours = "1.5", .lessonType = type});
    ++id;
  }
  // One mark for lesson 1 in the first section, and one for lesson 5, which is of the self-study
  // kind 13332.
  j.marks = {{1, 1, "5"}, {1, 5, "4"}};
  Store(8, j);
  const auto pages = PrintPages("8");
  // The title, a grid and a table for each of the first two sections, and a table alone for the
  // last two.
  ASSERT_EQ(pages.size(), 7u);
  const std::string& title = pages[0];
  for (const char* line : {"Наименование программы: Основы робототехники", "Номер группы: Группа 7",
                           "Количество часов: 72", "Преподаватель(и): Петрова А.А.",
                           "Период обучения с 01.09.2026 по 31.05.2027"})
    EXPECT_NE(title.find(line), std::string::npos) << line;
  // A programme's title page replaces the lines of a class journal instead of adding to them.
  EXPECT_EQ(title.find("Журнал программы Группа 7"), std::string::npos);
  EXPECT_EQ(title.find("Предмет"), std::string::npos);
  // Section page, its caption and page number, and what it holds.
  const struct {
    const char* caption;
    const char* number;
    const char* has;
  } expected[] = {
      {"Тема занятия", "Страница 1", "Слушатель"},
      {"Тема занятия", "Страница 2", "Отрицательное"},
      {"Учебные занятия с использованием дистанционных", "Страница 1", "Слушатель"},
      {"Учебные занятия с использованием дистанционных", "Страница 2", "Дистанция"},
      {"Самостоятельная работа слушателей", "Страница 2", "Сам"},
      {"Учебно-методическая работа", "Страница 2", "Методика"},
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_NE(pages[i + 1].find(expected[i].caption), std::string::npos) << i;
    EXPECT_NE(pages[i + 1].find(expected[i].number), std::string::npos) << i;
    EXPECT_NE(pages[i + 1].find(expected[i].has), std::string::npos) << i;
  }
  EXPECT_EQ(LineWith(pages[2], "Дата"), "№ Дата Тема занятия Кол-во часов Подпись преподавателя");
  // The signature column is left blank, so the row ends with the hours.
  EXPECT_EQ(LineWith(pages[2], "Очное"), "1 01.09.2026 Очное 1.5");
  EXPECT_NE(pages[2].find("Практика"), std::string::npos);
  // The self-study section has no grid, so its mark is never printed.
  EXPECT_EQ(LineWith(pages[1], "Слушатель"), "1.Слушатель Один 5");
  // A lesson of an unknown kind is left out of the whole document, not moved to some other
  // section.
  for (const auto& page : pages) EXPECT_EQ(page.find("Чужое"), std::string::npos);
}

TEST_F(ClassJournalPrintTest, HoursAndLessonKindsOfOtherJournalTypes) {
  JournalData j;
  j.type = "1";
  // The stored hours and the text expected in print. Whole numbers lose their decimals, 3.004
  // included, while 0.999 is rounded to two places and shown as 1.00.
  const char* hours[][2] = {
      {"2", "2"}, {"1.5", "1.5"}, {"1.25", "1.25"}, {"0.999", "1.00"}, {"3.004", "3"}};
  int64_t id = 1;
  for (const auto& h : hours) {
    j.lessons.push_back({.id = id,
                         .lessonId = id,
                         .date = "2026-10-" + Num(10 + id),
                         .hours = h[0],
                         .ltName = "Лекция"});
    ++id;
  }
  Store(3, j);
  const auto pages = PrintPages("3");
  ASSERT_EQ(pages.size(), 2u);  // no students: no grid pages
  EXPECT_NE(pages[1].find("Страница 1"), std::string::npos);
  EXPECT_EQ(LineWith(pages[1], "Дата"), "№ Дата Тема занятия Вид Длит. Контроль Преподаватель");
  // Lesson i is dated 11 + i October and numbered i + 1, so a row that is lost or out of order
  // fails at its own date.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(LineWith(pages[1], Num(11 + i) + ".10.2026"), Num(i + 1) + " " + Num(11 + i) +
                                                                ".10.2026 Тема Лекция " +
                                                                hours[i][1] + " Ур. Петрова А.А.")
        << hours[i][0];
}

// A row is its theme's lines x 3 mm + 1 mm high, at least one line, and
// rows fill a table page down to 190 mm.
TEST_F(ClassJournalPrintTest, RowHeightsDecideWhereTablePagesBreak) {
  const std::string word(25, 'W');  // two never share a line of the theme column
  // A one-line or empty theme makes a row of 3 + 1 = 4 mm, so 43 rows take 172 mm. Three lines
  // make 3 x 3 + 1 = 10 mm, so 17 rows take 170 mm. The lesson counts are large enough to spill
  // onto a second page.
  const struct {
    std::string theme;
    int lessons;
    int firstPage;  // rows on the first table page
  } cases[] = {
      {"Тема", 44, 43},
      {"", 44, 43},
      {word + " " + word + " " + word, 20, 17},
  };
  int64_t id = 10;
  for (const auto& c : cases) {
    JournalData j;
    // Gives every lesson of a case its own date, by which its row is found in the print. Days stop
    // at 28 to be valid in any month: i = 27 is 28.09 and i = 28 is 01.10.
    auto date = [](int i) {
      char text[32];
      std::snprintf(text, sizeof text, "%02d.%02d.2026", 1 + i % 28, 9 + i / 28);
      return std::string(text);
    };
    for (int i = 0; i < c.lessons; ++i) {
      const std::string d = date(i);
      // The date is turned back from "01.10.2026" to the stored form "2026-10-01".
      j.lessons.push_back({.id = i + 1,
                           .lessonId = i + 1,
                           .date = "2026-" + d.substr(3, 2) + "-" + d.substr(0, 2),
                           .theme = c.theme});
    }
    // Store adds rows and does not remove older ones, so each case uses a new journal id.
    Store(++id, j);
    const auto pages = PrintPages(Num(id));
    ASSERT_EQ(pages.size(), 3u) << c.theme;
    // Rows count from 0: the row firstPage - 1 is the last on the first page, and firstPage opens
    // the second.
    EXPECT_NE(pages[1].find(date(c.firstPage - 1)), std::string::npos) << c.theme;
    EXPECT_EQ(pages[1].find(date(c.firstPage)), std::string::npos) << c.theme;
    EXPECT_NE(pages[2].find(date(c.firstPage)), std::string::npos) << c.theme;
    EXPECT_NE(pages[2].find(date(c.lessons - 1)), std::string::npos) << c.theme;
  }
}

TEST_F(ClassJournalPrintTest, LongTextsAreCutAndCarriedOverPages) {
  JournalData j;
  std::string longName = "Константинопольский-Вознесенский Александр Христофорович";
  j.students = {{1, longName}};
  // A theme too long for one page, and a word wider than its column.
  std::string theme;
  int words = 0;
  // size counts bytes, and a Cyrillic letter takes two. The numbered words make a lost or repeated
  // piece of text show up; words ends as their count.
  for (; theme.size() < 7900; ++words) theme += "слово" + Num(words) + " ";
  const std::string longWord(300, 'W');
  j.lessons = {{.id = 1, .lessonId = 1, .theme = theme},
               {.id = 2, .lessonId = 2, .date = "2026-09-02", .theme = longWord},
               {.id = 3, .lessonId = 3, .date = "2026-09-03", .theme = "Последний"}};
  // A mark text wider than its column, to go with the overlong name.
  j.marks = {{1, 1, "5,5,5,5,5,5,5,5,5,5,5,5"}};
  Store(4, j);
  const auto pages = PrintPages("4");
  // At least the title, the grid and two table pages; the upper bound catches a print that goes on
  // adding pages.
  ASSERT_GE(pages.size(), 4u);
  ASSERT_LE(pages.size(), 6u);
  // The grid's texts stay within their cells.
  EXPECT_EQ(pages[1].find("Христофорович"), std::string::npos);
  EXPECT_NE(pages[1].find("1.Константинопольский"), std::string::npos);
  // Every word of the theme, in order, over the table's pages.
  std::string text;
  for (size_t i = 2; i < pages.size(); ++i) text += pages[i];
  // at moves past each word found, so a word that is missing or printed before its predecessor
  // ends the test.
  size_t at = 0;
  for (int i = 0; i < words; ++i) {
    const std::string word = "слово" + Num(i);
    at = text.find(word, at);
    ASSERT_NE(at, std::string::npos) << word;
    at += word.size();
  }
  EXPECT_NE(text.find("Страница 3"), std::string::npos);
  // The long word is cut character by character over several lines.
  size_t longest = 0, run = 0;
  // A line break ends a run, so longest is the number of W on the fullest line. It must be a good
  // part of the column, yet less than the whole word.
  for (char c : text) {
    run = c == 'W' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GE(longest, 30u);
  EXPECT_LT(longest, 300u);
  // The row after the two oversized ones must still be printed.
  EXPECT_NE(text.find("Последний"), std::string::npos);
}

TEST_F(ClassJournalPrintTest, BadRequestsEndWithTheirErrors) {
  JournalData j;
  Store(1, j);             // no students, no lessons: the title page alone
  // Gives the same error as the unknown id 999 below, so the answer does not reveal that the
  // journal exists.
  Store(2, j, "someone");  // another user's journal
  EXPECT_EQ(PrintPages("1").size(), 1u);
  const struct {
    std::string params;
    std::string error;
  } cases[] = {
      {"", "Не указан id журнала"},
      {"id=", "Не указан id журнала"},
      {"id=999", "В данных журнала нет элемента \"data/journal\""},
      {"id=2", "В данных журнала нет элемента \"data/journal\""},
      {"id=x1", "'x1' is not a valid integer value"},
      {"id=1\ndate_from=2026-13-01", "Ошибка преобразования даты/времени: 2026-13-01"},
  };
  for (const auto& c : cases) {
    TStringList params;
    params.SetText(c.params);
    EXPECT_EQ(ErrorOf([&] { Run<TClassJournalPrintProvider>(params); }), c.error) << c.params;
  }
}

TEST_F(ClassJournalPrintTest, ArchiveHoldsOneFilePerJournal) {
  JournalData j;
  j.lessons = {{.id = 1, .lessonId = 1}};
  Store(1, j);
  Store(2, j);
  Store(3, j);
  // Characters that cannot stand in a file name become "_", and with an empty subject the " - "
  // goes too.
  j.name = "10/Б: профиль";
  j.subject = "";
  Store(4, j);
  TStringList params;
  // The closing comma adds no journal, whereas an empty item between two ids is an error, as the
  // cases below show.
  params.SetText("id=1,4,2,3,");
  std::string type;
  const std::string zip = Run<TClassJournalPrintListProvider>(params, &type);
  EXPECT_EQ(type, "application/zip");
  // The handler sets id for each journal it prints, so the last one remains in the caller's list.
  EXPECT_EQ(params.Values("id"), "3");
  const std::string listing = Tool("unzip", {"-l", "FILE"}, zip, "documents.zip");
  size_t at = 0;
  // The entries follow the order of the ids 1, 4, 2, 3. Journals with equal names get " (2)" and "
  // (3)". The blanks before and the line end after each name make sure that the whole name is
  // compared.
  for (const char* name : {"   5А - Математика.pdf\n", "   10_Б_ профиль.pdf\n",
                           "   5А - Математика (2).pdf\n", "   5А - Математика (3).pdf\n"}) {
    at = listing.find(name, at);
    ASSERT_NE(at, std::string::npos) << name << listing;
  }
  EXPECT_NE(listing.find("4 files"), std::string::npos) << listing;
  // Each entry is a whole journal.
  const auto r = testkit::RunProgram("/usr/bin/unzip",
                                     {"-p", dir_.File("documents.zip"), "5А - Математика (3).pdf"});
  // A title and a lesson table, so the numbered copy is complete and readable.
  EXPECT_EQ(SplitPages(Tool("pdftotext", {"FILE", "-"}, r.out, "3.pdf")).size(), 2u);

  std::string many = "1";
  // The first "1" and 200 more make 201 ids, one over the limit.
  for (int i = 0; i < 200; ++i) many += ",1";
  const struct {
    std::string ids;
    std::string error;
  } cases[] = {
      {"", "Не указан список id журналов для печати"},
      {"1,,2", "Не указан id журнала"},
      {many, "Слишком много журналов для печати: 201 (не более 200)"},
  };
  for (const auto& c : cases) {
    TStringList p;
    p.SetText("id=" + c.ids);
    EXPECT_EQ(ErrorOf([&] { Run<TClassJournalPrintListProvider>(p); }), c.error) << c.ids;
  }
}

// Names that differ only in replaced characters keep both files.
TEST_F(ClassJournalPrintTest, ReplacedCharactersNeverMergeTwoFiles) {
  JournalData j;
  j.subject = "";
  j.name = "a/b";
  Store(1, j);
  j.name = "a:b";
  Store(2, j);
  TStringList params;
  // "a/b" and "a:b" both turn into "a_b", so the second file gets " (2)". Journal 1 printed again
  // would be "a_b (2)" as well, which is taken, and receives one more suffix.
  params.SetText("id=1,2,1");
  const std::string zip = Run<TClassJournalPrintListProvider>(params);
  const std::string listing = Tool("unzip", {"-Z1", "FILE"}, zip, "d.zip");
  EXPECT_EQ(listing, "a_b.pdf\na_b (2).pdf\na_b (2) (2).pdf\n");
}

TEST(ClassJournalLayout, LinesBreakAfterPunctuationOrCutWordsAndNeverLoop) {
  InitPdfFontCache();
  const TFontCacheEntry* font = PdfFontCache().Find("Liberation Sans", false, false);
  ASSERT_NE(font, nullptr);
  const double size = 7;  // the table's 2.5 mm
  // Widths are measured from sample texts in the same font and size, so the cases hold no font
  // metrics.
  auto width = [&](std::string_view text) {
    return PdfLayoutWidth(font->TextUnits(text), font->UnitsPerEm(), size);
  };
  // A line ends behind the last blank or punctuation mark that fits, and that character stays on
  // it. "xxxxxxxx" has no such place and is cut to 3, 3 and 2 characters. Leading blanks form a
  // line, while surplus blanks behind a word are dropped. Empty text has no lines.
  const struct {
    std::string text;
    std::string fitting;  // the width is this text's
    std::vector<std::string> lines;
  } cases[] = {
      {"один два три", "один два три", {"один два три"}},
      {"один два три", "один два т", {"один два ", "три"}},
      {"аа,бб,вв", "аа,бб,", {"аа,бб,", "вв"}},
      {"x-y;z", "x-y;", {"x-y;", "z"}},
      {"x?y!z.w", "x?y!z", {"x?y!", "z.w"}},
      {"xxxxxxxx", "xxx", {"xxx", "xxx", "xx"}},
      {"  пробелы   вокруг  ", "пробелы ", {"  ", "пробелы ", "вокруг"}},
      {"", "x", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BreakTextLines(c.text, width(c.fitting), *font, size), c.lines) << c.text;
  // A width just short of one character can take nothing, so the call has to raise instead of
  // trying the same place forever.
  EXPECT_EQ(ErrorOf([&] { BreakTextLines("Ж", width("Ж") - 0.01, *font, size); }),
            "Не удалось разбить абзац на строки");
  EXPECT_EQ(ErrorOf([&] { BreakTextLines("abc", -1, *font, size); }),
            "Не удалось разбить абзац на строки");
  // Ten characters fit on a line, so 200000 of them make 20000 lines.
  const std::string huge(200000, 'x');
  EXPECT_EQ(BreakTextLines(huge, width("xxxxxxxxxx"), *font, size).size(), 20000u);
}

TEST(ClassJournalLayout, ColumnWidthTextsAndMarks) {
  // A width is a number with its unit: "%" for a share, "em" for a size in font units of length. A
  // missing number or another unit is refused below.
  TPrintColumn percent("Тема", "theme", "50%"), em("№", "index", "3em");
  EXPECT_FALSE(percent.InEm);
  EXPECT_EQ(percent.Measure, 50);
  EXPECT_TRUE(em.InEm);
  EXPECT_EQ(em.Measure, 3);
  for (const char* bad : {"50", "em", "x%", "10px"})
    EXPECT_EQ(ErrorOf([&] { TPrintColumn("c", "k", bad); }), "Неверный формат поля") << bad;

  std::vector<std::unique_ptr<TJournalControl>> controls;
  for (int64_t id : {10, 20}) {
    controls.push_back(std::make_unique<TJournalControl>());
    controls.back()->Id = id;
  }
  // Control 20 also stands for 5, so marks given for either one meet in the same cell.
  controls[1]->LinkedId = 5;
  TJournalStudent student;
  // Comes before any AppendMark: it lays out one cell per control, in the order of controls.
  student.InitMarks(controls);
  // Given out of order on purpose. 20 and its linked 5 give "4,5" in the order of the calls, 10
  // still fills the first cell, and 99 matches no control and is dropped.
  for (auto [control, value] : {std::pair{20, "4"}, {5, "5"}, {10, "3"}, {99, "2"}})
    student.AppendMark(control, value);
  ASSERT_EQ(student.Marks.size(), 2u);
  EXPECT_EQ(student.Marks[0]->Text, "3");
  EXPECT_EQ(student.Marks[1]->Text, "4,5");
  EXPECT_EQ(student.Marks[1]->Control, controls[1].get());
}

TEST(ClassJournalLayout, FontFamilyFallsBackToLiberationThenArial) {
  // Local caches, so the result depends on the folders named here and not on the shared font
  // cache. The DejaVu folder alone lacks Liberation Sans, and the family name falls back to Arial.
  TFontCache dejavuOnly, withLiberation;
  dejavuOnly.AddFolders({"/usr/share/fonts/truetype/dejavu"});
  withLiberation.AddFolders(
      {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation2"});
  EXPECT_EQ(JournalFontFamily(dejavuOnly), "Arial");
  EXPECT_EQ(JournalFontFamily(withLiberation), "Liberation Sans");
}

}  // namespace
}  // namespace morvanta
