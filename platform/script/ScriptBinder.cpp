#include "platform/script/ScriptBinder.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace morvanta::ds {

namespace {

const char* const kExcNames[] = {
    "Exception",      "EConvertError", "EDivByZero",    "EZeroDivide",      "EInvalidOp",
    "ERangeError",    "EInvalidCast",  "EVariantError", "EAssertionFailed", "EAbort",
    "EStackOverflow", "EScriptError",  "TObject"};

struct TooManyErrors {};

// Built-ins the binder lowers to ordinary nodes instead of a Builtin call.
enum class Special : uint8_t {
  None,
  Ord,
  Chr,
  Odd,
  Succ,
  Pred,
  Inc,
  Dec,
  Include,
  Exclude,
  Assigned
};

TypeInfo makeEnumInfo(const char* name, std::vector<std::string> names) {
  TypeInfo info;
  info.name = name;
  info.names = std::move(names);
  return info;
}
const TypeInfo kReplaceFlagInfo = makeEnumInfo("TReplaceFlag", {"rfReplaceAll", "rfIgnoreCase"});
const TypeInfo kFloatFormatInfo =
    makeEnumInfo("TFloatFormat", {"ffGeneral", "ffExponent", "ffFixed", "ffNumber", "ffCurrency"});
const TypeInfo kReplaceFlagsInfo = [] {
  TypeInfo info;
  info.element = Type{BaseType::Enum, ExcClass::Exception, &kReplaceFlagInfo};
  return info;
}();

struct Symbol {
  enum class Kind { Var, Const, Routine, TypeName, Builtin, Class } kind = Kind::Var;
  std::string name;  // as declared
  Type type;
  int slot = 0;
  int level = 0;
  bool byRef = false;
  bool readOnly = false;
  bool loopVar = false;
  bool hintUnused = false;  // a local variable: hinted when never referenced
  bool used = false;
  SourcePos pos;
  int64_t i = 0;
  double f = 0;
  std::u16string s;
  BoundRoutine* routine = nullptr;
  const RoutineDecl* forwardDecl = nullptr;
  Builtin builtin = Builtin::Length;
  Special special = Special::None;
  ExcClass cls = ExcClass::Exception;
};

struct Scope {
  int level = 0;
  std::unordered_map<std::string, Symbol> names;
  std::vector<BoundRoutine*> forwards;
};

struct RoutineCtx {
  BoundRoutine* routine = nullptr;  // null for the program level
  std::vector<Type>* slots = nullptr;
  int level = 0;
  int loopDepth = 0;
  int handlerDepth = 0;
  bool resultAssigned = false;
};

const Type kInt{BaseType::Integer};
const Type kFloat{BaseType::Float};
const Type kBool{BaseType::Boolean};
const Type kStr{BaseType::String};
const Type kErr{BaseType::Error};
const Type kVoid{BaseType::Void};
const Type kVariant{BaseType::Variant};

bool isOrdinal(Type t) {
  return t.base == BaseType::Integer || t.base == BaseType::Enum || t.base == BaseType::Boolean;
}
// Values a Variant can hold.
bool isVariantScalar(Type t) {
  switch (t.base) {
    case BaseType::Integer:
    case BaseType::Float:
    case BaseType::Boolean:
    case BaseType::String:
    case BaseType::Enum:
    case BaseType::Object:
    case BaseType::Nil:
      return true;
    default:
      return false;
  }
}
int64_t enumHigh(Type t) {
  return static_cast<int64_t>(t.info->names.size()) - 1;
}

BExprPtr makeNode(EOp op, Type t, SourcePos pos) {
  auto e = std::make_unique<BExpr>();
  e->op = op;
  e->type = t;
  e->pos = pos;
  return e;
}
BExprPtr wrap(EOp op, Type t, BExprPtr arg) {
  auto e = makeNode(op, t, arg->pos);
  e->args.push_back(std::move(arg));
  return e;
}

bool isNumeric(Type t) {
  return t.base == BaseType::Integer || t.base == BaseType::Float;
}

BExprPtr makeConst(Type t, SourcePos pos) {
  auto e = std::make_unique<BExpr>();
  e->op = EOp::Const;
  e->type = t;
  e->pos = pos;
  return e;
}

BExprPtr cloneExpr(const BExpr& e) {
  auto c = std::make_unique<BExpr>();
  c->op = e.op;
  c->type = e.type;
  c->pos = e.pos;
  c->i = e.i;
  c->f = e.f;
  c->s = e.s;
  c->slot = e.slot;
  c->hops = e.hops;
  c->byRef = e.byRef;
  c->uop = e.uop;
  c->bop = e.bop;
  c->builtin = e.builtin;
  c->routine = e.routine;
  c->readOnly = e.readOnly;
  c->lo = e.lo;
  c->hi = e.hi;
  c->cls = e.cls;
  c->ranges = e.ranges;
  for (auto& a : e.args) c->args.push_back(a ? cloneExpr(*a) : nullptr);
  return c;
}

// Where an expression's text begins (binary nodes carry their operator's position).
SourcePos startPos(const Expr& e) {
  switch (e.kind()) {
    case NodeKind::BinaryExpr:
      return startPos(*static_cast<const BinaryExpr&>(e).left);
    case NodeKind::MemberExpr:
      return startPos(*static_cast<const MemberExpr&>(e).object);
    case NodeKind::IndexExpr:
      return startPos(*static_cast<const IndexExpr&>(e).object);
    case NodeKind::CallExpr:
      return startPos(*static_cast<const CallExpr&>(e).callee);
    default:
      return e.pos;
  }
}

// The variable a designator starts from: "A" for A[i].Key.
std::string nameOf(const Expr& e) {
  switch (e.kind()) {
    case NodeKind::NameExpr:
      return static_cast<const NameExpr&>(e).name.name;
    case NodeKind::IndexExpr:
      return nameOf(*static_cast<const IndexExpr&>(e).object);
    case NodeKind::MemberExpr:
      return nameOf(*static_cast<const MemberExpr&>(e).object);
    default:
      return std::string();
  }
}

bool isConst(const BExpr& e) {
  return e.op == EOp::Const && e.type.base != BaseType::Nil;
}

class Binder {
 public:
  explicit Binder(const std::vector<std::string>& files) : files_(files) {}

  BindResult run(const Program& program) {
    BindResult result;
    prog_ = std::make_unique<BoundProgram>();
    RoutineCtx top;
    top.slots = &prog_->globalTypes;
    ctx_ = &top;
    try {
      pushScope(0);
      for (auto& d : program.decls) bindItem(*d, prog_->globalInit);
      popScope();
    } catch (const TooManyErrors&) {
    }
    result.messages = std::move(messages_);
    if (!hasError_) result.program = std::move(prog_);
    return result;
  }

 private:
  // ---- messages ----
  void message(Message::Kind kind, SourcePos pos, std::string text) {
    Message m;
    m.kind = kind;
    m.pos = pos;
    m.description = std::move(text);
    if (pos.file != 0 && pos.file < files_.size()) m.file = files_[pos.file];
    messages_.push_back(std::move(m));
  }
  void error(SourcePos pos, std::string text) {
    hasError_ = true;
    if (++errorCount_ > kMaxSemanticErrors) {
      message(Message::Kind::Error, pos, "Too many errors");
      throw TooManyErrors{};
    }
    message(Message::Kind::Error, pos, std::move(text));
  }
  static std::string q(const std::string& s) { return "\"" + s + "\""; }

  // ---- scopes ----
  void pushScope(int level) { scopes_.push_back(Scope{level, {}, {}}); }
  void popScope() {
    std::vector<const Symbol*> unused;
    for (auto& [key, sym] : scopes_.back().names)
      if (sym.hintUnused && !sym.used) unused.push_back(&sym);
    std::sort(unused.begin(), unused.end(), [](const Symbol* a, const Symbol* b) {
      return std::tie(a->pos.file, a->pos.line, a->pos.column) <
             std::tie(b->pos.file, b->pos.line, b->pos.column);
    });
    for (const Symbol* sym : unused)
      message(Message::Kind::Hint, sym->pos,
              "Variable " + q(sym->name) + " is declared but never used");
    for (BoundRoutine* r : scopes_.back().forwards)
      if (!r->defined) error(r->pos, "Forward declaration of " + q(r->name) + " not satisfied");
    scopes_.pop_back();
  }
  Symbol* declare(const Ident& id, Symbol sym) {
    std::string key = foldIdentifier(id.name);
    // Names of the same routine may not repeat; outer routines and globals may be shadowed.
    for (auto it = scopes_.rbegin(); it != scopes_.rend() && it->level == ctx_->level; ++it) {
      auto found = it->names.find(key);
      if (found == it->names.end()) continue;
      if (found->second.kind == Symbol::Kind::Routine && sym.kind == Symbol::Kind::Routine &&
          it == scopes_.rbegin())
        error(id.pos, "Overloaded routines are not supported");
      else
        error(id.pos, "Identifier " + q(id.name) + " redeclared");
      return nullptr;
    }
    sym.name = id.name;
    sym.pos = id.pos;
    auto [pos, ok] = scopes_.back().names.emplace(key, std::move(sym));
    (void)ok;
    return &pos->second;
  }
  Symbol* lookup(const std::string& name) {
    std::string key = foldIdentifier(name);
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      auto found = it->names.find(key);
      if (found != it->names.end()) {
        found->second.used = true;
        return &found->second;
      }
    }
    return systemSymbol(key);
  }
  Symbol* systemSymbol(const std::string& key) {
    static const std::unordered_map<std::string, Symbol> unit = [] {
      std::unordered_map<std::string, Symbol> m;
      auto type = [&](const char* n, Type t) {
        Symbol s;
        s.kind = Symbol::Kind::TypeName;
        s.name = n;
        s.type = t;
        m[foldIdentifier(n)] = s;
      };
      for (const char* n : {"Integer", "Int64", "LongInt", "Cardinal", "Word", "Byte", "SmallInt",
                            "ShortInt", "NativeInt"})
        type(n, kInt);
      for (const char* n : {"Float", "Double", "Extended", "Single", "Real", "Currency",
                            "TDateTime", "TDate", "TTime"})
        type(n, kFloat);
      type("Boolean", kBool);
      for (const char* n : {"String", "Char", "WideChar", "AnsiChar", "AnsiString", "UnicodeString",
                            "WideString", "UTF8String", "RawByteString"})
        type(n, kStr);
      type("Variant", kVariant);
      type("OleVariant", kVariant);
      for (const TypeInfo* info : {&kReplaceFlagInfo, &kFloatFormatInfo}) {
        Type t{BaseType::Enum, ExcClass::Exception, info};
        type(info->name.c_str(), t);
        for (size_t k = 0; k < info->names.size(); ++k) {
          Symbol c;
          c.kind = Symbol::Kind::Const;
          c.name = info->names[k];
          c.type = t;
          c.i = static_cast<int64_t>(k);
          m[foldIdentifier(c.name)] = c;
        }
      }
      type("TReplaceFlags", Type{BaseType::Set, ExcClass::Exception, &kReplaceFlagsInfo});
      // Specials are lowered to ordinary nodes; the others stay Builtin calls.
      auto fn = [&](const char* n, Builtin b, Special sp = Special::None) {
        Symbol s;
        s.kind = Symbol::Kind::Builtin;
        s.name = n;
        s.builtin = b;
        s.special = sp;
        m[foldIdentifier(n)] = s;
      };
      fn("IntToStr", Builtin::IntToStr);
      fn("FloatToStr", Builtin::FloatToStr);
      fn("Length", Builtin::Length);
      fn("Copy", Builtin::Copy);
      fn("Print", Builtin::Print);
      fn("PrintLn", Builtin::PrintLn);
      fn("SetLength", Builtin::SetLength);
      fn("Low", Builtin::Low);
      fn("High", Builtin::High);
      auto special = [&](const char* n, Special sp) { fn(n, Builtin::Length, sp); };
      special("Ord", Special::Ord);
      special("Chr", Special::Chr);
      special("Odd", Special::Odd);
      special("Succ", Special::Succ);
      special("Pred", Special::Pred);
      special("Inc", Special::Inc);
      special("Dec", Special::Dec);
      special("Include", Special::Include);
      special("Exclude", Special::Exclude);
      special("Assigned", Special::Assigned);
      for (int k = 0; k < static_cast<int>(ExcClass::Count); ++k) {
        Symbol s;
        s.kind = Symbol::Kind::Class;
        s.name = kExcNames[k];
        s.cls = static_cast<ExcClass>(k);
        m[foldIdentifier(kExcNames[k])] = s;
      }
      for (int b = 0; b < 2; ++b) {
        Symbol s;
        s.kind = Symbol::Kind::Const;
        s.name = b ? "True" : "False";
        s.type = kBool;
        s.i = b;
        m[foldIdentifier(s.name)] = s;
      }
      return m;
    }();
    auto found = unit.find(key);
    return found == unit.end() ? nullptr : const_cast<Symbol*>(&found->second);
  }

