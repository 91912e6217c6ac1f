// The XML, list and dictionary classes of the unit, driven by scripts.
#include <gtest/gtest.h>

#include "foundation/NeoXml.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "scripting/NxObjects.h"
#include "scripting/tests/NxScriptRun.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::NxRun;

// An expected text holds everything printed, run together without separators. An error the script
// does not catch ends it as "!" plus the message.
struct Case {
  const char* what;
  const char* body;
  const char* out;
};

// Each case gets a new run, so no script object survives into the next one, and a mismatch is
// reported under its label without stopping the remaining cases.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    NxRun run;
    EXPECT_EQ(run(c.body), c.out) << c.what;
  }
}

// A run whose global M is a memory stream of the host holding `bytes`, and whose String global
// `name` holds `value`.
struct HostStreamRun {
  // The initialiser wraps memory in stream, which relies on memory being declared first.
  HostStreamRun(const std::string& bytes, const std::string& name, const std::string& value)
      : stream(memory) {
    memory.WriteString(bytes);
    // Writing leaves the position at the end; without the rewind the script would read nothing.
    memory.SetPosition(0);
    // The prologue only declares the two globals for the compiler; bind gives them their values
    // once an execution exists.
    run.prologue = "var M: TStream; var " + name + ": String;";
    // The callback runs after the constructor has returned, so name and value are captured by
    // copy. It also holds this, so the object must stay where it was built and not be copied or
    // moved.
    run.bind = [this, name, value](ds::Execution& ex) {
      ex.setObject("M", &stream, ds::Ownership::Borrowed);
      ex.setString(name, value);
    };
  }
  // Reading everything moves the position to the end, so call this after the script is done with
  // M.
  std::string Contents() {
    memory.SetPosition(0);
    return memory.ReadRest();
  }
  TMemoryStream memory;
  NxStream stream;
  NxRun run;
};

// NodeNewAt puts the new node in front of the given one, so the built tree is saved as b, a, c
// although b was created after a. Text escapes "&" and "<", and attribute values escape quotes
// too. Missing neighbours, parents and children read as nil, and a missing attribute reads as an
// empty string; removing one that is not there is no error.
TEST(NxXml, BuildsNavigatesAndSaves) {
  // Find looks at direct children only, so g under b is not found, and it ignores case, so 'B'
  // finds b. In the error case a node that has a child refuses a value, and NodeNewAt needs a
  // child of the node it is called on: n.FirstChild is a grandchild of the root and is rejected.
  // The final load is outside any try, so its error ends the output; position 7 is just past the
  // six characters of the text.
  runCases({
      {"a tree built and saved as text",
       "var x := TNativeXml.Create; x.Root.Name := 'r';\n"
       "var a := x.Root.NodeNew('a'); a.Value := 'v&<'; a.Attributes['k'] := '\"1\"';\n"
       "x.Root.NodeNewAt('b', a); x.Root.NodeNew('c').NodeNew('d');\n"
       "var s: String; x.SaveToStr(s); Print(s);",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r><b/><a k=\"&quot;1&quot;\">v&amp;&lt;</a>"
       "<c><d/></c></r>"},
      {"neighbours, ends and nil results",
       "var x := TNativeXml.Create; x.LoadFromStr('<r><a x=\"1\" y=\"2\"/><b><g/></b></r>');\n"
       "var r := x.Root; var a := r.FirstChild;\n"
       "Print(a.Name + r.LastChild.Name + a.NextSibling.Name + r.LastChild.PrevSibling.Name);\n"
       "Print(Assigned(a.PrevSibling)); Print(Assigned(r.LastChild.NextSibling));\n"
       "Print(Assigned(r.Parent)); Print(a.Parent.Name); Print(Assigned(a.FirstChild));\n"
       "Print(Assigned(r.Find('g'))); Print(r.Find('B').Name);\n"
       "Print(r.ElementCount); Print(r.Elements[1].Elements[0].Name);\n"
       "Print(a.AttributesCount); Print(a.AttributeNames[1]); Print(a.Attributes['y']);\n"
       "Print(a.HasAttribute('x')); a.RemoveAttribute('x'); a.RemoveAttribute('zz');\n"
       "Print(a.HasAttribute('x')); Print(a.Attributes['none'] = '');",
       "abba"
       "False"
       "False"
       "False"
       "r"
       "False"
       "False"
       "b"
       "2"
       "g"
       "2"
       "y"
       "2"
       "True"
       "False"
       "True"},
      {"the same node is the same object",
       "var x := TNativeXml.Create; x.Root.NodeNew('a');\n"
       "Print(x.Root.FirstChild = x.Root.Elements[0]);",
       "True"},
      {"insert in front of the first child",
       "var x := TNativeXml.Create; var r := x.Root; r.NodeNew('b'); r.NodeNew('c');\n"
       "r.NodeNewAt('a', r.FirstChild); Print(r.Elements[0].Name + r.Elements[1].Name);",
       "ab"},
      {"the model's errors reach the script",
       "var x := TNativeXml.Create; var n := x.Root.NodeNew('a');\n"
       "try n.Name := 'a b'; except on E: Exception do Print(E.Message + ';'); end;\n"
       "n.NodeNew('c');\n"
       "try n.Value := 'v'; except on E: Exception do Print(E.Message + ';'); end;\n"
       "try x.Root.NodeNewAt('z', nil); except on E: Exception do Print(E.Message + ';'); end;\n"
       "try x.Root.NodeNewAt('z', n.FirstChild); except on E: Exception do Print('other;'); "
       "end;\n"
       "try x.Root.GetElement(5); except on E: Exception do Print('index;'); end;\n"
       "x.LoadFromStr('<a><b>');",
       "Invalid XML node name;Node value cannot be set when any children present;"
       "Не указан узел, перед которым выполняется добавление;other;index;!Invalid XML data at 7"},
  });
}

