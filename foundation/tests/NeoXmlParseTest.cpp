/*
 * Loads and saves XML through TXmlDocument and compares the results with fixed tables, with slow
 * reference writers kept here and with the tree libxml2 reads. The parse tables go through
 * LoadOutcome, which turns a load into one string of tree and error, so a failed load is checked
 * for what it left behind as well as for its message. The writing tests build a tree, save it to a
 * stream and to a string, and check each form on its own, because the two escape differently.
 * Random tests use fixed seeds, so a failing round comes back on the next run. Several tests pick
 * from kLoaders by index, so the order of that table matters to them.
 */
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NeoIO.h"
#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/tests/XmlTestUtil.h"
#include "platform/rtl/Streams.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using namespace std::string_view_literals;
using xmltest::Dump;
using xmltest::ErrorOf;
using xmltest::Esc;

// A load that throws nothing is expected to give an empty error string, so success and failure
// rows share one comparison.
const char kOk[] = "";
const char kInvalid[] = "EXmlException: Invalid XML data";
const char kEmptyName[] = "EXmlException: Empty tag or attribute name";
const char kFloating[] = "EXmlException: Floating attribute with no value";
// The argument must be a string literal, since it is joined to the message at compile time. Here
// it is the length of the input plus one: "<a><b/>" has 7 bytes and fails at 8.
#define CUT_AT(position) "EXmlException: Invalid XML data at " position
// Expands to the same text as CUT_AT; the two names tell a reader of the tables whether the input
// ended early or a character was refused.
#define BAD_AT(position) "EXmlException: Invalid XML data at " position
// The tail carries both names, the closing parenthesis and the position, which is that of the
// first byte of the closing name. In "<a><b>t</a>" the closing "a" is byte 10, hence "a vs b) at
// 10".
#define MISMATCH(tail) "EXmlException: Closing tag name does not match opening tag (" tail

// What a document with untouched Version and Encoding writes first. The line break belongs to it
// in the unformatted form too, so the expected texts start with this whole string.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Hands out its bytes a few at a time, as a socket or pipe would.
class ChunkedStream : public TStream {
 public:
  // The chunk must be above zero; with zero, Read would report the end of the data at once.
  ChunkedStream(std::string data, int64_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  int64_t Read(void* buffer, int64_t count) override {
    // The smallest of the three limits wins. With chunk 3 and 7 bytes of data, a caller asking for
    // 100 gets 3, 3, 1 and then 0. After a seek past the end the last term is negative, which the
    // next line turns into an end of data.
    int64_t n = std::min({count, chunk_, static_cast<int64_t>(data_.size()) - pos_});
    if (n <= 0) return 0;
    std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }
  // Accepts nothing: the class is a source for loads, and a Write reports zero bytes taken.
  int64_t Write(const void*, int64_t) override { return 0; }
  // An offset from the beginning is used as it comes. The result is not clamped to the data, so a
  // position past the end is kept and shows up as an empty Read.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == TSeekOrigin::soCurrent) offset += pos_;
    if (origin == TSeekOrigin::soEnd) offset += static_cast<int64_t>(data_.size());
    pos_ = offset;
    return pos_;
  }

 private:
  std::string data_;
  int64_t chunk_;
  int64_t pos_ = 0;
};

// Counts the writes it is given.
class CountingStream : public TMemoryStream {
 public:
  // Counts calls, not bytes, before passing the data on, so a test can tell one large write from
  // several pieces.
  int64_t Write(const void* buffer, int64_t count) override {
    ++writes;
    return TMemoryStream::Write(buffer, count);
  }
  int writes = 0;
};

// The outcome of a load as "dump | error", so a table row compares both.
using Loader = std::function<void(TXmlDocument&, std::string_view)>;

// The document starts with a named root, a child and an attribute, so anything a load fails to
// clear appears in the dump as "previous" or "stale". The dump is taken after the load has
// returned or thrown and thus shows the partial tree of a failed one. For "<a><!ab" the result is
// "a | EXmlException: Invalid XML data".
std::string LoadOutcome(const Loader& load, std::string_view input) {
  TXmlDocument doc;
  doc.Root()->SetName("previous");
  doc.Root()->AddChild("stale")->SetAttribute("k", "v");
  std::string error = ErrorOf([&] { load(doc, input); });
  return Dump(*doc.Root()) + " | " + error;
}

// The same bytes through the string, a stream read from a later position and
// a stream that hands out three bytes at a time: all must agree.
const struct {
  const char* name;
  // Tests use index 0 as the string loader, index 2 as the slow stream and the indexes from 1 up
  // as the stream loaders. A new entry belongs at the end.
  Loader load;
} kLoaders[] = {
    {"string", [](TXmlDocument& d, std::string_view in) { d.LoadFromString(in); }},
    {"stream at 4",
     [](TXmlDocument& d, std::string_view in) {
       // The four bytes of "<z/>" lie before the position the load must start from. Read by
       // mistake, they would shift the positions in the error messages by four.
       TStringStream s("<z/>" + std::string(in));
       s.SetPosition(4);
       d.LoadFromStream(s);
     }},
    {"3-byte reads",
     [](TXmlDocument& d, std::string_view in) {
       // Three bytes at a time split markup, references and UTF-8 sequences across reads, so a
       // loader that takes a short read for the end of the data fails here.
       ChunkedStream s(std::string(in), 3);
       d.LoadFromStream(s);
     }},
};

struct ParseCase {
  // Rows built from plain literals end at the first NUL byte, because the view measures them as C
  // strings. Input that holds a NUL needs the "sv" suffix, as in the byte order mark cases.
  std::string_view input;
  // A dump is the name, then attributes in brackets, the value after "=" in quotes and children in
  // braces, separated by semicolons: a[x=1]{b;c="t"}. Parts that are empty are left out, and an
  // unnamed empty root gives an empty string.
  const char* dump;
  const char* error;
};