  int newSlot(Type t) {
    ctx_->slots->push_back(t);
    return static_cast<int>(ctx_->slots->size()) - 1;
  }

  // ---- types ----
  Type resolveType(const TypeExpr& t) {
    switch (t.kind()) {
      case NodeKind::NamedType: {
        auto& n = static_cast<const NamedType&>(t);
        Symbol* s = lookup(n.name.name);
        if (s && s->kind == Symbol::Kind::TypeName) return s->type;
        if (s && s->kind == Symbol::Kind::Class) return Type{BaseType::Object, s->cls};
        error(n.name.pos, "Unknown name " + q(n.name.name));
        return kErr;
      }
      case NodeKind::ArrayType:
        return resolveArray(static_cast<const ArrayType&>(t), 0);
      case NodeKind::RecordType:
        return resolveRecord(static_cast<const RecordType&>(t), "record");
      case NodeKind::SetType:
        return resolveSet(static_cast<const SetType&>(t));
      default:
        return resolveEnum(static_cast<const EnumType&>(t), "enumeration");
    }
  }

  // The members become constants of the enclosing scope.
  Type resolveEnum(const EnumType& e, const std::string& name) {
    auto info = std::make_unique<TypeInfo>();
    info->name = name;
    for (auto& id : e.values) info->names.push_back(id.name);
    prog_->types.push_back(std::move(info));
    Type t{BaseType::Enum, ExcClass::Exception, prog_->types.back().get()};
    for (size_t k = 0; k < e.values.size(); ++k) {
      Symbol c;
      c.kind = Symbol::Kind::Const;
      c.type = t;
      c.i = static_cast<int64_t>(k);
      declare(e.values[k], c);
    }
    return t;
  }
  Type resolveSet(const SetType& st) {
    Symbol* s = lookup(st.element.name);
    if (!s || s->kind != Symbol::Kind::TypeName) {
      error(st.element.pos, "Unknown name " + q(st.element.name));
      return kErr;
    }
    if (s->type.base != BaseType::Enum || s->type.info->names.size() > 64) {
      error(st.element.pos, q("set of " + typeName(s->type)) + " is not supported");
      return kErr;
    }
    return setOf(s->type);
  }
  // Sets are compatible by their enumeration, so one TypeInfo serves each.
  Type setOf(Type enumType) {
    if (enumType.info == &kReplaceFlagInfo)
      return Type{BaseType::Set, ExcClass::Exception, &kReplaceFlagsInfo};
    for (const TypeInfo* t : setInfos_)
      if (t->element == enumType) return Type{BaseType::Set, ExcClass::Exception, t};
    auto info = std::make_unique<TypeInfo>();
    info->element = enumType;
    prog_->types.push_back(std::move(info));
    setInfos_.push_back(prog_->types.back().get());
    return Type{BaseType::Set, ExcClass::Exception, setInfos_.back()};
  }
  // The static type of `x`, bound on trial: its messages come again when it is bound for real.
  Type trialType(const Expr& x) {
    size_t messages = messages_.size();
    int errors = errorCount_;
    bool hadError = hasError_;
    Type t = bindExpr(x)->type;
    messages_.resize(messages);
    errorCount_ = errors;
    hasError_ = hadError;
    return t;
  }
  // The enumeration of a bracket literal's first member (Error when it is none).
  Type bracketEnum(const SetExpr& x) {
    if (x.elements.empty()) return kErr;
    Type t = trialType(*x.elements[0].low);
    return t.base == BaseType::Enum && t.info->names.size() <= 64 ? t : kErr;
  }

  // "array[a..b, c..d] of T" is "array[a..b] of array[c..d] of T".
  Type resolveArray(const ArrayType& a, size_t dim) {
    Type element = dim + 1 < a.dims.size() ? resolveArray(a, dim + 1) : resolveType(*a.element);
    if (element.base == BaseType::Error) return kErr;
    TypeInfo info;
    info.element = element;
    info.dynamic = a.dims.empty();
    if (!info.dynamic) {
      const ArrayDim& d = a.dims[dim];
      if (!d.low) {
        Symbol* s = lookup(d.typeName.name);
        if (!s || s->kind != Symbol::Kind::TypeName ||
            (s->type.base != BaseType::Enum && s->type.base != BaseType::Boolean)) {
          error(d.pos, "Incompatible types: " + q("enumeration") + " and " + q(d.typeName.name));
          return kErr;
        }
        info.low = 0;
        info.high = s->type.base == BaseType::Boolean ? 1 : enumHigh(s->type);
        return Type{BaseType::Array, ExcClass::Exception, internArray(info)};
      }
      auto bound = [&](const Expr& x, int64_t& out) {
        BExprPtr v = bindExpr(x);
        if (v->type.base == BaseType::Error) return false;
        if (!isConst(*v) || !isOrdinal(v->type)) {
          error(x.pos, "Constant expression expected");
          return false;
        }
        out = v->i;
        return true;
      };
      if (!bound(*d.low, info.low) || !bound(*d.high, info.high)) return kErr;
      if (info.high < info.low || info.high - info.low >= (int64_t{1} << 28)) {
        error(d.pos, "Invalid array bounds");
        return kErr;
      }
    }
    return Type{BaseType::Array, ExcClass::Exception, internArray(info)};
  }
  // Arrays are compatible by shape, so one TypeInfo serves each shape.
  const TypeInfo* internArray(const TypeInfo& info) {
    for (auto& t : prog_->types)
      if (t->fields.empty() && t->name.empty() && t->names.empty() && t->dynamic == info.dynamic &&
          t->low == info.low && t->high == info.high && t->element == info.element)
        return t.get();
    prog_->types.push_back(std::make_unique<TypeInfo>(info));
    return prog_->types.back().get();
  }
  Type resolveRecord(const RecordType& r, const std::string& name) {
    auto info = std::make_unique<TypeInfo>();
    info->name = name;
    bool ok = true;
    for (auto& group : r.fields) {
      Type t = resolveType(*group.type);
      ok = ok && t.base != BaseType::Error;
      for (auto& id : group.names) {
        for (auto& f : info->fields)
          if (foldIdentifier(f.name) == foldIdentifier(id.name)) {
            error(id.pos, "Identifier " + q(id.name) + " redeclared");
            ok = false;
          }
        info->fields.push_back(Field{id.name, t});
      }
    }
    if (!ok) return kErr;
    prog_->types.push_back(std::move(info));
    return Type{BaseType::Record, ExcClass::Exception, prog_->types.back().get()};
  }

  // ---- conversions ----
  BExprPtr convert(BExprPtr e, Type to, SourcePos pos) {
    if (e->type == to || e->type.base == BaseType::Error || to.base == BaseType::Error) return e;
    if (to.base == BaseType::Float && e->type.base == BaseType::Integer) {
      if (isConst(*e)) {
        e->f = static_cast<double>(e->i);
        e->type = kFloat;
        return e;
      }
      auto c = std::make_unique<BExpr>();
      c->op = EOp::IntToFloat;
      c->type = kFloat;
      c->pos = e->pos;
      c->args.push_back(std::move(e));
      return c;
    }
    if (to.base == BaseType::Variant && isVariantScalar(e->type))
      return wrap(EOp::ToVariant, kVariant, std::move(e));
    if (e->type.base == BaseType::Variant && to.base == BaseType::Object &&
        to.cls == ExcClass::TObject)
      return wrap(
          EOp::Retype, to,
          wrap(EOp::FromVariant, Type{BaseType::Object, ExcClass::Exception}, std::move(e)));
    if (e->type.base == BaseType::Variant &&
        (to.base == BaseType::Integer || to.base == BaseType::Float ||
         to.base == BaseType::Boolean || to.base == BaseType::String ||
         to.base == BaseType::Object))
      return wrap(EOp::FromVariant, to, std::move(e));
    if (to.base == BaseType::Object && e->type.base == BaseType::Nil) return e;
    // Every exception class descends from Exception, and every class from TObject.
    if (to.base == BaseType::Object && e->type.base == BaseType::Object &&
        (to.cls == ExcClass::TObject ||
         (to.cls == ExcClass::Exception && e->type.cls != ExcClass::TObject)))
      return e;
    error(pos, "Incompatible types: " + q(typeName(to)) + " and " + q(typeName(e->type)));
    e->type = kErr;
    return e;
  }

  // ---- expressions ----
  BExprPtr errorExpr(SourcePos pos) { return makeConst(kErr, pos); }

  BExprPtr varExpr(const Symbol& s, SourcePos pos) {
    auto e = std::make_unique<BExpr>();
    e->op = EOp::Var;
    e->type = s.type;
    e->pos = pos;
    e->slot = s.slot;
    e->hops = ctx_->level - s.level;
    e->byRef = s.byRef;
    e->readOnly = s.readOnly || s.loopVar;
    return e;
  }

  BExprPtr constExpr(const Symbol& s, SourcePos pos) {
    auto e = makeConst(s.type, pos);
    e->i = s.i;
    e->f = s.f;
    e->s = s.s;
    return e;
  }

  BExprPtr bindExpr(const Expr& x) {
    switch (x.kind()) {
      case NodeKind::IntLiteral: {
        auto e = makeConst(kInt, x.pos);
        e->i = static_cast<const IntLiteral&>(x).value;
        return e;
      }
      case NodeKind::FloatLiteral: {
        auto e = makeConst(kFloat, x.pos);
        e->f = static_cast<const FloatLiteral&>(x).value;
        return e;
      }
      case NodeKind::StringLiteral: {
        auto e = makeConst(kStr, x.pos);
        e->s = static_cast<const StringLiteral&>(x).value;
        return e;
      }
      case NodeKind::NilLiteral:
        return makeConst(Type{BaseType::Nil}, x.pos);
      case NodeKind::NameExpr:
        return bindName(static_cast<const NameExpr&>(x));
      case NodeKind::CallExpr:
        return bindCall(static_cast<const CallExpr&>(x));
      case NodeKind::MemberExpr:
        return bindMember(static_cast<const MemberExpr&>(x));
      case NodeKind::UnaryExpr:
        return bindUnary(static_cast<const UnaryExpr&>(x));
      case NodeKind::BinaryExpr:
        return bindBinary(static_cast<const BinaryExpr&>(x));
      case NodeKind::IndexExpr:
        return bindIndex(static_cast<const IndexExpr&>(x));
      default:
        return bindNaturalLiteral(static_cast<const SetExpr&>(x));
    }
  }

  // An expression whose expected type is known: bracket literals take that type.
  BExprPtr bindTo(const Expr& x, Type to) {
    if (x.kind() == NodeKind::SetExpr && (to.base == BaseType::Array || to.base == BaseType::Set))
      return bindBracket(static_cast<const SetExpr&>(x), to);
    return convert(bindExpr(x), to, x.pos);
  }