// Script variables may outlive the nodes they refer to. Assigned then gives False, and using the
// variable raises an error instead of reading freed memory.
TEST(NxXml, FreedNodesAreScriptErrorsNeverCrashes) {
  // Clear drops children and attributes but keeps the node and its name. A load reuses the root
  // object, so r still equals x.Root while its name changes from r to q, and calling Free on the
  // root has no effect. The chain of 50000 nodes is deep enough that freeing it one call per level
  // could exhaust the stack.
  runCases({
      {"freeing a node takes its subtree along",
       "var x := TNativeXml.Create; var a := x.Root.NodeNew('a'); var c := a.NodeNew('c');\n"
       "var b := x.Root.NodeNew('b'); a.Free; Print(x.Root.ElementCount); Print(b.Name);\n"
       "Print(Assigned(c)); Print(c.Name);",
       "1bFalse!Object of class \"TXmlNode\" has been freed"},
      {"clear frees the children",
       "var x := TNativeXml.Create; var a := x.Root.NodeNew('a'); var c := a.NodeNew('c');\n"
       "a.Attributes['k'] := 'v'; a.Clear; Print(a.ElementCount); Print(a.AttributesCount);\n"
       "Print(a.Name); Print(c.Name);",
       "00a!Object of class \"TXmlNode\" has been freed"},
      {"a load replaces the tree, the root stays",
       "var x := TNativeXml.Create; x.LoadFromStr('<r><a/></r>'); var a := x.Root.FirstChild;\n"
       "var r := x.Root; x.LoadFromStr('<q><b/></q>'); Print(r.Name); Print(r = x.Root);\n"
       "Print(a.Name);",
       "qTrue!Object of class \"TXmlNode\" has been freed"},
      {"the document takes its nodes along",
       "var x := TNativeXml.Create; var a := x.Root.NodeNew('a'); x.Free; Print(a.Name);",
       "!Object of class \"TXmlNode\" has been freed"},
      {"a deep chain goes at once, without recursion",
       "var x := TNativeXml.Create; var n := x.Root;\n"
       "for var i := 1 to 50000 do n := n.NodeNew('d');\n"
       "x.Root.FirstChild.Free; Print(x.Root.ElementCount); Print(Assigned(n));",
       "0False"},
      {"the root goes only with its document",
       "var x := TNativeXml.Create; x.Root.Name := 'r'; x.Root.Free; Print(x.Root.Name);", "r"},
  });
}

TEST(NxXml, StreamsAndFiles) {
  testkit::TempDir dir;
  HostStreamRun host("<r><a>1</a></r>", "Path", dir.File("x.xml"));
  // Loading reads M to its end, so SaveToStream appends there rather than overwriting the source.
  // The second document proves that the saved file can be loaded again.
  EXPECT_EQ(
      host.run("var x := TNativeXml.Create; x.LoadFromStream(M); x.Root.FirstChild.Value := '2';\n"
               "x.SaveToStream(M); x.SaveToFile(Path);\n"
               "var y := TNativeXml.Create; y.LoadFromFile(Path); Print(y.Root.FirstChild.Value);"),
      "2");
  const std::string saved = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r><a>2</a></r>";
  EXPECT_EQ(dir.Read("x.xml"), saved);
  EXPECT_EQ(host.Contents(), "<r><a>1</a></r>" + saved);
}

