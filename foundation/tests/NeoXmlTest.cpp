/*
 * Exercises an in-memory XML tree through googletest: a document owns a root node, and nodes carry
 * a name, a value, ordered attributes and ordered children. Most tests build a small tree, change
 * it, then compare the text from Dump, which writes a node as name, attributes in brackets, quoted
 * value and children in braces, as in s1[k=v]="text"{s11}. Refusals are checked by passing a
 * lambda to ErrorOf, which gives the error as "Class: message", or an empty string when the call
 * succeeds. The last tests run on a thread with a small stack to show that freeing very deep trees
 * does not recurse.
 */
#include "foundation/NeoXml.h"
#include "foundation/tests/XmlTestUtil.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>

namespace morvanta {
namespace {

using xmltest::Dump;
using xmltest::ErrorOf;

// These strings are compared whole with what ErrorOf returns, so rewording a library message
// breaks the tests that use it.
const char kInvalidNodeName[] = "EXmlException: Invalid XML node name";
const char kInvalidAttributeName[] = "EXmlException: Invalid XML attribute name";
const char kDuplicateAttribute[] = "EXmlException: Duplicate attribute name";
const char kValueWithChildren[] =
    "EXmlException: Node value cannot be set when any children present";
const char kParentRequired[] = "Exception: Parent node is required";
// Holds the class name alone, so it has to be compared through ClassOf and not with the full error
// text.
const char kOutOfRange[] = "EArgumentOutOfRangeException";

// Cuts an error down to its class: "EXmlException: Invalid XML node name" becomes "EXmlException".
// Without a colon, find returns npos and substr keeps the whole string, so the empty "no error"
// result stays empty and cannot match a class name.
std::string ClassOf(const std::string& error) {
  return error.substr(0, error.find(':'));
}

TEST(XmlDocument, FreshDocumentHasAnEmptyUnnamedRoot) {
  TXmlDocument doc;
  TXmlNode* root = doc.Root();
  // ASSERT instead of EXPECT, because the lines below dereference root and the test has to stop
  // here if it is null.
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Name(), "");
  EXPECT_EQ(root->Value(), "");
  EXPECT_EQ(root->AttributeCount(), 0);
  EXPECT_EQ(root->ChildCount(), 0);
  EXPECT_EQ(root->Level(), 0);
  EXPECT_EQ(root->Parent(), nullptr);
  EXPECT_EQ(root->Document(), &doc);
  EXPECT_EQ(doc.Version, "1.0");
  EXPECT_EQ(doc.Encoding, "UTF-8");
}

TEST(XmlDocument, ClearKeepsRootNameVersionAndEncoding) {
  TXmlDocument doc;
  doc.Root()->SetName("r");
  doc.Root()->SetAttribute("a", "1");
  doc.Root()->AddChild("c")->AddChild("d");
  doc.Version = "1.1";
  doc.Encoding = "X";
  doc.Clear();
  EXPECT_EQ(Dump(*doc.Root()), "r");
  EXPECT_EQ(doc.Version, "1.1");
  EXPECT_EQ(doc.Encoding, "X");
}

TEST(XmlNode, CreateRequiresAParent) {
  EXPECT_EQ(ErrorOf([] { TXmlNode::Create(nullptr); }), kParentRequired);
}

TEST(XmlNode, CreateMakesAnUnlistedChildOneLevelDown) {
  TXmlDocument doc;
  TXmlNode* a = doc.Root()->AddChild("a");
  a->AddChild("listed");
  // Create sets the parent, document and level but leaves the parent's child list alone; AddChild
  // is the call that also lists the node.
  TXmlNode* loose = TXmlNode::Create(a);
  EXPECT_EQ(loose->Parent(), a);
  EXPECT_EQ(loose->Document(), &doc);
  // The root is level 0 and a is level 1, so a child of a is level 2 whether or not it is listed.
  EXPECT_EQ(loose->Level(), 2);
  EXPECT_EQ(a->ChildCount(), 1);
  EXPECT_EQ(a->NextChild(loose), a->FirstChild()) << "not one of a's children";
  loose->Free();  // must not disturb a's list
  EXPECT_EQ(Dump(*a), "a{listed}");
}

TEST(XmlNode, NamesMayHoldAnythingButSpaces) {
  TXmlDocument doc;
  TXmlNode* n = doc.Root()->AddChild("old");
  // A space is refused in any position, including at the end, and so is the empty name. Tabs,
  // newlines and markup characters pass in the next loop, so a valid name here is looser than a
  // valid XML name.
  for (const char* bad : {"", " ", "a b", "a "}) {
    EXPECT_EQ(ErrorOf([&] { n->SetName(bad); }), kInvalidNodeName) << '"' << bad << '"';
    EXPECT_EQ(n->Name(), "old") << "a refused name changes nothing";
  }
  for (const char* good : {"a<b", "ns:x", "a\tb", "a\nb", "&", "данные"}) {
    EXPECT_EQ(ErrorOf([&] { n->SetName(good); }), "") << '"' << good << '"';
    EXPECT_EQ(n->Name(), good);
  }
}

TEST(XmlNode, AddAndInsertRefuseBadNamesWithoutAddingAnything) {
  TXmlDocument doc;
  TXmlNode* root = doc.Root();
  root->AddChild("x");
  EXPECT_EQ(ErrorOf([&] { root->AddChild(""); }), kInvalidNodeName);
  EXPECT_EQ(ErrorOf([&] { root->AddChild("a b"); }), kInvalidNodeName);
  // Index 0 is valid, so the name is the only possible reason for this refusal.
  EXPECT_EQ(ErrorOf([&] { root->InsertChild(0, "a b"); }), kInvalidNodeName);
  EXPECT_EQ(Dump(*root), "{x}");
}

TEST(XmlNode, ValueAndChildrenExcludeEachOtherOnlyOneWay) {
  TXmlDocument doc;
  TXmlNode* n = doc.Root()->AddChild("n");
  n->SetValue("v");
  n->AddChild("c");  // allowed: the value stays
  EXPECT_EQ(Dump(*n), "n=\"v\"{c}");
  EXPECT_EQ(ErrorOf([&] { n->SetValue("w"); }), kValueWithChildren);
  EXPECT_EQ(n->Value(), "v");
  // The empty value is accepted even though a child is present, so a value left over from before
  // the child was added can still be removed.
  n->SetValue("");
  EXPECT_EQ(n->Value(), "");
  n->DeleteChild(n->FirstChild());
  n->SetValue("w");  // no children any more
  EXPECT_EQ(Dump(*n), "n=\"w\"");
}

TEST(XmlNode, AttributesByExactName) {
  TXmlDocument doc;
  TXmlNode* n = doc.Root();
  n->SetAttribute("x", "1");
  n->SetAttribute("y", "2");
  // Replacing keeps the attribute's position: x stays at index 0 and only its value goes from 1 to
  // 3.
  n->SetAttribute("x", "3");
  EXPECT_EQ(Dump(*n), "[x=3,y=2]") << "setting again replaces in place";
  TXmlAttribute* y = n->AddAttribute("y", "4");
  EXPECT_EQ(y, n->GetAttributeAt(1)) << "AddAttribute of a present name reuses it";
  EXPECT_EQ(y->Node(), n);
  TXmlAttribute* z = n->AddAttribute("z", "");
  EXPECT_EQ(Dump(*n), "[x=3,y=4,z=]");
  EXPECT_EQ(n->FindAttribute("z"), z);

  EXPECT_EQ(n->IndexOfAttribute("y"), 1);
  EXPECT_TRUE(n->HasAttribute("z"));
  EXPECT_EQ(n->GetAttribute("x"), "3");
  EXPECT_EQ(n->IndexOfAttribute("X"), -1);
  EXPECT_FALSE(n->HasAttribute("X"));
  EXPECT_EQ(n->FindAttribute("X"), nullptr);
  EXPECT_EQ(n->GetAttribute("X"), "") << "attribute names keep their case";
  EXPECT_EQ(n->GetAttribute("missing"), "");

  n->SetAttributeValueAt(0, "5");
  n->SetAttributeName(0, "w");
  EXPECT_EQ(Dump(*n), "[w=5,y=4,z=]");
  // Later attributes move down to close the gap, so z goes from index 2 to 1. Indexes held across
  // a deletion go stale.
  n->DeleteAttribute(1);
  EXPECT_EQ(Dump(*n), "[w=5,z=]");
  EXPECT_EQ(n->IndexOfAttribute("z"), 1);
}

TEST(XmlAttribute, CreateRefusesADuplicateAndAddsNothing) {
  TXmlDocument doc;
  TXmlNode* n = doc.Root();
  n->SetAttribute("x", "1");
  // Unlike AddAttribute, which reuses an attribute of the same name, Create treats a present name
  // as an error.
  EXPECT_EQ(ErrorOf([&] { TXmlAttribute::Create(n, "x"); }), kDuplicateAttribute);
  EXPECT_EQ(Dump(*n), "[x=1]");
  // Create attaches the attribute to the node's list itself, with an empty value. This differs
  // from TXmlNode::Create, which leaves the new node unlisted.
  TXmlAttribute* a = TXmlAttribute::Create(n, "y");
  EXPECT_EQ(a->Node(), n);
  EXPECT_EQ(n->GetAttributeAt(1), a);
  EXPECT_EQ(Dump(*n), "[x=1,y=]");
}

// Every way of adding an attribute refuses the names a rename refuses: they
// would be written as ' ="v"' or ' a b="v"', which do not read back.
TEST(XmlAttribute, NewNamesFollowTheRenameRules) {
  TXmlDocument doc;
  TXmlNode* n = doc.Root();
  n->SetName("r");
  for (const char* name : {"", "a b", " "}) {
    EXPECT_EQ(ErrorOf([&] { n->SetAttribute(name, "v"); }), kInvalidAttributeName) << name;
    EXPECT_EQ(ErrorOf([&] { n->AddAttribute(name, "v"); }), kInvalidAttributeName) << name;
    EXPECT_EQ(ErrorOf([&] { TXmlAttribute::Create(n, name); }), kInvalidAttributeName) << name;
  }
  EXPECT_EQ(n->AttributeCount(), 0) << "refusals add nothing";
  n->SetAttribute("a\tb", "1");  // only a space is tested, as for node names
  EXPECT_EQ(n->AttributeCount(), 1);
}

TEST(XmlAttribute, RenameRules) {
  TXmlDocument doc;
  TXmlNode* n = doc.Root();
  n->SetAttribute("a", "1");
  TXmlAttribute* b = n->AddAttribute("b", "2");
  EXPECT_EQ(ErrorOf([&] { b->SetName("a"); }), kDuplicateAttribute);
  // Renaming by index is held to the same duplicate check as renaming through the attribute
  // itself.
  EXPECT_EQ(ErrorOf([&] { n->SetAttributeName(1, "a"); }), kDuplicateAttribute);
  EXPECT_EQ(ErrorOf([&] { b->SetName(""); }), kInvalidAttributeName);
  EXPECT_EQ(ErrorOf([&] { b->SetName("b c"); }), kInvalidAttributeName);
  EXPECT_EQ(Dump(*n), "[a=1,b=2]") << "refusals change nothing";
  // The duplicate check must leave out the attribute being renamed, or setting the name it already
  // has would fail.
  EXPECT_EQ(ErrorOf([&] { b->SetName("b"); }), "") << "its own name";
  EXPECT_EQ(ErrorOf([&] { b->SetName("A"); }), "") << "names compare with case";
  EXPECT_EQ(Dump(*n), "[a=1,A=2]");
}

TEST(XmlNode, IndexErrorsAreOutOfRange) {
  TXmlDocument doc;
  TXmlNode* n = doc.Root();
  n->AddChild("c");
  n->SetAttribute("a", "1");
  // Pairs a call with a label for the failure message. The lambdas capture n by reference, so they
  // must run while this test's locals are alive, as the loop below does.
  struct Case {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"GetChild(-1)", [&] { n->GetChild(-1); }},
      {"GetChild(1)", [&] { n->GetChild(1); }},
      {"InsertChild(-1)", [&] { n->InsertChild(-1, "x"); }},
      {"InsertChild(2)", [&] { n->InsertChild(2, "x"); }},
      {"GetAttributeAt(-1)", [&] { n->GetAttributeAt(-1); }},
      {"GetAttributeAt(1)", [&] { n->GetAttributeAt(1); }},
      {"GetAttributeName(1)", [&] { n->GetAttributeName(1); }},
      {"GetAttributeValue(1)", [&] { n->GetAttributeValue(1); }},
      {"SetAttributeName(1)", [&] { n->SetAttributeName(1, "b"); }},
      {"SetAttributeValueAt(1)", [&] { n->SetAttributeValueAt(1, "b"); }},
      {"DeleteAttribute(1)", [&] { n->DeleteAttribute(1); }},
      {"DeleteAttribute(-1)", [&] { n->DeleteAttribute(-1); }},
  };
  // Only the class is compared, so the message text may vary from call to call.
  for (const Case& c : cases) EXPECT_EQ(ClassOf(ErrorOf(c.call)), kOutOfRange) << c.what;
  EXPECT_EQ(Dump(*n), "[a=1]{c}");
}

