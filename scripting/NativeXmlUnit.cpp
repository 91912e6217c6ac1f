/*
 * Builds the script unit from declaration text. DeclReader cuts the text into tokens with one
 * token of lookahead, and Declarer turns them into function, class and property builders, pairing
 * each routine with a handler by its case-folded name. The first call of NativeXmlUnit runs the
 * group registrations, which reach this parser through declareNx, while gUnbuilt collects the
 * entries left without a handler. The loader of service scripts is kept apart from the unit and
 * has to be installed before nxLoadServiceScript is called.
 */
#include "scripting/NativeXmlUnit.h"

#include <cctype>
#include <map>
#include <stdexcept>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {

namespace {

std::string folded(std::string_view s) {
  return LowerAscii(s);
}

// A tiny reader of the declaration text.
class DeclReader {
 public:
  // Reads the first token at once, so tok_ holds the token not yet consumed from the start on.
  explicit DeclReader(std::string_view text) : text_(text) { next(); }

  const std::string& tok() const { return tok_; }
  bool is(std::string_view word) const { return folded(tok_) == folded(word); }
  // An empty quoted string is a token too, so the default in S: String = "" does not look like the
  // end of the text.
  bool atEnd() const { return tok_.empty() && !quoted_; }
  bool quoted() const { return quoted_; }
  void next();
  std::string take() {
    std::string t = tok_;
    next();
    return t;
  }
  void expect(std::string_view word) {
    if (!is(word)) fail("expected \"" + std::string(word) + "\"");
    next();
  }
  bool accept(std::string_view word) {
    // A quoted token is a value and does not match here, so a default such as ")" cannot close a
    // parameter list.
    if (!is(word) || quoted_) return false;
    next();
    return true;
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw std::logic_error("NativeXml declarations: " + what + " at \"" + tok_ + "\" (offset " +
                           std::to_string(at_) + ")");
  }

 private:
  std::string_view text_;
  size_t pos_ = 0, at_ = 0;
  std::string tok_;
  bool quoted_ = false;
};

void DeclReader::next() {
  quoted_ = false;
  tok_.clear();
  // Loops because blanks and further comment lines may follow a comment. At the end of the text
  // compare sees an empty piece, which differs from "//", and the loop stops.
  for (;;) {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    if (text_.compare(pos_, 2, "//") != 0) break;
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }
  // The start of the token, kept for the offset in error texts.
  at_ = pos_;
  if (pos_ >= text_.size()) return;
  char c = text_[pos_];
  if (c == '"') {
    // There is no escape: the next quote ends the string, so a declared string cannot contain one.
    size_t end = text_.find('"', pos_ + 1);
    if (end == std::string_view::npos) fail("unterminated string");
    tok_ = std::string(text_.substr(pos_ + 1, end - pos_ - 1));
    quoted_ = true;
    pos_ = end + 1;
    return;
  }
  // The point and the minus belong to words, so 1.5 and -1 each arrive as a single token.
  auto word = [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.' || ch == '-';
  };
  if (word(c)) {
    size_t start = pos_;
    while (pos_ < text_.size() && word(text_[pos_])) ++pos_;
    tok_ = std::string(text_.substr(start, pos_ - start));
    return;
  }
  tok_ = std::string(1, c);
  ++pos_;
}

struct TypeRef {
  ds::BaseType base = ds::BaseType::Object;
  std::string cls;
};

// Consumes one token. The built-in names match without regard to case; any other name is taken as
// a class and keeps its spelling.
TypeRef readType(DeclReader& r) {
  std::string name = r.take();
  if (name.empty()) r.fail("a type is missing");
  std::string f = folded(name);
  if (f == "string") return {ds::BaseType::String, {}};
  if (f == "integer") return {ds::BaseType::Integer, {}};
  if (f == "float") return {ds::BaseType::Float, {}};
  if (f == "boolean") return {ds::BaseType::Boolean, {}};
  return {ds::BaseType::Object, name};
}

// "(A, B: T = d; var C: T)" onto a function; nothing when no parenthesis follows.
void readParams(DeclReader& r, ds::FunctionBuilder& fb) {
  if (!r.accept("(")) return;
  if (r.accept(")")) return;
  for (;;) {
    bool byRef = r.accept("var");
    // The names are gathered first because their type, and a default they share, come after them:
    // "C, D: Float = 1.5" declares two parameters, each with the default 1.5.
    std::vector<std::string> names{r.take()};
    while (r.accept(",")) names.push_back(r.take());
    r.expect(":");
    TypeRef t = readType(r);
    bool hasDefault = r.accept("=");
    std::string def;
    bool quoted = false;
    if (hasDefault) {
      // Must be asked before take(), which moves on to the next token and resets the flag.
      quoted = r.quoted();
      def = r.take();
    }
    for (auto& n : names) {
      if (byRef) {
        if (t.base == ds::BaseType::Object) r.fail("var object parameters are not supported");
        fb.varParam(n, t.base);
      } else if (t.base == ds::BaseType::Object) {
        if (hasDefault) r.fail("object parameters take no default");
        fb.objectParam(n, t.cls);
      } else if (!hasDefault) {
        fb.param(n, t.base);
      } else if (quoted) {
        // The way a default is written, not the declared type, picks its kind: quotes make a
        // string, true or false a boolean, a point a float, anything else an integer. A word that
        // is no number makes stoll throw std::invalid_argument, which is a std::logic_error like
        // the other declaration errors.
        fb.param(n, t.base, def.c_str());
      } else if (folded(def) == "false" || folded(def) == "true") {
        fb.param(n, t.base, folded(def) == "true");
      } else if (def.find('.') != std::string::npos) {
        fb.param(n, t.base, std::stod(def));
      } else {
        fb.param(n, t.base, static_cast<int64_t>(std::stoll(def)));
      }
    }
    if (r.accept(")")) return;
    r.expect(";");
  }
}

void readResult(DeclReader& r, ds::FunctionBuilder& fb) {
  r.expect(":");
  TypeRef t = readType(r);
  if (t.base == ds::BaseType::Object)
    fb.returns(t.cls);
  else
    fb.returns(t.base);
}

class Declarer {
 public:
  // Handlers are keyed by folded name, so two names that differ only in case count as duplicates
  // and are refused.
  Declarer(ds::UnitBuilder& u, const std::vector<NxHandler>& handlers) : u_(u) {
    for (auto& h : handlers)
      if (!handlers_.emplace(folded(h.name), Entry{h.fn, false}).second)
        throw std::logic_error("NativeXml: two handlers for " + std::string(h.name));
  }