  // Constant members fold into the mask (or the ranges); the rest are (low, high-or-null) pairs.
  void bindMembers(const SetExpr& x, Type elem, BExpr& out, bool mask) {
    for (auto& el : x.elements) {
      BExprPtr lo = convert(bindExpr(*el.low), elem, el.low->pos);
      BExprPtr hi = el.high ? convert(bindExpr(*el.high), elem, el.high->pos) : nullptr;
      if (lo->type.base == BaseType::Error || (hi && hi->type.base == BaseType::Error)) continue;
      if (isConst(*lo) && (!hi || isConst(*hi))) {
        BCaseRange r;
        r.lo = lo->i;
        r.hi = hi ? hi->i : lo->i;
        r.slo = lo->s;
        r.shi = hi ? hi->s : lo->s;
        if (!mask) {
          out.ranges.push_back(std::move(r));
          continue;
        }
        for (int64_t k = std::max<int64_t>(r.lo, 0); k <= std::min<int64_t>(r.hi, 63); ++k)
          out.i = static_cast<int64_t>(static_cast<uint64_t>(out.i) | (uint64_t{1} << k));
        continue;
      }
      out.args.push_back(std::move(lo));
      out.args.push_back(std::move(hi));
    }
  }

  BExprPtr bindBracket(const SetExpr& x, Type to) {
    if (to.base == BaseType::Set) {
      auto e = makeNode(EOp::SetLiteral, to, x.pos);
      bindMembers(x, to.info->element, *e, true);
      return e;
    }
    Type elem = to.info->element;
    auto n = static_cast<int64_t>(x.elements.size());
    if (!to.info->dynamic && n != to.info->high - to.info->low + 1) {
      TypeInfo shape;
      shape.high = n - 1;
      shape.element = elem;
      error(x.pos, "Incompatible types: " + q(typeName(to)) + " and " +
                       q(typeName(Type{BaseType::Array, ExcClass::Exception, &shape})));
      return errorExpr(x.pos);
    }
    auto e = makeNode(EOp::ArrayLiteral, to, x.pos);
    for (auto& el : x.elements) {
      if (el.high) {
        error(el.high->pos, q("range in an array literal") + " is not supported");
        return errorExpr(x.pos);
      }
      e->args.push_back(bindTo(*el.low, elem));
    }
    return e;
  }

  // "[1, 2.5]" with no expected type: a dynamic array of the common element type.
  BExprPtr bindNaturalLiteral(const SetExpr& x) {
    if (x.elements.empty()) {
      error(x.pos, q("[] without a known type") + " is not supported");
      return errorExpr(x.pos);
    }
    // A range of enumeration members only makes sense as a set.
    bool ranged = std::any_of(x.elements.begin(), x.elements.end(),
                              [](const SetElement& el) { return el.high != nullptr; });
    if (ranged) {
      Type e = bracketEnum(x);
      if (e.base == BaseType::Enum) return bindBracket(x, setOf(e));
    }
    std::vector<BExprPtr> items;
    Type common = kErr;
    for (auto& el : x.elements) {
      if (el.high) {
        error(el.high->pos, q("range in an array literal") + " is not supported");
        return errorExpr(x.pos);
      }
      items.push_back(bindExpr(*el.low));
      Type t = items.back()->type;
      if (t.base == BaseType::Error) return errorExpr(x.pos);
      if (common.base == BaseType::Error) {
        common = t;
      } else if (isNumeric(common) && isNumeric(t)) {
        if (t.base == BaseType::Float) common = kFloat;
      } else if (!(common == t)) {
        error(el.low->pos, "Incompatible types: " + q(typeName(common)) + " and " + q(typeName(t)));
        return errorExpr(x.pos);
      }
    }
    if (common.base == BaseType::Nil || common.base == BaseType::Void) {
      error(x.pos, "Incompatible types: " + q("Variant") + " and " + q(typeName(common)));
      return errorExpr(x.pos);
    }
    TypeInfo info;
    info.dynamic = true;
    info.element = common;
    Type t{BaseType::Array, ExcClass::Exception, internArray(info)};
    auto e = makeNode(EOp::ArrayLiteral, t, x.pos);
    for (size_t k = 0; k < items.size(); ++k)
      e->args.push_back(convert(std::move(items[k]), common, x.elements[k].low->pos));
    return e;
  }

  BExprPtr bindName(const NameExpr& n) {
    Symbol* s = lookup(n.name.name);
    if (!s) {
      error(n.pos, "Unknown name " + q(n.name.name));
      return errorExpr(n.pos);
    }
    switch (s->kind) {
      case Symbol::Kind::Var:
        return varExpr(*s, n.pos);
      case Symbol::Kind::Const:
        return constExpr(*s, n.pos);
      case Symbol::Kind::Routine:
        return makeCall(*s, {}, n.pos);
      case Symbol::Kind::Builtin:
        return makeBuiltin(*s, {}, n.pos);
      default:
        error(n.pos, q(n.name.name) + " is not a value");
        return errorExpr(n.pos);
    }
  }