// Rows with an error still name a tree: the part read before it. A later root tag does not start
// afresh but adds to the same root. In <a x="1"><b/></a><c y="2" x="3"><d/></c> the root is
// renamed to c, x keeps its place and becomes 3, y is appended and d joins b, which gives
// c[x=3,y=2]{b;d}.
const ParseCase kParseCases[] = {
    {"<a/>", "a", kOk},
    {"<a></a>", "a", kOk},
    {"<a>text</a>", R"(a="text")", kOk},
    {R"(<a x="1" y='2'/>)", "a[x=1,y=2]", kOk},
    {"<a><b/><c>t</c></a>", R"(a{b;c="t"})", kOk},
    {"<?xml version=\"1.0\"?>\r\n<a/>", "a", kOk},
    {"junk<a/>tail", "a", kOk},
    {"<a> x </a>", R"(a=" x ")", kOk},
    {"", "", kOk},
    {" \r\n", "", kOk},
    // The declaration alone: two characters must follow it.
    {"<?xml version=\"1.0\"?>", "", kInvalid},
    {"<?xml version=\"1.0\"?>\r\n", "", kOk},

    // Whitespace is text: the first run of a childless element is its value.
    {"<r>\n<c/>\n</r>", R"(r="\n"{c})", kOk},
    {"<r>\r\n  <c/>\r\n</r>\r\n", R"(r="\r\n  "{c})", kOk},
    {"<r><a/>x<b/>y</r>", "r{a;b}", kOk},
    {"<r>x<a/></r>", R"(r="x"{a})", kOk},

    // Comments and processing instructions.
    {"<a><!-- c --></a>", "a", kOk},
    {"<a>x<!--c-->y</a>", R"(a="xy")", kOk},  // comments and CDATA do not split a value
    {"<a>&lt;<!--c-->&gt;<![CDATA[&amp;]]>z&am<!---->p;</a>", R"(a="<>&amp;z&amp;")", kOk},
    {"<a>x<?p?>y</a>", R"(a="xy")", kOk},
    {"<a/><!--c-->", "a", kOk},
    {"<a/><?p?>", "a", kInvalid},  // fewer than two characters after the ">"
    {"<a/><?p?>\r\n", "a", kOk},
    {"<a/><?p", "a", kInvalid},
    {"<a><!-x--></a>", "a", kOk},
    {"<a><!---></a>", "a", kOk},        // "-->" searched from after "<!-"
    {"<a><!--></a>--></a>", "a", kOk},  // so "<!-->" does not close
    {"<a><!-- x", "a", kInvalid},
    {"<a><!ab", "a", kInvalid},
    {"<!DOCTYPE a><a/>", "", kInvalid},

    // CDATA is taken as written.
    {"<a><![CDATA[<b>&amp;</b>]]></a>", R"(a="<b>&amp;</b>")", kOk},
    {"<a><![CDATA[&lt;]]>&lt;</a>", R"(a="&lt;<")", kOk},
    {"<a><![CDATA[x]]y]]></a>", R"(a="x]]y")", kOk},
    {"<a><![CDATA[</a>]]></a>", R"(a="</a>")", kOk},
    {"<a><b/><![CDATA[x]]></a>", "a{b}", kOk},
    // An unclosed section is an error at the end of the text.
    {"<a><![CDATA[xy", "a", CUT_AT("15")},
    {"<a><![CDATA[x", "a", kInvalid},
    {"<a><![CDATA[x]]>", "a", CUT_AT("17")},  // a "]]>" that ends the text does not end CDATA
    {"<a/><![CDATA[x]]>", "a", CUT_AT("18")},
    {"<a/><![CDATA[x]]> ", "a", kOk},
    {"<a><![cdata[x]]></a>", "a", kInvalid},

    // References.
    {"<a>&amp;&lt;&gt;&quot;&apos;&nbsp;</a>", "a=\"&<>\"'\xC2\xA0\"", kOk},
    {"<a>&amp;lt;&#38;lt;</a>", R"(a="&lt;&lt;")", kOk},
    {"<a>&#65;&#x41;&#xe9;&#xE9;&#1234;&#x1F600;&#x10FFFF;</a>",
     "a=\"AA\xC3\xA9\xC3\xA9\xD3\x92\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", kOk},
    {"<a>&#9;&#10;&#13;&#2;&#1;&#31;&#32;&#127;</a>", R"(a="\t\n\r\x02\x01\x1F \x7F")", kOk},
    {"<a>&#0;&#xD800;&#xDFFF;&#x110000;&#99999999999999999999;</a>",
     R"(a="&#0;&#xD800;&#xDFFF;&#x110000;&#99999999999999999999;")", kOk},
    {"<a>&foo;&AMP;&amp&#65&#;&#x;&#xG;&#-1;& x&</a>",
     R"(a="&foo;&AMP;&amp&#65&#;&#x;&#xG;&#-1;& x&")", kOk},

    // Attributes.
    {R"(<a x="&lt;&#65;&amp;amp;" y='&quot;&apos;'/>)", R"(a[x=<A&amp;,y="'])", kOk},
    {R"(<a x='"' y="'"/>)", R"(a[x=",y='])", kOk},
    {R"(<a x="a b/>=c<"/>)", "a[x=a b/>=c<]", kOk},
    {"<a x=\"1\r\n2\" y=\"3\t4\"/>", R"(a[x=12,y=3\t4])", kOk},
    {R"(<a x="1" x="2"/>)", "a[x=2]", kOk},
    {R"(<a x='1'y='2'/>)", "a[x=1,y=2]", kOk},
    {R"(<a x="1">t</a>)", R"(a[x=1]="t")", kOk},
    {R"(<a  x="1"  />)", "a[x=1]", kOk},
    {"<r\r\n  x=\"1\"><c\r\n  y=\"2\"/></r>", "r[x=1]{c[y=2]}", kOk},
    {"<a x\n=\"1\"/>", "a[x=1]", kOk},
    {"<a x\r\ny\nz=\"1\" b\n=\"&am\np;\"/>", "a[xyz=1,b=&]", kOk},  // line breaks go first
    {"<\na/>", "a", kOk},
    {"<a\tx=\"1\"/>", "", kInvalid},  // a TAB is a name character
    {R"(<a x ="1"/>)", "a", kInvalid},
    {R"(<a x= "1"/>)", "a", kInvalid},
    {R"(<a x=1/>)", "a", kInvalid},
    {R"(<a ="1"/>)", "a", kEmptyName},
    {R"(<a="1"/>)", "", kInvalid},
    {R"(<a "x"/>)", "a", kInvalid},
    {R"(<a x="1" y></a>)", "a[x=1]", kOk},
    {R"(<a y>t</a>)", R"(a="t")", kOk},
    {R"(<a x="1" y/>)", "a[x=1]", kFloating},
    {R"(<a x="1"/ >)", "a[x=1]", kInvalid},
    {"< a/>", "", kInvalid},
    {R"(<a x="1")", "a[x=1]", kInvalid},
    {R"(<a x="1)", "a", kInvalid},
    {"<ab", "", kInvalid},

    // A "<" among the last two bytes.
    {"<", "", kInvalid},
    {"<a", "", kInvalid},
    {"<a>x<", "a", kInvalid},
    {"<a><b", "a", kInvalid},

    // End tags; positions count bytes from 1.
    {"</a>", "", kInvalid},
    {"<a/></a>", "a", kInvalid},
    {"<a></a", "a", kInvalid},
    {"<a></A>", "a", MISMATCH("A vs a) at 6")},
    {"<a></a >", "a", MISMATCH("a  vs a) at 6")},
    {"<a><b>t</a>", R"(a{b="t"})", MISMATCH("a vs b) at 10")},
    {"<д></Д>", "д", MISMATCH("Д vs д) at 7")},

    // Open at the end (a document cut short); more after the root.
    {"<a><b>text", "a{b}", CUT_AT("11")},
    {"<a><b/>", "a{b}", CUT_AT("8")},
    {"<a><b/></a> \r\n", "a{b}", kOk},
    {R"(<a x="1"><b/></a><c y="2" x="3"><d/></c>)", "c[x=3,y=2]{b;d}", kOk},
    {"<a>1</a><a>2</a>", R"(a="2")", kOk},

    // Names are taken raw, but for characters no XML name holds (they would
    // be written back as other markup); the position is that character's.
    {"<a:b_c-d.e1 f.g-h_i:j=\"1\"/>", "a:b_c-d.e1[f.g-h_i:j=1]", kOk},
    {"<a:b&amp;/>", "", BAD_AT("5")},
    {"<a<b/>", "", BAD_AT("3")},
    {"<\r!a/>", "", BAD_AT("3")},
    {"<a><b\x01/></a>", "a", BAD_AT("6")},
    {"<a><\r\nb?c/></a>", "a", BAD_AT("8")},
    {"<a x<y=\"1\"/>", "a", BAD_AT("5")},
    {"<a x=\"1\" y!=\"2\"/>", "a[x=1]", BAD_AT("11")},
    {"<a y?>t</a>", R"(a="t")", kOk},  // a word the tag drops is not a name
    {"<данные ключ=\"é\">ж\xC2\xA0</данные>", "данные[ключ=é]=\"ж\xC2\xA0\"", kOk},
    {"<a>]]>></a>", R"(a="]]>>")", kOk},
};

TEST(XmlParse, ConformanceTable) {
  for (const ParseCase& c : kParseCases) {
    // Built in the same layout as LoadOutcome, so a wrong tree and a wrong message both fail the
    // one comparison.
    std::string expected = std::string(c.dump) + " | " + c.error;
    for (const auto& loader : kLoaders) {
      EXPECT_EQ(LoadOutcome(loader.load, c.input), expected)
          << "input \"" << Esc(c.input) << "\" via " << loader.name;
    }
  }
}

// Start tags read two ways must agree: with one space after the element's
// name and after each closed value the parser reads them straight; with a line
// break there (the same tree, the same positions) it takes the general way.
// Random tags of good and broken shapes, also past the 16 attributes from
// which names are indexed, and a second root that adds to the first one.
// Once a value or tag is left open, what follows is read in another sense
// and gets plain spaces.
TEST(XmlParse, StraightAndGeneralTagReadingsAgree) {
  // Good names stand beside ones that must fail: refused characters, a TAB, an empty name. The
  // last is longer than sixteen bytes, so it does not fit one step of the name scan.
  const std::string_view kElementNames[] = {
      "a", "ab", "x:y", "n_a-m.e1", "данные", "a!b", "a<b", "", "a\tb", "a-name-longer-than-16"};
  // "x" is listed twice to make repeated attributes likelier, since a repeat must overwrite the
  // earlier value in both readings.
  const std::string_view kAttributeNames[] = {"x", "y",  "x",   "id", "a:b",
                                              "",  "q!", "y z", "=",  "attribute-name-of-24-byt"};
  // Covers references, a line break that is dropped, an unknown or unfinished reference, and both
  // quote characters, which may end the value early depending on the quote drawn around it.
  const std::string_view kValues[] = {
      "",    "1",   "a b", "&lt;&amp;", "x\r\ny", "&#65;&#0;", "'", "\"", "\xC3\xA9&nbsp;",
      ">/=", "&amp"};
  // The two proper endings are listed twice so that enough tags get past this point. The others
  // leave the tag open, add a word without a value or put a space inside "/>".
  const std::string_view kEnds[] = {">", ">", "/>", "/>", "/ >", "/", " y>", " y/>", "\"", ""};
  std::mt19937 rng(78);
  // A plain remainder is used because the numbers of mt19937 are fixed by the C++ standard, while
  // those of its distributions are not; the cases are then the same on each platform. The argument
  // must not be zero.
  auto below = [&](size_t n) { return size_t(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    std::string straight, general;
    auto both = [&](std::string_view s) {
      straight += s;
      general += s;
    };
    // True while both texts are certain to be read in the same sense. Once false it stays false
    // for the rest of the round, second root included.
    bool inStep = true;
    // The space and the line break are both one byte, so a position in an error message is the
    // same for the two texts. A "\r\n" here would break that.
    auto separator = [&] {
      straight += ' ';
      general += inStep ? '\n' : ' ';
    };
    const size_t roots = 1 + below(2);
    for (size_t r = 0; r < roots; ++r) {
      const std::string_view name = kElementNames[below(std::size(kElementNames))];
      both("<");
      both(name);
      // One tag in eight gets 17 to 20 attributes, which is past the 16 from which names are
      // indexed; the rest get 0 to 4.
      const size_t attributes = below(8) == 0 ? 17 + below(4) : below(5);
      bool closed = false;  // the last thing read is a closed value
      for (size_t i = 0; i < attributes; ++i) {
        // A line break may replace the space only after a name or a closed value. After an empty
        // name it would not do: line breaks are dropped from tags, so "<\nx" starts a name where
        // "< x" is an error.
        if ((i == 0 && !name.empty()) || closed)
          separator();
        else
          both(" ");
        // An extra space or line break goes into both texts, so tags with more than a single
        // separator are compared as well.
        if (below(12) == 0) both(below(2) ? " " : "\r\n");
        // With at least 17 draws from 24 names, repeats are nearly certain, so the indexed lookup
        // has to find earlier attributes and not just add new ones.
        if (attributes > 16)
          both("n" + std::to_string(below(24)));
        else
          both(kAttributeNames[below(std::size(kAttributeNames))]);
        both(below(15) == 0 ? " =" : "=");
        const char* quote = below(2) ? "\"" : "'";
        const std::string_view value = kValues[below(std::size(kValues))];
        // One value in twenty lacks its opening quote and one in twenty-five its closing one; the
        // two are drawn independently.
        const bool opened = below(20) != 0;
        if (opened) both(quote);
        both(value);
        closed = below(25) != 0;
        if (closed) both(quote);
        // A value holding its own quote character ends there, and the rest is read as markup. The
        // value ' in single quotes gives three in a row: the second closes and the third is left
        // over.
        if (!opened || !closed || value.find(quote[0]) != std::string_view::npos) inStep = false;
      }
      // Space before the end of the tag follows the same rule as above: it may differ between the
      // texts only right after a name or a closed value.
      if ((attributes == 0 && !name.empty()) || closed) {
        if (below(3) == 0) separator();
      }
      const std::string_view end = kEnds[below(std::size(kEnds))];
      both(end);
      // Without a ">" the tag stays open, and a second root written after it is read as more of
      // this tag.
      if (!end.ends_with('>')) inStep = false;
      // Content and an end tag are added only where the start tag leaves the element open; after
      // "/>" the end tag would match nothing.
      if (end == ">" || end == " y>") {
        if (below(2)) both("<c k=\"v\"/>t");
        both("</");
        both(name);
        both(">");
      }
    }
    // There is no expected tree here: the test asks for agreement alone, on the tree as well as on
    // the error and its position. The right results themselves are the business of the conformance
    // table.
    EXPECT_EQ(LoadOutcome(kLoaders[0].load, straight), LoadOutcome(kLoaders[0].load, general))
        << "input \"" << Esc(straight) << "\"";
  }
}

struct MarkCase {
  // Written with the "sv" suffix in the table, because the UTF-16 and UTF-32 rows contain NUL
  // bytes that would otherwise cut them short.
  std::string_view input;
  // The value Encoding must have after the load, including loads that end in an error.
  const char* encoding;
  const char* dump;
  std::string error;
};

TEST(XmlParse, ByteOrderMarks) {
  // The four-byte marks are told from the two-byte ones by their zeros: FF FE followed by "<" is
  // UTF-16, FF FE 00 00 is UTF-32. Positions in messages leave the mark out, so the "b" in the
  // marked "<a></b>" is at 6, not 9. Two bytes of the UTF-8 mark alone are no mark and are skipped
  // like other text before the root.
  const MarkCase cases[] = {
      {""sv, "UTF-8", "", kOk},
      {"\xEF\xBB\xBF<a/>"sv, "UTF-8", "a", kOk},
      {"\xEF\xBB\xBF"sv, "UTF-8", "", kOk},
      {"\xEF\xBB<a/>"sv, "UTF-8", "a", kOk},
      {"\xEF\xBB\xBF<a></b>"sv, "UTF-8", "a", MISMATCH("b vs a) at 6")},
      {"\xEF\xBB\xBF<a>"sv, "UTF-8", "a", CUT_AT("4")},
      {"\xFF\xFE<\0a\0/\0>\0"sv, "UTF-16", "", "Exception: UTF-16 encoding not supported"},
      {"\xFE\xFF\0<\0a\0/\0>"sv, "UTF-16BE", "", "Exception: UTF-16BE encoding not supported"},
      {"\xFF\xFE\0\0<\0\0\0"sv, "UTF-32", "", "Exception: UTF-32 encoding not supported"},
      {"\0\0\xFE\xFF\0\0\0<"sv, "UTF-32BE", "", "Exception: UTF-32BE encoding not supported"},
      // Missing bytes of the four count as zero.
      {"\xFF\xFE"sv, "UTF-32", "", "Exception: UTF-32 encoding not supported"},
  };
  for (const MarkCase& c : cases) {
    // Starting at 1 relies on the string loader being first in kLoaders.
    for (size_t i = 1; i < std::size(kLoaders); ++i) {  // the stream loaders
      TXmlDocument doc;
      doc.Root()->SetName("previous");
      doc.Root()->AddChild("stale");
      // No row expects this value, so a load that leaves Encoding untouched is caught, also when
      // the encoding is refused or the input is empty.
      doc.Encoding = "before";
      std::string error = ErrorOf([&] { kLoaders[i].load(doc, c.input); });
      EXPECT_EQ(Dump(*doc.Root()) + " | " + doc.Encoding + " | " + error,
                std::string(c.dump) + " | " + c.encoding + " | " + c.error)
          << "input \"" << Esc(c.input, true) << "\" via " << kLoaders[i].name;
    }
  }
}

TEST(XmlParse, LoadingReplacesTheWholeTree) {
  TXmlDocument doc;
  // Leaves an attribute and two levels of children behind, none of which may show in the second
  // tree.
  doc.LoadFromString(R"(<a x="1"><b><c/></b></a>)");
  doc.LoadFromString("<d/>");
  EXPECT_EQ(Dump(*doc.Root()), "d");
  EXPECT_EQ(doc.Root()->Level(), 0);
}

// The text to load may be part of the document it replaces.
TEST(XmlParse, LoadsTextHeldByTheSameDocument) {
  // The line break after "p" keeps this tag off the straight reading, and the 2000 letters make
  // the text long enough to need storage of its own in a string.
  const std::string package = "<p\nx=\"1\"><q>" + std::string(2000, 'z') + "</q><s/></p>";
  const std::string expected = "p[x=1]{q=\"" + std::string(2000, 'z') + "\";s}";
  // Each entry returns a view into the document's own storage, so the load must not free or
  // overwrite that storage before it has finished reading. The indexes are used below to put the
  // text in place.
  const std::function<std::string_view(TXmlDocument&)> places[] = {
      [](TXmlDocument& d) { return d.Root()->Value(); },
      [](TXmlDocument& d) { return d.Root()->Name(); },
      [](TXmlDocument& d) { return d.Root()->FindNode("c")->Value(); },
      [](TXmlDocument& d) { return d.Root()->FindNode("c")->GetAttribute("a"); },
      [](TXmlDocument& d) { return std::string_view(d.Encoding); },
  };
  for (size_t i = 0; i < std::size(places); ++i) {
    TXmlDocument doc;
    doc.Root()->SetName("r");
    doc.Root()->SetValue(package);
    doc.Root()->AddChild("c")->SetValue(package);
    doc.Root()->FindNode("c")->SetAttribute("a", package);
    // More nodes with values of their own, so that storage released or reused too early has many
    // chances to disturb the text being read.
    for (int k = 0; k < 50; ++k) doc.Root()->AddChild("filler")->SetValue(std::string(100, 'f'));
    // The name and the encoding hold the text only in the round that reads them from there; the
    // other places are filled in each round.
    if (i == 1) doc.Root()->SetName(package);
    if (i == 4) doc.Encoding = package;
    // The document is built anew in each round, because this call replaces the tree the views
    // point into.
    doc.LoadFromString(places[i](doc));
    EXPECT_EQ(Dump(*doc.Root()), expected) << "place " << i;
  }
}

// Many attributes on one element: each name is still checked against all
// the others, and the work grows with their number, not its square.
TEST(XmlParse, ManyAttributesOnOneElement) {
  // Large enough for a comparison of each name with all earlier ones to be noticed: about 3.2
  // billion comparisons against 80000 lookups. No time is asserted; such a slowdown shows as a
  // very long run.
  const int count = 80000;
  std::string text = "<r";
  for (int i = 0; i < count; ++i)
    text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  // Repeats the first and the last name at the end of the tag, so the lookup must reach both ends
  // of the list.
  text += " a0=\"first\" a79999=\"last\"></r>";
  TXmlDocument doc;
  doc.LoadFromString(text);
  TXmlNode* r = doc.Root();
  // The two repeats add nothing to the count; they replace the values of attributes that are
  // already there.
  ASSERT_EQ(r->AttributeCount(), count);
  EXPECT_EQ(r->GetAttribute("a0"), "first");
  EXPECT_EQ(r->GetAttribute("a40000"), "40000");
  EXPECT_EQ(r->GetAttribute("a79999"), "last");
  // The last index still belongs to a79999: a repeated name keeps its place and is not moved to
  // the end or added again.
  EXPECT_EQ(r->GetAttributeName(count - 1), "a79999");
  // A second root tag adds to the same element.
  doc.LoadFromString(text + "<r a5=\"again\" b=\"new\"/>");
  // Of the two attributes in the second tag, a5 replaces a value and b is new. It therefore lands
  // at index 80000, right after the old ones.
  EXPECT_EQ(doc.Root()->AttributeCount(), count + 1);
  EXPECT_EQ(doc.Root()->GetAttribute("a5"), "again");
  EXPECT_EQ(doc.Root()->GetAttributeName(count), "b");
}

// Every byte in every place of an element or attribute name (names are
// scanned sixteen bytes at a time): control bytes and ASCII punctuation
// other than "-", ".", ":" and "_" are refused where they stand, the rest
// is kept; the bytes that end a name are left out.
TEST(XmlParse, EachByteInANameIsKeptOrRefusedWhereItStands) {
  // These bytes are skipped before the refused set is looked at, although some of them are in both
  // strings.
  const std::string_view stops = " \r\n>/=\"'";
  const std::string_view refused = "!\"#$%&'()*+,/;<=>?@[\\]^`{|}~\x7F";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (stops.find(c) != std::string_view::npos) continue;
    // TAB counts as refused here: unlike a space or a line break, it does not end a name. Bytes
    // from 0x80 up are not refused.
    const bool bad = b < 0x20 || refused.find(c) != std::string_view::npos;
    // Counted from the start of the name, 15 is the last byte of the first sixteen, 16 and 17 open
    // the next step, 31 closes it, and 40 lies in the middle of a third.
    for (size_t before : {0, 1, 7, 15, 16, 17, 31, 40}) {
      const std::string name = std::string(before, 'n') + c + "z";
      for (bool attribute : {false, true}) {
        // "<!" and "<?" open other markup.
        if (!attribute && before == 0 && (c == '!' || c == '?')) continue;
        const std::string head = attribute ? "<r " : "<";
        const std::string text = head + name + (attribute ? "=\"v\"/>" : "/>");
        TXmlDocument doc;
        const std::string error = ErrorOf([&] { doc.LoadFromString(text); });
        if (bad) {
          // Positions count from 1. For an attribute after "<r " with seven letters before the bad
          // byte, that is 3 + 7 + 1 = 11.
          ASSERT_EQ(error, "EXmlException: Invalid XML data at " +
                               std::to_string(head.size() + before + 1))
              << Esc(text);
        } else {
          ASSERT_EQ(error, "") << Esc(text);
          // The name must come back byte for byte. For bytes from 0x80 up this means a lone byte
          // that is not valid UTF-8 is kept as well.
          ASSERT_EQ(attribute ? doc.Root()->GetAttributeName(0) : doc.Root()->Name(), name)
              << Esc(text);
        }
      }
    }
  }
}

// Without the end tags, the text ends with depth elements still open, which is otherwise an error
// of its own.
std::string Nested(int depth, bool closed) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<e>";
  if (closed)
    for (int i = 0; i < depth; ++i) s += "</e>";
  return s;
}

