// The double-brace macro expander: tables of templates over one data tree,
// the address and date forms, and RTF output that unrtf reads back.
#include "scripting/TemplateMacros.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/NeoXml.h"
#include "platform/rtl/TextUtils.h"
#include "scripting/NxObjects.h"
#include "scripting/tests/NxScriptRun.h"
#include "testkit/PdfTools.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// The tests lean on details here. The name holds a "|", the three marks are 5, 4 and 3, and none
// has no children. In grade the chosen value 2 has a matching item, in other the 9 has none,
// broken lacks an id and noval lacks an item value. The text of braces looks like a macro, which
// shows whether inserted values are expanded again.
constexpr char kData[] = R"(<data>
  <name>Иванов|Иван</name>
  <born>2024-01-05T10:30:00</born>
  <short>5.1.2024</short>
  <empty/>
  <count>7</count>
  <addr>Россия, 101000, Москва, Москва, ул. Ленина, 1</addr>
  <rtf>{\b bold} \par \\</rtf>
  <pupils>
    <pupil><fio>Андреев</fio><mark>5</mark></pupil>
    <pupil><fio>Борисов</fio><mark>4</mark></pupil>
    <pupil><fio>Васильев</fio><mark>3</mark></pupil>
  </pupils>
  <none/>
  <grade>
    <values><value>2</value></values>
    <selection>
      <item><id>1</id><value>один</value></item>
      <item><id>2</id><value>два</value></item>
    </selection>
  </grade>
  <other><values><value>9</value></values><selection><item><id>1</id><value>x</value></item></selection></other>
  <broken><values><value>1</value></values><selection><item><value>x</value></item></selection></broken>
  <noval><values><value>1</value></values><selection><item><id>1</id></item></selection></noval>
  <braces>{{=name}}</braces>
</data>)";

// "&#N;" references as UTF-8.
std::string DecodeReferences(const std::string& html) {
  std::string out;
  // For "&#1071;" the digits between "&#" and ";" go to std::stoul, and i moves to the ";" so that
  // the loop's own step passes it. A "&#" with no ";" after it is copied as plain text.
  for (size_t i = 0; i < html.size(); ++i) {
    if (html.compare(i, 2, "&#") == 0) {
      const size_t end = html.find(';', i);
      if (end != std::string::npos) {
        AppendUtf8(out, uint32_t(std::stoul(html.substr(i + 2, end - i - 2))));
        i = end;
        continue;
      }
    }
    out += html[i];
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each one starts from a freshly loaded tree.
// ErrorOf gives the exception's class and message as one text, which lets a table row pin both.
class TemplateMacrosTest : public ::testing::Test {
 protected:
  void SetUp() override { doc_.LoadFromString(kData); }
  std::string Expand(std::string_view text) { return ExpandMacros(text, doc_.Root()); }
  std::string ErrorOf(std::string_view text) {
    return testkit::ErrorOf([&] { Expand(text); });
  }
  TXmlDocument doc_;
};

TEST_F(TemplateMacrosTest, ExpandsEveryMacroKind) {
  // Some rows carry rules that are easy to miss. name:length counts UTF-8 bytes: 12 for the
  // surname, 6 for "\\line " and 8 for the first name make 26. Equality compares text, so 7
  // differs from 07, while "<=" compares numbers, so 7 passes against 7.0. A path with a leading
  // slash starts at the root even inside a loop. A space before datefmt turns the formatting off,
  // and the raw value comes out.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain text, no macros {single}", "plain text, no macros {single}"},
      {"{{=count}}|{{  =count  }}|{{=/count}}", "7|7|7"},
      {"{{=born:datefmt}} {{=short:datefmt}}", "05.01.2024 05.01.2024"},
      {"{{=born:datescript}}", "05 \\u1103?\\u1085?\\u1074?\\u1072?\\u1088?\\u1103? 2024"},
      {"{{=born: datefmt}}", "2024-01-05T10:30:00"},
      {"[{{=empty:datefmt}}]", "[]"},
      {"{{=name}}",
       "\\u1048?\\u1074?\\u1072?\\u1085?\\u1086?\\u1074?\\line "
       "\\u1048?\\u1074?\\u1072?\\u1085?"},
      {"{{=rtf}}", "\\{\\\\b bold\\} \\\\par \\\\\\\\"},
      {"{{=braces}}", "\\{\\{=name\\}\\}"},
      {"{{@pupils}}[{{=mark}}]{{@@}}", "[5][4][3]"},
      {"{{@pupils}}{{=mark}}/{{=/count}};{{@@}}", "5/7;4/7;3/7;"},
      {"{{@none}}x{{@@}}", ""},
      {"{{@pupils}}{{@/pupils}}{{=mark}}{{@@}}.{{@@}}", "543.543.543."},
      {"{{if count=7}}yes{{end if}}{{if count=8}}no{{end if}}", "yes"},
      {"{{if pupils:count > 2}}many{{end if}}{{if pupils:count >= 4}}more{{end if}}", "many"},
      {"{{if empty=}}empty{{end if}}{{if count<>}}set{{end if}}", "emptyset"},
      {"{{if name:length = 26}}len{{end if}}", "len"},  // "|" counts as "\\line "
      {"{{if count < abc}}x{{end if}}{{if count <= 7.0}}le{{end if}}", "le"},
      {"{{if count = 07}}text{{end if}}", ""},
      {"a{{end if}}b{{unknown macro}}c{{}}d", "abcd"},
      {"{{=~addr}}",
       "\\u1056?\\u1086?\\u1089?\\u1089?\\u1080?\\u1103?, 101000, "
       "\\u1052?\\u1086?\\u1089?\\u1082?\\u1074?\\u1072?, "
       "\\u1091?\\u1083?. \\u1051?\\u1077?\\u1085?\\u1080?\\u1085?\\u1072?, 1"},
      {"{{=&grade}} {{=&other}}", "\\u1076?\\u1074?\\u1072? 9"},
  };
  // The template is printed on failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(Expand(c.text), c.expected) << c.text;
}

TEST_F(TemplateMacrosTest, RefusesBrokenTemplates) {
  // The missing end is reported for the outermost open loop: in the row with two {{@pupils}} and
  // one {{@@}}, that end closes the inner loop. A lone {{@@}} is read as a loop whose path is "@".
  // In a failed value path the message names the first step that was not found, so no.such fails
  // at "no".
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"text {{=count", "Exception: Не удалось найти окончания макроблока"},
      {"{{=count}", "Exception: Не удалось найти окончания макроблока"},
      {"{{@missing}}x{{@@}}", "Exception: Не найден путь к узлу данных: missing"},
      {"{{@/missing}}x{{@@}}", "Exception: Не найден путь к узлу данных: /missing"},
      {"{{@@}}", "Exception: Не найден путь к узлу данных: @"},
      {"{{@pupils}}x", "Exception: Не удалось найти окончания макроблока for pupils"},
      {"{{@pupils}}{{@pupils}}x{{@@}}",
       "Exception: Не удалось найти окончания макроблока for pupils"},
      {"{{if count=7}}x", "Exception: Не удалось найти окончания макроблока end if для if count=7"},
      {"{{if count}}x{{end if}}", "Exception: Неизвестное условие для if: "},
      {"{{=pupils.pupil.age}}", "Exception: pdf.Macro: path pupils.pupil.age, failed at age"},
      {"{{=/no.such}}", "Exception: pdf.Macro: path no.such, failed at no"},
      {"{{=&broken}}", "Exception: Элемент id для dropdown поля не найден"},
      {"{{=&noval}}", "Exception: Элемент value для dropdown поля не найден"},
      {"{{=&count}}", "Exception: pdf.Macro: path count.values.value, failed at values"},
      {"{{=count:datefmt}}", "EConvertError: '7' is not a valid date"},
      {"{{=name:datescript}}", "EConvertError: 'Иванов|Иван' is not a valid date"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.error) << c.text;
}