  bool checkCount(const std::string& name, size_t lo, size_t hi, size_t given, SourcePos pos) {
    if (given >= lo && given <= hi) return true;
    std::string expects =
        lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi);
    error(pos, q(name) + " expects " + expects + " arguments, " + std::to_string(given) + " given");
    return false;
  }

  BExprPtr makeCall(const Symbol& s, const std::vector<ExprPtr>& args, SourcePos pos) {
    const BoundRoutine& r = *s.routine;
    size_t required = 0;
    for (auto& p : r.params)
      if (!p.defaultValue) ++required;
    auto e = std::make_unique<BExpr>();
    e->op = EOp::Call;
    e->type = r.resultType;
    e->pos = pos;
    e->routine = &r;
    e->hops = ctx_->level - (r.level - 1);
    if (!checkCount(s.name, required, r.params.size(), args.size(), pos)) {
      e->type = kErr;
      return e;
    }
    for (size_t k = 0; k < args.size(); ++k) {
      const BoundParam& p = r.params[k];
      if (p.kind != ParamKind::Var && p.kind != ParamKind::Out) {
        e->args.push_back(bindTo(*args[k], p.type));
        continue;
      }
      BExprPtr a = bindExpr(*args[k]);
      if (!isPlace(*a)) {
        if (a->type.base != BaseType::Error)
          error(startPos(*args[k]),
                "Argument " + std::to_string(k + 1) + " of " + q(s.name) + " must be a variable");
      } else if (a->readOnly) {
        error(startPos(*args[k]), "Cannot assign to " + q(nameOf(*args[k])));
      } else if (!(a->type == p.type)) {
        error(args[k]->pos,
              "Incompatible types: " + q(typeName(p.type)) + " and " + q(typeName(a->type)));
      }
      e->args.push_back(std::move(a));
    }
    return e;
  }

  static bool isPlace(const BExpr& e) {
    return e.op == EOp::Var || e.op == EOp::Index || e.op == EOp::Field;
  }

  // Length, Low and High of a String or an array; static bounds fold to constants.
  BExprPtr arrayQuery(Builtin b, const std::string& name, BExprPtr a, SourcePos pos) {
    Type t = a->type;
    if (t.base == BaseType::Error) return a;
    auto c = makeConst(kInt, pos);
    if (t.base == BaseType::Array && !t.info->dynamic) {
      c->i = b == Builtin::Low    ? t.info->low
             : b == Builtin::High ? t.info->high
                                  : t.info->high - t.info->low + 1;
      return c;
    }
    if (t.base == BaseType::String || t.base == BaseType::Array) {
      if (b == Builtin::Low) {
        c->i = t.base == BaseType::String ? 1 : 0;
        return c;
      }
      if (t.base == BaseType::String && isConst(*a)) {
        c->i = static_cast<int64_t>(a->s.size());
        return c;
      }
      auto e = std::make_unique<BExpr>();
      e->op = EOp::Builtin;
      e->builtin = b;
      e->type = kInt;
      e->pos = pos;
      e->args.push_back(std::move(a));
      return e;
    }
    error(pos, q(name) + " not applicable to " + q(typeName(t)));
    return errorExpr(pos);
  }

  // SetLength(var A, n[, m...]) on dynamic arrays (one length per nesting level) and Strings.
  BExprPtr bindSetLength(const Symbol& s, const std::vector<ExprPtr>& args, SourcePos pos) {
    if (!checkCount(s.name, 2, 8, args.size(), pos)) return errorExpr(pos);
    BExprPtr a = bindExpr(*args[0]);
    if (a->type.base == BaseType::Error) return a;
    if (!isPlace(*a) || a->readOnly) {
      error(startPos(*args[0]), "Argument 1 of " + q(s.name) + " must be a variable");
      return errorExpr(pos);
    }
    Type t = a->type;
    for (size_t k = 1; k < args.size(); ++k) {
      bool ok = (t.base == BaseType::Array && t.info->dynamic) ||
                (k == 1 && args.size() == 2 && t.base == BaseType::String);
      if (!ok) {
        error(args[0]->pos, q(s.name) + " not applicable to " + q(typeName(a->type)));
        return errorExpr(pos);
      }
      if (t.base == BaseType::Array) t = t.info->element;
    }
    auto e = std::make_unique<BExpr>();
    e->op = EOp::Builtin;
    e->builtin = Builtin::SetLength;
    e->type = kVoid;
    e->pos = pos;
    e->args.push_back(std::move(a));
    for (size_t k = 1; k < args.size(); ++k)
      e->args.push_back(convert(bindExpr(*args[k]), kInt, args[k]->pos));
    return e;
  }

  BExprPtr bindIndex(const IndexExpr& x) {
    BExprPtr base = bindExpr(*x.object);
    for (auto& ix : x.indexes) {
      if (base->type.base == BaseType::Error) return base;
      if (base->type.base == BaseType::String) {
        auto e = makeNode(EOp::StrIndex, kStr, x.pos);
        e->readOnly = base->readOnly;
        e->args.push_back(std::move(base));
        e->args.push_back(convert(bindExpr(*ix), kInt, ix->pos));
        base = std::move(e);
        continue;
      }
      if (base->type.base != BaseType::Array) {
        error(x.pos, q("indexing of " + typeName(base->type)) + " is not supported");
        return errorExpr(x.pos);
      }
      auto e = std::make_unique<BExpr>();
      e->op = EOp::Index;
      e->type = base->type.info->element;
      e->pos = x.pos;
      e->readOnly = base->readOnly;
      e->args.push_back(std::move(base));
      BExprPtr index = bindExpr(*ix);
      if (index->type.base == BaseType::Enum || index->type.base == BaseType::Boolean)
        index = asInteger(std::move(index));
      e->args.push_back(convert(std::move(index), kInt, ix->pos));
      base = std::move(e);
    }
    return base;
  }

  // A type name used as an argument (Low(TKind)); null otherwise.
  Symbol* typeArg(const Expr& x) {
    if (x.kind() != NodeKind::NameExpr) return nullptr;
    Symbol* s = lookup(static_cast<const NameExpr&>(x).name.name);
    return s && s->kind == Symbol::Kind::TypeName ? s : nullptr;
  }

  BExprPtr typeBound(bool high, Type t, const std::string& name, SourcePos pos) {
    auto c = makeConst(t, pos);
    switch (t.base) {
      case BaseType::Integer:
        c->i = high ? INT64_MAX : INT64_MIN;
        return c;
      case BaseType::Boolean:
        c->i = high ? 1 : 0;
        return c;
      case BaseType::Enum:
        c->i = high ? enumHigh(t) : 0;
        return c;
      default:
        error(pos, q(name) + " not applicable to " + q(typeName(t)));
        return errorExpr(pos);
    }
  }

  BExprPtr makeBuiltin(const Symbol& s, const std::vector<ExprPtr>& args, SourcePos pos) {
    if (s.special != Special::None) return bindSpecial(s, args, pos);
    if (s.builtin == Builtin::SetLength) return bindSetLength(s, args, pos);
    if (s.builtin == Builtin::Length || s.builtin == Builtin::Low || s.builtin == Builtin::High) {
      if (!checkCount(s.name, 1, 1, args.size(), pos)) return errorExpr(pos);
      if (s.builtin != Builtin::Length)
        if (Symbol* t = typeArg(*args[0]))
          return typeBound(s.builtin == Builtin::High, t->type, s.name, pos);
      return arrayQuery(s.builtin, s.name, bindExpr(*args[0]), pos);
    }
    if (s.builtin == Builtin::Copy && !args.empty()) {
      BExprPtr a = bindExpr(*args[0]);
      if (a->type.base == BaseType::Error) return a;
      if (a->type.base == BaseType::Array) return bindCopyArray(s, std::move(a), args, pos);
    }
    auto e = std::make_unique<BExpr>();
    e->op = EOp::Builtin;
    e->builtin = s.builtin;
    e->pos = pos;
    std::vector<Type> params;
    size_t lo = 0;
    switch (s.builtin) {
      case Builtin::IntToStr:
        params = {kInt}, lo = 1, e->type = kStr;
        break;
      case Builtin::FloatToStr:
        params = {kFloat}, lo = 1, e->type = kStr;
        break;
      case Builtin::Length:
      case Builtin::SetLength:
      case Builtin::Low:
      case Builtin::High:  // handled above
        params = {kStr}, lo = 1, e->type = kInt;
        break;
      case Builtin::Copy:
        params = {kStr, kInt, kInt}, lo = 2, e->type = kStr;
        break;
      case Builtin::Print:
      case Builtin::PrintLn:
        params = {kErr}, lo = s.builtin == Builtin::Print ? 1 : 0, e->type = kVoid;
        break;
      default:  // not reachable by name yet
        break;
    }
    if (!checkCount(s.name, lo, params.size(), args.size(), pos)) {
      e->type = kErr;
      return e;
    }
    for (size_t k = 0; k < args.size(); ++k) {
      BExprPtr a = bindExpr(*args[k]);
      if (params[k].base == BaseType::Error) {  // any scalar
        BaseType b = a->type.base;
        if (b != BaseType::Integer && b != BaseType::Float && b != BaseType::Boolean &&
            b != BaseType::String && b != BaseType::Variant && b != BaseType::Error)
          error(args[k]->pos,
                "Incompatible types: " + q("String") + " and " + q(typeName(a->type)));
        e->args.push_back(std::move(a));
      } else {
        e->args.push_back(convert(std::move(a), params[k], args[k]->pos));
      }
    }
    if (s.builtin == Builtin::Length && isConst(*e->args[0])) {
      auto c = makeConst(kInt, pos);
      c->i = static_cast<int64_t>(e->args[0]->s.size());
      return c;
    }
    return e;
  }

  BExprPtr bindCopyArray(const Symbol& s, BExprPtr a, const std::vector<ExprPtr>& args,
                         SourcePos pos) {
    if (!checkCount(s.name, 1, 3, args.size(), pos)) return errorExpr(pos);
    TypeInfo info;
    info.dynamic = true;
    info.element = a->type.info->element;
    auto e =
        makeNode(EOp::Builtin, Type{BaseType::Array, ExcClass::Exception, internArray(info)}, pos);
    e->builtin = Builtin::CopyArray;
    e->args.push_back(std::move(a));
    for (size_t k = 1; k < args.size(); ++k) e->args.push_back(bindTo(*args[k], kInt));
    return e;
  }

  // An ordinal seen as its Integer value.
  static BExprPtr asInteger(BExprPtr a) {
    if (a->type.base == BaseType::Integer) return a;
    if (isConst(*a)) {
      a->type = kInt;
      return a;
    }
    return wrap(EOp::Retype, kInt, std::move(a));
  }
  // An Integer checked into lo..hi and seen as `t`; constants in range fold.
  static BExprPtr checkedOrdinal(BExprPtr a, Type t, int64_t lo, int64_t hi, SourcePos pos) {
    if (isConst(*a) && a->i >= lo && a->i <= hi) {
      a->type = t;
      return a;
    }
    auto e = wrap(EOp::OrdinalCheck, t, std::move(a));
    e->pos = pos;
    e->lo = lo;
    e->hi = hi;
    return e;
  }
  BExprPtr intBinary(BinaryOp op, Type result, BExprPtr l, BExprPtr r, SourcePos pos) {
    if (isConst(*l) && isConst(*r))
      if (BExprPtr folded = fold(op, *l, *r, result, pos)) return folded;
    auto e = makeNode(EOp::Binary, result, pos);
    e->bop = op;
    e->args.push_back(std::move(l));
    e->args.push_back(std::move(r));
    return e;
  }
  BExprPtr intConst(int64_t v, SourcePos pos) {
    auto c = makeConst(kInt, pos);
    c->i = v;
    return c;
  }

  BExprPtr notApplicable(const std::string& name, Type t, SourcePos pos) {
    error(pos, "Incompatible types: " + q(name) + " and " + q(typeName(t)));
    return errorExpr(pos);
  }

  BExprPtr bindSpecial(const Symbol& s, const std::vector<ExprPtr>& args, SourcePos pos) {
    switch (s.special) {
      case Special::Inc:
      case Special::Dec:
      case Special::Include:
      case Special::Exclude:
        error(pos, q(s.name) + " is not a function");
        return errorExpr(pos);
      default:
        break;
    }
    if (!checkCount(s.name, 1, 1, args.size(), pos)) return errorExpr(pos);
    BExprPtr a = bindExpr(*args[0]);
    Type t = a->type;
    if (t.base == BaseType::Error) return a;
    SourcePos apos = args[0]->pos;
    switch (s.special) {
      case Special::Ord:
        if (t.base == BaseType::String) {
          if (isConst(*a) && a->s.size() == 1) return intConst(a->s[0], pos);
          auto e = wrap(EOp::Builtin, kInt, std::move(a));
          e->builtin = Builtin::OrdStr;
          return e;
        }
        if (!isOrdinal(t)) return notApplicable("ordinal", t, apos);
        return asInteger(std::move(a));
      case Special::Chr: {
        if (t.base != BaseType::Integer) return notApplicable("Integer", t, apos);
        if (isConst(*a) && a->i >= 0 && a->i <= 0xFFFF) {
          auto c = makeConst(kStr, pos);
          c->s = std::u16string(1, static_cast<char16_t>(a->i));
          return c;
        }
        auto e = wrap(EOp::Builtin, kStr, std::move(a));
        e->builtin = Builtin::Chr;
        return e;
      }
      case Special::Odd: {
        if (t.base != BaseType::Integer) return notApplicable("Integer", t, apos);
        BExprPtr low = intBinary(BinaryOp::And, kInt, std::move(a), intConst(1, pos), pos);
        return intBinary(BinaryOp::NotEqual, kBool, std::move(low), intConst(0, pos), pos);
      }
      case Special::Succ:
      case Special::Pred: {
        if (!isOrdinal(t)) return notApplicable("ordinal", t, apos);
        BinaryOp op = s.special == Special::Succ ? BinaryOp::Add : BinaryOp::Subtract;
        BExprPtr v = intBinary(op, kInt, asInteger(std::move(a)), intConst(1, pos), pos);
        if (t.base == BaseType::Integer) return v;
        return checkedOrdinal(std::move(v), t, 0, t.base == BaseType::Boolean ? 1 : enumHigh(t),
                              pos);
      }
      default: {  // Assigned
        if (t.base != BaseType::Object && t.base != BaseType::Nil)
          return notApplicable("TObject", t, apos);
        auto e = makeNode(EOp::Binary, kBool, pos);
        e->bop = BinaryOp::NotEqual;
        e->args.push_back(std::move(a));
        e->args.push_back(makeConst(Type{BaseType::Nil}, pos));
        return e;
      }
    }
  }

  // Inc/Dec(var x[, n]) and Include/Exclude(var S, e): the target's place is evaluated once.
  BStmtPtr bindModify(const Symbol& s, const std::vector<ExprPtr>& args, SourcePos pos) {
    bool isSet = s.special == Special::Include || s.special == Special::Exclude;
    if (!checkCount(s.name, isSet ? 2 : 1, 2, args.size(), pos)) return nullptr;
    BExprPtr target = bindExpr(*args[0]);
    Type t = target->type;
    if (t.base == BaseType::Error) return nullptr;
    if (!isPlace(*target)) {
      error(startPos(*args[0]), "Argument 1 of " + q(s.name) + " must be a variable");
      return nullptr;
    }
    if (target->readOnly) {
      error(startPos(*args[0]), "Cannot assign to " + q(nameOf(*args[0])));
      return nullptr;
    }
    auto st = std::make_unique<BStmt>();
    st->op = SOp::Compound;
    st->pos = pos;
    st->bop = s.special == Special::Inc || s.special == Special::Include ? BinaryOp::Add
                                                                         : BinaryOp::Subtract;
    if (isSet) {
      if (t.base != BaseType::Set) {
        notApplicable("set", t, args[0]->pos);
        return nullptr;
      }
      auto lit = makeNode(EOp::SetLiteral, t, args[1]->pos);
      BExprPtr m = convert(bindExpr(*args[1]), t.info->element, args[1]->pos);
      if (m->type.base == BaseType::Error) return nullptr;
      if (isConst(*m) && m->i >= 0 && m->i < 64) {
        lit->i = static_cast<int64_t>(uint64_t{1} << m->i);
      } else {
        lit->args.push_back(std::move(m));
        lit->args.push_back(nullptr);
      }
      st->value = std::move(lit);
    } else {
      if (t.base != BaseType::Integer && t.base != BaseType::Enum) {
        notApplicable("Integer", t, args[0]->pos);
        return nullptr;
      }
      st->value = args.size() > 1 ? bindTo(*args[1], kInt) : intConst(1, pos);
      if (st->value->type.base == BaseType::Error) return nullptr;
    }
    st->target = std::move(target);
    return st;
  }

  // Integer(x), Float(x), Boolean(i), String(v), Variant(x), TEnum(i), EClass(obj).
  BExprPtr bindCast(const Symbol& s, const std::vector<ExprPtr>& args, SourcePos pos) {
    if (!checkCount(s.name, 1, 1, args.size(), pos)) return errorExpr(pos);
    BExprPtr a = bindExpr(*args[0]);
    Type from = a->type;
    if (from.base == BaseType::Error) return a;
    Type to = s.kind == Symbol::Kind::Class ? Type{BaseType::Object, s.cls} : s.type;
    if (from == to) return a;
    if (from.base == BaseType::Variant || to.base == BaseType::Variant)
      return convert(std::move(a), to, args[0]->pos);
    switch (to.base) {
      case BaseType::Integer:
        if (from.base == BaseType::Boolean || from.base == BaseType::Enum)
          return asInteger(std::move(a));
        break;
      case BaseType::Float:
        if (from.base == BaseType::Integer) return convert(std::move(a), to, args[0]->pos);
        break;
      case BaseType::Boolean:
        if (from.base == BaseType::Integer) {
          BExprPtr e = intBinary(BinaryOp::NotEqual, kBool, std::move(a), intConst(0, pos), pos);
          return e;
        }
        break;
      case BaseType::Enum:
        if (from.base == BaseType::Integer)
          return checkedOrdinal(std::move(a), to, 0, enumHigh(to), pos);
        break;
      case BaseType::Object:
        if (from.base == BaseType::Nil) return a;
        if (from.base == BaseType::Object && to.cls == ExcClass::TObject)
          return wrap(EOp::Retype, to, std::move(a));
        if (from.base == BaseType::Object) {
          auto e = wrap(EOp::AsClass, to, std::move(a));
          e->pos = pos;
          return e;
        }
        break;
      default:
        break;
    }
    error(pos, "Incompatible types: " + q(typeName(to)) + " and " + q(typeName(from)));
    return errorExpr(pos);
  }

  BExprPtr bindCall(const CallExpr& c) {
    if (c.callee->kind() == NodeKind::NameExpr) {
      auto& n = static_cast<const NameExpr&>(*c.callee);
      Symbol* s = lookup(n.name.name);
      if (s && s->kind == Symbol::Kind::Routine) return makeCall(*s, c.args, n.pos);
      if (s && s->kind == Symbol::Kind::Builtin) return makeBuiltin(*s, c.args, n.pos);
      if (s && (s->kind == Symbol::Kind::TypeName || s->kind == Symbol::Kind::Class))
        return bindCast(*s, c.args, n.pos);
      if (!s) {
        error(n.pos, "Unknown name " + q(n.name.name));
        return errorExpr(c.pos);
      }
      error(n.pos, q(n.name.name) + " is not a routine");
      return errorExpr(c.pos);
    }
    if (c.callee->kind() == NodeKind::MemberExpr) {
      auto& m = static_cast<const MemberExpr&>(*c.callee);
      if (BExprPtr e = bindConstructor(m, &c.args)) return e;
      return bindMemberCall(m, &c.args);
    }
    error(c.pos, q("call of this expression") + " is not supported");
    return errorExpr(c.pos);
  }

  // "EClass.Create(msg)"; null when m is not a class member.
  BExprPtr bindConstructor(const MemberExpr& m, const std::vector<ExprPtr>* args) {
    if (m.object->kind() != NodeKind::NameExpr) return nullptr;
    Symbol* s = lookup(static_cast<const NameExpr&>(*m.object).name.name);
    if (!s || s->kind != Symbol::Kind::Class) return nullptr;
    if (s->cls == ExcClass::TObject) {
      error(m.pos, q("TObject." + m.member.name) + " is not supported");
      return errorExpr(m.pos);
    }
    if (foldIdentifier(m.member.name) != foldIdentifier("Create")) {
      error(m.member.pos, "Unknown member " + q(m.member.name) + " of " + q(s->name));
      return errorExpr(m.pos);
    }
    size_t given = args ? args->size() : 0;
    if (!checkCount("Create", 1, 1, given, m.member.pos)) return errorExpr(m.pos);
    auto e = std::make_unique<BExpr>();
    e->op = EOp::NewException;
    e->type = Type{BaseType::Object, s->cls};
    e->pos = m.pos;
    e->args.push_back(convert(bindExpr(*(*args)[0]), kStr, (*args)[0]->pos));
    return e;
  }

  BExprPtr bindMember(const MemberExpr& m) {
    if (BExprPtr e = bindConstructor(m, nullptr)) return e;
    return bindMemberCall(m, nullptr);
  }

  static bool comparable(Type t) {
    return t.base == BaseType::Integer || t.base == BaseType::Float ||
           t.base == BaseType::Boolean || t.base == BaseType::String || t.base == BaseType::Enum ||
           t.base == BaseType::Object;
  }

  // A.Add(x), A.Delete(i[, n]), ... on dynamic arrays; null when `key` is no such method.
  BExprPtr bindArrayMethod(const MemberExpr& m, const std::string& key, BExprPtr& obj,
                           const std::vector<ExprPtr>* args) {
    struct Method {
      const char* name;
      Builtin builtin;
      size_t lo, hi;
    };
    static const Method methods[] = {
        {"Add", Builtin::ArrAdd, 1, 1},         {"Push", Builtin::ArrAdd, 1, 1},
        {"IndexOf", Builtin::ArrIndexOf, 1, 1}, {"Delete", Builtin::ArrDelete, 1, 2},
        {"Insert", Builtin::ArrInsert, 2, 2},   {"Clear", Builtin::ArrClear, 0, 0},
        {"Reverse", Builtin::ArrReverse, 0, 0}, {"Sort", Builtin::ArrSort, 0, 0},
    };
    const Method* method = nullptr;
    for (auto& candidate : methods)
      if (foldIdentifier(candidate.name) == key) method = &candidate;
    if (!method) return nullptr;
    SourcePos pos = m.member.pos;
    size_t given = args ? args->size() : 0;
    if (!checkCount(m.member.name, method->lo, method->hi, given, pos)) return errorExpr(pos);
    Type arr = obj->type;
    Type elem = arr.info->element;
    if (method->builtin == Builtin::ArrSort &&
        !(isNumeric(elem) || elem.base == BaseType::String || elem.base == BaseType::Boolean ||
          elem.base == BaseType::Enum)) {
      error(pos, q("Sort of " + typeName(arr)) + " is not supported");
      return errorExpr(pos);
    }
    if (method->builtin == Builtin::ArrIndexOf) {
      if (!comparable(elem)) {
        error(pos, q("IndexOf of " + typeName(arr)) + " is not supported");
        return errorExpr(pos);
      }
    } else if (!isPlace(*obj) || obj->readOnly) {
      error(startPos(*m.object), "Cannot assign to " + q(nameOf(*m.object)));
      return errorExpr(pos);
    }
    auto e = makeNode(EOp::Builtin, method->builtin == Builtin::ArrIndexOf ? kInt : kVoid, pos);
    e->builtin = method->builtin;
    e->args.push_back(std::move(obj));
    switch (method->builtin) {
      case Builtin::ArrAdd:
      case Builtin::ArrIndexOf:
        e->args.push_back(bindTo(*(*args)[0], elem));
        break;
      case Builtin::ArrDelete:
        e->args.push_back(bindTo(*(*args)[0], kInt));
        e->args.push_back(given > 1 ? bindTo(*(*args)[1], kInt) : intConst(1, pos));
        break;
      case Builtin::ArrInsert:
        e->args.push_back(bindTo(*(*args)[0], kInt));
        e->args.push_back(bindTo(*(*args)[1], elem));
        break;
      default:
        break;
    }
    return e;
  }

  BExprPtr bindMemberCall(const MemberExpr& m, const std::vector<ExprPtr>* args) {
    std::string key = foldIdentifier(m.member.name);
    if (Symbol* t = typeArg(*m.object)) {  // TKind.kNew
      if (t->type.base == BaseType::Enum && !args) {
        const auto& names = t->type.info->names;
        for (size_t k = 0; k < names.size(); ++k)
          if (foldIdentifier(names[k]) == key) {
            auto c = makeConst(t->type, m.member.pos);
            c->i = static_cast<int64_t>(k);
            return c;
          }
      }
      error(m.member.pos, "Unknown member " + q(m.member.name) + " of " + q(t->name));
      return errorExpr(m.pos);
    }
    BExprPtr obj = bindExpr(*m.object);
    if (obj->type.base == BaseType::Error) return obj;
    if (args && !(obj->type.base == BaseType::Array && obj->type.info->dynamic)) {
      error(m.pos, q("call of this expression") + " is not supported");
      return errorExpr(m.pos);
    }
    if (obj->type.base == BaseType::Array && obj->type.info->dynamic)
      if (BExprPtr e = bindArrayMethod(m, key, obj, args)) return e;
    if (obj->type.base == BaseType::Record) {
      const auto& fields = obj->type.info->fields;
      for (size_t k = 0; k < fields.size(); ++k) {
        if (foldIdentifier(fields[k].name) != key) continue;
        auto e = std::make_unique<BExpr>();
        e->op = EOp::Field;
        e->type = fields[k].type;
        e->pos = m.member.pos;
        e->slot = static_cast<int>(k);
        e->readOnly = obj->readOnly;
        e->args.push_back(std::move(obj));
        return e;
      }
    }
    if (obj->type.base == BaseType::Array) {
      if (key == foldIdentifier("Length") || key == foldIdentifier("Count"))
        return arrayQuery(Builtin::Length, m.member.name, std::move(obj), m.member.pos);
      if (key == foldIdentifier("Low"))
        return arrayQuery(Builtin::Low, m.member.name, std::move(obj), m.member.pos);
      if (key == foldIdentifier("High"))
        return arrayQuery(Builtin::High, m.member.name, std::move(obj), m.member.pos);
    }
    if (obj->type.base == BaseType::Object) {
      bool exception = obj->type.cls != ExcClass::TObject;
      EOp op = key == foldIdentifier("Message") && exception ? EOp::ExcMessage
               : key == foldIdentifier("ClassName")          ? EOp::ExcClassName
                                                             : EOp::Const;
      if (op != EOp::Const) {
        auto e = std::make_unique<BExpr>();
        e->op = op;
        e->type = kStr;
        e->pos = m.member.pos;
        e->args.push_back(std::move(obj));
        return e;
      }
    }
    error(m.member.pos, "Unknown member " + q(m.member.name) + " of " + q(typeName(obj->type)));
    return errorExpr(m.pos);
  }

  BExprPtr bindUnary(const UnaryExpr& u) {
    BExprPtr a = bindExpr(*u.operand);
    Type t = a->type;
    if (t.base == BaseType::Error) return a;
    if (t.base == BaseType::Variant) {
      if (u.op == UnaryOp::Plus) return a;
      auto e = wrap(EOp::Unary, kVariant, std::move(a));
      e->uop = u.op;
      e->pos = u.pos;
      return e;
    }
    bool ok = u.op == UnaryOp::Not ? (t.base == BaseType::Boolean || t.base == BaseType::Integer)
                                   : isNumeric(t);
    if (!ok) {
      const char* text = u.op == UnaryOp::Not ? "not" : u.op == UnaryOp::Negate ? "-" : "+";
      error(u.pos, "Operator " + q(text) + " not applicable to " + q(typeName(t)));
      return errorExpr(u.pos);
    }
    if (u.op == UnaryOp::Plus) return a;
    if (isConst(*a)) {
      if (t.base == BaseType::Boolean)
        a->i = !a->i;
      else if (t.base == BaseType::Integer)
        a->i = u.op == UnaryOp::Not ? ~a->i : wrapNeg(a->i);
      else
        a->f = -a->f;
      a->pos = u.pos;
      return a;
    }
    auto e = std::make_unique<BExpr>();
    e->op = EOp::Unary;
    e->uop = u.op;
    e->type = t;
    e->pos = u.pos;
    e->args.push_back(std::move(a));
    return e;
  }

  BExprPtr opError(const BinaryExpr& b, Type lt, Type rt) {
    error(b.pos, "Operator " + q(binaryOpText(b.op)) + " not applicable to " + q(typeName(lt)) +
                     " and " + q(typeName(rt)));
    return errorExpr(b.pos);
  }

  // "x is E", "x as E": the right side names a class.
  BExprPtr bindClassTest(const BinaryExpr& b) {
    BExprPtr l = bindExpr(*b.left);
    Symbol* cls = b.right->kind() == NodeKind::NameExpr
                      ? lookup(static_cast<const NameExpr&>(*b.right).name.name)
                      : nullptr;
    if (!cls || cls->kind != Symbol::Kind::Class) {
      error(b.right->pos, "Unknown name " + q(nameOf(*b.right)));
      return errorExpr(b.pos);
    }
    if (l->type.base == BaseType::Error) return l;
    Type target{BaseType::Object, cls->cls};
    if (l->type.base != BaseType::Object && l->type.base != BaseType::Nil)
      return opError(b, l->type, target);
    // Every object is a TObject: "is" only asks for non-nil, "as" needs no check.
    bool root = cls->cls == ExcClass::TObject;
    if (root && b.op == BinaryOp::As) return wrap(EOp::Retype, target, std::move(l));
    auto e = wrap(b.op == BinaryOp::Is ? EOp::IsClass : EOp::AsClass,
                  b.op == BinaryOp::Is ? kBool : target, std::move(l));
    e->pos = b.pos;
    e->cls = root ? ExcClass::Exception : cls->cls;
    return e;
  }

  BExprPtr bindIn(const BinaryExpr& b) {
    BExprPtr l = bindExpr(*b.left);
    Type lt = l->type;
    if (b.right->kind() == NodeKind::SetExpr) {
      if (lt.base == BaseType::Error) return l;
      if (lt.base != BaseType::Integer && lt.base != BaseType::Enum &&
          lt.base != BaseType::String) {
        error(b.pos, "Operator " + q("in") + " not applicable to " + q(typeName(lt)) + " and " +
                         q("array of " + typeName(lt)));
        return errorExpr(b.pos);
      }
      auto e = makeNode(EOp::InList, kBool, b.pos);
      e->args.push_back(std::move(l));
      bindMembers(static_cast<const SetExpr&>(*b.right), lt, *e, false);
      return e;
    }
    BExprPtr r = bindExpr(*b.right);
    Type rt = r->type;
    if (lt.base == BaseType::Error || rt.base == BaseType::Error) return errorExpr(b.pos);
    EOp op;
    if (rt.base == BaseType::Set && lt == rt.info->element) {
      op = EOp::InSet;
    } else if (rt.base == BaseType::Array && rt.info->dynamic && comparable(rt.info->element) &&
               (lt == rt.info->element || (isNumeric(lt) && isNumeric(rt.info->element)))) {
      op = EOp::InArray;
      l = convert(std::move(l), rt.info->element, b.left->pos);
    } else {
      return opError(b, lt, rt);
    }
    auto e = makeNode(op, kBool, b.pos);
    e->args.push_back(std::move(l));
    e->args.push_back(std::move(r));
    return e;
  }

  // A bracket operand takes the set type of the other side.
  BExprPtr bindOperand(const Expr& x, const Expr& other) {
    // Two bracket operands of enumeration members are sets: "[a] + [b]", "[a..c] = [a, b, c]".
    if (x.kind() == NodeKind::SetExpr && other.kind() == NodeKind::SetExpr) {
      Type e = bracketEnum(static_cast<const SetExpr&>(x));
      if (e.base == BaseType::Enum) return bindBracket(static_cast<const SetExpr&>(x), setOf(e));
    }
    if (x.kind() == NodeKind::SetExpr && other.kind() != NodeKind::SetExpr) {
      Type o = trialType(other);
      if (o.base == BaseType::Set) return bindBracket(static_cast<const SetExpr&>(x), o);
    }
    return bindExpr(x);
  }

  BExprPtr bindBinary(const BinaryExpr& b) {
    if (b.op == BinaryOp::Is || b.op == BinaryOp::As) return bindClassTest(b);
    if (b.op == BinaryOp::In) return bindIn(b);
    BExprPtr l = bindOperand(*b.left, *b.right);
    BExprPtr r = bindOperand(*b.right, *b.left);
    Type lt = l->type, rt = r->type;
    if (lt.base == BaseType::Error || rt.base == BaseType::Error) return errorExpr(b.pos);
    // A Variant meets a typed operand as that type.
    if (lt.base == BaseType::Variant && rt.base != BaseType::Variant && isVariantScalar(rt) &&
        rt.base != BaseType::Enum && rt.base != BaseType::Nil)
      l = convert(std::move(l), rt, b.left->pos), lt = rt;
    if (rt.base == BaseType::Variant && lt.base != BaseType::Variant && isVariantScalar(lt) &&
        lt.base != BaseType::Enum && lt.base != BaseType::Nil)
      r = convert(std::move(r), lt, b.right->pos), rt = lt;
    BaseType L = lt.base, R = rt.base;
    if (L == BaseType::Variant && R == BaseType::Variant) {
      bool relational = b.op <= BinaryOp::GreaterEqual;
      auto e = makeNode(EOp::Binary, relational ? kBool : kVariant, b.pos);
      e->bop = b.op;
      e->args.push_back(std::move(l));
      e->args.push_back(std::move(r));
      return e;
    }
    Type operand = kErr, result = kErr;
    bool bothInt = L == BaseType::Integer && R == BaseType::Integer;
    bool numeric = isNumeric(lt) && isNumeric(rt);
    switch (b.op) {
      case BinaryOp::Add:
      case BinaryOp::Subtract:
      case BinaryOp::Multiply:
        if (L == BaseType::Set && lt == rt) operand = result = lt;
        if (numeric) operand = result = bothInt ? kInt : kFloat;
        if (b.op == BinaryOp::Add && L == BaseType::String && R == BaseType::String)
          operand = result = kStr;
        break;
      case BinaryOp::Divide:
        if (numeric) operand = result = kFloat;
        break;
      case BinaryOp::IntDiv:
      case BinaryOp::Mod:
      case BinaryOp::Shl:
      case BinaryOp::Shr:
        if (bothInt) operand = result = kInt;
        break;
      case BinaryOp::And:
      case BinaryOp::Or:
      case BinaryOp::Xor:
        if (bothInt) operand = result = kInt;
        if (L == BaseType::Boolean && R == BaseType::Boolean) operand = result = kBool;
        break;
      case BinaryOp::Equal:
      case BinaryOp::NotEqual:
        if ((L == BaseType::Object || L == BaseType::Nil) &&
            (R == BaseType::Object || R == BaseType::Nil))
          operand = lt, result = kBool;
        // Dynamic arrays are references: equal when they are the same array.
        if (L == BaseType::Array && lt == rt && lt.info->dynamic) operand = lt, result = kBool;
        [[fallthrough]];
      case BinaryOp::Less:
      case BinaryOp::LessEqual:
      case BinaryOp::Greater:
      case BinaryOp::GreaterEqual:
        if (numeric) operand = bothInt ? kInt : kFloat, result = kBool;
        if (L == R && (L == BaseType::String || L == BaseType::Boolean))
          operand = lt, result = kBool;
        if (L == BaseType::Enum && lt == rt) operand = lt, result = kBool;
        if (L == BaseType::Set && lt == rt && b.op != BinaryOp::Less && b.op != BinaryOp::Greater)
          operand = lt, result = kBool;
        break;
      default:
        break;
    }
    if (result.base == BaseType::Error) return opError(b, lt, rt);
    if (operand.base != BaseType::Object) {
      l = convert(std::move(l), operand, b.left->pos);
      r = convert(std::move(r), operand, b.right->pos);
    }
    if (isConst(*l) && isConst(*r)) {
      if (BExprPtr folded = fold(b.op, *l, *r, result, b.pos)) return folded;
    }
    auto e = std::make_unique<BExpr>();
    e->op = EOp::Binary;
    e->bop = b.op;
    e->type = result;
    e->pos = b.pos;
    e->args.push_back(std::move(l));
    e->args.push_back(std::move(r));
    return e;
  }

  // Folds what cannot fail and needs no collator; the rest is left for run time.
  static BExprPtr fold(BinaryOp op, const BExpr& l, const BExpr& r, Type result, SourcePos pos) {
    auto c = makeConst(result, pos);
    BaseType t = l.type.base;
    auto cmp = [&](int sign) {
      switch (op) {
        case BinaryOp::Equal:
          return sign == 0;
        case BinaryOp::NotEqual:
          return sign != 0;
        case BinaryOp::Less:
          return sign < 0;
        case BinaryOp::LessEqual:
          return sign <= 0;
        case BinaryOp::Greater:
          return sign > 0;
        default:
          return sign >= 0;
      }
    };
    bool relational = op <= BinaryOp::GreaterEqual;
    if (t == BaseType::Integer || t == BaseType::Boolean || t == BaseType::Enum) {
      int64_t a = l.i, b = r.i;
      if (relational) {
        c->i = cmp(a < b ? -1 : a > b ? 1 : 0);
        return c;
      }
      if (!isIntArithmetic(op)) return nullptr;
      if ((op == BinaryOp::IntDiv || op == BinaryOp::Mod) && b == 0) return nullptr;  // run time
      c->i = intArith(op, a, b);
      return c;
    }
    if (t == BaseType::Float) {
      double a = l.f, b = r.f;
      if (relational) {
        if (std::isnan(a) || std::isnan(b)) return nullptr;
        c->i = cmp(a < b ? -1 : a > b ? 1 : 0);
        return c;
      }
      switch (op) {
        case BinaryOp::Add:
          c->f = a + b;
          return c;
        case BinaryOp::Subtract:
          c->f = a - b;
          return c;
        case BinaryOp::Multiply:
          c->f = a * b;
          return c;
        case BinaryOp::Divide:
          if (b == 0) return nullptr;
          c->f = a / b;
          return c;
        default:
          return nullptr;
      }
    }
    if (t == BaseType::String) {
      if (op == BinaryOp::Add) {
        c->s = l.s + r.s;
        return c;
      }
      if (op == BinaryOp::Equal || op == BinaryOp::NotEqual) {
        c->i = cmp(l.s == r.s ? 0 : 1);
        return c;
      }
    }
    return nullptr;
  }

  // ---- statements ----
  void bindItem(const Stmt& item, std::vector<BStmtPtr>& out) {
    switch (item.kind()) {
      case NodeKind::VarDecl:
        bindVar(static_cast<const VarDecl&>(item), out);
        return;
      case NodeKind::ConstDecl:
        bindConstDecl(static_cast<const ConstDecl&>(item), out);
        return;
      case NodeKind::TypeDecl: {
        auto& d = static_cast<const TypeDecl&>(item);
        Symbol s;
        s.kind = Symbol::Kind::TypeName;
        if (d.type->kind() == NodeKind::RecordType)
          s.type = resolveRecord(static_cast<const RecordType&>(*d.type), d.name.name);
        else if (d.type->kind() == NodeKind::EnumType)
          s.type = resolveEnum(static_cast<const EnumType&>(*d.type), d.name.name);
        else
          s.type = resolveType(*d.type);
        if (s.type.base != BaseType::Error || d.type->kind() == NodeKind::NamedType)
          declare(d.name, s);
        return;
      }
      case NodeKind::RoutineDecl:
        bindRoutine(static_cast<const RoutineDecl&>(item));
        return;
      default:
        if (BStmtPtr s = bindStmt(item)) out.push_back(std::move(s));
    }
  }

  void bindVar(const VarDecl& d, std::vector<BStmtPtr>& out) {
    Type t = kErr;
    BExprPtr init;
    if (d.type) {
      t = resolveType(*d.type);
      if (d.init) init = bindTo(*d.init, t);
    } else if (d.init) {
      init = bindExpr(*d.init);
      t = init->type;
      if (t.base == BaseType::Void || t.base == BaseType::Nil) {
        error(d.init->pos, "Incompatible types: " + q("Variant") + " and " + q(typeName(t)));
        t = kErr;
      }
    }
    for (auto& id : d.names) {
      Symbol s;
      s.type = t;
      s.slot = newSlot(t);
      s.level = ctx_->level;
      s.hintUnused = ctx_->routine != nullptr;
      Symbol* declared = declare(id, s);
      auto st = std::make_unique<BStmt>();
      st->pos = id.pos;
      st->op = init ? SOp::Assign : SOp::Init;
      st->target = varExpr(declared ? *declared : s, id.pos);
      if (init) st->value = cloneExpr(*init);
      out.push_back(std::move(st));
    }
  }

  // "const A: array[0..2] of String = ('a', 'b', 'c');" is a read-only variable.
  void bindArrayConst(const ConstDecl& d, std::vector<BStmtPtr>& out) {
    Type t = d.type ? resolveType(*d.type) : kErr;
    if (!d.type) error(d.pos, q("untyped array constant") + " is not supported");
    if (t.base == BaseType::Error) return;
    if (t.base != BaseType::Array) {
      error(d.pos, "Incompatible types: " + q(typeName(t)) + " and " + q("array constant"));
      return;
    }
    auto n = static_cast<int64_t>(d.elements.size());
    if (!t.info->dynamic && n != t.info->high - t.info->low + 1) {
      TypeInfo shape;
      shape.high = n - 1;
      shape.element = t.info->element;
      error(d.pos, "Incompatible types: " + q(typeName(t)) + " and " +
                       q(typeName(Type{BaseType::Array, ExcClass::Exception, &shape})));
      return;
    }
    auto lit = makeNode(EOp::ArrayLiteral, t, d.pos);
    for (auto& el : d.elements) {
      BExprPtr v = bindTo(*el, t.info->element);
      if (v->type.base == BaseType::Error) return;
      if (!isConst(*v) && v->op != EOp::ArrayLiteral && v->op != EOp::SetLiteral) {
        error(el->pos, "Constant expression expected");
        return;
      }
      lit->args.push_back(std::move(v));
    }
    Symbol s;
    s.type = t;
    s.slot = newSlot(t);
    s.level = ctx_->level;
    s.readOnly = true;
    Symbol* declared = declare(d.name, s);
    auto st = std::make_unique<BStmt>();
    st->op = SOp::Assign;
    st->pos = d.pos;
    st->target = varExpr(declared ? *declared : s, d.pos);
    st->target->readOnly = false;
    st->value = std::move(lit);
    out.push_back(std::move(st));
  }

  void bindConstDecl(const ConstDecl& d, std::vector<BStmtPtr>& out) {
    if (d.isList || !d.value) {
      bindArrayConst(d, out);
      return;
    }
    BExprPtr v = d.type ? bindTo(*d.value, resolveType(*d.type)) : bindExpr(*d.value);
    if (v->op == EOp::SetLiteral && v->args.empty()) v->op = EOp::Const;
    if (v->type.base != BaseType::Error && !isConst(*v)) {
      error(d.value->pos, "Constant expression expected");
      return;
    }
    Symbol s;
    s.kind = Symbol::Kind::Const;
    s.type = v->type;
    s.i = v->i;
    s.f = v->f;
    s.s = v->s;
    declare(d.name, s);
  }

  void bindParams(const RoutineDecl& d, BoundRoutine& r) {
    r.params.clear();
    for (auto& p : d.params) {
      Type t = resolveType(*p.type);
      for (auto& id : p.names) {
        BoundParam bp;
        bp.kind = static_cast<ParamKind>(p.mode);
        bp.type = t;
        if (p.defaultValue) {
          bp.defaultValue = bindTo(*p.defaultValue, t);
          if (bp.defaultValue->op == EOp::SetLiteral && bp.defaultValue->args.empty())
            bp.defaultValue->op = EOp::Const;
          const BExpr& dv = *bp.defaultValue;
          bool constant = isConst(dv) || (dv.op == EOp::ToVariant && isConst(*dv.args[0]));
          if (dv.type.base != BaseType::Error && !constant)
            error(p.defaultValue->pos, "Constant expression expected");
        }
        (void)id;
        r.params.push_back(std::move(bp));
      }
    }
  }

  void bindRoutine(const RoutineDecl& d) {
    std::string key = foldIdentifier(d.name.name);
    Symbol* existing = nullptr;
    auto found = scopes_.back().names.find(key);
    if (found != scopes_.back().names.end() && found->second.kind == Symbol::Kind::Routine &&
        found->second.forwardDecl && !found->second.routine->defined && !d.isForward)
      existing = &found->second;
    BoundRoutine* r;
    if (existing) {
      r = existing->routine;
    } else {
      prog_->routines.push_back(std::make_unique<BoundRoutine>());
      r = prog_->routines.back().get();
      r->name = d.name.name;
      r->level = ctx_->level + 1;
      r->pos = d.name.pos;
      bindParams(d, *r);
      r->resultType = d.isFunction && d.resultType ? resolveType(*d.resultType) : kVoid;
      Symbol s;
      s.kind = Symbol::Kind::Routine;
      s.routine = r;
      s.forwardDecl = d.isForward ? &d : nullptr;
      if (!declare(d.name, s)) return;
      if (d.isForward) {
        scopes_.back().forwards.push_back(r);
        return;
      }
    }
    const RoutineDecl& shape = existing && d.params.empty() ? *existing->forwardDecl : d;
    if (existing && !d.params.empty()) bindParams(d, *r);
    r->defined = true;

    RoutineCtx ctx;
    ctx.routine = r;
    ctx.slots = &r->slotTypes;
    ctx.level = r->level;
    RoutineCtx* outer = ctx_;
    ctx_ = &ctx;
    pushScope(r->level);
    size_t k = 0;
    for (auto& p : shape.params) {
      for (auto& id : p.names) {
        Symbol s;
        s.type = r->params[k].type;
        s.slot = newSlot(s.type);
        s.level = r->level;
        s.byRef = p.mode == ParamMode::Var || p.mode == ParamMode::Out;
        s.readOnly = p.mode == ParamMode::Const;
        r->params[k++].slot = s.slot;
        declare(id, s);
      }
    }
    if (r->resultType.base != BaseType::Void) {
      Symbol s;
      s.type = r->resultType;
      s.slot = r->resultSlot = newSlot(s.type);
      s.level = r->level;
      declare(Ident{"Result", d.name.pos}, s);
    }
    for (auto& decl : d.decls) bindItem(*decl, r->body);
    if (d.body) r->body.push_back(bindBlock(d.body->items, d.body->pos));
    popScope();
    for (size_t k = 0; k < r->slotTypes.size(); ++k)
      if (isValueAggregate(r->slotTypes[k])) r->valueSlots.push_back(static_cast<int>(k));
    ctx_ = outer;
    if (r->resultType.base != BaseType::Void && !ctx.resultAssigned)
      message(Message::Kind::Warning, d.name.pos,
              "Result of function " + q(r->name) + " is never assigned");
  }

  BStmtPtr bindBlock(const StmtList& items, SourcePos pos) {
    auto st = std::make_unique<BStmt>();
    st->op = SOp::Block;
    st->pos = pos;
    pushScope(ctx_->level);
    for (auto& item : items) bindItem(*item, st->body);
    popScope();
    return st;
  }

  BExprPtr bindCondition(const Expr& e) { return convert(bindExpr(e), kBool, e.pos); }

  BStmtPtr bindAssign(const AssignStmt& a) {
    auto st = std::make_unique<BStmt>();
    st->op = SOp::Assign;
    st->pos = a.pos;
    BExprPtr target;
    if (a.target->kind() == NodeKind::NameExpr) {
      auto& n = static_cast<const NameExpr&>(*a.target);
      Symbol* s = lookup(n.name.name);
      if (s && s->kind == Symbol::Kind::Routine && ctx_->routine && s->routine == ctx_->routine &&
          ctx_->routine->resultSlot >= 0) {
        Symbol result;
        result.type = ctx_->routine->resultType;
        result.slot = ctx_->routine->resultSlot;
        result.level = ctx_->level;
        target = varExpr(result, n.pos);
        ctx_->resultAssigned = true;
      } else if (!s) {
        error(n.pos, "Unknown name " + q(n.name.name));
      } else if (s->kind != Symbol::Kind::Var || s->readOnly) {
        error(n.pos, "Cannot assign to " + q(n.name.name));
      } else if (s->loopVar) {
        error(n.pos, "Loop variable " + q(n.name.name) + " cannot be assigned");
      } else {
        target = varExpr(*s, n.pos);
        if (ctx_->routine && s->slot == ctx_->routine->resultSlot && s->level == ctx_->level)
          ctx_->resultAssigned = true;
      }
    } else {
      target = bindExpr(*a.target);
      if ((target->op == EOp::Index || target->op == EOp::Field || target->op == EOp::StrIndex) &&
          target->readOnly) {
        error(startPos(*a.target), "Cannot assign to " + q(nameOf(*a.target)));
        target = nullptr;
      } else if (target->op == EOp::StrIndex && !isPlace(*target->args[0])) {
        error(startPos(*a.target), q("assignment to this expression") + " is not supported");
        target = nullptr;
      } else if (target->op != EOp::ExcMessage && target->op != EOp::Index &&
                 target->op != EOp::Field && target->op != EOp::StrIndex &&
                 target->type.base != BaseType::Error) {
        error(a.target->pos, q("assignment to this expression") + " is not supported");
        target = nullptr;
      }
    }
    if (!target) {
      bindExpr(*a.value);  // still report its errors
      return nullptr;
    }
    // "Result.Key := x" and "Result[i] := x" assign the result too.
    const BExpr* root = target.get();
    while (root->op == EOp::Index || root->op == EOp::Field || root->op == EOp::StrIndex)
      root = root->args[0].get();
    if (root->op == EOp::Var && ctx_->routine && root->hops == 0 &&
        root->slot == ctx_->routine->resultSlot)
      ctx_->resultAssigned = true;
    if (a.op == AssignOp::Assign) {
      st->value = bindTo(*a.value, target->type);
      st->target = std::move(target);
      return st;
    }
    static const BinaryOp ops[] = {BinaryOp::Add, BinaryOp::Add, BinaryOp::Subtract,
                                   BinaryOp::Multiply, BinaryOp::Divide};
    BinaryOp op = ops[static_cast<int>(a.op)];
    Type t = target->type;
    if (target->op == EOp::StrIndex) {
      error(a.pos, q(std::string(binaryOpText(op)) + "= on this expression") + " is not supported");
      return nullptr;
    }
    BExprPtr value = t.base == BaseType::Set ? bindTo(*a.value, t) : bindExpr(*a.value);
    Type vt = value->type;
    if (t.base == BaseType::Error || vt.base == BaseType::Error) return nullptr;
    if (vt.base == BaseType::Variant && isVariantScalar(t) && t.base != BaseType::Enum)
      value = convert(std::move(value), t.base == BaseType::Integer ? kInt : t, a.value->pos),
      vt = value->type;
    bool ok;
    switch (t.base) {
      case BaseType::Integer:
        ok = op != BinaryOp::Divide && vt.base == BaseType::Integer;
        break;
      case BaseType::Float:
        ok = isNumeric(vt);
        break;
      case BaseType::String:
        ok = op == BinaryOp::Add && vt.base == BaseType::String;
        break;
      case BaseType::Set:
        ok = (op == BinaryOp::Add || op == BinaryOp::Subtract) && vt == t;
        break;
      default:
        ok = false;
    }
    if (!ok) {
      error(a.pos, "Operator " + q(binaryOpText(op)) + " not applicable to " + q(typeName(t)) +
                       " and " + q(typeName(vt)));
      return nullptr;
    }
    st->op = SOp::Compound;
    st->bop = op;
    st->value = convert(std::move(value), t, a.value->pos);
    st->target = std::move(target);
    return st;
  }

  BStmtPtr bindStmt(const Stmt& s) {
    auto st = std::make_unique<BStmt>();
    st->pos = s.pos;
    switch (s.kind()) {
      case NodeKind::CompoundStmt:
        return bindBlock(static_cast<const CompoundStmt&>(s).items, s.pos);
      case NodeKind::AssignStmt:
        return bindAssign(static_cast<const AssignStmt&>(s));
      case NodeKind::CallStmt: {
        auto& c = static_cast<const CallStmt&>(s);
        if (BStmtPtr m = bindModifyStmt(*c.call)) return m;
        if (modifyFailed_) {
          modifyFailed_ = false;
          return nullptr;
        }
        st->op = SOp::Eval;
        st->value = bindExpr(*c.call);
        EOp op = st->value->op;
        if (op != EOp::Call && op != EOp::Builtin && op != EOp::NewException &&
            st->value->type.base != BaseType::Error) {
          error(c.call->pos, "Statement expected");
          return nullptr;
        }
        return st;
      }
      case NodeKind::IfStmt: {
        auto& i = static_cast<const IfStmt&>(s);
        st->op = SOp::If;
        st->value = bindCondition(*i.condition);
        st->body.push_back(bindSub(*i.thenBranch));
        st->body.push_back(i.elseBranch ? bindSub(*i.elseBranch) : nullptr);
        return st;
      }
      case NodeKind::CaseStmt:
        return bindCase(static_cast<const CaseStmt&>(s));
      case NodeKind::ForStmt:
        return bindFor(static_cast<const ForStmt&>(s));
      case NodeKind::WhileStmt: {
        auto& w = static_cast<const WhileStmt&>(s);
        st->op = SOp::While;
        st->value = bindCondition(*w.condition);
        ++ctx_->loopDepth;
        st->body.push_back(bindSub(*w.body));
        --ctx_->loopDepth;
        return st;
      }
      case NodeKind::RepeatStmt: {
        auto& r = static_cast<const RepeatStmt&>(s);
        st->op = SOp::Repeat;
        ++ctx_->loopDepth;
        pushScope(ctx_->level);
        for (auto& item : r.body) bindItem(*item, st->body);
        st->value = bindCondition(*r.condition);
        popScope();
        --ctx_->loopDepth;
        return st;
      }
      case NodeKind::TryExceptStmt:
        return bindTryExcept(static_cast<const TryExceptStmt&>(s));
      case NodeKind::TryFinallyStmt: {
        auto& t = static_cast<const TryFinallyStmt&>(s);
        st->op = SOp::TryFinally;
        st->body.push_back(bindBlock(t.body, s.pos));
        st->elseBody.push_back(bindBlock(t.finallyItems, s.pos));
        return st;
      }
      case NodeKind::RaiseStmt: {
        auto& r = static_cast<const RaiseStmt&>(s);
        st->op = SOp::Raise;
        if (r.exception) {
          st->value = convert(bindExpr(*r.exception), Type{BaseType::Object}, r.exception->pos);
        } else if (ctx_->handlerDepth == 0) {
          error(s.pos, "\"raise\" without an object outside an exception handler");
        }
        return st;
      }
      case NodeKind::BreakStmt:
      case NodeKind::ContinueStmt: {
        bool isBreak = s.kind() == NodeKind::BreakStmt;
        if (ctx_->loopDepth == 0)
          error(s.pos, q(isBreak ? "Break" : "Continue") + " outside a loop");
        st->op = isBreak ? SOp::Break : SOp::Continue;
        return st;
      }
      case NodeKind::ExitStmt: {
        auto& x = static_cast<const ExitStmt&>(s);
        st->op = SOp::Exit;
        if (x.value) {
          BoundRoutine* r = ctx_->routine;
          if (!r || r->resultSlot < 0) {
            error(x.value->pos, q("Exit with a value in a procedure") + " is not supported");
            return st;
          }
          Symbol result;
          result.type = r->resultType;
          result.slot = r->resultSlot;
          result.level = ctx_->level;
          st->target = varExpr(result, s.pos);
          st->value = bindTo(*x.value, r->resultType);
          ctx_->resultAssigned = true;
        }
        return st;
      }
      case NodeKind::ForInStmt:
        return bindForIn(static_cast<const ForInStmt&>(s));
      default:  // EmptyStmt
        return nullptr;
    }
  }

  // Inc/Dec/Include/Exclude as a statement; null (and modifyFailed_ on an error) otherwise.
  BStmtPtr bindModifyStmt(const Expr& call) {
    const Expr* callee = &call;
    const std::vector<ExprPtr>* args = nullptr;
    if (call.kind() == NodeKind::CallExpr) {
      callee = static_cast<const CallExpr&>(call).callee.get();
      args = &static_cast<const CallExpr&>(call).args;
    }
    if (callee->kind() != NodeKind::NameExpr) return nullptr;
    Symbol* sym = lookup(static_cast<const NameExpr&>(*callee).name.name);
    if (!sym || sym->kind != Symbol::Kind::Builtin) return nullptr;
    if (sym->special != Special::Inc && sym->special != Special::Dec &&
        sym->special != Special::Include && sym->special != Special::Exclude)
      return nullptr;
    static const std::vector<ExprPtr> none;
    BStmtPtr st = bindModify(*sym, args ? *args : none, callee->pos);
    if (!st) modifyFailed_ = true;
    return st;
  }

  // A single statement in its own scope, so "begin var x ... end" does not leak.
  BStmtPtr bindSub(const Stmt& s) {
    std::vector<BStmtPtr> out;
    pushScope(ctx_->level);
    bindItem(s, out);
    popScope();
    auto st = std::make_unique<BStmt>();
    st->op = SOp::Block;
    st->pos = s.pos;
    st->body = std::move(out);
    return st;
  }

  BStmtPtr bindCase(const CaseStmt& c) {
    auto st = std::make_unique<BStmt>();
    st->op = SOp::Case;
    st->pos = c.pos;
    st->value = bindExpr(*c.selector);
    Type t = st->value->type;
    if (t.base != BaseType::Integer && t.base != BaseType::Boolean && t.base != BaseType::String &&
        t.base != BaseType::Enum && t.base != BaseType::Error) {
      error(c.selector->pos, "Incompatible types: " + q("Integer") + " and " + q(typeName(t)));
      t = kErr;
    }
    auto label = [&](const Expr& e, int64_t& i, std::u16string& s) {
      BExprPtr v = bindExpr(e);
      if (t.base != BaseType::Error) v = convert(std::move(v), t, e.pos);
      if (v->type.base == BaseType::Error) return false;
      if (!isConst(*v)) {
        error(e.pos, "Constant expression expected");
        return false;
      }
      i = v->i;
      s = v->s;
      return true;
    };
    LabelSet<int64_t> ordinalLabels;
    LabelSet<std::u16string> stringLabels;
    for (auto& arm : c.arms) {
      BCaseArm barm;
      for (auto& l : arm.labels) {
        BCaseRange range;
        bool ok = label(*l.low, range.lo, range.slo);
        range.hi = range.lo;
        range.shi = range.slo;
        if (l.high) ok = label(*l.high, range.hi, range.shi) && ok;
        if (!ok) continue;
        bool duplicate = t.base == BaseType::String ? stringLabels.add(range.slo, range.shi)
                                                    : ordinalLabels.add(range.lo, range.hi);
        if (duplicate) error(l.low->pos, "Duplicate case label");
        barm.ranges.push_back(std::move(range));
      }
      barm.body = bindSub(*arm.body);
      st->arms.push_back(std::move(barm));
    }
    if (c.hasElse) {
      st->hasElse = true;
      st->elseBody.push_back(bindBlock(c.elseItems, c.pos));
    }
    return st;
  }
  // The values case labels have covered so far, as disjoint ranges: a label is checked against
  // its neighbours, not against every label before it.
  template <class K>
  struct LabelSet {
    std::map<K, K> ranges;  // low -> high
    // Adds lo..hi; true when it shares a value with a label before. An empty range holds none.
    bool add(const K& lo, const K& hi) {
      if (hi < lo) return false;
      auto next = ranges.upper_bound(lo);
      auto first = next;
      if (first != ranges.begin() && !(std::prev(first)->second < lo)) --first;
      bool overlap = first != next || (next != ranges.end() && !(hi < next->first));
      K low = lo, high = hi;
      auto last = first;
      for (; last != ranges.end() && !(high < last->first); ++last) {
        if (last->first < low) low = last->first;
        if (high < last->second) high = last->second;
      }
      ranges.erase(first, last);
      ranges.emplace(std::move(low), std::move(high));
      return overlap;
    }
  };

  BStmtPtr bindFor(const ForStmt& f) {
    auto st = std::make_unique<BStmt>();
    st->op = SOp::For;
    st->pos = f.pos;
    st->downto = f.downto;
    BExprPtr from = bindExpr(*f.from);
    BExprPtr to = bindExpr(*f.to);
    pushScope(ctx_->level);
    Symbol* v = nullptr;
    Type vt = kInt;
    if (f.declaresVar) {
      if (from->type.base == BaseType::Enum) vt = from->type;
      Symbol s;
      s.type = vt;
      s.slot = newSlot(vt);
      s.level = ctx_->level;
      v = declare(f.variable, s);
    } else {
      v = lookup(f.variable.name);
      if (!v) {
        error(f.variable.pos, "Unknown name " + q(f.variable.name));
      } else if (v->kind != Symbol::Kind::Var ||
                 (v->type.base != BaseType::Integer && v->type.base != BaseType::Enum) ||
                 v->level != ctx_->level || v->byRef) {
        error(f.variable.pos,
              "Incompatible types: " + q("local Integer variable") + " and " + q(f.variable.name));
        v = nullptr;
      } else {
        vt = v->type;
      }
    }
    st->value = convert(std::move(from), vt, f.from->pos);
    st->value2 = convert(std::move(to), vt, f.to->pos);
    if (v) {
      st->target = varExpr(*v, f.variable.pos);
      v->loopVar = true;
    }
    ++ctx_->loopDepth;
    st->body.push_back(bindSub(*f.body));
    --ctx_->loopDepth;
    if (v) v->loopVar = false;
    popScope();
    return st;
  }

  BStmtPtr bindForIn(const ForInStmt& f) {
    auto st = std::make_unique<BStmt>();
    st->op = SOp::ForIn;
    st->pos = f.pos;
    st->value = bindExpr(*f.collection);
    Type t = st->value->type;
    if (t.base == BaseType::Error) return nullptr;
    if (t.base != BaseType::Array && t.base != BaseType::String && t.base != BaseType::Set) {
      error(f.collection->pos, q("for-in over " + typeName(t)) + " is not supported");
      return nullptr;
    }
    Type element = t.base == BaseType::String ? kStr : t.info->element;
    pushScope(ctx_->level);
    Symbol* v = nullptr;
    if (f.declaresVar) {
      Symbol s;
      s.type = element;
      s.slot = newSlot(element);
      s.level = ctx_->level;
      v = declare(f.variable, s);
    } else {
      v = lookup(f.variable.name);
      if (!v) {
        error(f.variable.pos, "Unknown name " + q(f.variable.name));
      } else if (v->kind != Symbol::Kind::Var || v->readOnly || !(v->type == element)) {
        error(f.variable.pos,
              "Incompatible types: " + q(typeName(element)) + " and " + q(f.variable.name));
        v = nullptr;
      }
    }
    if (v) {
      st->target = varExpr(*v, f.variable.pos);
      v->loopVar = true;
    }
    ++ctx_->loopDepth;
    st->body.push_back(bindSub(*f.body));
    --ctx_->loopDepth;
    if (v) v->loopVar = false;
    popScope();
    return v ? std::move(st) : nullptr;
  }

  BStmtPtr bindTryExcept(const TryExceptStmt& t) {
    auto st = std::make_unique<BStmt>();
    st->op = SOp::TryExcept;
    st->pos = t.pos;
    st->body.push_back(bindBlock(t.body, t.pos));
    ++ctx_->handlerDepth;
    for (auto& h : t.handlers) {
      BHandler bh;
      Symbol* cls = lookup(h.className.name);
      if (!cls || cls->kind != Symbol::Kind::Class) {
        error(h.className.pos, "Unknown name " + q(h.className.name));
      } else {
        // Only exceptions are ever raised: "on E: TObject" catches them all.
        bh.cls = cls->cls == ExcClass::TObject ? ExcClass::Exception : cls->cls;
      }
      pushScope(ctx_->level);
      if (!h.variable.name.empty()) {
        Symbol s;
        s.type =
            Type{BaseType::Object, cls && cls->kind == Symbol::Kind::Class ? cls->cls : bh.cls};
        s.slot = bh.slot = newSlot(s.type);
        s.level = ctx_->level;
        declare(h.variable, s);
      }
      std::vector<BStmtPtr> out;
      bindItem(*h.body, out);
      auto body = std::make_unique<BStmt>();
      body->op = SOp::Block;
      body->pos = h.pos;
      body->body = std::move(out);
      bh.body = std::move(body);
      popScope();
      st->handlers.push_back(std::move(bh));
    }
    if (t.hasElse) {
      st->hasElse = true;
      st->elseBody.push_back(bindBlock(t.elseItems, t.pos));
    }
    --ctx_->handlerDepth;
    return st;
  }

  const std::vector<std::string>& files_;
  std::unique_ptr<BoundProgram> prog_;
  std::vector<Message> messages_;
  std::deque<Scope> scopes_;  // a deque keeps Symbol pointers valid while scopes come and go
  RoutineCtx* ctx_ = nullptr;
  bool hasError_ = false;
  bool modifyFailed_ = false;
  std::vector<const TypeInfo*> setInfos_;
  int errorCount_ = 0;
};

}  // namespace

