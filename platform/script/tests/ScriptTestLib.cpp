// The test unit TestLib, the runner's frame around a DoIt body and the case-file reader.
#include "platform/script/tests/ScriptTestLib.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace morvanta::ds::testlib {

namespace {

using T = BaseType;
// Raised by Counted's constructor and lowered by its destructor. It is atomic because runs on
// several threads share this one count, which liveObjects() reads.
std::atomic<int> gLive{0};

// Reports a class name that buildUnit does not register itself, unlike the ETT classes that FailAs
// can raise.
class HostRangeError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERangeError"; }
};

// Host exceptions of classes the unit registers, named at run time.
class UnitError : public Exception {
 public:
  UnitError(std::string message, std::string cls)
      : Exception(std::move(message)), cls_(std::move(cls)) {}
  // The pointer refers into cls_, so it is valid only as long as the exception object lives.
  const char* ClassName() const noexcept override { return cls_.c_str(); }

 private:
  std::string cls_;
};

std::atomic<bool> gStop{false};

// The cells are sparse: the key is the pair (row, column), and a cell that was not set has no
// entry.
struct TSheet : Counted {
  DS_SCRIPT_CLASS("TTSheet")
  std::map<std::pair<int64_t, int64_t>, std::string> cells;
};
struct TDoc;
struct TNode : Counted {
  DS_SCRIPT_CLASS("TTNode")
  std::string name;
  // Borrowed back pointer set by AddChild. The Destroy handler follows it to find the list that
  // owns the node, so a node made any other way must set it too.
  TDoc* doc = nullptr;
};
// Nodes are held by unique_ptr so that their addresses survive growth of the vector; AddChild and
// FirstChild hand those addresses to scripts.
struct TDoc : Counted {
  DS_SCRIPT_CLASS("TTDoc")
  std::vector<std::unique_ptr<TNode>> children;  // the document owns its nodes
};
// Carries its script class name per object instead of through the macro, so one C++ type can
// appear as TTBase or as TTDerived.
struct TBase : Counted {
  std::string_view scriptClassName() const noexcept override { return name; }
  const char* name = "TTBase";
};
// Its class name is not registered in buildUnit. MakeBase returns one when asked for "x".
struct TUnregistered : Counted {
  DS_SCRIPT_CLASS("TTUnregistered")
};