TEST(XmlNode, ChildNavigation) {
  TXmlDocument doc;
  TXmlNode* root = doc.Root();
  EXPECT_EQ(root->FirstChild(), nullptr);
  EXPECT_EQ(root->LastChild(), nullptr);
  EXPECT_EQ(root->NextChild(nullptr), nullptr);
  TXmlNode* b = root->AddChild("b");
  TXmlNode* d = root->AddChild("d");
  // Inserting at an index pushes later children along: {b;d} becomes {a;b;d}, then index 2 puts c
  // before d. With four children present, index 4 is the end. The highest valid insert index is
  // therefore the child count, one more than GetChild accepts.
  TXmlNode* a = root->InsertChild(0, "a");
  TXmlNode* c = root->InsertChild(2, "c");
  TXmlNode* e = root->InsertChild(4, "e");  // the count itself appends
  EXPECT_EQ(Dump(*root), "{a;b;c;d;e}");
  EXPECT_EQ(root->FirstChild(), a);
  EXPECT_EQ(root->LastChild(), e);
  EXPECT_EQ(c->PrevSibling(), b);
  EXPECT_EQ(c->NextSibling(), d);
  EXPECT_EQ(a->PrevSibling(), nullptr);
  EXPECT_EQ(e->NextSibling(), nullptr);
  EXPECT_EQ(root->PrevSibling(), nullptr);
  EXPECT_EQ(root->NextSibling(), nullptr);
  EXPECT_EQ(c->IndexInParent(), 2);
  EXPECT_EQ(root->IndexInParent(), -1);
  EXPECT_EQ(c->Level(), 1);
  EXPECT_EQ(c->Parent(), root);

  EXPECT_EQ(root->NextChild(nullptr), a);
  EXPECT_EQ(root->NextChild(b), c);
  EXPECT_EQ(root->NextChild(e), nullptr);
  TXmlNode* stranger = a->AddChild("s");
  // The stranger is a's child, not the root's. Since an unknown node restarts from the first
  // child, a loop that passes one in would begin again and not stop.
  EXPECT_EQ(root->NextChild(stranger), a) << "a node not ours starts from the first";

  std::string walk;
  // Null both starts the walk and ends it. The current node is passed back in to reach the next
  // one, so a loop body must not free it.
  for (TXmlNode* n = root->NextChild(nullptr); n; n = root->NextChild(n)) walk += n->Name();
  EXPECT_EQ(walk, "abcde");
}