const char* excClassName(ExcClass cls) {
  return kExcNames[static_cast<int>(cls)];
}

std::string typeName(Type t) {
  switch (t.base) {
    case BaseType::Integer:
      return "Integer";
    case BaseType::Float:
      return "Float";
    case BaseType::Boolean:
      return "Boolean";
    case BaseType::String:
      return "String";
    case BaseType::Object:
      return excClassName(t.cls);
    case BaseType::Nil:
      return "nil";
    case BaseType::Void:
      return "procedure result";
    case BaseType::Array:
      if (t.info->dynamic) return "array of " + typeName(t.info->element);
      return "array[" + std::to_string(t.info->low) + ".." + std::to_string(t.info->high) +
             "] of " + typeName(t.info->element);
    case BaseType::Record:
    case BaseType::Enum:
      return t.info->name;
    case BaseType::Set:
      return "set of " + t.info->element.info->name;
    case BaseType::Variant:
      return "Variant";
    default:
      return "?";
  }
}

const BoundRoutine* BoundProgram::findRoutine(std::string_view name) const {
  std::string key = foldIdentifier(name);
  for (auto& r : routines)
    if (r->level == 1 && foldIdentifier(r->name) == key) return r.get();
  return nullptr;
}

BindResult bindProgram(const Program& program, const std::vector<std::string>& files) {
  return Binder(files).run(program);
}

}  // namespace morvanta::ds