// The lambda runs once, on the first call, and later calls share the finished model.
// Initialization of a local static is thread-safe, so the first calls may come from several
// threads.
std::shared_ptr<const UnitModel> buildUnit() {
  static const std::shared_ptr<const UnitModel> model = [] {
    UnitBuilder u("TestLib");
    u.forwardClass("TTNode");  // named by TTDoc before its entry
    // "B7" sets Row to 7 and Col to "Bж", a text with a non-ASCII letter. Arguments are numbered
    // from 0, so Row is 1 and Col is 2. A text shorter than two bytes answers False and leaves
    // both var parameters as they were.
    u.function("SplitCell")
        .param("Ref", T::String)
        .varParam("Row", T::Integer)
        .varParam("Col", T::String)
        .returns(T::Boolean)
        .handler([](CallInfo& c) {
          std::string ref = c.str(0);
          if (ref.size() < 2) return c.result(false);
          c.setVar(1, static_cast<int64_t>(std::stoll(ref.substr(1))));
          c.setVar(2, ref.substr(0, 1) + "ж");
          c.result(true);
        });
    // False registered on a String and an Integer parameter: they mean '' and 0.
    u.function("Describe")
        .param("Name", T::String)
        .param("Prefix", T::String, false)
        .param("Count", T::Integer, false)
        .param("Scale", T::Float, 1.5)
        .returns(T::String)
        .handler([](CallInfo& c) {
          // given(1) tells an omitted Prefix from one passed as an empty text, which str(1) alone
          // could not show.
          c.result("[" + c.str(1) + "|" + std::to_string(c.integer(2)) + "|" + c.str(3) + "|" +
                   (c.given(1) ? "given" : "default") + "] " + c.str(0));
        });
    u.function("Fail")
        .param("Message", T::String)
        .param("Code", T::Integer, int64_t{0})
        .handler([](CallInfo& c) { throw StatusError(c.str(0), static_cast<int>(c.integer(1))); });
    u.exceptionClass("ETTXmlError");
    u.exceptionClass("ETTParseError", "ETTXmlError");
    // Its parent EConvertError is not registered by this unit, whereas ETTParseError hangs below a
    // class registered just above it.
    u.exceptionClass("ETTBadNumber", "EConvertError");
    // The script names the exception class itself, so one function can raise a registered class as
    // well as an unknown one.
    u.function("FailAs").param("Class", T::String).handler([](CallInfo& c) {
      throw UnitError("m", c.str(0));
    });
    // A nested run with no limits of its own.
    u.function("RunNested").param("Body", T::String).handler([](CallInfo& c) {
      // nested must be declared before ex: ex is built on the compiled code that nested holds, and
      // locals are destroyed in reverse order.
      CompileResult nested = compileScript(c.str(0), CompileOptions{});
      Execution ex(*nested.program->code, [](std::u16string_view) {});
      ex.call("DoIt");
    });
    u.function("FailRange").handler([](CallInfo&) { throw HostRangeError("host range"); });
    u.function("Stop").handler([](CallInfo&) {
      gStop = true;
      throw ScriptAbort("Script stopped: server is stopping");
    });
    // The result type follows the argument: 'ab' gives 'abab', while 3 gives 6.
    u.function("Twice").param("V", T::Variant).returns(T::Variant).handler([](CallInfo& c) {
      if (c.arg(0).kind == T::String)
        c.result(c.str(0) + c.str(0));
      else
        c.result(c.number(0) * 2);
    });
    u.function("AsInt").param("V", T::Variant).returns(T::Integer).handler([](CallInfo& c) {
      c.result(c.integer(0));
    });
    // Counts UTF-16 units, not bytes or characters: "Ж" is 1 although it takes two bytes in UTF-8,
    // and a character beyond the basic plane is 2.
    u.function("Utf16Len").param("S", T::String).returns(T::Integer).handler([](CallInfo& c) {
      c.result(static_cast<int64_t>(c.str16(0).size()));
    });
    u.function("EchoUtf8").param("S", T::String).returns(T::String).handler([](CallInfo& c) {
      c.result(c.str(0));
    });
    // Answers another type than registered: converted as the getters do.
    u.function("CountText").returns(T::Integer).handler([](CallInfo& c) { c.result("17"); });
    auto& list = u.cls("TTList");
    list.constructor("Create").handler(
        [](CallInfo& c) { c.constructed(std::make_unique<TList>()); });
    // Answers the zero-based index of the new item, so the first Add on an empty list gives 0.
    list.method("Add").param("S", T::String).returns(T::Integer).handler([](CallInfo& c) {
      auto& l = c.self<TList>();
      l.items.push_back(c.str(0));
      c.result(static_cast<int64_t>(l.items.size() - 1));
    });
    list.method("GetCount").returns(T::Integer).handler([](CallInfo& c) {
      c.result(static_cast<int64_t>(c.self<TList>().items.size()));
    });
    list.method("GetItem").param("Index", T::Integer).returns(T::String).handler([](CallInfo& c) {
      auto& l = c.self<TList>();
      int64_t i = c.integer(0);
      // The check has to come before the subscript below, which does not test its range. The index
      // stays signed here so that a negative one is caught; an empty list refuses 0 as well.
      if (i < 0 || i >= static_cast<int64_t>(l.items.size()))
        throw Exception("List index out of bounds (" + std::to_string(i) + ")");
      c.result(l.items[i]);
    });
    // at() throws std::out_of_range for a bad index, not the Exception that GetItem throws. A
    // negative index turns into a huge unsigned one and is refused the same way.
    list.method("SetItem")
        .param("Index", T::Integer)
        .param("Value", T::String)
        .handler([](CallInfo& c) { c.self<TList>().items.at(c.integer(0)) = c.str(1); });
    // Treats the items as "name=value" lines: with "id=7" in the list, the name "id" gives "7".
    // The search at position 0 is a prefix test, the first match wins, and an unknown name gives
    // an empty text.
    list.method("GetValue").param("Name", T::String).returns(T::String).handler([](CallInfo& c) {
      for (auto& item : c.self<TList>().items)
        if (item.rfind(c.str(0) + "=", 0) == 0) return c.result(item.substr(c.str(0).size() + 1));
      c.result("");
    });
    // Index is written only on a hit; after False the caller's variable keeps its old value.
    list.method("Find")
        .param("S", T::String)
        .varParam("Index", T::Integer)
        .returns(T::Boolean)
        .handler([](CallInfo& c) {
          auto& items = c.self<TList>().items;
          auto found = std::find(items.begin(), items.end(), c.str(0));
          if (found == items.end()) return c.result(false);
          c.setVar(1, static_cast<int64_t>(found - items.begin()));
          c.result(true);
        });
    // Takes a value and drops it; it serves as the writer of the property Last, which has no
    // reader.
    list.method("Sink").param("S", T::String).handler([](CallInfo&) {});
    list.property("Items", T::String)
        .index("Index", T::Integer)
        .read("GetItem")
        .write("SetItem")
        .makeDefault();
    list.property("Values", T::String).index("Name", T::String).read("GetValue");
    list.property("Count", T::Integer).read("GetCount");
    list.property("Last", T::String).write("Sink");
    list.destructor("Destroy");

    auto& sheet = u.cls("TTSheet");
    sheet.constructor("Create").handler(
        [](CallInfo& c) { c.constructed(std::make_unique<TSheet>()); });
    sheet.method("GetCell")
        .param("Row", T::Integer)
        .param("Col", T::Integer)
        .returns(T::String)
        .handler([](CallInfo& c) {
          auto& cells = c.self<TSheet>().cells;
          // Uses find rather than the subscript so that reading an unset cell does not create an
          // entry for it.
          auto found = cells.find({c.integer(0), c.integer(1)});
          c.result(found == cells.end() ? std::string() : found->second);
        });
    sheet.method("SetCell")
        .param("Row", T::Integer)
        .param("Col", T::Integer)
        .param("Value", T::String)
        .handler([](CallInfo& c) {
          c.self<TSheet>().cells[{c.integer(0), c.integer(1)}] = c.str(2);
        });
    sheet.property("Cell", T::String)
        .index("Row", T::Integer)
        .index("Col", T::Integer)
        .read("GetCell")
        .write("SetCell");

    auto& doc = u.cls("TTDoc");
    doc.constructor("Create").handler([](CallInfo& c) { c.constructed(std::make_unique<TDoc>()); });
    doc.method("AddChild").param("Name", T::String).returns("TTNode").handler([](CallInfo& c) {
      auto& d = c.self<TDoc>();
      // The document takes ownership before the raw pointer is handed out, and the back pointer
      // set below is what Destroy relies on later.
      d.children.push_back(std::make_unique<TNode>());
      d.children.back()->name = c.str(0);
      d.children.back()->doc = &d;
      c.resultObject(d.children.back().get());
    });
    doc.method("FirstChild").returns("TTNode").handler([](CallInfo& c) {
      auto& d = c.self<TDoc>();
      // An empty document answers a null object.
      c.resultObject(d.children.empty() ? nullptr : d.children.front().get());
    });
    doc.method("Clear").handler([](CallInfo& c) { c.self<TDoc>().children.clear(); });
    auto& node = u.cls("TTNode");
    node.method("GetName").returns(T::String).handler(
        [](CallInfo& c) { c.result(c.self<TNode>().name); });
    node.property("Name", T::String).read("GetName");
    // Scripts may free nodes: the node leaves its document.
    node.scriptMayFree().destructor("Destroy").handler([](CallInfo& c) {
      TNode& n = c.self<TNode>();
      auto& kids = n.doc->children;
      for (auto it = kids.begin(); it != kids.end(); ++it)
        if (it->get() == &n) {
          // Erasing the unique_ptr deletes the node, so n and the iterator are both invalid
          // afterwards and the loop has to stop at once.
          kids.erase(it);
          break;
        }
    });

    // Asks the object itself, so an instance named TTDerived reports that name although the method
    // is registered on TTBase.
    u.cls("TTBase").method("Kind").returns(T::String).handler(
        [](CallInfo& c) { c.result(std::string(c.self<TBase>().scriptClassName())); });
    u.cls("TTDerived", "TTBase");
    u.function("MakeBase").param("Name", T::String).returns("TTBase").handler([](CallInfo& c) {
      if (c.str(0) == "x") return c.resultObject(new TUnregistered, Ownership::Owned);
      auto b = std::make_unique<TBase>();
      // Only string literals are assigned, because name is a bare pointer and the text from
      // c.str(0) is gone after this statement.
      b->name = c.str(0) == "TTDerived" ? "TTDerived" : "TTBase";
      c.resultObject(b.release(), Ownership::Owned);
    });
    // Returns a TList although the registered result class is TTBase, to which TTList is not
    // related.
    u.function("MakeWrong").returns("TTBase").handler([](CallInfo& c) {
      c.resultObject(new TList, Ownership::Owned);
    });
    // Compares addresses, so two separate objects of the same class are not the same.
    u.function("Same")
        .objectParam("A", "TTBase")
        .objectParam("B", "TTBase")
        .returns(T::Boolean)
        .handler([](CallInfo& c) { c.result(c.object<TBase>(0) == c.object<TBase>(1)); });
    // Stand-ins for the library classes the runner's frame declares.
    u.cls("TStream");
    u.cls("TZConnection");
    u.cls("TXmlCustomWriter");
    // Derives from TTList so that the list methods and the default property work on Params;
    // ParamList mirrors this by deriving from TList, which those handlers cast to.
    u.cls("TStringList", "TTList");
    return std::move(u).build();
  }();
  return model;
}