TEST(XmlParse, NestingIsLimitedTo512Levels) {
  TXmlDocument doc;
  EXPECT_EQ(ErrorOf([&] { doc.LoadFromString(Nested(512, true)); }), "");
  TXmlNode* n = doc.Root();
  while (n->FirstChild()) n = n->FirstChild();
  // The root is at level 0, so 512 nested elements put the innermost at level 511.
  EXPECT_EQ(n->Level(), kMaxXmlDepth - 1);

  EXPECT_EQ(ErrorOf([&] { doc.LoadFromString(Nested(513, true)); }), kInvalid);
  // The error has no position, unlike that of a document cut short. It therefore comes from the
  // depth limit and not from the missing end tags.
  EXPECT_EQ(ErrorOf([&] { doc.LoadFromString(Nested(513, false)); }), kInvalid);
  // An empty element counts as a level too, though it closes itself at once: here it would be the
  // 513th.
  EXPECT_EQ(ErrorOf([&] { doc.LoadFromString(Nested(512, false) + "<e/>"); }), kInvalid);
  EXPECT_EQ(ErrorOf([&] { doc.LoadFromString(Nested(100000, false)); }), kInvalid);

  // What the tree can hold and write, the reader refuses past the limit.
  TXmlDocument deep;
  n = deep.Root();
  n->SetName("e");
  // Starts at 1 because the root is already the first level; 511 children make 512 levels.
  for (int i = 1; i < 512; ++i) n = n->AddChild("e");
  EXPECT_EQ(ErrorOf([&] { doc.LoadFromString(deep.SaveToString()); }), "");
  // One level more is accepted by the tree and by SaveToString, yet the text they give cannot be
  // loaded again.
  n->AddChild("e");
  EXPECT_EQ(ErrorOf([&] { doc.LoadFromString(deep.SaveToString()); }), kInvalid);
}