// Lookups ignore case: after the edits the list is B, a and IndexOf('A') gives 1. Assigning an
// empty string through Values or ValueByIndex deletes the entry, which is why the counts drop to 1
// and then 0. Adding '0' to a sorted list places it first and moves the attached objects along
// with their entries. With a custom delimiter blanks do not split, so 'a;b c' has two entries,
// while comma text splits at blanks as well and 'x y,"z,w"' has three.
TEST(NxLists, StringLists) {
  // A delimiter is counted in characters, not code units, so an emoji is accepted; a trailing
  // delimiter adds an empty entry, and an entry containing the delimiter is quoted. The large sort
  // must be stable: three entries read '1100000', IndexOf finds the first, which has no object,
  // and the next two hold A and B in the order they were added. Index 4294967296 is 2^32, which
  // would become 0 if cut to 32 bits and wrongly return 'x'.
  runCases({
      {"entries by index",
       "var s := TStringList.Create; s.Add('b'); s.Add('a'); s.Insert(0, 'c'); Print(s.Count);\n"
       "Print(s[0] + s.Items[2]); s[1] := 'B'; s.Delete(0); Print(s.Text);\n"
       "Print(s.IndexOf('A')); Print(s.IndexOf('zz'));",
       "3caB\r\na\r\n1-1"},
      {"name=value entries",
       "var s := TStringList.Create; s.Values['n'] := 'v'; s.Add('m=w');\n"
       "Print(s.Names[1] + s.ValueByIndex[0] + s.Values['M']); Print(s.IndexOfName('m'));\n"
       "s.Values['n'] := ''; Print(s.Count); s.ValueByIndex[0] := 'z'; Print(s[0]);\n"
       "s.ValueByIndex[0] := ''; Print(s.Count);",
       "mvw11m=z0"},
      {"attached objects follow their entries and read nil once freed",
       "var s := TStringList.Create; var o1 := TStringList.Create; var o2 := TStringList.Create;\n"
       "o1.Add('one'); o2.Add('two'); s.AddObject('b', o2); s.AddObject('a', o1); s.Sort;\n"
       "Print(s[0] + TStringList(s.Objects[0])[0]); Print(s.Objects[0] = o1);\n"
       "s.Sorted := True; s.Add('0'); Print(s[0] + s[1]); Print(Assigned(s.Objects[0]));\n"
       "Print(TStringList(s.Objects[1])[0]); o1.Free; Print(Assigned(s.Objects[1]));",
       "aoneTrue0aFalseoneFalse"},
      {"a strict delimiter, and comma text",
       "var s := TStringList.Create; s.Delimiter := ';'; s.DelimitedText := 'a;b c';\n"
       "Print(s.Count); Print(s[1]); Print(s.DelimitedText); s.CommaText := 'x y,\"z,w\"';\n"
       "Print(s.Count); Print(s.CommaText);\n"
       "try s.Delimiter := ';;'; except on E: Exception do Print(E.Message); end;",
       "2b ca;b c3x,y,\"z,w\"TStrings.Delimiter должен быть точно 1 символ"},
      {"a delimiter of one character beyond ASCII",
       "var s := TStringList.Create; s.Delimiter := '¦'; s.DelimitedText := 'a¦b c¦';\n"
       "Print(IntToStr(s.Count) + s[1]); s[0] := 'x¦y'; Print(s.DelimitedText);\n"
       "s.Delimiter := '😀'; s.DelimitedText := '1😀2'; Print(s.Count);",
       "3b c\"x¦y\"¦b c¦2"},
      {"sorting many entries keeps the attached objects with their entries",
       "var s := TStringList.Create; var a := TStringList.Create; var b := TStringList.Create;\n"
       "a.Add('A'); b.Add('B'); var i: Integer;\n"
       "for i := 199999 downto 0 do s.Add(IntToStr(1000000 + i));\n"
       "s.AddObject('1100000', a); s.AddObject('1000000', b); s.AddObject('1100000', b);\n"
       "s.Sort; i := s.IndexOf('1100000');\n"
       "Print(IntToStr(s.Count) + ' ' + BoolToStr(Assigned(s.Objects[0])) + ' ' +\n"
       "  TStringList(s.Objects[1])[0] + ' ' + BoolToStr(Assigned(s.Objects[i])) + ' ' +\n"
       "  TStringList(s.Objects[i + 1])[0] + TStringList(s.Objects[i + 2])[0]);",
       "200003 False B False AB"},
      {"an index outside the list", "var s := TStringList.Create; Print(s[0]);",
       "!List index out of bounds (0)"},
      {"an index beyond 32 bits never wraps",
       "var s := TStringList.Create; s.Add('x'); Print(s[4294967296]);",
       "!List index out of bounds (4294967296)"},
      {"TStrings.Create makes a usable list",
       "var t := TStrings.Create; t.Add('x'); Print(t.ClassName + t[0]);", "TStringsx"},
  });
}