struct Stream : Counted {
  DS_SCRIPT_CLASS("TStream")
};
struct Connection : Counted {
  DS_SCRIPT_CLASS("TZConnection")
};
struct Writer : Counted {
  DS_SCRIPT_CLASS("TXmlCustomWriter")
};
struct ParamList : TList {
  DS_SCRIPT_CLASS("TStringList")
};

}  // namespace

int liveObjects() {
  return gLive.load();
}
Counted::Counted() {
  ++gLive;
}
Counted::~Counted() {
  --gLive;
}

std::shared_ptr<const UnitModel> unit() {
  static const std::shared_ptr<const UnitModel> model = buildUnit();
  return model;
}

// The names must match those bound in runInFrame. ContentType, LastAction, LastTimemark and
// PostData are declared here but not bound there.
const char* const kFrameGlobals =
    "var ContentType: String; var ContentData: TStream; var LastAction: Float; "
    "var LastTimemark: Float; var Connection: TZConnection; var UserID: String; "
    "var Writer: TXmlCustomWriter; var Params: TStringList; var FormParams: String; "
    "var PostData: TStream; ";

CompileResult compileInFrame(std::string_view body, const IncludeResolver& includes) {
  CompileOptions options;
  options.units = {unit()};
  options.includes = includes;
  options.prologue = kFrameGlobals;
  return compileScript(body, options);
}