TEST(XmlParse, TruncatedDocumentsNeverCrash) {
  // Holds a comment, a reference in an attribute and in text, a CDATA section and a processing
  // instruction, so that some prefix ends inside each of them. The line break after "?>" supplies
  // the two characters that must follow it.
  const std::string full = kDecl +
                           "<r a=\"1\"><!--c--><b x='&lt;'>t&amp;</b>"
                           "<![CDATA[z]]><c/><?p?>\r\n<d y=\"2\"/></r>";
  // Runs up to and including the full size, so the uncut text is covered by the same checks.
  for (size_t len = 0; len <= full.size(); ++len) {
    std::string prefix = full.substr(0, len);
    std::string viaString = LoadOutcome(kLoaders[0].load, prefix);
    // The slow stream must report the same error at the same position as the string, wherever the
    // text stops.
    std::string viaStream = LoadOutcome(kLoaders[2].load, prefix);
    EXPECT_EQ(viaStream, viaString) << "length " << len;
    // Takes what follows the first separator, which works because no dump of this text contains "
    // | " itself.
    std::string error = viaString.substr(viaString.find(" | ") + 3);
    // Only the whole document (or one cut before its root) loads without error.
    if (len == 0 || len == kDecl.size() || len == full.size()) {
      EXPECT_EQ(error, "") << "length " << len;
    } else {
      // Which of the two messages appears depends on the construct that is cut. If a position is
      // given, it must be the one right after the last byte.
      EXPECT_TRUE(error == kInvalid ||
                  error == "EXmlException: Invalid XML data at " + std::to_string(len + 1))
          << "length " << len << ": " << error;
    }
  }
  // The "z" from the CDATA section does not appear: it comes after a child, and only text before
  // the first child becomes a value.
  EXPECT_EQ(LoadOutcome(kLoaders[2].load, full), R"(r[a=1]{b[x=<]="t&";c;d[y=2]} | )");
  // Cut inside the text of b: what was read stays, the cut text is dropped.
  EXPECT_EQ(LoadOutcome(kLoaders[2].load, full.substr(0, full.find("t&amp;") + 3)),
            "r[a=1]{b[x=<]} | " CUT_AT("73"));
}

