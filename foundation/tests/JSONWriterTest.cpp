#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Morvanta.JSON.h"
#include "foundation/XMLSerializer.h"
#include "foundation/tests/WriterScript.h"
#include "foundation/tests/XmlTestUtil.h"
#include "platform/rtl/Streams.h"

namespace morvanta {
namespace {

using xmltest::ErrorOf;
using xmltest::Esc;

using namespace writertest;

struct WriteCase {
  const char* name;
  Script script;
  std::string expected;
};

// Runs each script on a fresh writer, freed at the end, and compares the bytes.
void RunTable(const std::vector<WriteCase>& cases, bool formatted, bool transliterate = false) {
  for (const WriteCase& c : cases) {
    TMemoryStream stream;
    {
      TJSONWriter w(&stream, transliterate);
      w.SetFormatted(formatted);
      Apply(w, c.script);
    }
    EXPECT_EQ(Esc(stream.View()), Esc(c.expected)) << c.name;
  }
}

TEST(JSONWriter, CompactOutput) {
  RunTable(
      {
          {"nothing written", {}, "{}"},
          {"one member", {Open("root"), Value("v"), Finish()}, R"({"root":"v"})"},
          {"nested object",
           {Open("root"), Open("a"), Value("1"), Close("a"), Open("b"), Value("2"), Finish()},
           R"({"root":{"a":"1","b":"2"}})"},
          {"element without content is an empty string",
           {Open("root"), Open("a"), Close("a")},
           R"({"root":{"a":""}})"},
          {"array of strings",
           {Open("items"), Array(), Value("x"), Value("y"), Finish()},
           R"({"items":["x","y"]})"},
          {"empty element inside an array",
           {Open("items"), Array(), Open("el"), Close("el"), Value("y")},
           R"({"items":["","y"]})"},
          {"objects inside an array",
           {Open("items"), Array(), Open("el"), Open("a"), Value("1"), Close("a"), Close("el"),
            Open("el"), Open("a"), Value("2")},
           R"({"items":[{"a":"1"},{"a":"2"}]})"},
          {"empty array", {Open("items"), Array(), Close("items")}, R"({"items":[]})"},
          {"array then member",
           {Open("r"), Open("l"), Array(), Value("x"), Close("l"), Open("n"), Value("1")},
           R"({"r":{"l":["x"],"n":"1"}})"},
          {"whole document as an array", {Array(), Value("x"), Value("y")}, R"(["x","y"])"},
          {"whole document as an array of objects",
           {Array(), Open("el"), Open("a"), Value("1")},
           R"([{"a":"1"}])"},
          {"empty document array", {Array()}, "[]"},
          {"attribute value is ignored", {Open("l"), Attr("json:array", "0")}, R"({"l":[]})"},
          {"escaped keys and values",
           {Open("a\"b"), Open("c\"d"), Value("x\n")},
           R"({"a\u0022b":{"c\u0022d":"x\u000A"}})"},
          {"UTF-8 and slash unchanged", {Open("ключ"), Value("a/б")}, R"({"ключ":"a/б"})"},
          {"typed writers",
           {Open("r"), Open("i"), Int(std::numeric_limits<int64_t>::min()), Close("i"), Open("f"),
            Float("3.14159", 2), Close("f"), Open("t"), Bool(true), Close("t"), Open("n"), Null(),
            Close("n"), Open("x"), JsonRawValue("[1]")},
           R"({"r":{"i":-9223372036854775808,"f":3.14,"t":true,"n":null,"x":[1]}})"},
          {"typed writers in an array",
           {Array(), Int(1), Bool(false), Null(), JsonRawValue("{}"), Float("-0.5", 1), Value("s")},
           R"([1,false,null,{},-0.5,"s"])"},
          {"declaration through StartXml",
           {StartXml(), Open("a"), Value("1")},
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           R"({"a":"1"})"},
      },
      false);
}

TEST(JSONWriter, FormattedOutput) {
  RunTable(
      {
          {"nested object",
           {Open("root"), Open("a"), Value("1"), Close("a"), Open("b"), Value("2"), Finish()},
           "{\r\n\"root\":{\r\n\t\"a\":\"1\",\r\n\t\"b\":\"2\"\r\n}\r\n}"},
          {"third level",
           {Open("root"), Open("a"), Open("x"), Value("1")},
           "{\r\n\"root\":{\r\n\t\"a\":\t{\r\n\t\t\"x\":\"1\"\r\n\t}\r\n}\r\n}"},
          {"whole document as an array",
           {Array(), Value("x"), Value("y")},
           "[\r\n\"x\",\r\n\"y\"\r\n]"},
          {"typed array items are not indented, strings are",
           {Open("root"), Open("items"), Array(), Int(1), Value("x")},
           "{\r\n\"root\":{\r\n\t\"items\":[\r\n1,\r\n\t\t\"x\"\r\n\t]\r\n}\r\n}"},
          {"nothing written", {}, "{}"},
      },
      true);
}

TEST(JSONWriter, TypeSuffixes) {
  RunTable(
      {
          {"number", {Open("count+number"), Value("5")}, R"({"count":5})"},
          {"number empty", {Open("count+number"), Value("")}, R"({"count":null})"},
          {"number zero", {Open("n+number"), Value("0")}, R"({"n":0})"},
          {"number with fraction and exponent",
           {Open("n+number"), Value("-1.5e3")},
           R"({"n":-1.5e3})"},
          {"number with signed exponent", {Open("n+number"), Value("1E+2")}, R"({"n":1E+2})"},
          {"not a number", {Open("n+number"), Value("abc")}, R"({"n":"abc"})"},
          {"leading zero", {Open("n+number"), Value("01")}, R"({"n":"01"})"},
          {"bare point", {Open("n+number"), Value("1.")}, R"({"n":"1."})"},
          {"no integer part", {Open("n+number"), Value(".5")}, R"({"n":".5"})"},
          {"empty exponent", {Open("n+number"), Value("1e")}, R"({"n":"1e"})"},
          {"sign only", {Open("n+number"), Value("-")}, R"({"n":"-"})"},
          {"plus sign", {Open("n+number"), Value("+1")}, R"({"n":"+1"})"},
          {"space", {Open("n+number"), Value("1 ")}, R"({"n":"1 "})"},
          {"injection stays a string",
           {Open("n+number"), Value("1,\"x\":2")},
           R"({"n":"1,\u0022x\u0022:2"})"},
          {"boolean true", {Open("b+boolean"), Value("true")}, R"({"b":true})"},
          {"boolean false", {Open("b+boolean"), Value("false")}, R"({"b":false})"},
          {"boolean other", {Open("b+boolean"), Value("yes")}, R"({"b":null})"},
          {"boolean is case-sensitive", {Open("b+boolean"), Value("True")}, R"({"b":null})"},
          {"other types are strings", {Open("d+date"), Value("1")}, R"({"d":"1"})"},
          {"type is all after the first plus", {Open("a+b+number"), Value("1")}, R"({"a":"1"})"},
          {"no suffix in arrays", {Open("l+number"), Array(), Value("5")}, R"({"l":["5"]})"},
          {"suffix of the parent does not apply",
           {Open("p+number"), Open("c"), Value("5")},
           R"({"p":{"c":"5"}})"},
      },
      false);
}

// Short digit runs are told apart a word at a time: every byte at every
// place of a short value must give what the full number check gives.
TEST(JSONWriter, EveryByteInAShortNumberValue) {
  for (size_t size = 1; size <= 17; ++size) {
    for (size_t at = 0; at < size; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string value = std::string("12345678901234567").substr(0, size);
        value[at] = char(c);
        TMemoryStream stream;
        {
          TJSONWriter w(&stream);
          w.SetFormatted(false);
          w.WriteElement("n+number", value);
        }
        const std::string text = IsJsonNumber(value) ? value : "\"" + EscapeJson(value) + "\"";
        ASSERT_EQ(stream.View(), "{\"n\":" + text + "}") << Esc(value);
      }
    }
  }
}

// Values as the writer must type them, through the inline paths and the
// full one (a transliterating writer opens every level the full way): values
// around the short forms (up to 8 bytes with a point, 9 to 16 digits) and
// every short text of a few telling bytes, under names of 15 to 17 bytes too.
TEST(JSONWriter, InlineValuesAsTheFullCheck) {
  std::vector<std::string> values;
  const std::string alphabet = "019.-e+ a\"\x01";
  for (size_t size = 0; size <= 4; ++size) {
    size_t count = 1;
    for (size_t i = 0; i < size; ++i) count *= alphabet.size();
    for (size_t k = 0; k < count; ++k) {
      std::string v;
      for (size_t i = 0, rest = k; i < size; ++i, rest /= alphabet.size()) {
        v += alphabet[rest % alphabet.size()];
      }
      values.push_back(v);
    }
  }
  for (size_t size = 5; size <= 17; ++size) {
    const std::string digits = std::string("98765432109876543").substr(0, size);
    values.push_back(digits);
    values.push_back("0" + digits.substr(1));
    values.push_back("-" + digits.substr(1));
    for (size_t at = 0; at < size; ++at) {
      std::string v = digits;
      v[at] = '.';
      values.push_back(v);
      values.push_back("0" + v.substr(1));
      v[size - 1 - at] = '.';
      values.push_back(v);
    }
  }
  values.push_back("Школа №5");
  values.push_back("5А");
  values.push_back("true");
  values.push_back("false");
  const char* const names[] = {
      "n+number",         "b+boolean",        "s", "+number", "ab+cd", "fifteen_chars_x",
      "sixteen_chars_xy", "seventeen_chars_x"};
  for (const char* name : names) {
    const std::string_view key = std::string_view(name).substr(0, std::string_view(name).find('+'));
    const std::string_view type = std::string_view(name).substr(key.size());
    for (const std::string& value : values) {
      std::string typed = "\"" + EscapeJson(value) + "\"";
      if (type == "+number") {
        typed = value.empty() ? "null" : IsJsonNumber(value) ? value : typed;
      } else if (type == "+boolean") {
        typed = value == "true" || value == "false" ? value : "null";
      }
      const std::string member = "\"" + std::string(key) + "\":" + typed;
      const std::string expected = "{\"r\":{" + member + "," + member + "," + member + "}}";
      for (bool slow : {false, true}) {
        TMemoryStream stream;
        {
          TJSONWriter w(&stream, slow);
          w.SetFormatted(false);
          w.OpenTag("r");
          w.WriteElement(name, value);
          w.OpenTag(name);
          w.WriteValue(value);
          w.CloseTag(name);
          const TJSONWriter::TName prepared(name);
          w.WriteElement(prepared, value);
        }
        ASSERT_EQ(Esc(stream.View()), Esc(expected)) << name << " " << Esc(value) << slow;
      }
    }
  }
}

TEST(JSONWriter, FloatValues) {
  struct FloatCase {
    double value;
    int decimals;
    std::string text;
  };
  const FloatCase cases[] = {
      {3.14159, 2, "3.14"},
      {1, 3, "1.000"},
      {1234.5678, 2, "1234.57"},
      {-12.345, 1, "-12.3"},
      {0.25, 0, "0"},
      {7.9, -3, "8"},
      {-0.001, 2, "0.00"},
      {0.1, 30, "0.100000000000000006"},
      {123456789.123456789, 9, "123456789.123456791"},
      {123456789.123456789, 12, "123456789.123456791000"},
      {123456789012345678901.0, 2, "123456789012345684000.00"},
      {1e300, 0, "100000000000000005" + std::string(283, '0')},
      {std::nan(""), 2, "null"},
      {std::numeric_limits<double>::infinity(), 2, "null"},
  };
  for (const FloatCase& c : cases) {
    TMemoryStream stream;
    {
      TJSONWriter w(&stream);
      w.SetFormatted(false);
      w.OpenTag("f");
      w.WriteFloatValue(c.value, c.decimals);
    }
    EXPECT_EQ(stream.View(), R"({"f":)" + c.text + "}") << c.value << " " << c.decimals;
  }
}

TEST(JSONWriter, StageErrors) {
  const std::string kValueState = "EInOutError: JSON: Недопустимое состояние для записи значения";
  struct ErrorCase {
    Script before;
    Event failing;
    std::string error;
    std::string atError;  // the stream right after the error
    std::string final;    // after Finish: the failed event changed nothing
  };
  const ErrorCase cases[] = {
      {{Open("a"), Value("1")},
       Open("b"),
       "EInOutError: JSON: нельзя открывать тег, когда уже записано значение",
       R"({"a":"1")",
       R"({"a":"1"})"},
      {{Open("a")},
       Attr("k"),
       "EInOutError: JSON: Атрибут может быть только json:array",
       R"({"a":)",
       R"({"a":""})"},
      {{Open("a"), Array()},
       Array(),
       "EInOutError: JSON: повторно указан атрибут json:array для уже открытого массива",
       R"({"a":[)",
       R"({"a":[]})"},
      {{Open("a"), Array(), Value("x")},
       Array(),
       "EInOutError: JSON: повторно указан атрибут json:array для уже открытого массива",
       R"({"a":["x")",
       R"({"a":["x"]})"},
      {{Open("a"), Value("1")},
       Array(),
       "EInOutError: JSON: атрибут json:array нельзя указывать после открытой записи элемента",
       R"({"a":"1")",
       R"({"a":"1"})"},
      {{Open("r"), Open("a"), Close("a")},
       Array(),
       "EInOutError: JSON: атрибут json:array указан в недопустимом месте",
       R"({"r":{"a":"")",
       R"({"r":{"a":""}})"},
      {{}, Value("1"), kValueState, "", "{}"},
      {{}, Int(1), kValueState, "", "{}"},
      {{Open("a"), Value("1")}, Value("2"), kValueState, R"({"a":"1")", R"({"a":"1"})"},
      {{Open("a"), Value("1")}, Null(), kValueState, R"({"a":"1")", R"({"a":"1"})"},
      {{Open("l"), Array(), Open("el")}, Value("x"), kValueState, R"({"l":[)", R"({"l":[""]})"},
      {{Open("r"), Open("a"), Close("a")},
       JsonRawValue("1"),
       kValueState,
       R"({"r":{"a":"")",
       R"({"r":{"a":""}})"},
      {{},
       Close("x"),
       "EInOutError: JSON: недопустимая ситуация, закрытие узла (x), когда нечего закрывать",
       "",
       "{}"},
      {{Open("a"), Finish()},
       Close("a"),
       "EInOutError: JSON: недопустимая ситуация, закрытие узла (a), когда нечего закрывать",
       R"({"a":""})",
       R"({"a":""})"},
  };
  for (const ErrorCase& c : cases) {
    TMemoryStream stream;
    TJSONWriter w(&stream);
    w.SetFormatted(false);
    Apply(w, c.before);
    const int depth = w.Depth();
    const TJSONWriteStage stage = w.Stage();
    EXPECT_EQ(ErrorOf([&] { Apply(w, {c.failing}); }), c.error) << c.error;
    EXPECT_EQ(stream.View(), c.atError) << c.error;
    EXPECT_EQ(w.Depth(), depth) << c.error;
    EXPECT_EQ(w.Stage(), stage) << c.error;
    w.Finish();
    EXPECT_EQ(stream.View(), c.final) << c.error;
  }
}

// Keys and values of every length up to three blocks and more, with a byte to escape
// at every place (or none): the same text as EscapeJson, in keys and values,
// and a "+" suffix found wherever it stands.
TEST(JSONWriter, EscapesEveryLengthAndPlaceLikeEscapeJson) {
  const std::string specials[] = {"", "\"", "\\", "\x01", "\x1F", "\n", "ё"};
  for (size_t size = 0; size <= 52; ++size) {
    for (const std::string& special : specials) {
      for (size_t at = 0; at <= size; ++at) {
        std::string text;
        for (size_t i = 0; i < size; ++i) text += char('a' + i % 26);
        text.insert(at, special);
        TMemoryStream stream;
        {
          TJSONWriter w(&stream);
          w.SetFormatted(false);
          w.OpenTag(text + "+string");
          w.WriteValue(text);
        }
        const std::string quoted = "\"" + EscapeJson(text) + "\"";
        ASSERT_EQ(stream.View(), "{" + quoted + ":" + quoted + "}") << Esc(text);
      }
    }
  }
}

// Names of every length to past the short form with a '+' and a suffix, or
// a byte to escape, at every place: the inline OpenTag and WriteElement give
// the keys and types of the full path (a transliterating writer's).
TEST(JSONWriter, ShortNamesAsTheFullPath) {
  const std::string inserts[] = {"+number", "+boolean", "+x", "+", "\"", "\x01"};
  for (size_t size = 0; size <= 18; ++size) {
    for (size_t at = 0; at <= size; ++at) {
      for (const std::string& insert : inserts) {
        std::string name;
        for (size_t i = 0; i < size; ++i) name += char('a' + i % 26);
        name.insert(at, insert);
        std::string text[2];
        for (bool slow : {false, true}) {
          TMemoryStream stream;
          {
            TJSONWriter w(&stream, slow);
            w.SetFormatted(false);
            w.OpenTag("r");
            w.OpenTag(name);
            w.WriteValue("5");
            w.CloseTag(name);
            w.WriteElement(name, "true");
            const TJSONWriter::TName prepared(name);
            w.WriteElement(prepared, "x");
          }
          text[slow] = stream.View();
        }
        ASSERT_EQ(Esc(text[0]), Esc(text[1])) << Esc(name);
      }
    }
  }
}

// WriteElement, by name or by prepared name, is OpenTag, WriteValue and
// CloseTag in one call: the same bytes, state and errors in every stage,
// format and name form (short keys, keys too long to prepare, escapes).
TEST(JSONWriter, WriteElementIsTheThreeEvents) {
  const Script before[] = {
      {},
      {Open("r")},
      {Open("r"), Open("a"), Value("1"), Close("a")},
      {Open("r"), Open("l"), Array()},
      {Open("r"), Open("l"), Array(), Value("x")},
      {Open("r"), Open("l"), Array(), Open("el")},
      {Open("r"), Value("v")},
      {Array()},
  };
  const std::pair<std::string, std::string> elements[] = {{"s", "text \"q\" \\ \x01 ё"},
                                                          {"n+number", "-1.5e3"},
                                                          {"n+number", "1,2"},
                                                          {"n+number", ""},
                                                          {"b+boolean", "true"},
                                                          {"b+boolean", "да"},
                                                          {"Школа+date", "1"},
                                                          {"k\"", ""},
                                                          {"thirteen_char", "x"},
                                                          {"fourteen_char", "y"},
                                                          {"a_much_longer_key+number", "7"}};
  for (bool formatted : {false, true}) {
    for (bool transliterate : {false, true}) {
      for (const Script& script : before) {
        for (const auto& [name, value] : elements) {
          TMemoryStream one, three, prepared;
          TJSONWriter a(&one, transliterate), b(&three, transliterate), c(&prepared, transliterate);
          a.SetFormatted(formatted);
          b.SetFormatted(formatted);
          c.SetFormatted(formatted);
          Apply(a, script);
          Apply(b, script);
          Apply(c, script);
          const std::string errorA = ErrorOf([&] { a.WriteElement(name, value); });
          const TJSONWriter::TName preparedName(name);
          const std::string errorC = ErrorOf([&] { c.WriteElement(preparedName, value); });
          // The events with the level opened by its prepared name.
          TMemoryStream opened;
          TJSONWriter d(&opened, transliterate);
          d.SetFormatted(formatted);
          Apply(d, script);
          const std::string errorD = ErrorOf([&] {
            d.OpenTag(preparedName);
            d.WriteValue(value);
            d.CloseTag(name);
          });
          const std::string errorB = ErrorOf([&] {
            b.OpenTag(name);
            b.WriteValue(value);
            b.CloseTag(name);
          });
          const std::string what = Esc(name) + " " + std::to_string(script.size()) + " " +
                                   std::to_string(formatted) + std::to_string(transliterate);
          EXPECT_EQ(errorA, errorB) << what;
          EXPECT_EQ(errorC, errorB) << what;
          EXPECT_EQ(errorD, errorB) << what;
          if (!errorB.empty()) continue;
          for (TJSONWriter* w : {&a, &c, &d}) {
            EXPECT_EQ(w->Stage(), b.Stage()) << what;
            EXPECT_EQ(w->Depth(), b.Depth()) << what;
            EXPECT_EQ(w->OpenTags(), b.OpenTags()) << what;
            w->Finish();
          }
          b.Finish();
          EXPECT_EQ(Esc(one.View()), Esc(three.View())) << what;
          EXPECT_EQ(Esc(prepared.View()), Esc(three.View())) << what;
          EXPECT_EQ(Esc(opened.View()), Esc(three.View())) << what;
        }
      }
    }
  }
}

// ReopenElement is CloseTag and OpenTag of the innermost element's name in
// every stage, format and parent (object, array, an object not yet opened,
// the document), for names it can and cannot prepare.
TEST(JSONWriter, ReopenElementIsCloseAndOpen) {
  const Script before[] = {
      {},
      {Open("r"), Open("a")},
      {Open("r"), Open("a"), Value("1")},
      {Open("r"), Open("a"), Open("x"), Value("1"), Close("x")},
      {Open("r"), Open("l"), Array(), Open("a")},
      {Open("r"), Open("l"), Array(), Open("a"), Open("x"), Value("1"), Close("x")},
      {Open("r"), Open("l"), Array(), Open("a"), Array(), Value("1")},
      {Open("r"), Open("a"), Array()},
      {Open("a"), Value("1")},
      {Array(), Open("a"), Open("x"), Value("1"), Close("x")},
  };
  const std::string names[] = {"a", "n+number", "sixteen_chars_xy", "seventeen_chars_x", "k\""};
  for (bool formatted : {false, true}) {
    for (bool transliterate : {false, true}) {
      for (const Script& script : before) {
        for (const std::string& name : names) {
          TMemoryStream one, two;
          TJSONWriter a(&one, transliterate), b(&two, transliterate);
          a.SetFormatted(formatted);
          b.SetFormatted(formatted);
          Apply(a, script);
          Apply(b, script);
          const TJSONWriter::TName prepared(name);
          const std::string errorA = ErrorOf([&] {
            a.ReopenElement(prepared);
            a.WriteValue("v");
          });
          const std::string errorB = ErrorOf([&] {
            b.CloseTag(name);
            b.OpenTag(name);
            b.WriteValue("v");
          });
          const std::string what = Esc(name) + " " + std::to_string(script.size()) + " " +
                                   std::to_string(formatted) + std::to_string(transliterate);
          EXPECT_EQ(errorA, errorB) << what;
          EXPECT_EQ(a.Stage(), b.Stage()) << what;
          EXPECT_EQ(a.Depth(), b.Depth()) << what;
          EXPECT_EQ(a.OpenTags(), b.OpenTags()) << what;
          EXPECT_EQ(a.Pending(), b.Pending()) << what;
          a.Finish();
          b.Finish();
          EXPECT_EQ(Esc(one.View()), Esc(two.View())) << what;
        }
      }
    }
  }
}

// The marks of a level are its own: a name that ends in "{}" or "[]" is
// only a name.
TEST(JSONWriter, NamesThatLookLikeMarksAreNames) {
  RunTable({{"object-like name",
             {Open("a{}"), Open("b"), Value("1"), Close("b"), Open("c[]"), Value("2")},
             R"({"a{}":{"b":"1","c[]":"2"}})"},
            {"array-like name",
             {Open("l[]"), Open("x"), Close("x"), Close("l[]")},
             R"({"l[]":{"x":""}})"}},
           false);
  TMemoryStream stream;
  TJSONWriter w(&stream);
  Apply(w, {Open("a{}"), Open("l[]"), Array()});
  EXPECT_EQ(w.OpenTags(), (std::vector<std::string>{"{}", "a{}{}", "l[][]"}));
}

TEST(JSONWriter, OpenTagsMarkObjectsAndArrays) {
  TMemoryStream stream;
  TJSONWriter w(&stream);
  Apply(w, {Open("root"), Open("a+number"), Close("a+number"), Open("l"), Array()});
  EXPECT_EQ(w.OpenTags(), (std::vector<std::string>{"{}", "root{}", "l[]"}));
  EXPECT_EQ(w.Depth(), 3);
  EXPECT_EQ(w.Stage(), TJSONWriteStage::jwstArray);
}

TEST(JSONWriter, FinishWritesBracesOnlyIntoAnEmptyStream) {
  TMemoryStream stream;
  stream.WriteString("x");
  {
    TJSONWriter w(&stream);
    w.Finish();
  }
  EXPECT_EQ(stream.View(), "x");

  TMemoryStream empty;
  TJSONWriter w(&empty);
  w.Finish();
  w.Finish();
  EXPECT_EQ(empty.View(), "{}");
}

TEST(JSONWriter, FinishAndStreamSwapStartANewTopLevelObject) {
  TMemoryStream first;
  TMemoryStream second;
  TMemoryStream third;
  {
    TJSONWriter w(&first);
    w.SetFormatted(false);
    Apply(w, {Open("a"), Open("x"), Value("1"), Finish()});
    EXPECT_EQ(w.Stage(), TJSONWriteStage::jwstDocument);
    EXPECT_EQ(w.Depth(), 0);
    w.SetStream(&second);
    EXPECT_EQ(first.View(), R"({"a":{"x":"1"}})");
    Apply(w, {Open("b"), Value("2"), Finish()});
    w.SetStream(&third);
  }
  EXPECT_EQ(first.View(), R"({"a":{"x":"1"}})");
  EXPECT_EQ(second.View(), R"({"b":"2"})");
  EXPECT_EQ(third.View(), "{}");
}

TEST(JSONWriter, DestructorClosesEverything) {
  TMemoryStream stream;
  {
    TJSONWriter w(&stream);
    w.SetFormatted(false);
    Apply(w, {Open("a"), Open("l"), Array(), Open("el"), Open("b")});
  }
  EXPECT_EQ(stream.View(), R"({"a":{"l":[{"b":""}]}})");
}

TEST(JSONWriter, DestructorSwallowsStreamErrors) {
  class BrokenStream : public TMemoryStream {
   public:
    int64_t Write(const void*, int64_t) override { return 0; }
  };
  BrokenStream stream;
  EXPECT_NO_THROW({
    TJSONWriter w(&stream);
    w.OpenTag("a");
  });
}

TEST(JSONWriter, Transliteration) {
  RunTable(
      {
          {"school", {Open("Школа"), Value("1")}, R"({"shkola":"1"})"},
          {"hard and soft signs removed, yo",
           {Open("Подъезд"), Open("Объём"), Open("мель")},
           R"({"podezd":{"obyom":{"mel":""}}})"},
          {"with a type suffix", {Open("Щука+number"), Value("5")}, R"({"schuka":5})"},
          {"other characters unchanged",
           {Open("Tag-Ь1 é Ї ѐ"), Value("Школа")},
           R"({"Tag-1 é Ї ѐ":"Школа"})"},
      },
      false, true);
  RunTable({{"off", {Open("Школа"), Value("1")}, R"({"Школа":"1"})"}}, false, false);
}

TEST(JSONWriter, CloseTagErrorShowsTheTransliteratedName) {
  TMemoryStream stream;
  TJSONWriter w(&stream, true);
  EXPECT_EQ(ErrorOf([&] { w.CloseTag("Школа"); }),
            "EInOutError: JSON: недопустимая ситуация, закрытие узла (shkola), когда нечего "
            "закрывать");
}

TEST(TransliterateName, WholeAlphabetInBothCases) {
  const std::string latin = "abvgdeyozhziiyklmnoprstufkhtschshschyeeyuya";
  EXPECT_EQ(TransliterateName("АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"), latin);
  EXPECT_EQ(TransliterateName("абвгдеёжзийклмнопрстуфхцчшщъыьэюя"), latin);
  EXPECT_EQ(TransliterateName(""), "");
  EXPECT_EQ(TransliterateName("a\xD0"), "a\xD0");  // a cut sequence stays as it is
}

// Short values written where the buffer ends, in each way a value is
// written, inline and the full way (a transliterating writer takes it for
// members): the inline paths store whole words around a value and must stay
// inside the buffer; every value arrives whole and in order.
TEST(JSONWriter, ShortValuesAtTheBufferEnd) {
  const std::string values[] = {"",
                                "a",
                                "\"",
                                "ab",
                                "ё",
                                "abcdefg",
                                "abc\x01"
                                "efg",
                                "abcdefgh",
                                "7.5",
                                "0123456789",
                                "Сидоров Пётр",
                                "0123456789abcdef",
                                "abcdefghijklmnop\\"};
  const TJSONWriter::TName prepared("v");
  const TJSONWriter::TName typed("n+number");
  for (size_t fill = TWriteBuffer::kCapacity - 48; fill <= TWriteBuffer::kCapacity; ++fill) {
    std::string expected = R"({"r":{"v":")" + std::string(fill - 12, 'x') + "\"";
    for (const std::string& v : values) {
      const std::string quoted = "\"" + EscapeJson(v) + "\"";
      const std::string number = v.empty() ? "null" : IsJsonNumber(v) ? v : quoted;
      expected += ",\"v\":" + quoted + ",\"v\":" + quoted + ",\"n\":" + number;
    }
    expected += "}}";
    for (bool slow : {false, true}) {
      TMemoryStream stream;
      {
        TJSONWriter w(&stream, slow);
        w.SetFormatted(false);
        w.OpenTag("r");
        w.WriteElement(prepared, std::string(fill - 12, 'x'));
        for (const std::string& v : values) {
          w.WriteElement(prepared, v);
          w.OpenTag("v");
          w.WriteValue(v);
          w.CloseTag("v");
          w.WriteElement(typed, v);
        }
      }
      ASSERT_TRUE(stream.View() == expected)
          << fill << slow << Esc(stream.View().substr(fill - 40));
    }
  }
}

TEST(JSONWriter, LargeOutputArrivesWholeAndInOrder) {
  TMemoryStream stream;
  const std::string big(70000, 'x');
  std::string expected = R"({"rows":[)";
  {
    TJSONWriter w(&stream);
    w.SetFormatted(false);
    w.OpenTag("rows");
    w.WriteAttribute("json:array", "1");
    for (int i = 0; i < 20000; ++i) {
      w.OpenTag("row");
      w.OpenTag("id+number");
      w.WriteValue(std::to_string(i));
      w.CloseTag("id+number");
      w.CloseTag("row");
      expected += (i > 0 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + "}";
      if (i == 10000) {
        w.WriteValue(big);
        expected += ",\"" + big + "\"";
      }
    }
  }
  expected += "]}";
  EXPECT_EQ(stream.View(), expected);
}

}  // namespace
}  // namespace morvanta