TEST(NxLists, FilesAndStreams) {
  testkit::TempDir dir;
  // The bytes are windows-1251 text, so the first line reads correctly only if the encoding
  // argument is honoured. The last line has no line break.
  dir.Write("cp.txt", "\xCF\xF0\xE8\xE2\xE5\xF2\r\n2");
  // The stream starts with a UTF-8 byte order mark and uses bare line feeds. Dir ends in a slash
  // so that the script can append file names directly.
  HostStreamRun host("\xEF\xBB\xBFl1\nl2", "Dir", dir.Path() + "/");
  // Both the file and the encoding of the second load are invalid; the message shows that the
  // encoding is checked first.
  EXPECT_EQ(
      host.run("var s := TStringList.Create; s.LoadFromFile(Dir + 'cp.txt', 'windows-1251');\n"
               "Print(s[0] + IntToStr(s.Count)); s.SaveToFile(Dir + 'out.txt');\n"
               "try s.LoadFromFile(Dir + 'missing', 'no-such-enc'); except on E: Exception do\n"
               "  Print(';' + E.Message); end;\n"
               "s.LoadFromStream(M); Print(s.Count); s.SaveToStream(M);"),
      "Привет2;Кодировка не найдена2");
  // Saving without an encoding writes UTF-8, and each entry gets a line break, including the last.
  EXPECT_EQ(dir.Read("out.txt"), "Привет\r\n2\r\n");
  // The saved copy follows the bytes that were read. It has no byte order mark, so the mark was
  // not taken into the first entry, and its line ends are now CR LF.
  EXPECT_EQ(host.Contents(), "\xEF\xBB\xBFl1\nl2l1\r\nl2\r\n");
}

// 4294967301 is 2^32 + 5, so it lands on key 5 and replaces 50 with 7; the key count stays 1. A
// missing key reads as 0, which a script cannot tell from a stored zero.
TEST(NxLists, Dictionaries) {
  // GetYCount takes a first-level key, but GetKeyByIndY takes a first-level index: (1, 0) means
  // key 2 and gives 20. The walk adds 100 + 110 + 200 = 410. Value lookups outside the range give
  // 0, whereas GetKeyByIndX raises an error. In the float case 0.1 is rounded to single precision
  // on storing, about 1.5e-9 away from the double, so the equality fails while the 1e-8 tolerance
  // holds.
  runCases({
      {"one level; keys keep their low 32 bits",
       "var d := TDictionary_IntInt.Create; d.AddOrSetValue(5, 50);\n"
       "d.AddOrSetValue(4294967301, 7); Print(d.TryGetValue(5)); Print(d.TryGetValue(9));\n"
       "Print(d.GetKeyCount); Print(d.TryGetValueByIndex(0));",
       "7017"},
      {"two levels walked by index",
       "var d := TDictionary2Dim_IntInt.Create; d.AddOrSetValue(1, 10, 100);\n"
       "d.AddOrSetValue(1, 11, 110); d.AddOrSetValue(2, 20, 200); var sum := 0;\n"
       "for var i := 0 to d.GetXCount - 1 do\n"
       "  for var j := 0 to d.GetYCount(d.GetKeyByIndX(i)) - 1 do sum += "
       "d.TryGetValueByIndex(i, j);\n"
       "Print(sum); Print(d.TryGetValue(1, 99)); Print(d.TryGetValue(3, 10));\n"
       "Print(d.GetKeyByIndY(1, 0)); Print(d.GetYCount(7));\n"
       "Print(d.TryGetValueByIndex(0, 2)); Print(d.TryGetValueByIndex(1, -1));\n"
       "try d.GetKeyByIndX(2); except on E: Exception do Print(';' + E.Message); end;\n"
       "d.Clear; Print(d.GetXCount);",
       "4100020000;List index out of bounds (2)0"},
      {"float values in single precision",
       "var f := TDictionary2Dim_IntFlt.Create; f.AddOrSetValue(1, 1, 0.1);\n"
       "var v := f.TryGetValue(1, 1); Print(v = 0.1); Print(Abs(v - 0.1) < 1e-8);\n"
       "Print(f.TryGetValueByIndex(0, 0) = v); Print(f.TryGetValueByIndex(0, 1));",
       "FalseTrueTrue0"},
  });
}

}  // namespace
}  // namespace morvanta