TEST(XmlParse, HugeValuesParse) {
  std::string attr;
  for (int i = 0; i < 800000; ++i) attr += "0123456789";  // 8 MB
  std::string text;
  // Seven bytes are read for each pair of characters and three are kept, two for the letter and
  // one for the "&", which gives the 3000000 checked below.
  for (int i = 0; i < 1000000; ++i) text += "\xD0\xB6&amp;";
  TXmlDocument doc;
  doc.LoadFromString("<a x=\"" + attr + "&lt;\">" + text + "</a>");
  EXPECT_EQ(doc.Root()->GetAttribute("x").size(), attr.size() + 1);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(doc.Root()->GetAttribute("x") == attr + "<");
  EXPECT_EQ(doc.Root()->Value().size(), 3000000u);

  // One expected text serves for both forms, since the content has neither an apostrophe nor a
  // no-break space, where they would differ.
  std::string expected = kDecl + "<a x=\"" + attr + "&lt;\">" + text + "</a>";
  std::string viaString = doc.SaveToString();
  EXPECT_TRUE(viaString == expected) << "string form, " << viaString.size() << " bytes";
  TStringStream out;
  doc.SaveToStream(out);
  EXPECT_TRUE(out.DataString() == expected) << "stream form, " << out.DataString().size();
}

struct OutputCase {
  const char* what;
  std::function<void(TXmlDocument&)> build;
  bool formatted;
  // The two forms are listed separately. In text, the stream writes an apostrophe as "&apos;" and
  // a no-break space as it is, while the string keeps the apostrophe and writes "&#160;". In
  // attributes, both escape the apostrophe.
  std::string stream;
  std::string string;
};

void RootWithChild(TXmlDocument& d) {
  d.Root()->SetName("r");
  d.Root()->AddChild("c");
}

// Has a value below a nested child and an attribute on an empty element, so the formatted output
// shows indentation at levels 0, 1 and 2.
void ThreeLevels(TXmlDocument& d) {
  TXmlNode* r = d.Root();
  r->SetName("r");
  r->AddChild("a")->AddChild("b")->SetValue("x");
  r->AddChild("c")->SetAttribute("k", "v");
}

TEST(XmlWrite, ConformanceTable) {
  const OutputCase cases[] = {
      // The empty document is the declaration alone, which reads back as it.
      {"fresh document", [](TXmlDocument&) {}, false, kDecl, kDecl},
      {"fresh document formatted", [](TXmlDocument&) {}, true, kDecl, kDecl},
      {"child", RootWithChild, false, kDecl + "<r><c/></r>", kDecl + "<r><c/></r>"},
      {"child formatted", RootWithChild, true, kDecl + "<r>\r\n  <c/>\r\n</r>\r\n",
       kDecl + "<r>\r\n  <c/>\r\n</r>\r\n"},
      {"three levels", ThreeLevels, false, kDecl + "<r><a><b>x</b></a><c k=\"v\"/></r>",
       kDecl + "<r><a><b>x</b></a><c k=\"v\"/></r>"},
      {"three levels formatted", ThreeLevels, true,
       kDecl + "<r>\r\n  <a>\r\n    <b>x</b>\r\n  </a>\r\n  <c k=\"v\"/>\r\n</r>\r\n",
       kDecl + "<r>\r\n  <a>\r\n    <b>x</b>\r\n  </a>\r\n  <c k=\"v\"/>\r\n</r>\r\n"},
      {"attributes and value",
       [](TXmlDocument& d) {
         d.Root()->SetName("r");
         d.Root()->SetAttribute("a", "1");
         d.Root()->SetAttribute("b", "");
         d.Root()->SetValue("v");
       },
       false, kDecl + "<r a=\"1\" b=\"\">v</r>", kDecl + "<r a=\"1\" b=\"\">v</r>"},
      {"a value beside children is not written",
       [](TXmlDocument& d) {
         d.Root()->SetName("r");
         d.Root()->SetValue("v");
         d.Root()->AddChild("c");
       },
       false, kDecl + "<r><c/></r>", kDecl + "<r><c/></r>"},
      {"markup characters in text",
       [](TXmlDocument& d) {
         d.Root()->SetName("r");
         d.Root()->SetValue("&<>\"'");
       },
       false, kDecl + "<r>&amp;&lt;&gt;&quot;&apos;</r>", kDecl + "<r>&amp;&lt;&gt;&quot;'</r>"},
      {"markup characters in an attribute",
       [](TXmlDocument& d) {
         d.Root()->SetName("r");
         d.Root()->SetAttribute("x", "&<>\"'");
       },
       false, kDecl + "<r x=\"&amp;&lt;&gt;&quot;&apos;\"/>",
       kDecl + "<r x=\"&amp;&lt;&gt;&quot;&apos;\"/>"},
      {"control characters in text",
       [](TXmlDocument& d) {
         d.Root()->SetName("r");
         // The literal is split after \x01 because the "e" that follows would be read as another
         // hex digit. The NUL is added as a string of length one, since a literal would end at it.
         // TAB, LF and CR are written as references; the other three controls vanish.
         d.Root()->SetValue(std::string("a\tb\nc\rd\x01") + "e\x1f" + std::string(1, '\0'));
       },
       false, kDecl + "<r>a&#9;b&#10;c&#13;de</r>", kDecl + "<r>a&#9;b&#10;c&#13;de</r>"},
      {"control characters and no-break space in an attribute",
       [](TXmlDocument& d) {
         d.Root()->SetName("r");
         d.Root()->SetAttribute("x", "\t\x01\xC2\xA0'");
       },
       false, kDecl + "<r x=\"&#9;\xC2\xA0&apos;\"/>", kDecl + "<r x=\"&#9;&#160;&apos;\"/>"},
      {"UTF-8 and DEL pass, no-break space differs",
       [](TXmlDocument& d) {
         d.Root()->SetName("данные");
         d.Root()->SetValue("é\xC2\xA0ж\x7f");
       },
       false, kDecl + "<данные>é\xC2\xA0ж\x7f</данные>", kDecl + "<данные>é&#160;ж\x7f</данные>"},
      {"names",
       [](TXmlDocument& d) {
         d.Root()->SetName("n&'<");
         d.Root()->SetAttribute("x&'", "1");
         d.Root()->SetValue("v");
       },
       false, kDecl + "<n&amp;&apos;&lt; x&'=\"1\">v</n&'<>", kDecl + "<n&'< x&'=\"1\">v</n&'<>"},
      {"empty element with an escaped name", [](TXmlDocument& d) { d.Root()->SetName("n\t&"); },
       false, kDecl + "<n&#9;&amp;/>", kDecl + "<n\t&/>"},
      {"no version, no encoding",
       [](TXmlDocument& d) {
         d.Version = "";
         d.Encoding = "";
         d.Root()->SetName("r");
       },
       false, "<?xml?>\r\n<r/>", "<?xml?>\r\n<r/>"},
      {"version only",
       [](TXmlDocument& d) {
         d.Version = "1.1";
         d.Encoding = "";
         d.Root()->SetName("r");
       },
       false, "<?xml version=\"1.1\"?>\r\n<r/>", "<?xml version=\"1.1\"?>\r\n<r/>"},
      {"encoding only",
       [](TXmlDocument& d) {
         d.Version = "";
         d.Encoding = "windows-1251";
         d.Root()->SetName("r");
       },
       true, "<?xml encoding=\"windows-1251\"?>\r\n<r/>\r\n",
       "<?xml encoding=\"windows-1251\"?>\r\n<r/>\r\n"},
  };
  for (const OutputCase& c : cases) {
    TXmlDocument doc;
    c.build(doc);
    TStringStream stream;
    doc.SaveToStream(stream, c.formatted);
    // Escaped on both sides so that a failure shows line breaks and control bytes in readable
    // form.
    EXPECT_EQ(Esc(stream.DataString()), Esc(c.stream)) << c.what << ": stream form";
    EXPECT_EQ(Esc(doc.SaveToString(c.formatted)), Esc(c.string)) << c.what << ": string form";
    if (!c.formatted) {
      // GetXml has no formatting option and must equal the unformatted string form.
      EXPECT_EQ(doc.GetXml(), doc.SaveToString(false)) << c.what;
    }
  }
}