  void run(DeclReader& r) {
    while (!r.atEnd()) {
      // Skips empty declarations, and also the semicolon after a class, which readClass leaves
      // unread.
      if (r.accept(";")) continue;
      if (r.is("class")) {
        readClass(r);
      } else {
        readRoutine(r, nullptr, {});
      }
    }
    // Runs after the whole text is read, so a misspelt handler name fails while the unit is being
    // built and not when a script calls the entry.
    for (auto& [name, e] : handlers_)
      if (!e.used) throw std::logic_error("NativeXml: a handler for no declaration: " + name);
  }

 private:
  struct Entry {
    ds::HostHandler fn;
    bool used;
  };

  ds::HostHandler handlerFor(const std::string& entry, bool destructor) {
    auto found = handlers_.find(folded(entry));
    if (found != handlers_.end()) {
      found->second.used = true;
      return found->second.fn;
    }
    return destructor ? ds::HostHandler() : nxNotImplemented(entry);
  }

  // Reads a global routine when cb is null, otherwise a member of cls, whose handler is looked up
  // as "TClass.Member". Constructors and destructors are accepted only inside a class.
  void readRoutine(DeclReader& r, ds::ClassBuilder* cb, const std::string& cls) {
    std::string kind = folded(r.take());
    std::string name = r.take();
    if (name.empty() || name == ";") r.fail("a name is missing");
    std::string entry = cls.empty() ? name : cls + "." + name;
    ds::FunctionBuilder* fb = nullptr;
    bool destructor = false;
    if (kind == "function" || kind == "procedure") {
      fb = cb ? &cb->method(name) : &u_.function(name);
    } else if (cb && kind == "constructor") {
      fb = &cb->constructor(name);
    } else if (cb && kind == "destructor") {
      fb = &cb->destructor(name);
      destructor = true;
    } else {
      r.fail("unknown declaration \"" + kind + "\"");
    }
    readParams(r, *fb);
    if (kind == "function") readResult(r, *fb);
    if (auto h = handlerFor(entry, destructor)) fb->handler(std::move(h));
    // The last member may omit its semicolon. The "end" is only looked at here, because readClass
    // has to consume it.
    if (!r.accept(";") && !r.is("end")) r.fail("expected \";\"");
  }