TEST(XmlNode, FindNodeIgnoresLetterCaseAndMatchesWholeNames) {
  TXmlDocument doc;
  TXmlNode* root = doc.Root();
  TXmlNode* data = root->AddChild("dAtA");
  TXmlNode* ru = root->AddChild("данные");
  TXmlNode* yo = root->AddChild("ёж");
  EXPECT_EQ(root->FindNode("DaTa"), data);
  EXPECT_EQ(root->FindNode("data"), data);
  // Case folding has to reach beyond ASCII. The letter ё is tested separately because Unicode
  // places it outside the contiguous а to я range, where a plain range offset would miss it.
  EXPECT_EQ(root->FindNode("ДАННЫЕ"), ru);
  EXPECT_EQ(root->FindNode("Данные"), ru);
  EXPECT_EQ(root->FindNode("ЁЖ"), yo);
  EXPECT_EQ(root->FindNode("dat"), nullptr);
  EXPECT_EQ(root->FindNode("datax"), nullptr);
  EXPECT_EQ(root->FindNode("данн"), nullptr);
  EXPECT_EQ(root->FindNode(""), nullptr);
  data->AddChild("deep");
  EXPECT_EQ(root->FindNode("deep"), nullptr) << "direct children only";
}

TEST(XmlNode, FindNodeRecursivePrefersDirectChildrenThenDepthFirst) {
  TXmlDocument doc;
  TXmlNode* root = doc.Root();
  TXmlNode* a = root->AddChild("a");
  TXmlNode* earlyDeep = a->AddChild("t");
  TXmlNode* direct = root->AddChild("T");
  // The t under a comes earlier in document order, yet the direct child T wins because a node's
  // own children are checked before any deeper search.
  EXPECT_EQ(root->FindNodeRecursive("t"), direct);
  EXPECT_EQ(a->FindNodeRecursive("t"), earlyDeep);

  // Without a direct hit, the whole subtree of an earlier child goes first.
  TXmlDocument doc2;
  TXmlNode* x = doc2.Root()->AddChild("x");
  TXmlNode* deep = x->AddChild("y")->AddChild("z")->AddChild("k");
  doc2.Root()->AddChild("w")->AddChild("k");
  // The k under x is at level 4 and the one under w at level 2. The deeper one is returned because
  // x's subtree is searched completely before w's.
  EXPECT_EQ(doc2.Root()->FindNodeRecursive("K"), deep);
  EXPECT_EQ(doc2.Root()->FindNodeRecursive("none"), nullptr);
}