TEST(XmlWrite, StringFormRoundTrips) {
  // The texts are spelled exactly as the string form writes them: a bare apostrophe in text,
  // "&apos;" in attributes, "&#160;" for a no-break space. Another spelling of the same tree would
  // load but not come back unchanged.
  const std::string docs[] = {
      kDecl + "<r/>",
      kDecl + "<r a=\"1\" b=\"&amp;&lt;&gt;&quot;&apos;\">x &amp; y'</r>",
      kDecl + "<r><a><b>é&#160;&#9;&#10;&#13;</b></a><c k=\"&#10;&apos;\"/></r>",
      kDecl + "<данные имя=\"знач\">текст</данные>",
      kDecl + "<r x=\"\"><a/><a/><a>1</a></r>",
      kDecl,
  };
  for (const std::string& text : docs) {
    TXmlDocument doc;
    doc.LoadFromString(text);
    EXPECT_EQ(doc.SaveToString(), text);
  }
}

TEST(XmlWrite, StreamFormRoundTrips) {
  // The stream form's own spelling: "&apos;" in text too, and the no-break space as its two raw
  // bytes.
  const std::string text = kDecl + "<r x=\"&apos;&#9;\">&apos;&#10;&#13;\xC2\xA0</r>";
  TStringStream in(text);
  TXmlDocument doc;
  doc.LoadFromStream(in);
  TStringStream out;
  doc.SaveToStream(out);
  EXPECT_EQ(Esc(out.DataString()), Esc(text));
}

// Every byte a value can hold survives both forms but the controls other
// than TAB, LF and CR, which XML 1.0 cannot carry.
TEST(XmlWrite, TreeSurvivesBothForms) {
  std::string all;
  // Starts at 1, so NUL is not part of the text, and covers the rest of ASCII with DEL.
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  // Characters of two, three and four bytes, then the no-break space, which the two forms write
  // differently.
  all += "é€😀\xC2\xA0";
  std::string kept;
  for (unsigned char c : all)
    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') kept += static_cast<char>(c);

  TXmlDocument doc;
  doc.Root()->SetName("r");
  // The value sits on a child without children of its own, since a value beside children is not
  // written.
  doc.Root()->AddChild("t")->SetValue(all);
  doc.Root()->AddChild("e")->SetAttribute("a", all);

  TStringStream stream;
  doc.SaveToStream(stream);
  for (const std::string& text : {stream.DataString(), doc.SaveToString()}) {
    TXmlDocument back;
    back.LoadFromString(text);
    EXPECT_EQ(Esc(back.Root()->FindNode("t")->Value()), Esc(kept));
    EXPECT_EQ(Esc(back.Root()->FindNode("e")->GetAttribute("a")), Esc(kept));
  }
}

// The tree a standard XML 1.0 parser (libxml2) reads from text, written as
// Dump writes ours (text counts only in elements without child elements),
// or the parser's first complaint.
std::string DumpStandard(xmlNode* n) {
  std::string out = reinterpret_cast<const char*>(n->name);
  if (n->properties) {
    out += '[';
    for (xmlAttr* a = n->properties; a; a = a->next) {
      // The string is allocated by libxml2 and must be freed with xmlFree. It can be null for an
      // empty value, which is then treated as an empty string.
      xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
      if (a != n->properties) out += ',';
      out += reinterpret_cast<const char*>(a->name) + std::string("=") +
             Esc(v ? reinterpret_cast<const char*>(v) : "");
      xmlFree(v);
    }
    out += ']';
  }
  std::string text, children;
  for (xmlNode* c = n->children; c; c = c->next) {
    // Text is gathered over all direct text and CDATA nodes, so a value split by a section comes
    // out whole. Other node types, such as comments, add nothing.
    if (c->type == XML_ELEMENT_NODE) {
      children += (children.empty() ? "" : ";") + DumpStandard(c);
    } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      text += reinterpret_cast<const char*>(c->content);
    }
  }
  // Text next to child elements is left out. This is why the line breaks and indentation of
  // formatted output do not change the result.
  if (!children.empty()) return out + "{" + children + "}";
  return text.empty() ? out : out + "=\"" + Esc(text) + "\"";
}

std::string ReadStandard(const std::string& xml) {
  // Clears what an earlier parse left, so the message read below belongs to this one.
  xmlResetLastError();
  // The flags forbid network access and keep libxml2 from printing its complaints; the last error
  // can still be fetched. A null result means the text is not well-formed.
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    return std::string("refused: ") + (e && e->message ? e->message : "?");
  }
  std::string out = DumpStandard(xmlDocGetRootElement(doc));
  // The dump is a string of its own by now, so the tree can go.
  xmlFreeDoc(doc);
  return out;
}

