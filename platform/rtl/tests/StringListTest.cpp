#include "platform/rtl/StringList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using Items = std::vector<std::string>;

TStringList Of(const Items& items) {
  TStringList list;
  for (const std::string& s : items) list.Add(s);
  return list;
}

std::string Show(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

TEST(StringList, TextSplitsAtLineFeeds) {
  struct Case {
    std::string text;
    Items items;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {" x = 1 \n", {" x = 1 "}},
  };
  for (const Case& c : cases) {
    TStringList list;
    list.Add("stale");
    list.SetText(c.text);
    EXPECT_EQ(list.Items(), c.items) << "text \"" << Show(c.text) << "\"";
  }
  EXPECT_EQ(Of({"a", "", "b"}).Text(), "a\r\n\r\nb\r\n");
  EXPECT_EQ(Of({}).Text(), "");
}

TEST(StringList, CommaTextQuotesWhatWouldNotReadBack) {
  struct Case {
    Items items;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"a", "b"}, "a,b"},
      {{"a b", "c"}, "\"a b\",c"},
      {{"x\"y"}, "\"x\"\"y\""},
      {{"a,b"}, "\"a,b\""},
      {{"a", ""}, "a,"},
      {{"", "a"}, ",a"},
      {{"tab\there"}, "\"tab\there\""},
      {{"\xd0\x96"}, "\xd0\x96"},
  };
  for (const Case& c : cases) {
    TStringList list = Of(c.items);
    EXPECT_EQ(list.CommaText(), c.text);
    TStringList back;
    back.SetCommaText(c.text);
    EXPECT_EQ(back.Items(), c.items) << "text " << c.text;
  }
}

TEST(StringList, CommaTextReadsLooseInput) {
  struct Case {
    std::string text;
    Items items;
  };
  const Case cases[] = {
      {"a b", {"a", "b"}},  // a space separates too
      {" a , b ", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {"a, ", {"a"}},  // only a delimiter right at the end adds an empty item
      {"\"a\"b,c", {"a", "b", "c"}},
      {"\"open, never closed", {"open, never closed"}},
      {"\"\"", {""}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    TStringList list;
    list.SetCommaText(c.text);
    EXPECT_EQ(list.Items(), c.items) << "text [" << c.text << "]";
  }
}

TEST(StringList, DelimitedTextUsesTheListsCharacters) {
  TStringList list;
  list.Delimiter = ";";
  list.QuoteChar = '\'';
  list.SetDelimitedText("a;'b;c';'it''s'");
  EXPECT_EQ(list.Items(), (Items{"a", "b;c", "it's"}));
  EXPECT_EQ(list.DelimitedText(), "a;'b;c';'it''s'");
  EXPECT_EQ(list.CommaText(), "a,b;c,it's");
  EXPECT_EQ(list.Delimiter, ";") << "CommaText leaves the list's own characters alone";
  list.SetCommaText("x,y");
  EXPECT_EQ(list.Delimiter, ";");

  // A character of several bytes splits only where it stands whole.
  TStringList broken;
  broken.Delimiter = "¦";
  broken.StrictDelimiter = true;
  broken.SetDelimitedText("a¦b¦¦\xC2|c¦");
  EXPECT_EQ(broken.Items(), (Items{"a", "b", "", "\xC2|c", ""}));
  EXPECT_EQ(broken.DelimitedText(), "a¦b¦¦\xC2|c¦");
  broken.SetStrings(1, "b¦d");
  EXPECT_EQ(broken.DelimitedText(), "a¦\"b¦d\"¦¦\xC2|c¦");
}

TEST(StringList, NamesAndValues) {
  TStringList list = Of({"a=1", "B=2=3", "plain", "=x", "b=shadowed"});
  EXPECT_EQ(list.Names(1), "B");
  EXPECT_EQ(list.ValueFromIndex(1), "2=3");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.ValueFromIndex(2), "");
  EXPECT_EQ(list.Values(""), "x");
  EXPECT_EQ(list.Values("b"), "2=3") << "the first item wins, ignoring case";
  EXPECT_EQ(list.Values("plain"), "") << "an item without separator has no name";
  EXPECT_EQ(list.IndexOfName("missing"), -1);

  list.SetValues("A", "5");
  list.SetValues("new", "v");
  list.SetValues("b", "");
  EXPECT_EQ(list.Items(), (Items{"A=5", "plain", "=x", "b=shadowed", "new=v"}));
  list.SetValues("gone", "");
  EXPECT_EQ(list.Count(), 5);

  list.CaseSensitive = true;
  EXPECT_EQ(list.Values("a"), "");
  list.NameValueSeparator = ':';
  list.SetValues("k", "v=w");
  EXPECT_EQ(list.Values("k"), "v=w");
  EXPECT_EQ(list.Strings(5), "k:v=w");
}

TEST(StringList, SortedListKeepsOrderAndOneCopy) {
  TStringList list = Of({"pear", "Apple", "banana", "apple"});
  list.SetSorted(true);
  EXPECT_EQ(list.Items(), (Items{"Apple", "apple", "banana", "pear"})) << "sorting keeps both";
  list.Delete(1);
  EXPECT_EQ(list.Add("Cherry"), 2);
  EXPECT_EQ(list.Add("BANANA"), 1) << "a duplicate is not added";
  EXPECT_EQ(list.Add("_x"), 0) << "letters fold to lower case";
  EXPECT_EQ(list.Items(), (Items{"_x", "Apple", "banana", "Cherry", "pear"}));
  EXPECT_EQ(list.IndexOf("CHERRY"), 3);
  EXPECT_EQ(list.IndexOf("cherr"), -1);
  EXPECT_THROW(list.Insert(0, "z"), EListError);
  EXPECT_THROW(list.SetStrings(0, "z"), EListError);

  list.SetValues("apple", "red");
  EXPECT_EQ(list.Items(), (Items{"_x", "Apple", "apple=red", "banana", "Cherry", "pear"}));

  TStringList exact;
  exact.CaseSensitive = true;
  exact.SetSorted(true);
  for (const char* s : {"b", "B", "a", "b"}) exact.Add(s);
  EXPECT_EQ(exact.Items(), (Items{"B", "a", "b"}));
  EXPECT_EQ(exact.IndexOf("A"), -1);
}

TEST(StringList, BadIndexIsAListError) {
  TStringList list = Of({"a", "b"});
  try {
    list.Strings(5);
    FAIL() << "no exception";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (5)");
  }
  EXPECT_THROW(list.Strings(-1), EListError);
  EXPECT_THROW(list.Strings(2), EListError);
  EXPECT_THROW(list.Delete(2), EListError);
  EXPECT_THROW(list.Insert(3, "x"), EListError);
  EXPECT_THROW(list.Names(2), EListError);
  list.Insert(2, "c");
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\n");
}

TEST(StringList, FilesDropTheBomAndWriteCrLf) {
  testkit::TempDir dir;
  dir.Write("in.txt", "\xEF\xBB\xBFk=v\nx\r\n");
  TStringList list;
  list.LoadFromFile(dir.File("in.txt"));
  EXPECT_EQ(list.Items(), (Items{"k=v", "x"}));
  list.SaveToFile(dir.File("out.txt"));
  EXPECT_EQ(dir.Read("out.txt"), "k=v\r\nx\r\n");
}

}  // namespace
}  // namespace morvanta