TEST(XmlNode, DeletingAChildUnlinksAndFreesIt) {
  TXmlDocument doc;
  TXmlNode* root = doc.Root();
  root->AddChild("a");
  TXmlNode* b = root->AddChild("b");
  b->AddChild("b1")->SetAttribute("x", "1");
  root->AddChild("c");
  // Frees b together with b1 and its attribute, so the pointer b must not be used after this line.
  root->DeleteChild(b);
  EXPECT_EQ(Dump(*root), "{a;c}");
  root->FirstChild()->Free();  // Free alone also unlinks
  EXPECT_EQ(Dump(*root), "{c}");
  // The index follows the current list: c started at 2 and is now 0 after both earlier siblings
  // have gone.
  EXPECT_EQ(root->FirstChild()->IndexInParent(), 0);
}

TEST(XmlNode, ClearFreesAttributesAndChildrenButKeepsNameAndValue) {
  TXmlDocument doc;
  TXmlNode* n = doc.Root()->AddChild("n");
  n->SetValue("v");
  n->SetAttribute("a", "1");
  n->AddChild("c")->AddChild("d");
  n->Clear();
  EXPECT_EQ(Dump(*n), "n=\"v\"");
  // A cleared node stays usable and keeps its place in the tree: n is still level 1, so its new
  // child is level 2.
  n->AddChild("again");
  EXPECT_EQ(n->FirstChild()->Level(), 2);
}

TEST(XmlNode, AssignMergesIntoWhatIsThere) {
  TXmlDocument src;
  TXmlNode* s = src.Root();
  s->SetName("s");
  s->SetAttribute("a", "new");
  s->SetAttribute("b", "2");
  TXmlNode* s1 = s->AddChild("s1");
  s1->SetValue("text");
  s1->SetAttribute("k", "v");
  s1->AddChild("s11");
  s->AddChild("s2");

  TXmlDocument dst;
  TXmlNode* holder = dst.Root()->AddChild("holder");
  TXmlNode* t = holder->AddChild("t");
  t->SetAttribute("a", "old");
  t->SetAttribute("c", "3");
  t->AddChild("existing");
  // The name is replaced, attributes merge by name and copied children are appended. So a keeps
  // its first place with the new value, c survives, b goes to the end, and s1 and s2 follow
  // existing.
  t->Assign(*s);
  EXPECT_EQ(Dump(*t), "s[a=new,c=3,b=2]{existing;s1[k=v]=\"text\"{s11};s2}");

  // Deep copies, placed at their new depth and document.
  TXmlNode* copy = t->FindNode("s1")->FirstChild();
  // Levels are worked out from the destination: holder is 1, t is 2, s1 is 3 and s11 is 4, whereas
  // the source s11 is at level 2.
  EXPECT_EQ(copy->Level(), 4);
  EXPECT_EQ(copy->Document(), &dst);
  EXPECT_NE(copy, s1->FirstChild());
  // Renaming and then freeing the source nodes would show up in the second Dump if the copy shared
  // anything with them.
  s1->SetName("changed");
  s->Clear();
  EXPECT_EQ(Dump(*t), "s[a=new,c=3,b=2]{existing;s1[k=v]=\"text\"{s11};s2}");
}

TEST(XmlNode, AssignFromAnUnnamedRootIsRefused) {
  TXmlDocument fresh;
  TXmlDocument dst;
  TXmlNode* t = dst.Root()->AddChild("t");
  EXPECT_EQ(ErrorOf([&] { t->Assign(*fresh.Root()); }), kInvalidNodeName);
  // The name is refused before t loses its own, so the old name is still there after the failure.
  EXPECT_EQ(t->Name(), "t");
}

TEST(XmlNode, AssignOfAValueOntoANodeWithChildrenIsRefused) {
  TXmlDocument src;
  src.Root()->SetName("s");
  src.Root()->SetValue("v");
  TXmlDocument dst;
  TXmlNode* t = dst.Root()->AddChild("t");
  t->AddChild("c");
  // Assign is bound by the same rule as SetValue: a non-empty value cannot go onto a node that has
  // children. Only the error is checked here, not the state t is left in.
  EXPECT_EQ(ErrorOf([&] { t->Assign(*src.Root()); }), kValueWithChildren);
}

// Runs f on a thread with a small stack, so recursion in proportion to the
// depth of a tree overflows at once instead of depending on the default.
void RunOnSmallStack(const std::function<void()>& f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB is 262144 bytes. Spread over the 100000 levels of kDeep that is under 3 bytes a level,
  // far less than any call frame needs.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes, so f
  // has to travel through the void pointer argument.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast is needed only because the argument is a non-const void pointer; the trampoline
  // casts it back to const before calling.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&f)), 0);
  // Joining before returning keeps f alive for the whole run, as it refers to an object owned by
  // the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

constexpr int kDeep = 100000;

// Adds kDeep nodes, each the child of the one before, and returns the deepest. It loops because it
// runs on the small stack too; the result's level is that of from plus kDeep.
TXmlNode* BuildChain(TXmlNode* from) {
  TXmlNode* n = from;
  for (int i = 0; i < kDeep; ++i) n = n->AddChild("n");
  return n;
}

TEST(XmlNode, DeepTreesAreFreedWithoutRecursion) {
  RunOnSmallStack([] {
    auto doc = std::make_unique<TXmlDocument>();
    TXmlNode* last = BuildChain(doc->Root());
    EXPECT_EQ(last->Level(), kDeep);
    // Destroys the tree while still on the small stack. The pointer last dangles from here on.
    doc.reset();  // the document's destructor
  });
  RunOnSmallStack([] {
    TXmlDocument doc;
    BuildChain(doc.Root());
    doc.Clear();
    EXPECT_EQ(doc.Root()->ChildCount(), 0);
  });
  RunOnSmallStack([] {
    TXmlDocument doc;
    TXmlNode* keep = doc.Root()->AddChild("keep");
    BuildChain(keep);
    TXmlNode* mid = keep;
    // Three steps down from keep reach the third n of the chain. Freeing it leaves the first two,
    // which is why the Dump shows {keep{n{n}}}.
    for (int i = 0; i < 3; ++i) mid = mid->FirstChild();
    mid->Free();  // frees the rest of the chain and unlinks itself
    EXPECT_EQ(Dump(*doc.Root()), "{keep{n{n}}}");
    keep->DeleteChild(keep->FirstChild());
    EXPECT_EQ(Dump(*doc.Root()), "{keep}");
  });
}

}  // namespace
}  // namespace morvanta