TEST_F(TemplateMacrosTest, NestingAndGrowthAreBounded) {
  // Conditions inside conditions close at the first end, so a deep chain of
  // loops is the only way down: refused, not a stack overflow.
  TXmlDocument deep;
  TXmlNode* node = deep.Root();
  deep.Root()->SetName("r");
  // 300 loops at two nodes each use 600 of the 700, so the data does not run out before the loops
  // do.
  for (int i = 0; i < 700; ++i) node = node->AddChild("a");  // each loop level takes two
  std::string text;
  for (int i = 0; i < 300; ++i) text += "{{@a}}";
  for (int i = 0; i < 300; ++i) text += "{{@@}}";
  try {
    ExpandMacros(text, deep.Root());
    ADD_FAILURE() << "deep loops expanded";
  } catch (const Exception& e) {
    // Message() is compared without the class name that testkit::ErrorOf would put in front.
    EXPECT_EQ(e.Message(), "Слишком глубокая вложенность макроблоков");
  }
  // Loops over loops multiply the text; the result is capped.
  TXmlDocument wide;
  wide.Root()->SetName("r");
  TXmlNode* list = wide.Root()->AddChild("l");
  for (int i = 0; i < 1000; ++i) list->AddChild("i");
  // The leading slash makes the three loops run over the same 1000 items, so the full text would
  // be 1000 * 1000 * 1000 * 300 characters. The check accepts any Exception, whichever limit stops
  // it first.
  const std::string bomb = "{{@/l}}{{@/l}}{{@/l}}" + std::string(300, 'x') + "{{@@}}{{@@}}{{@@}}";
  EXPECT_THROW(ExpandMacros(bomb, wide.Root()), Exception);
}

