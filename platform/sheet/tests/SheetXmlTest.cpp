// The pull reader of package parts: what it decodes and what it refuses.
#include "platform/sheet/SheetXml.h"

#include <gtest/gtest.h>

namespace morvanta {
namespace {

// Runs the pull reader over a document and writes its tokens back as one string, so that a
// comparison covers names, text and order at once. The tests use it for decoding and for malformed
// input, where the reader's exception passes through, and then check child splicing and escaping
// directly.
std::string Texts(std::string_view xml) {
  SheetXmlReader r(xml);
  std::string out;
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) return out;
    if (t == SheetXmlReader::Token::Start) out += "<" + std::string(r.LocalName()) + ">";
    if (t == SheetXmlReader::Token::End) out += "</" + std::string(r.LocalName()) + ">";
    if (t == SheetXmlReader::Token::Text) out += r.Text();
  }
}

TEST(SheetXmlReader, DecodesEntitiesCdataAndPrefixes) {
  // The byte order mark, declaration and comment leave no trace, and <b/> yields a start and an
  // end. Inside CDATA, &lt; stays as written.
  EXPECT_EQ(Texts("\xEF\xBB\xBF<?xml version=\"1.0\"?><x:a><!-- c --><b/>&lt;&amp;&#1078;&#x41;"
                  "<![CDATA[&lt;]]></x:a>"),
            "<a><b></b><&жA&lt;</a>");
  SheetXmlReader r("<a v=\"1&amp;2\" x:w='q'/>");
  ASSERT_EQ(r.Next(), SheetXmlReader::Token::Start);
  EXPECT_EQ(r.Attr("v"), "1&2");
  EXPECT_EQ(r.RawAttr("v"), "1&amp;2");
  EXPECT_EQ(r.Attr("w"), "q");
  EXPECT_EQ(r.RawAttrsExcept({"v"}), " x:w='q'");
  EXPECT_TRUE(r.IsEmptyElement());
}

TEST(SheetXmlReader, RefusesMalformedInput) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<a>";
  const std::string cases[] = {
      "<a><b></a></b>",   "<a>",
      "<a x=\"1></a>",    "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<a>&unknown;</a>", "<a>&#0;</a>",
      "<a>&#xD800;</a>",  "<a></a><b></b>",
      "text<a></a>",      deep,
  };
  // The trace is cut because the last case is 1800 characters long.
  for (const auto& xml : cases) {
    SCOPED_TRACE(xml.substr(0, 40));
    EXPECT_THROW(Texts(xml), ESheetError);
  }
}

TEST(SheetXmlReader, SplicesChildrenInSchemaOrder) {
  std::string xml = "<r><a/><c>1</c><e/></r>";
  size_t end = 0;
  auto children = RootChildren(xml, end);
  ASSERT_EQ(children.size(), 3u);
  std::vector<std::string_view> order = {"a", "b", "c", "d", "e"};
  // The absent b and d are inserted at their places in the order, c is replaced, and the empty
  // text removes e.
  EXPECT_EQ(SpliceChildren(xml, children, end, order,
                           {{"b", "<b/>"}, {"c", "<c>2</c>"}, {"d", "<d/>"}, {"e", ""}}),
            "<r><a/><b/><c>2</c><d/></r>");
  // A name outside the order goes to the end.
  EXPECT_EQ(SpliceChildren(xml, children, end, order, {{"z", "<z/>"}}),
            "<r><a/><c>1</c><e/><z/></r>");
}

TEST(SheetXmlText, EscapesForContentAndAttributes) {
  // The control character is dropped, since XML 1.0 cannot hold it. In attributes, line feeds and
  // tabs become references, because parsers turn bare ones into spaces.
  std::string t, a;
  AppendXmlText(t, "a<b>&\"\n\x01");
  AppendXmlAttr(a, "a<b>&\"\n\t");
  EXPECT_EQ(t, "a&lt;b&gt;&amp;\"\n");
  EXPECT_EQ(a, "a&lt;b&gt;&amp;&quot;&#10;&#9;");
}

}  // namespace
}  // namespace morvanta