RunResult runInFrame(const CompiledProgram& program, const PrintSink& sink, RunLimits limits) {
  // These three live on the stack until runProgram has returned and are bound as Borrowed, since
  // the run must not delete them. The stream for ContentData is allocated on the heap because it
  // is handed over as Owned.
  Connection connection;
  Writer writer;
  ParamList params;
  params.items = {"id=7", "name=Ёж"};
  return runProgram(program, sink, limits, [&](Execution& ex) {
    ex.setString("UserID", "tester");
    ex.setString("FormParams", "id=7&name=Ёж");
    ex.setObject("ContentData", new Stream, Ownership::Owned);
    ex.setObject("Connection", &connection, Ownership::Borrowed);
    ex.setObject("Writer", &writer, Ownership::Borrowed);
    ex.setObject("Params", &params, Ownership::Borrowed);
  });
}

std::string readFile(const std::filesystem::path& p) {
  // Binary mode keeps line ends and bytes as they are on disk. A file that cannot be opened gives
  // an empty text, not an error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

IncludeResolver CaseFile::includes() const {
  // The directory is captured by value, so the resolver may outlive the CaseFile it came from. A
  // name that is no regular file gives nullopt.
  return [dir = path.parent_path()](const std::string& name) {
    std::filesystem::path file = dir / name;
    return std::filesystem::is_regular_file(file) ? std::optional<std::string>(readFile(file))
                                                  : std::nullopt;
  };
}

std::vector<CaseFile> loadCases(const std::filesystem::path& root) {
  std::vector<CaseFile> cases;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".ds") continue;
    CaseFile c{entry.path(), readFile(entry.path()), "", ""};
    // Searching from the end finds the last marker, so the same characters earlier in the script
    // body do no harm. A file without a complete marker pair keeps an empty head and an empty
    // expectation.
    size_t open = c.source.rfind("(*== ");
    size_t close = c.source.rfind("==*)");
    if (open != std::string::npos && close != std::string::npos && open < close) {
      size_t headEnd = c.source.find('\n', open);
      // 5 is the length of the opening marker. "(*== expect", a line "1" and "==*)" give the head
      // "expect" and the expected text "1" with its line end.
      c.head = c.source.substr(open + 5, headEnd - open - 5);
      c.expected = c.source.substr(headEnd + 1, close - headEnd - 1);
    }
    cases.push_back(std::move(c));
  }
  // Directory iteration has no specified order, so sorting by path makes the test order
  // repeatable.
  std::sort(cases.begin(), cases.end(),
            [](const CaseFile& a, const CaseFile& b) { return a.path < b.path; });
  return cases;
}

}  // namespace morvanta::ds::testlib