// Loops inside loops multiply their passes even when they write nothing:
// the passes are counted, and a script's stop ends the expansion.
TEST(TemplateMacrosLimits, LoopPassesAreCountedAndAStopEndsThem) {
  TXmlDocument data;
  data.Root()->SetName("r");
  TXmlNode* list = data.Root()->AddChild("a");
  for (int i = 0; i < 10; ++i) list->AddChild("i");
  std::string nested;
  // Ten loops over ten items would make 10^10 innermost passes, far above the limit, though the
  // template holds no text to output.
  for (int i = 0; i < 10; ++i) nested += "{{@/a}}";
  for (int i = 0; i < 10; ++i) nested += "{{@@}}";
  EXPECT_EQ(testkit::ErrorOf([&] { ExpandMacros(nested, data.Root()); }),
            "Exception: Шаблон превышает 10000000 проходов циклов");
  // Below the limit everything expands; a poll that raises ends it.
  EXPECT_EQ(ExpandMacros("{{@/a}}{{@/a}}{{@/a}}x{{@@}}{{@@}}{{@@}}", data.Root()).size(), 1000u);
  TMacroLimits limits;
  int polls = 0;
  // The first poll lets the expansion go on and the second raises. A final count of exactly two
  // shows that polling happens repeatedly and that nothing polls again after the exception.
  limits.poll = [&] {
    if (++polls == 2) throw Exception("stopped");
  };
  EXPECT_EQ(testkit::ErrorOf([&] { ExpandMacros(nested, data.Root(), limits); }),
            "Exception: stopped");
  EXPECT_EQ(polls, 2);

  // Through a script whose run is stopped: the stop passes through.
  std::atomic<bool> stop{true};
  testkit::NxRun run;
  run.prologue = "var Node: TXmlNode; var Text: String; ";
  run.limits.stop = &stop;
  // The names bound here must match the variables declared in the prologue. The node is lent as
  // Borrowed because data, declared above, owns the tree and outlives the run.
  run.bind = [&](ds::Execution& ex) {
    ex.setObject("Node", nxWrapNode(run.lib, data.Root()), ds::Ownership::Borrowed);
    ex.setString("Text", nested);
  };
  try {
    run("Print(RenderRtfDocument(Text, Node));");
    ADD_FAILURE() << "the stopped run went on";
  } catch (const ds::ScriptAbort& e) {
    EXPECT_STREQ(e.what(), "Script stopped: server is stopping");
  }
}

TEST(TemplateFormats, AddressesAndDates) {
  const struct {
    const char* in;
    const char* out;
  } addresses[] = {
      {"A, B, C, D", "A, B, D"},
      {"A,B,C,D,D", "A,B,D"},  // the fourth repeats the third: removed
      {"A,B,C,B,E", "A,B,E"},  // after that the second repeats the third
      {"A,,C,,E", "A,E"},
      {"A,B", "A,B"},
      {"", ""},
      {"A,B,C,say \"hi\"", "A,B,\"say \"\"hi\"\"\""},
  };
  for (const auto& a : addresses) EXPECT_EQ(FormatAddress(a.in), a.out) << a.in;
  // Both the year-first and the dotted forms are read, and one-digit days and months are padded to
  // two.
  EXPECT_EQ(FormatDateDots("2023-12-31"), "31.12.2023");
  EXPECT_EQ(FormatDateDots("1.2.2023"), "01.02.2023");
  EXPECT_EQ(FormatDateWords("2024-05-09 08:00"), "09 мая 2024");
  EXPECT_EQ(FormatDateWords("12.11.2020"), "12 ноября 2020");
  EXPECT_THROW(FormatDateDots("2024-13-01"), EConvertError);
  EXPECT_THROW(FormatDateDots("-"), EConvertError);
}

TEST(TemplateFormats, RtfEscapingKeepsTheDocumentWhole) {
  EXPECT_EQ(RtfEscape("a{b}c\\d|e"), "a\\{b\\}c\\\\d\\line e");
  // RTF takes signed 16-bit units, so a character above U+FFFF becomes a surrogate pair: 0xD83D -
  // 65536 = -10179 and 0xDE00 - 65536 = -8704.
  EXPECT_EQ(RtfEscape("Я😀"), "\\u1071?\\u-10179?\\u-8704?");
  // A byte that is not valid UTF-8 becomes U+FFFD, written as 65533 - 65536 = -3.
  EXPECT_EQ(RtfEscape(std::string("\xFF", 1)), "\\u-3?");
}

TEST(TemplateFormats, RtfDocumentReadsBackWithValuesIntact) {
  TXmlDocument data;
  data.LoadFromString(
      "<d><who>Петров {\\b П} \\par</who><list><i><v>один</v></i><i><v>два</v></i></list></d>");
  // The value of who contains braces and \\par, which would change the document's structure if
  // they went in unescaped. The last brace of the template closes the RTF group, right after the
  // loop's end macro.
  const std::string rtf = RenderRtfDocument(
      "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}\\f0 Pupil: {{=who}}\\par "
      "{{@list}}- {{=v}}\\par {{@@}}}",
      data.Root());
  testkit::TempDir dir;
  dir.Write("doc.rtf", rtf);
  // The HTML form keeps every character as a numeric reference.
  const auto result = testkit::RunProgram("/usr/bin/unrtf", {"--html", dir.File("doc.rtf")});
  // An ASSERT, since the output of a failed conversion would make the checks below meaningless.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string text = DecodeReferences(result.out);
  EXPECT_NE(text.find("Pupil: Петров {\\b П} \\par"), std::string::npos) << text;
  EXPECT_NE(text.find("- один"), std::string::npos) << text;
  EXPECT_NE(text.find("- два"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvanta
