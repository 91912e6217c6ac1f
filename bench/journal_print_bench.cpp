// One class journal of 40 students, 300 controls and 300 lessons printed
// from its data document to PDF bytes, against the goal of one second on
// one core (the ratio is our time over the goal: below 1.00x meets it).
// A second argument names a file to keep the printed journal in.
#include <cstdio>
#include <string>

#include "bench/BenchUtil.h"
#include "foundation/NeoXml.h"
#include "platform/pdf/FontCache.h"
#include "platform/rtl/Streams.h"
#include "scripting/ClassJournalPrintProvider.h"

namespace {

using namespace morvanta;

constexpr int kStudents = 40;
constexpr int kControls = 300;
// Only used for the printed ratio; a slower run still exits with 0.
constexpr double kGoalSeconds = 1.0;

void Add(TXmlNode* parent, const char* name, const std::string& value) {
  parent->AddChild(name)->SetValue(value);
}

// Fills the document in four parts tied together by ids: a mark names its student by student_id
// and its control by control_id, so the numbering in the loops below has to agree.
void BuildData(TXmlDocument& doc) {
  TXmlNode* data = doc.Root();
  data->SetName("data");
  TXmlNode* journal = data->AddChild("journal");
  Add(journal, "name", "7Б");
  Add(journal, "subject_name", "Алгебра");
  Add(journal, "type", "0");
  Add(journal, "type_name", "Классный журнал");
  Add(journal, "ou_type", "S");
  Add(journal, "period_name", "2026/2027");
  Add(journal, "program_name", "");
  Add(journal, "program_hours", "");
  Add(journal, "teacher_name", "Смирнова Ольга Петровна");
  Add(journal, "date_from", "");
  Add(journal, "date_to", "");
  TXmlNode* students = data->AddChild("students");
  for (int s = 1; s <= kStudents; ++s) {
    TXmlNode* student = students->AddChild("student");
    Add(student, "id", std::to_string(s));
    Add(student, "name", "Учеников" + std::to_string(s) + " Ученик Ученикович");
  }
  TXmlNode* marks = data->AddChild("marks");
  // Odd students get a mark in every second control (150 each) and even ones in all 300, which
  // makes 9,000 marks with gaps in half the rows.
  for (int s = 1; s <= kStudents; ++s)
    for (int c = 1; c <= kControls; c += 1 + s % 2) {
      TXmlNode* mark = marks->AddChild("mark");
      Add(mark, "student_id", std::to_string(s));
      // The same 1000 offset as the control's own id below; changing one alone would leave marks
      // pointing at no control.
      Add(mark, "control_id", std::to_string(1000 + c));
      // Stays within 2 to 5: student 1 in control 1 gets 2 + 2 % 4 = 4.
      Add(mark, "value", std::to_string(2 + (s + c) % 4));
    }
  TXmlNode* lessons = data->AddChild("lessons");
  for (int c = 1; c <= kControls; ++c) {
    TXmlNode* control = lessons->AddChild("control");
    Add(control, "id", std::to_string(1000 + c));
    // Each control has a lesson of its own, hence as many lessons as controls.
    Add(control, "lesson_id", std::to_string(c));
    Add(control, "lesson_type", "0");
    Add(control, "type_id", "1");
    Add(control, "num", "1");
    char date[16];
    // Months run from 09 to 12 and days from 10 to 27, so each date is valid: c = 120 gives
    // 2026-10-22. Dates aren't in order within a month, as the day wraps every 18 controls.
    std::snprintf(date, sizeof date, "2026-%02d-%02d", 9 + c / 100, 10 + c % 18);
    Add(control, "date", date);
    Add(control, "name", c % 5 == 0 ? "С/р" : "Ур.");
    Add(control, "teacher_name", "Смирнова О.П.");
    Add(control, "theme",
        "Решение задач на составление уравнений, урок " + std::to_string(c) +
            ": системы линейных уравнений с двумя переменными и их "
            "графическое решение на координатной плоскости");
    Add(control, "hometask", "§ " + std::to_string(c % 40) + ", № 101, 104, 107 (устно)");
    Add(control, "hours", "1");
    Add(control, "lt_name", "Урок");
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Done before the measurement, so this setup isn't counted in the printing time.
    InitPdfFontCache();
    TXmlDocument data;
    BuildData(data);
    size_t bytes = 0;
    // Each call prints into a new stream. Creating the printer is part of the measured time,
    // creating the stream isn't.
    const double seconds = bench::BestSeconds([&] {
      TMemoryStream out;
      const double t = bench::Timed([&] {
        TClassJournalPrinter printer;
        printer.Print(*data.Root(), out);
      });
      // Taken after the clock has stopped; the last run's size is the one reported.
      bytes = size_t(out.Size());
      return t;
    });
    // The name is read from argv[2], so a first argument has to be present too. This is a
    // separate, untimed print.
    if (argc > 2) {
      TFileStream file(argv[2], fmCreate);
      TClassJournalPrinter printer;
      printer.Print(*data.Root(), file);
    }
    std::printf("%-34s %8s %10s %8s %8s\n", "work", "KiB", "seconds", "goal", "ratio");
    // Time over goal, so lower is better: 0.5 s prints 0.50x. The size is rounded down to whole
    // KiB.
    std::printf("%-34s %8zu %10.3f %8.1f %7.2fx\n", "journal 40 x 300 x 300 to PDF", bytes / 1024,
                seconds, kGoalSeconds, seconds / kGoalSeconds);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