  void readProperty(DeclReader& r, ds::ClassBuilder& cb) {
    r.expect("property");
    std::string name = r.take();
    // Collected first and passed on later, because the property builder is made from the type,
    // which follows the brackets.
    std::vector<std::pair<std::string, ds::BaseType>> indexes;
    if (r.accept("[")) {
      for (;;) {
        std::vector<std::string> names{r.take()};
        while (r.accept(",")) names.push_back(r.take());
        r.expect(":");
        TypeRef t = readType(r);
        if (t.base == ds::BaseType::Object) r.fail("object indexes are not supported");
        for (auto& n : names) indexes.emplace_back(n, t.base);
        if (r.accept("]")) break;
        r.expect(";");
      }
    }
    r.expect(":");
    TypeRef t = readType(r);
    ds::PropertyBuilder& pb =
        t.base == ds::BaseType::Object ? cb.property(name, t.cls) : cb.property(name, t.base);
    for (auto& [n, b] : indexes) pb.index(n, b);
    // The clauses may come in any order; the first token that is none of them ends the loop.
    for (;;) {
      if (r.accept("read")) {
        pb.read(r.take());
      } else if (r.accept("write")) {
        pb.write(r.take());
      } else if (r.accept("default")) {
        pb.makeDefault();
      } else {
        break;
      }
    }
    if (!r.accept(";") && !r.is("end")) r.fail("expected \";\"");
  }

  void readClass(DeclReader& r) {
    r.expect("class");
    std::string name = r.take();
    std::string parent;
    if (r.accept("(")) {
      parent = r.take();
      r.expect(")");
    }
    ds::ClassBuilder& cb = u_.cls(name, parent);
    if (r.accept("mayfree")) cb.scriptMayFree();
    while (!r.accept("end")) {
      // Text that runs out inside a class is reported under the class name.
      if (r.atEnd()) r.fail("class " + name + " has no end");
      if (r.accept(";")) continue;
      if (r.is("property"))
        readProperty(r, cb);
      else
        readRoutine(r, &cb, name);
    }
  }

  ds::UnitBuilder& u_;
  std::map<std::string, Entry> handlers_;
};

}  // namespace

namespace {
// While the unit is built: the entries registered without a handler.
thread_local std::vector<std::string>* gUnbuilt = nullptr;
// A function-local static, so the list exists whenever it is first asked for, whatever the order
// of static initialisation.
std::vector<std::string>& Unbuilt() {
  static std::vector<std::string> entries;
  return entries;
}
}  // namespace

const std::vector<std::string>& NativeXmlUnbuiltEntries() {
  // Builds the unit first if need be, since the list is filled only during the build.
  NativeXmlUnit();
  return Unbuilt();
}

ds::HostHandler nxNotImplemented(std::string entry) {
  // Records the entry only on the thread that is building the unit; elsewhere the pointer is null.
  // The exception waits until a script calls the entry, so the unit still builds.
  if (gUnbuilt) gUnbuilt->push_back(entry);
  return
      [entry = std::move(entry)](ds::CallInfo&) { throw Exception("Not implemented: " + entry); };
}

// The handler table lives for one call, so each handler must be passed together with the text that
// declares it.
void declareNx(ds::UnitBuilder& u, std::string_view decls, const std::vector<NxHandler>& handlers) {
  DeclReader r(decls);
  Declarer(u, handlers).run(r);
}

namespace {
NxScriptLoader& ScriptLoader() {
  static NxScriptLoader loader;
  return loader;
}
}  // namespace

// Replaces the loader without a lock, which fits a single install at start, before scripts run.
void nxSetScriptLoader(NxScriptLoader loader) {
  ScriptLoader() = std::move(loader);
}

NxServiceScript nxLoadServiceScript(const std::string& app, const std::string& service) {
  if (!ScriptLoader()) throw Exception("Обработчик сценариев не подключен");
  return ScriptLoader()(app, service);
}

std::shared_ptr<const ds::UnitModel> NativeXmlUnit() {
  // A function-local static: built once, safely, on the first call from any thread.
  static const std::shared_ptr<const ds::UnitModel> unit = [] {
    ds::UnitBuilder u("NativeXml");
    // Set only around the registrations, so that nxNotImplemented records the entries of this
    // build and nothing later.
    gUnbuilt = &Unbuilt();
    RegisterNativeXmlGlobals(u);
    RegisterNativeXmlXml(u);
    RegisterNativeXmlLists(u);
    RegisterNativeXmlWriters(u);
    RegisterNativeXmlDatabase(u);
    RegisterNativeXmlStreams(u);
    RegisterNativeXmlSheet(u);
    RegisterNativeXmlPdf(u);
    RegisterNativeXmlMail(u);
    gUnbuilt = nullptr;
    return std::move(u).build();
  }();
  return unit;
}

}  // namespace morvanta