// Writes the tree of doc through the event writer.
void WriteEvents(TXmlCustomWriter& w, const TXmlNode& n) {
  // Attributes have to follow directly, while the start tag is still open; then come the value or
  // the children, and the end tag last.
  w.OpenTag(n.Name());
  for (int i = 0; i < n.AttributeCount(); ++i)
    w.WriteAttribute(n.GetAttributeName(i), n.GetAttributeValue(i));
  // Skips the value of an element with children, as the tree writers do, so the three outputs can
  // be held against one expected tree.
  if (n.ChildCount() == 0 && !n.Value().empty()) w.WriteValue(n.Value());
  for (const TXmlNode* c : n.Children()) WriteEvents(w, *c);
  w.CloseTag(n.Name());
}

// Every text form we write is read by a standard parser as the tree we
// hold, less the controls XML 1.0 cannot carry.
TEST(XmlWrite, EveryFormIsWellFormedXml) {
  std::string all;
  for (int c = 1; c < 0x80; ++c) all += static_cast<char>(c);
  all += "é€😀\xC2\xA0 \xC2\xA0x";
  // Puts v in an attribute and in a value, at the first and at the second level. c1 and c2 fill an
  // attribute and a value entirely, for the case where nothing of them is left.
  auto build = [](TXmlDocument& d, const std::string& v, const char* c1, const char* c2) {
    TXmlNode* r = d.Root();
    r->SetName("r");
    r->SetAttribute("a", v);
    r->AddChild("t")->SetValue(v);
    r->AddChild("nbsp")->SetValue("\xC2\xA0");
    TXmlNode* e = r->AddChild("e");
    e->SetAttribute("b", c1);
    e->SetAttribute("c", v);
    e->AddChild("f")->AddChild("g")->SetValue(c2);
  };
  TXmlDocument doc, kept;
  // These two strings consist of controls alone, so the attribute b must come out empty and g as
  // an element without text, just as in the second tree.
  build(doc, all, "\x01", "\x1F\x02");
  std::string keptText;
  for (unsigned char c : all)
    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') keptText += static_cast<char>(c);
  build(kept, keptText, "", "");
  // Computed from the tree that never had the controls, so it does not depend on the writers being
  // tested.
  const std::string expected = Dump(*kept.Root());

  for (bool formatted : {false, true}) {
    TStringStream stream;
    doc.SaveToStream(stream, formatted);
    EXPECT_EQ(ReadStandard(stream.DataString()), expected) << "stream form " << formatted;
    EXPECT_EQ(ReadStandard(doc.SaveToString(formatted)), expected) << "string form " << formatted;

    TStringStream events;
    {
      // The inner block destroys the writer before the stream is read, so output that comes as
      // late as its destructor is counted too.
      TXmlWriter w(&events);
      w.SetFormatted(formatted);
      WriteEvents(w, *doc.Root());
    }
    EXPECT_EQ(ReadStandard(events.DataString()), expected) << "event writer " << formatted;
  }
}

// The escape as it was before runs of plain bytes were skipped by table: the
// reference the fast one must match byte for byte.
void ReferenceEscape(std::string& out, std::string_view text, NeoIO::TXmlEscape form) {
  using NeoIO::TXmlEscape;
  // The two stream forms leave a no-break space as it is; the string forms turn it into a
  // reference.
  const bool stream = form == TXmlEscape::Stream || form == TXmlEscape::StreamKeepApostrophe;
  // Stream escapes the apostrophe everywhere, the string form in attributes alone. The remaining
  // two keep it.
  const bool apostrophe = form == TXmlEscape::Stream || form == TXmlEscape::StringAttribute;
  // Start of the bytes not yet copied. A "continue" below leaves the current byte in this run, and
  // the run is copied in one go when something has to be replaced.
  size_t runStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* entity;
    // How many input bytes the entity stands for; 2 for a no-break space and 1 otherwise.
    size_t width = 1;
    switch (c) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        if (!apostrophe) continue;
        entity = "&apos;";
        break;
      case 0xC2:
        // 0xC2 also starts other characters, so the next byte decides. The length is tested first,
        // because a text may end in a lone 0xC2, which is then kept.
        if (stream || i + 1 >= text.size() || static_cast<unsigned char>(text[i + 1]) != 0xA0)
          continue;
        entity = "&#160;";
        width = 2;
        break;
      case '\t':
        entity = "&#9;";
        break;
      case '\n':
        entity = "&#10;";
        break;
      case '\r':
        entity = "&#13;";
        break;
      default:
        if (c >= 0x20) continue;
        // The remaining controls are replaced by nothing: the run before them is copied and they
        // are stepped over.
        entity = "";
    }
    out.append(text.data() + runStart, i - runStart);
    out += entity;
    // The loop adds the last step itself. For "a", C2, A0, "b" the entity is found at 1, i becomes
    // 2 and the next run starts at 3, at the "b".
    i += width - 1;
    runStart = i + 1;
  }
  // Copies what follows the last replacement, or the whole text if there was none.
  out.append(text.data() + runStart, text.size() - runStart);
}

// Mostly plain bytes, with every byte the escape looks at mixed in.
std::string RandomText(std::mt19937& rng, size_t length) {
  // Picked byte by byte, so the bytes of the last two characters are mostly torn apart and the
  // text is often not valid UTF-8. The escape has to cope with that as well.
  const std::string plain = "abcXYZ019 .,;=é€";
  // 0xC2 is listed twice, so it turns up alone as well as in front of 0xA0.
  const std::string special = "&<>\"'\t\n\r\x01\x1F\xC2\xA0\xC2";
  const unsigned rate = rng() % 8;  // 0: no special byte at all
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (rate != 0 && rng() % 8 < rate)
      text += special[rng() % special.size()];
    else if (rng() % 16 == 0)
      text += static_cast<char>(rng());
    else
      text += plain[rng() % plain.size()];
  }
  return text;
}

// Both escapes, the one into a string and the one into a buffer (sixteen
// bytes at a time), against the reference.
TEST(XmlWrite, EscapeMatchesTheReferenceOnRandomTexts) {
  using NeoIO::TXmlEscape;
  std::mt19937 rng(78);
  for (int round = 0; round < 20000; ++round) {
    // Lengths from 0 to 71 cover an empty text, texts shorter than one sixteen-byte step, and
    // several steps with a rest of varying size.
    const std::string text = RandomText(rng, rng() % 72);
    for (TXmlEscape form : {TXmlEscape::Stream, TXmlEscape::StreamKeepApostrophe,
                            TXmlEscape::StringText, TXmlEscape::StringAttribute}) {
      // The leading "x" shows that AppendXmlEscaped adds to the string and does not replace it.
      std::string expected = "x", actual = "x";
      ReferenceEscape(expected, text, form);
      NeoIO::AppendXmlEscaped(actual, text, form);
      // The room asked for, and not a byte more, so that a sanitizer sees any overshoot.
      std::vector<char> buffer(NeoIO::XmlEscapeRoom(text.size()));
      // Returns the end of what was written, which gives the length; no terminating NUL is relied
      // on.
      const char* end = NeoIO::EscapeXml(buffer.data(), text, form);
      const std::string_view intoBuffer(buffer.data(), size_t(end - buffer.data()));
      ASSERT_TRUE(actual == expected && intoBuffer == expected.substr(1))
          << "form " << int(form) << " text " << Esc(text) << ": " << Esc(actual) << ", "
          << Esc(intoBuffer) << " vs " << Esc(expected);
    }
  }
}

