// The script unit's global functions that decide something themselves.
#include "scripting/ScriptGlobals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "foundation/qvLogs.h"
#include "platform/rtl/Exceptions.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// The cases set out the precedence. Among entries of the form X(n) the lowest role wins, so 100
// and 20 give 20, and a 0 counts as the lowest. An entry with the bare name beats them: X(1) at 3
// and X at 9 give 9. "any" yields 1 for an application that has no entry of its own. XY(1) and
// x(1) do not match X, so the name must be whole and in the same case. No match, an empty list and
// a null list all give 0.
TEST(ScriptGlobals, AccessRoleOfAnApplication) {
  struct Case {
    TAccessList list;
    const char* app;
    int64_t role;
  } cases[] = {
      {{{"X(1)", 100}, {"X(2)", 20}}, "X", 20},
      {{{"X(1)", 5}, {"X(2)", 100}}, "X", 5},
      {{{"X(1)", 100}, {"X(2)", 0}}, "X", 0},
      {{{"X(1)", 100}}, "X", 100},
      {{{"any", 0}}, "whatever", 1},
      {{{"any", 0}, {"X", 7}}, "X", 7},
      {{{"X(1)", 3}, {"X", 9}}, "X", 9},
      {{{"XY(1)", 3}, {"x(1)", 4}}, "X", 0},
      {{}, "X", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(GetAppAccessRole(&c.list, c.app), c.role) << c.app;
  EXPECT_EQ(GetAppAccessRole(nullptr, "X"), 0);
}

TEST(ScriptGlobals, TextConversions) {
  // Quotes are dropped, not doubled. The flag upper-cases the text, Cyrillic included, and a tab
  // survives although the control characters below throw.
  EXPECT_EQ(EscapeSqlStr("O'Brien", false), "OBrien");
  EXPECT_EQ(EscapeSqlStr("ёлка\tTree'", true), "ЁЛКА\tTREE");
  for (const char* bad : {"a\nb", "a\rb", "\x1f"}) {
    EXPECT_THROW(EscapeSqlStr(bad, false), Exception) << bad;
  }
  // The explicit length keeps the zero byte in the argument; a plain literal would end at "a" and
  // nothing would be refused.
  EXPECT_THROW(EscapeSqlStr(std::string("a\0b", 3), true), Exception);

  // Byte escapes are read as UTF-8 and %u escapes as UTF-16 units, so a surrogate pair joins into
  // one character and a lone half becomes U+FFFD. A plus stays a plus, and malformed escapes pass
  // through unchanged.
  struct {
    const char* in;
    const char* out;
  } uris[] = {
      {"a%20b+c", "a b+c"},       {"%D0%98%u0432", "Ив"}, {"%uD83D%uDE00", "\xF0\x9F\x98\x80"},
      {"%uD83D", "\xEF\xBF\xBD"}, {"100%", "100%"},       {"%zz%4", "%zz%4"},
      {"x%26y%3D", "x&y="},
  };
  for (const auto& u : uris) EXPECT_EQ(DecodeURI(u.in), u.out) << u.in;
  // Unlike the JavaScript function of this name, it leaves & = / ? + as they are. A valid escape
  // such as %41 is not encoded twice, while the percent sign of %zz becomes %25.
  EXPECT_EQ(EncodeURIComponent("a b&c=d/e?+*<>#\"{}|\\^[]`%41%zz Ж"),
            "a%20b&c=d/e?+%2A%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%41%25zz%20%D0%96");

  // Codes are Windows-1251 bytes and results are UTF-8: 192 gives the Cyrillic А, not the Latin-1
  // letter. Codes outside 0 to 255 throw.
  struct {
    int64_t code;
    const char* text;
  } chars[] = {{65, "A"},  {185, "№"}, {167, "§"}, {168, "Ё"}, {184, "ё"},
               {192, "А"}, {255, "я"}, {128, "Ђ"}, {136, "€"}, {0xA0, "\xC2\xA0"}};
  for (const auto& c : chars) EXPECT_EQ(AnsiChr(c.code), c.text) << c.code;
  EXPECT_THROW(AnsiChr(256), EConvertError);
  EXPECT_THROW(AnsiChr(-1), EConvertError);

  EXPECT_TRUE(StrToBoolean("on"));
  EXPECT_TRUE(StrToBoolean("Yes"));
  EXPECT_FALSE(StrToBoolean("да"));
  EXPECT_FALSE(StrToBoolean(""));
  EXPECT_TRUE(IsValidGuid("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
  EXPECT_TRUE(IsValidGuid("{6f9619ff-8b86-d011-b42d-00cf4fc964ff}"));
  EXPECT_FALSE(IsValidGuid("{6f9619ff-8b86-d011-b42d-00cf4fc964f}"));
  // This text has the full 36 characters but no dash after the eighth digit, so a check of length
  // alone would let it through.
  EXPECT_FALSE(IsValidGuid("6f9619ff8b86-d011-b42d-00cf4fc964ff0"));
  EXPECT_TRUE(CheckId(""));
  EXPECT_FALSE(CheckId("1"));
}

TEST(ScriptGlobals, Numbers) {
  // Comma and point both serve as the separator, and one of them is required: "-2,5e1" is -2.5
  // times 10, or -25, while "1e3" is refused.
  struct {
    const char* text;
    bool valid;
    double value;
  } floats[] = {{"1,5", true, 1.5},  {"1.5", true, 1.5}, {"-2,5e1", true, -25},
                {"1.5,2", false, 0}, {"", false, 0},     {"-2", false, 0},
                {"15", false, 0},    {"1e3", false, 0},  {"abc", false, 0}};
  for (const auto& f : floats) {
    EXPECT_EQ(IsValidFloat(f.text), f.valid) << f.text;
    if (f.valid) {
      EXPECT_EQ(StrToFloat2(f.text), f.value) << f.text;
    } else {
      EXPECT_THROW(StrToFloat2(f.text), EConvertError) << f.text;
    }
  }
  // Whole numbers are no fractions: the text without a separator is refused at once.
  for (const char* text : {"abc", "5"}) {
    try {
      StrToFloat2(text);
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), std::string("Строка ") + text +
                                 " не может быть преобразована в вещественное число");
    }
  }
  EXPECT_THROW(StrToFloat2("1.5,2"), EConvertError);
  // The limits are those of a signed 32-bit integer; 2147483648 is one past the top.
  EXPECT_TRUE(IsValidInteger("-2147483648"));
  EXPECT_FALSE(IsValidInteger("2147483648"));
  EXPECT_FALSE(IsValidInteger("1.0"));

  // t1 is the number of significant digits and t2 the decimals: 123456.789 with 4 and 2 rounds to
  // 123500.00. The double nearest 1.005 lies just below it, hence 1.00. A negative value that
  // rounds to zero loses its sign, and a request for 99 decimals is capped.
  struct {
    double value;
    int64_t t1, t2;
    const char* text;
  } fixed[] = {{1.005, 18, 2, "1.00"},
               {12.5, 18, 2, "12.50"},
               {-0.001, 18, 2, "0.00"},
               {2e17, 18, 2, "200000000000000000.00"},
               {-2e17 - 0.0, 18, 3, "-200000000000000000.000"},
               {123456.789, 4, 2, "123500.00"},
               {1.5, 18, 99, "1.500000000000000000"}};
  for (const auto& f : fixed) EXPECT_EQ(FloatToStrFixed(f.value, f.t1, f.t2), f.text) << f.value;

  // The shift count wraps at 64, so 65 shifts by 1. The right shift fills with zeros: -1 shifted
  // by 60 leaves four one bits, 15.
  EXPECT_EQ(BitShl(1, 65), 2);
  EXPECT_EQ(BitShr(-1, 60), 15);
  EXPECT_EQ(BitShl(1, 63), INT64_MIN);
}

TEST(ScriptGlobals, Dates) {
  const TDateTime may1 = EncodeDate(2024, 5, 1);
  EXPECT_EQ(ISO8601ToDateTime("2024-05-01", false), may1);
  EXPECT_EQ(ISO8601ToDateTime("01.05.2024", false), may1);
  EXPECT_DOUBLE_EQ(ISO8601ToDateTime("01.05.2024 10:00:00", false), may1 + EncodeTime(10, 0, 0, 0));
  // A text without a zone counts as UTC, and a space before the offset reads as a plus: 10:00 at
  // 03:00 is 07:00 UTC. The fraction .5 means 500 milliseconds.
  struct {
    const char* text;
    TDateTime utc;
  } iso[] = {
      {"2024-05-01T10:00:00 03:00", may1 + EncodeTime(7, 0, 0, 0)},
      {"2024-05-01T10:00:00+03:00", may1 + EncodeTime(7, 0, 0, 0)},
      {"2024-05-01T10:00:00-0130", may1 + EncodeTime(11, 30, 0, 0)},
      {"2024-05-01T10:00:00Z", may1 + EncodeTime(10, 0, 0, 0)},
      {"2024-05-01T10:00:00.5", may1 + EncodeTime(10, 0, 0, 500)},
      {"2024-05-01T10:00", may1 + EncodeTime(10, 0, 0, 0)},
  };
  for (const auto& c : iso) {
    EXPECT_NEAR(ISO8601ToDateTime(c.text, true), c.utc, 1e-9) << c.text;
    // With false the same instant comes back in local time. The expected value is worked out
    // through the machine's own zone, so the test holds in any zone; rounding to whole
    // milliseconds removes the error of day fractions held in a double.
    const auto ms = std::llround((c.utc - kUnixDateDelta) * kMsPerDay);
    EXPECT_NEAR(ISO8601ToDateTime(c.text, false), UnixToLocalDateTime(ms / 1000, int(ms % 1000)),
                1e-9)
        << c.text;
  }
  for (const char* bad : {"2024-13-01T10:00:00", "2024-05-01X", "yesterday", "2024-05-01T25:00",
                          "2024-05-01T10:00:00+3", ""}) {
    // The exception is caught by hand because its message, which must quote the refused text, is
    // compared too.
    try {
      ISO8601ToDateTime(bad, true);
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Ошибка преобразования даты/времени: " + std::string(bad));
    }
  }
  EXPECT_THROW(ISO8601ToDateTime("2024-02-30", false), EConvertError);
  EXPECT_THROW(ISO8601ToDateTime("31.02.2024", false), EConvertError);

  // Only a bare date is accepted here: a time after it gives the fallback, just as an impossible
  // day does.
  EXPECT_EQ(StrToDateOr("01.05.2024", -1), may1);
  EXPECT_EQ(StrToDateOr("01.05.2024 10:00", -1), -1);
  EXPECT_EQ(StrToDateOr("32.05.2024", -1), -1);
  EXPECT_DOUBLE_EQ(StrToDateTimeOr("01.05.2024 10:00:00", -1), may1 + EncodeTime(10, 0, 0, 0));
  EXPECT_EQ(StrToDateTimeOr("abc", -7), -7);

  EXPECT_EQ(DaysInAMonth(2024, 2), 29);
  EXPECT_EQ(DaysInAMonth(2023, 2), 28);
  EXPECT_EQ(DaysInAMonth(2023, 12), 31);
  EXPECT_THROW(DaysInAMonth(2023, 0), EConvertError);
  EXPECT_THROW(DaysInAMonth(2023, 13), EConvertError);
}

TEST(ScriptGlobals, FilesAndHost) {
  // The directory comes without its closing slash and the path with it, except at the root, where
  // both are "/". A dot in a folder name starts no extension, and of several dots the last one
  // counts.
  struct {
    const char* path;
    const char* name;
    const char* dir;
    const char* filePath;
    const char* ext;
  } parts[] = {{"/a/b.c/d.txt", "d.txt", "/a/b.c", "/a/b.c/", ".txt"},
               {"/a/b.c/d", "d", "/a/b.c", "/a/b.c/", ""},
               {"d.tar.gz", "d.tar.gz", "", "", ".gz"},
               {"/x", "x", "/", "/", ""}};
  for (const auto& p : parts) {
    EXPECT_EQ(ExtractFileName(p.path), p.name);
    EXPECT_EQ(ExtractFileDir(p.path), p.dir);
    EXPECT_EQ(ExtractFilePath(p.path), p.filePath);
    EXPECT_EQ(ExtractFileExt(p.path), p.ext);
  }
  EXPECT_EQ(ChangeFileExt("/a.b/c.txt", ".xml"), "/a.b/c.xml");
  EXPECT_EQ(ChangeFileExt("/a.b/c", ".xml"), "/a.b/c.xml");

  testkit::TempDir dir;
  dir.Write("meminfo",
            "MemTotal:       16309588 kB\nMemFree:  1 kB\nMemAvailable:    8123456 kB\n");
  // Available memory comes before the total. A file that cannot be found leaves both blank instead
  // of throwing.
  EXPECT_EQ(HardwareInfo(dir.File("meminfo")), "RAM(8123456,16309588), HDD(?)");
  EXPECT_EQ(HardwareInfo(dir.File("none")), "RAM(,), HDD(?)");
  EXPECT_EQ(OSVersion(dir.File("none")), "");
  EXPECT_EQ(OSVersion(dir.File("meminfo")).substr(0, 8), "MemTotal");
  EXPECT_TRUE(FileExists(dir.File("meminfo")));
  EXPECT_FALSE(FileExists(dir.Path()));
  EXPECT_FALSE(FileExists(dir.File("none")));
  EXPECT_EQ(CurrentPath().back(), '/');
}

TEST(ScriptGlobals, FoldersUnderTheProgramDirectory) {
  testkit::TempDir dir;
  // This must come before the first InQueueFolder call, since it points the program directory at
  // the temporary one.
  TEST_ResetLog(dir.Path() + "/");
  EXPECT_EQ(InQueueFolder("app.x", "svc"), dir.Path() + "/htdata-in/app.x/svc/");
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() + "/htdata-in/app.x/svc").c_str(), &st), 0);
  // The call itself creates the folder, open to its owner only; the mask strips the file type bits
  // from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Each argument must be a single plain folder name, so dots alone, a slash, a space or an empty
  // name is refused in either position.
  for (const char* bad : {"..", ".", "a/b", "", "a b"}) {
    EXPECT_THROW(InQueueFolder(bad, "svc"), Exception) << bad;
    EXPECT_THROW(InQueueFolder("app", bad), Exception) << bad;
  }
}

}  // namespace
}  // namespace morvanta