// The tree writers as they were before they wrote through a buffer of their
// own: the reference both forms must match byte for byte.
void ReferenceTree(std::string& out, const TXmlNode& n, bool formatted, bool stream) {
  using NeoIO::TXmlEscape;
  const TXmlEscape text = stream ? TXmlEscape::Stream : TXmlEscape::StringText;
  // Two spaces for each level, with the root at level 0 not indented.
  const std::string indent(formatted ? size_t(n.Level()) * 2 : 0, ' ');
  const std::string lineEnd = formatted ? "\r\n" : "";
  out += indent + "<";
  if (stream)
    ReferenceEscape(out, n.Name(), text);
  else
    out += n.Name();
  for (int a = 0; a < n.AttributeCount(); ++a) {
    out += " " + std::string(n.GetAttributeName(a)) + "=\"";
    ReferenceEscape(out, n.GetAttributeValue(a), stream ? text : TXmlEscape::StringAttribute);
    out += "\"";
  }
  // Children come first in the choice, so the value of an element that has them is dropped.
  if (n.ChildCount() > 0) {
    out += ">" + lineEnd;
    for (const TXmlNode* c : n.Children()) ReferenceTree(out, *c, formatted, stream);
    out += indent + "</" + std::string(n.Name()) + ">" + lineEnd;
  } else if (!n.Value().empty()) {
    out += ">";
    // The choice above looks at the value before escaping. A value of nothing but dropped controls
    // thus gives a start and an end tag with nothing between them, not "/>".
    ReferenceEscape(out, n.Value(), text);
    out += "</" + std::string(n.Name()) + ">" + lineEnd;
  } else {
    out += "/>" + lineEnd;
  }
}

// Random trees, some with values longer than the writers' pieces and a
// no-break space where a piece would end, in both forms.
TEST(XmlWrite, TreeWritersMatchTheReferenceOnRandomTrees) {
  const char* const names[] = {"a", "item", "Запись", "x&y", "q'\"<>", "long_element_name_00"};
  std::mt19937 rng(7878);
  for (int round = 0; round < 150; ++round) {
    TXmlDocument doc;
    doc.Root()->SetName(names[rng() % 6]);
    // Nodes that may still get children. They are never given a value, while the nodes left out of
    // the list get one.
    std::vector<TXmlNode*> open{doc.Root()};
    const size_t nodes = rng() % 40;
    for (size_t i = 0; i < nodes; ++i) {
      TXmlNode* parent = open[rng() % open.size()];
      if (!parent->Value().empty()) continue;
      TXmlNode* child = parent->AddChild(names[rng() % 6]);
      // Up to three attributes from six names; a repeated name overwrites the earlier one.
      for (unsigned a = rng() % 4; a > 0; --a)
        child->SetAttribute(names[rng() % 6], RandomText(rng, rng() % 30));
      if (rng() % 3 == 0) {
        open.push_back(child);
      } else if (rng() % 8 == 0) {
        // From 3000 to 11999 bytes, so some values end before the offsets used below and some run
        // past all of them.
        std::string value = RandomText(rng, 3000 + rng() % 9000);
        for (size_t at : {4095, 4096, 8191}) {
          // The test on the size keeps both bytes inside the value. If 4095 and 4096 are both
          // chosen, the second replacement overwrites the 0xA0 of the first and leaves a lone 0xC2
          // in front of a complete no-break space.
          if (at + 1 < value.size() && rng() % 2 == 0) value.replace(at, 2, "\xC2\xA0");
        }
        child->SetValue(value);
      } else {
        child->SetValue(RandomText(rng, rng() % 40));
      }
    }
    for (bool formatted : {false, true}) {
      std::string expected = kDecl;
      ReferenceTree(expected, *doc.Root(), formatted, true);
      TStringStream stream;
      doc.SaveToStream(stream, formatted);
      if (stream.DataString() != expected)
        FAIL() << "stream form, round " << round << ": " << Esc(stream.DataString());
      expected = kDecl;
      ReferenceTree(expected, *doc.Root(), formatted, false);
      if (const std::string text = doc.SaveToString(formatted); text != expected)
        FAIL() << "string form, round " << round << ": " << Esc(text);
    }
  }
}

// A document larger than the stream writer's chunks is written in pieces
// that join to the same text, at the stream's position.
TEST(XmlStream, LargeDocumentsAreWrittenInPiecesThatJoinUp) {
  TXmlDocument doc;
  doc.Root()->SetName("r");
  // Enough items to pass 128 KB even without formatting, with characters to escape spread over the
  // whole text.
  for (int i = 0; i < 5000; ++i) {
    TXmlNode* item = doc.Root()->AddChild("item");
    item->SetAttribute("n", std::to_string(i));
    item->AddChild("v")->SetValue("value & more <" + std::to_string(i * 7) + ">");
  }
  for (bool formatted : {false, true}) {
    // Nothing here escapes differently in the two forms.
    const std::string xml = doc.SaveToString(formatted);
    // Makes sure the document is really large; with a small one the check for more than one write
    // would say nothing about joining pieces.
    ASSERT_GT(xml.size(), 128u * 1024u);
    CountingStream s;
    s.WriteString("head");
    // Reset after the prefix is written, so just the writes of the save are counted.
    s.writes = 0;
    doc.SaveToStream(s, formatted);
    EXPECT_GT(s.writes, 1);
    EXPECT_EQ(std::string(s.View()), "head" + xml);

    TMemoryStream middle;
    middle.WriteString(std::string(10, 'X'));
    // The save starts inside the ten bytes already there: four stay and the other six are
    // overwritten.
    middle.SetPosition(4);
    doc.SaveToStream(middle, formatted);
    EXPECT_EQ(std::string(middle.View()), "XXXX" + xml);
  }
}

TEST(XmlStream, LoadStartsAtTheCurrentPosition) {
  // The first element is exactly 12 bytes long, so the load begins at the byte order mark. The
  // mark has to be recognized there and not just at the start of the stream.
  TStringStream s("<bad x=\"1\"/>\xEF\xBB\xBF<a y=\"2\"/>");
  s.SetPosition(12);
  TXmlDocument doc;
  doc.LoadFromStream(s);
  EXPECT_EQ(Dump(*doc.Root()), "a[y=2]");
  EXPECT_EQ(doc.Encoding, "UTF-8");
}

TEST(XmlStream, SaveWritesAtThePositionInOneWrite) {
  TXmlDocument doc;
  RootWithChild(doc);
  const std::string xml = kDecl + "<r><c/></r>";

  CountingStream s;
  s.WriteString(std::string(200, 'X'));
  s.SetPosition(10);
  s.writes = 0;
  doc.SaveToStream(s);
  EXPECT_EQ(s.writes, 1);
  // The text is 51 bytes long, so writing from 10 leaves the position at 61.
  EXPECT_EQ(s.Position(), 10 + static_cast<int64_t>(xml.size()));
  // The 139 bytes after the text are still there: saving to a stream overwrites in place and does
  // not cut off the rest.
  EXPECT_EQ(std::string(s.View()),
            std::string(10, 'X') + xml + std::string(200 - 10 - xml.size(), 'X'));

  TStringStream tail("head");
  // Moves behind the existing text first, because the save writes at the current position and
  // would otherwise start over "head".
  tail.Seek(0, TSeekOrigin::soEnd);
  doc.SaveToStream(tail);
  EXPECT_EQ(tail.DataString(), "head" + xml);
}

TEST(XmlFile, SaveTruncatesAndLoadReadsBack) {
  testkit::TempDir dir;
  const std::string file = dir.File("doc.xml");
  // Longer than the document saved over it, so a file that was not cut to its new length would
  // show a tail of X.
  dir.Write("doc.xml", std::string(500, 'X'));
  TXmlDocument doc;
  ThreeLevels(doc);
  doc.SaveToFile(file, true);
  EXPECT_EQ(Esc(dir.Read("doc.xml")),
            Esc(kDecl + "<r>\r\n  <a>\r\n    <b>x</b>\r\n  </a>\r\n  <c k=\"v\"/>\r\n</r>\r\n"));
  // Saved again without formatting before it is read back, since the line breaks and spaces of the
  // formatted form would be read as the values of r and a.
  doc.SaveToFile(file);
  TXmlDocument back;
  back.LoadFromFile(file);
  EXPECT_EQ(Dump(*back.Root()), R"(r{a{b="x"};c[k=v]})");

  std::string error = ErrorOf([&] { back.LoadFromFile(dir.File("missing.xml")); });
  // Only the class of the exception is compared, up to the first colon; the rest of the message is
  // left open.
  EXPECT_EQ(error.substr(0, error.find(':')), "EFOpenError");
}

}  // namespace
}  // namespace morvanta
