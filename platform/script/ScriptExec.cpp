#include "platform/script/ScriptExec.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace morvanta::ds {

namespace {

int codeUnitCompare(const char16_t* a, size_t aLen, const char16_t* b, size_t bLen) {
  int c = std::u16string_view(a, aLen).compare(std::u16string_view(b, bLen));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
std::atomic<CollateFn> gCollate{&codeUnitCompare};

thread_local int tDepth = 0;
thread_local uintptr_t tStackLow = 0;  // lowest usable address of this thread's stack

uintptr_t stackLow() {
  if (tStackLow == 0) {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstack(&attr, &addr, &size);
      pthread_attr_destroy(&attr);
    }
    tStackLow = addr ? reinterpret_cast<uintptr_t>(addr) : 1;
  }
  return tStackLow;
}

enum class Flow : uint8_t { Normal, Break, Continue, Exit };

struct Aggregate;
using AggRef = std::shared_ptr<Aggregate>;

struct Slot {
  int64_t i = 0;  // Integer and Boolean
  double f = 0;
  std::u16string s;
  ObjectRef o;
  AggRef a;             // arrays (null is an empty dynamic array) and records
  Slot* ref = nullptr;  // var and out parameters
  uint8_t vk = 0;       // Variant: its VKind; the value is in i, f, s or o
};

// What a Variant holds.
enum class VKind : uint8_t { Unassigned, Null, Integer, Float, Boolean, String, Object };
const char* const kVKindNames[] = {"Unassigned", "Null",   "Integer", "Float",
                                   "Boolean",    "String", "Object"};
struct VarValue {
  VKind k = VKind::Unassigned;
  int64_t i = 0;
  double f = 0;
  std::u16string s;
  ObjectRef o;
};
VarValue readVariant(const Slot& s) {
  return VarValue{static_cast<VKind>(s.vk), s.i, s.f, s.s, s.o};
}
void writeVariant(Slot& s, VarValue v) {
  s.vk = static_cast<uint8_t>(v.k);
  s.i = v.i;
  s.f = v.f;
  s.s = std::move(v.s);
  s.o = std::move(v.o);
}
bool isNum(VKind k) {
  return k == VKind::Integer || k == VKind::Float;
}
double numOf(const VarValue& v) {
  return v.k == VKind::Integer ? static_cast<double>(v.i) : v.f;
}
std::u16string ascii(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}
std::u16string trimmed(const std::u16string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] <= 32) ++b;
  while (e > b && s[e - 1] <= 32) --e;
  return s.substr(b, e - b);
}
// StrToInt rules: optional sign, decimal, $hex or 0x hex.
std::optional<int64_t> parseInt(const std::u16string& text) {
  std::u16string t = trimmed(text);
  size_t k = 0;
  bool neg = false;
  if (k < t.size() && (t[k] == u'+' || t[k] == u'-')) neg = t[k++] == u'-';
  int base = 10;
  if (k < t.size() && t[k] == u'$') {
    base = 16, ++k;
  } else if (k + 1 < t.size() && t[k] == u'0' && (t[k + 1] == u'x' || t[k + 1] == u'X')) {
    base = 16, k += 2;
  }
  if (k >= t.size()) return std::nullopt;
  uint64_t v = 0;
  for (; k < t.size(); ++k) {
    char16_t c = t[k];
    int d = c >= u'0' && c <= u'9'   ? c - u'0'
            : c >= u'a' && c <= u'f' ? c - u'a' + 10
            : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                     : 99;
    if (d >= base) return std::nullopt;
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (base == 10 && v > (neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) return std::nullopt;
  auto r = static_cast<int64_t>(v);
  return neg ? static_cast<int64_t>(0 - v) : r;
}
// Optional sign, digits with '.', optional exponent.
std::optional<double> parseFloat(const std::u16string& text) {
  std::u16string t = trimmed(text);
  std::string a;
  size_t k = 0;
  auto digits = [&] {
    size_t start = k;
    while (k < t.size() && t[k] >= u'0' && t[k] <= u'9') a += static_cast<char>(t[k++]);
    return k - start;
  };
  if (k < t.size() && (t[k] == u'+' || t[k] == u'-')) a += static_cast<char>(t[k++]);
  size_t n = digits();
  if (k < t.size() && t[k] == u'.') {
    a += '.';
    ++k;
    n += digits();
  }
  if (n == 0) return std::nullopt;
  if (k < t.size() && (t[k] == u'e' || t[k] == u'E')) {
    a += 'e';
    ++k;
    if (k < t.size() && (t[k] == u'+' || t[k] == u'-')) a += static_cast<char>(t[k++]);
    if (digits() == 0) return std::nullopt;
  }
  if (k != t.size()) return std::nullopt;
  return std::strtod(a.c_str(), nullptr);
}
std::u16string lowerAscii(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

// Elements of an array or fields of a record.
struct Aggregate {
  std::vector<Slot> items;
};

Type itemType(Type t, size_t k) {
  return t.base == BaseType::Record ? t.info->fields[k].type : t.info->element;
}

struct Frame {
  std::vector<Slot> slots;
  Frame* up = nullptr;  // static link: the enclosing routine's activation
  Frame* caller = nullptr;
  const BoundRoutine* routine = nullptr;
  SourcePos callPos;
};

struct ScriptThrow {
  ObjectRef obj;
};

std::u16string intText(int64_t v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}

}  // namespace

void setCollation(CollateFn fn) {
  gCollate.store(fn ? fn : &codeUnitCompare);
}

std::string toUtf8(std::u16string_view s) {
  std::string out;
  for (size_t k = 0; k < s.size(); ++k) {
    uint32_t c = s[k];
    if (c >= 0xD800 && c < 0xDC00 && k + 1 < s.size() && s[k + 1] >= 0xDC00 && s[k + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[k + 1] - 0xDC00);
      ++k;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // a lone surrogate has no UTF-8 form
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string toUtf16(std::string_view s) {
  std::u16string out;
  for (size_t k = 0; k < s.size();) {
    auto b = static_cast<unsigned char>(s[k]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra < 0 || k + extra >= s.size() + (extra == 0 ? 1 : 0)) {
      out += u'\uFFFD';
      ++k;
      continue;
    }
    uint32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int j = 1; j <= extra; ++j) c = (c << 6) | (static_cast<unsigned char>(s[k + j]) & 0x3F);
    k += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// 15 significant digits; fixed notation for exponents -5..14, else "<mantissa>E<exp>".
std::u16string floatToText(double x) {
  if (std::isnan(x)) return u"NAN";
  if (std::isinf(x)) return x < 0 ? u"-INF" : u"INF";
  if (x == 0) return u"0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", x);
  std::string text(buf);
  bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  size_t e = text.find('e');
  int exp = std::atoi(text.c_str() + e + 1);
  std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (exp >= -5 && exp < 15) {
    if (exp >= 0) {
      if (digits.size() <= static_cast<size_t>(exp) + 1) {
        out = digits + std::string(exp + 1 - digits.size(), '0');
      } else {
        out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
      }
    } else {
      out = "0." + std::string(-exp - 1, '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exp);
  }
  if (negative) out = "-" + out;
  return std::u16string(out.begin(), out.end());
}

struct Execution::Impl {
  const BoundProgram& program;
  PrintSink sink;
  RunLimits limits;
  PositionFormatter formatPos;
  Frame globals;
  std::vector<ObjectRef> handling;  // exceptions of the active handlers, for "raise;"
  int ticks = kStopCheckInterval;
  bool globalsReady = false;
  int64_t limitSeconds = 0;  // the deadline as the run was given it, for the message

  Impl(const BoundProgram& p, PrintSink s, RunLimits l, PositionFormatter f)
      : program(p), sink(std::move(s)), limits(l), formatPos(std::move(f)) {
    if (!formatPos)
      formatPos = [](SourcePos pos) {
        return "line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column);
      };
    globals.slots.resize(program.globalTypes.size());
    if (limits.deadline) {
      auto left = *limits.deadline - std::chrono::steady_clock::now();
      limitSeconds = std::chrono::round<std::chrono::seconds>(left).count();
    }
  }

  // ---- errors ----
  std::vector<std::string> callStack(const Frame& f, SourcePos pos) {
    std::vector<std::string> out;
    for (const Frame* fr = &f; fr && fr->routine; fr = fr->caller) {
      out.push_back(fr->routine->name + " [" + formatPos(pos) + "]");
      pos = fr->callPos;
    }
    return out;
  }
  [[noreturn]] void raise(ExcClass cls, std::u16string message, SourcePos pos, const Frame& f) {
    auto obj = std::make_shared<ScriptObject>();
    obj->cls = cls;
    obj->message = std::move(message);
    obj->engineMade = true;
    obj->pos = pos;
    obj->callStack = callStack(f, pos);
    throw ScriptThrow{std::move(obj)};
  }

  void tick() {
    if (--ticks > 0) return;
    ticks = kStopCheckInterval;
    if (limits.stop && limits.stop->load(std::memory_order_relaxed))
      throw ScriptAbort("Script stopped: server is stopping");
    if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline)
      throw ScriptAbort("Script stopped: time limit of " + std::to_string(limitSeconds) +
                        " s exceeded");
  }

  // ---- frames ----
  static Frame* walk(Frame& f, int hops) {
    Frame* fr = &f;
    for (int k = 0; k < hops; ++k) fr = fr->up;
    return fr;
  }
  Slot& slot(const BExpr& e, Frame& f) {
    Slot& s = walk(f, e.hops)->slots[e.slot];
    return e.byRef ? *s.ref : s;
  }
  static void setDefault(Slot& s, Type t) {
    s.i = 0;
    s.f = 0;
    s.s.clear();
    s.o.reset();
    s.a.reset();
    s.vk = 0;
    if (!isValueAggregate(t)) return;
    s.a = std::make_shared<Aggregate>();
    size_t n = t.base == BaseType::Record ? t.info->fields.size()
                                          : static_cast<size_t>(t.info->high - t.info->low + 1);
    s.a->items.resize(n);
    for (size_t k = 0; k < n; ++k) setDefault(s.a->items[k], itemType(t, k));
  }
  // Value aggregates inside are copied too; dynamic arrays inside stay shared.
  static AggRef cloneAgg(const Aggregate& src, Type t) {
    auto out = std::make_shared<Aggregate>(src);
    for (size_t k = 0; k < out->items.size(); ++k) {
      Type it = itemType(t, k);
      if (isValueAggregate(it) && out->items[k].a) out->items[k].a = cloneAgg(*out->items[k].a, it);
    }
    return out;
  }
  static void copySlot(Slot& dst, const Slot& src, Type t) {
    switch (t.base) {
      case BaseType::Integer:
      case BaseType::Boolean:
      case BaseType::Enum:
      case BaseType::Set:
        dst.i = src.i;
        break;
      case BaseType::Float:
        dst.f = src.f;
        break;
      case BaseType::Variant:
        writeVariant(dst, readVariant(src));
        break;
      case BaseType::String:
        dst.s = src.s;
        break;
      case BaseType::Array:
      case BaseType::Record:
        dst.a = isValueAggregate(t) && src.a ? cloneAgg(*src.a, t) : src.a;
        break;
      default:
        dst.o = src.o;
        break;
    }
  }
  static bool isPlace(const BExpr& e) {
    return e.op == EOp::Var || e.op == EOp::Index || e.op == EOp::Field;
  }
  // A variable, array element or record field; tmp holds an aggregate that is no variable's.
  Slot& place(const BExpr& e, Frame& f, Slot& tmp) {
    if (e.op == EOp::Var) return slot(e, f);
    const BExpr& base = *e.args[0];
    // The index first: evaluating it may resize the array.
    int64_t i = e.op == EOp::Index ? evalInt(*e.args[1], f) : 0;
    Aggregate* agg;
    if (isPlace(base)) {
      agg = place(base, f, tmp).a.get();
    } else {
      tmp.a = evalAgg(base, f);
      agg = tmp.a.get();
    }
    if (e.op == EOp::Field) return agg->items[static_cast<size_t>(e.slot)];
    const TypeInfo& info = *base.type.info;
    int64_t lo = info.dynamic ? 0 : info.low;
    int64_t n = agg ? static_cast<int64_t>(agg->items.size()) : 0;
    if (i < lo || i - lo >= n)
      raise(ExcClass::ERangeError,
            u"Index " + intText(i) + u" out of range " + intText(lo) + u".." + intText(lo + n - 1),
            e.pos, f);
    return agg->items[static_cast<size_t>(i - lo)];
  }
  AggRef evalAgg(const BExpr& e, Frame& f) {
    if (e.op == EOp::ArrayLiteral || e.op == EOp::Builtin) return evalAggMore(e, f);
    if (e.op == EOp::Call) {
      Frame callee;
      invoke(e, f, callee);
      return std::move(callee.slots[e.routine->resultSlot].a);
    }
    Slot tmp;
    return place(e, f, tmp).a;
  }
  // An aggregate to store: static arrays and records are copied unless freshly made.
  AggRef aggValue(const BExpr& e, Frame& f) {
    AggRef r = evalAgg(e, f);
    if (isValueAggregate(e.type) && e.op != EOp::Call && r) r = cloneAgg(*r, e.type);
    return r;
  }
  void setLength(Slot& s, Type t, const std::vector<int64_t>& lens, size_t k) {
    auto n = static_cast<size_t>(std::max<int64_t>(lens[k], 0));
    if (!s.a) {
      s.a = std::make_shared<Aggregate>();
    } else if (s.a.use_count() > 1) {
      s.a = cloneAgg(*s.a, t);  // another reference keeps the old contents
    }
    Type elem = t.info->element;
    size_t old = s.a->items.size();
    s.a->items.resize(n);
    for (size_t j = old; j < n; ++j) setDefault(s.a->items[j], elem);
    if (k + 1 < lens.size())
      for (auto& item : s.a->items) setLength(item, elem, lens, k + 1);
  }
  void store(Slot& s, const BExpr& value, Frame& f) {
    switch (value.type.base) {
      case BaseType::Integer:
      case BaseType::Enum:
      case BaseType::Set:
        s.i = evalInt(value, f);
        break;
      case BaseType::Variant:
        writeVariant(s, evalVariant(value, f));
        break;
      case BaseType::Boolean:
        s.i = evalBool(value, f);
        break;
      case BaseType::Float:
        s.f = evalFloat(value, f);
        break;
      case BaseType::String:
        s.s = evalStr(value, f);
        break;
      case BaseType::Array:
      case BaseType::Record:
        s.a = aggValue(value, f);
        break;
      default:
        s.o = evalObj(value, f);
        break;
    }
  }

  // Runs a call expression into `callee`, whose result slot the caller then reads.
  void invoke(const BExpr& call, Frame& f, Frame& callee) {
    const BoundRoutine& r = *call.routine;
    callee.slots.resize(r.slotTypes.size());
    for (int k : r.valueSlots) setDefault(callee.slots[k], r.slotTypes[k]);
    for (size_t k = 0; k < r.params.size(); ++k) {
      const BoundParam& p = r.params[k];
      Slot& s = callee.slots[p.slot];
      if (k >= call.args.size()) {
        store(s, *p.defaultValue, f);
      } else if (p.kind == ParamKind::Var || p.kind == ParamKind::Out) {
        Slot tmp;  // a place of a var argument always lies in a variable
        s.ref = &place(*call.args[k], f, tmp);
        if (p.kind == ParamKind::Out) setDefault(*s.ref, p.type);
      } else {
        store(s, *call.args[k], f);
      }
    }
    callee.up = walk(f, call.hops);
    callee.caller = &f;
    callee.routine = &r;
    callee.callPos = call.pos;
    enter(callee, call.pos, f);
  }
  void enter(Frame& callee, SourcePos pos, const Frame& caller) {
    if (tDepth >= kMaxCallDepth)
      raise(ExcClass::EStackOverflow,
            u"Call depth limit of " + intText(kMaxCallDepth) + u" reached", pos, caller);
    char here = 0;
    if (reinterpret_cast<uintptr_t>(&here) < stackLow() + kMinStackHeadroom)
      raise(ExcClass::EStackOverflow, u"Stack space exhausted", pos, caller);
    tick();
    ++tDepth;
    struct Leave {
      ~Leave() { --tDepth; }
    } leave;
    execList(callee.routine->body, callee);
  }

  // ---- expressions ----
  int64_t evalInt(const BExpr& e, Frame& f) {
    switch (e.op) {
      case EOp::Const:
        return e.i;
      case EOp::Var:
        return slot(e, f).i;
      case EOp::Index:
      case EOp::Field: {
        Slot tmp;
        return place(e, f, tmp).i;
      }
      case EOp::Unary: {
        int64_t a = evalInt(*e.args[0], f);
        return e.uop == UnaryOp::Not ? ~a : wrapNeg(a);
      }
      case EOp::Binary: {
        int64_t a = evalInt(*e.args[0], f);
        int64_t b = evalInt(*e.args[1], f);
        if (e.type.base == BaseType::Set) return setOp(e.bop, a, b);
        switch (e.bop) {
          case BinaryOp::Add:
            return wrapAdd(a, b);
          case BinaryOp::Subtract:
            return wrapSub(a, b);
          case BinaryOp::Multiply:
            return wrapMul(a, b);
          case BinaryOp::IntDiv:
          case BinaryOp::Mod:
            if (b == 0) raise(ExcClass::EDivByZero, u"Division by zero", e.pos, f);
            return e.bop == BinaryOp::IntDiv ? truncDiv(a, b) : truncMod(a, b);
          case BinaryOp::Shl:
            return shiftLeft(a, b);
          case BinaryOp::Shr:
            return shiftRight(a, b);
          case BinaryOp::And:
            return a & b;
          case BinaryOp::Or:
            return a | b;
          default:
            return a ^ b;
        }
      }
      case EOp::Call: {
        Frame callee;
        invoke(e, f, callee);
        return callee.slots[e.routine->resultSlot].i;
      }
      default: {  // Builtin Length or High
        if (e.op != EOp::Builtin || e.builtin == Builtin::OrdStr ||
            e.builtin == Builtin::ArrIndexOf)
          return evalIntMore(e, f);
        const BExpr& a = *e.args[0];
        if (a.type.base == BaseType::Array) {
          AggRef r = evalAgg(a, f);
          auto n = static_cast<int64_t>(r ? r->items.size() : 0);
          return e.builtin == Builtin::High ? n - 1 : n;
        }
        std::u16string tmp;
        return static_cast<int64_t>(strRef(a, f, tmp).size());
      }
    }
  }

  double evalFloat(const BExpr& e, Frame& f) {
    switch (e.op) {
      case EOp::Const:
        return e.f;
      case EOp::Var:
        return slot(e, f).f;
      case EOp::Index:
      case EOp::Field: {
        Slot tmp;
        return place(e, f, tmp).f;
      }
      case EOp::IntToFloat:
        return static_cast<double>(evalInt(*e.args[0], f));
      case EOp::FromVariant:
        return variantToFloat(evalVariant(*e.args[0], f), e.pos, f);
      case EOp::Unary:
        return -evalFloat(*e.args[0], f);
      case EOp::Binary: {
        double a = evalFloat(*e.args[0], f);
        double b = evalFloat(*e.args[1], f);
        switch (e.bop) {
          case BinaryOp::Add:
            return a + b;
          case BinaryOp::Subtract:
            return a - b;
          case BinaryOp::Multiply:
            return a * b;
          default:
            if (b == 0) raise(ExcClass::EZeroDivide, u"Floating point division by zero", e.pos, f);
            return a / b;
        }
      }
      default: {  // Call
        Frame callee;
        invoke(e, f, callee);
        return callee.slots[e.routine->resultSlot].f;
      }
    }
  }

  template <class T>
  static bool compare(BinaryOp op, const T& a, const T& b) {
    switch (op) {
      case BinaryOp::Equal:
        return a == b;
      case BinaryOp::NotEqual:
        return a != b;
      case BinaryOp::Less:
        return a < b;
      case BinaryOp::LessEqual:
        return a <= b;
      case BinaryOp::Greater:
        return a > b;
      default:
        return a >= b;
    }
  }

  bool evalBool(const BExpr& e, Frame& f) {
    switch (e.op) {
      case EOp::Const:
        return e.i != 0;
      case EOp::Var:
        return slot(e, f).i != 0;
      case EOp::Index:
      case EOp::Field: {
        Slot tmp;
        return place(e, f, tmp).i != 0;
      }
      case EOp::Unary:
        return !evalBool(*e.args[0], f);
      case EOp::OrdinalCheck:
        return evalIntMore(e, f) != 0;
      case EOp::FromVariant:
      case EOp::IsClass:
      case EOp::InSet:
      case EOp::InList:
      case EOp::InArray:
        return evalBoolMore(e, f);
      case EOp::Binary: {
        const BExpr& l = *e.args[0];
        const BExpr& r = *e.args[1];
        if (l.type.base == BaseType::Variant) return variantCompare(e, f);
        switch (e.bop) {
          case BinaryOp::And:
            return evalBool(l, f) && evalBool(r, f);
          case BinaryOp::Or:
            return evalBool(l, f) || evalBool(r, f);
          case BinaryOp::Xor:
            return evalBool(l, f) != evalBool(r, f);
          default:
            break;
        }
        switch (l.type.base) {
          case BaseType::Integer:
          case BaseType::Enum: {
            int64_t a = evalInt(l, f);
            return compare(e.bop, a, evalInt(r, f));
          }
          case BaseType::Set: {
            auto a = static_cast<uint64_t>(evalInt(l, f));
            auto b = static_cast<uint64_t>(evalInt(r, f));
            if (e.bop == BinaryOp::LessEqual) return (a & ~b) == 0;
            if (e.bop == BinaryOp::GreaterEqual) return (b & ~a) == 0;
            return (a == b) == (e.bop == BinaryOp::Equal);
          }
          case BaseType::Float: {
            double a = evalFloat(l, f);
            return compare(e.bop, a, evalFloat(r, f));
          }
          case BaseType::Boolean: {
            bool a = evalBool(l, f);
            return compare(e.bop, a, evalBool(r, f));
          }
          case BaseType::String: {
            std::u16string ta, tb;
            const std::u16string& a = strRef(l, f, ta);
            const std::u16string& b = strRef(r, f, tb);
            if (e.bop == BinaryOp::Equal) return a == b;
            if (e.bop == BinaryOp::NotEqual) return a != b;
            int c = gCollate.load()(a.data(), a.size(), b.data(), b.size());
            return compare(e.bop, c, 0);
          }
          case BaseType::Array: {
            AggRef a = evalAgg(l, f);
            AggRef b = evalAgg(r, f);
            return (a == b) == (e.bop == BinaryOp::Equal);
          }
          default: {
            ObjectRef a = evalObj(l, f);
            ObjectRef b = evalObj(r, f);
            return (a == b) == (e.bop == BinaryOp::Equal);
          }
        }
      }
      default: {  // Call
        Frame callee;
        invoke(e, f, callee);
        return callee.slots[e.routine->resultSlot].i != 0;
      }
    }
  }

  std::u16string text(const BExpr& e, Frame& f) {
    switch (e.type.base) {
      case BaseType::Integer:
        return intText(evalInt(e, f));
      case BaseType::Float:
        return floatToText(evalFloat(e, f));
      case BaseType::Boolean:
        return evalBool(e, f) ? u"True" : u"False";
      case BaseType::Variant:
        return variantToString(evalVariant(e, f), e.pos, f);
      default:
        return evalStr(e, f);
    }
  }

  // Variables and literals are read in place; anything else is evaluated into tmp.
  const std::u16string& strRef(const BExpr& e, Frame& f, std::u16string& tmp) {
    if (e.op == EOp::Var) return slot(e, f).s;
    if (e.op == EOp::Const) return e.s;
    tmp = evalStr(e, f);
    return tmp;
  }

  std::u16string evalStr(const BExpr& e, Frame& f) {
    switch (e.op) {
      case EOp::Const:
        return e.s;
      case EOp::Var:
        return slot(e, f).s;
      case EOp::Index:
      case EOp::Field: {
        Slot tmp;
        return place(e, f, tmp).s;
      }
      case EOp::Binary: {
        std::u16string a = evalStr(*e.args[0], f);
        std::u16string tmp;
        a += strRef(*e.args[1], f, tmp);
        return a;
      }
      case EOp::Call: {
        Frame callee;
        invoke(e, f, callee);
        return std::move(callee.slots[e.routine->resultSlot].s);
      }
      case EOp::ExcMessage:
        return object(*e.args[0], f, u"Message").message;
      case EOp::ExcClassName:
        return toUtf16(excClassName(object(*e.args[0], f, u"ClassName").cls));
      case EOp::FromVariant:
        return variantToString(evalVariant(*e.args[0], f), e.pos, f);
      case EOp::StrIndex:
        return strIndex(e, f);
      default:
        break;
    }
    if (e.builtin == Builtin::Chr) {
      int64_t c = evalInt(*e.args[0], f);
      if (c < 0 || c > 0xFFFF)
        raise(ExcClass::ERangeError, u"Value " + intText(c) + u" out of range 0..65535", e.pos, f);
      return std::u16string(1, static_cast<char16_t>(c));
    }
    if (e.builtin == Builtin::IntToStr) return intText(evalInt(*e.args[0], f));
    if (e.builtin == Builtin::FloatToStr) return floatToText(evalFloat(*e.args[0], f));
    // Copy(s, i[, n]): i below 1 counts from 1; anything out of range gives ''.
    std::u16string tmp;
    const std::u16string& s = strRef(*e.args[0], f, tmp);
    int64_t i = evalInt(*e.args[1], f);
    int64_t n = e.args.size() > 2 ? evalInt(*e.args[2], f) : INT64_MAX;
    if (i < 1) i = 1;
    auto len = static_cast<int64_t>(s.size());
    if (i > len || n <= 0) return u"";
    return s.substr(static_cast<size_t>(i - 1), static_cast<size_t>(std::min(n, len - i + 1)));
  }

  // `member` names what was asked of the object, for the author of a nil access.
  ScriptObject& object(const BExpr& e, Frame& f, const char16_t* member) {
    ObjectRef o = evalObj(e, f);
    if (!o)
      raise(ExcClass::EScriptError,
            u"Object reference is nil (" + toUtf16(excClassName(e.type.cls)) + u"." + member + u")",
            e.pos, f);
    return *o;  // the slot or the handler keeps it alive
  }

  ObjectRef evalObj(const BExpr& e, Frame& f) {
    switch (e.op) {
      case EOp::Var:
        return slot(e, f).o;
      case EOp::Index:
      case EOp::Field: {
        Slot tmp;
        return place(e, f, tmp).o;
      }
      case EOp::NewException: {
        auto o = std::make_shared<ScriptObject>();
        o->cls = e.type.cls;
        o->message = evalStr(*e.args[0], f);
        return o;
      }
      case EOp::Call: {
        Frame callee;
        invoke(e, f, callee);
        return std::move(callee.slots[e.routine->resultSlot].o);
      }
      case EOp::AsClass:
        return checkClass(evalObj(*e.args[0], f), e.type.cls, e.pos, f);
      case EOp::FromVariant:
        return variantToObject(evalVariant(*e.args[0], f), e.type.cls, e.pos, f);
      default:
        return nullptr;
    }
  }

  void evalDiscard(const BExpr& e, Frame& f) {
    if (e.op == EOp::Call) {
      Frame callee;
      invoke(e, f, callee);
      return;
    }
    if (e.op == EOp::Builtin && e.builtin == Builtin::SetLength) {
      std::vector<int64_t> lens;
      for (size_t k = 1; k < e.args.size(); ++k) lens.push_back(evalInt(*e.args[k], f));
      Slot tmp;
      Slot& s = place(*e.args[0], f, tmp);
      if (e.args[0]->type.base == BaseType::String)
        s.s.resize(static_cast<size_t>(std::max<int64_t>(lens[0], 0)));
      else
        setLength(s, e.args[0]->type, lens, 0);
      return;
    }
    if (e.op == EOp::Builtin && e.builtin >= Builtin::ArrAdd && e.builtin != Builtin::ArrIndexOf) {
      arrayMethod(e, f);
      return;
    }
    if (e.op == EOp::Builtin && (e.builtin == Builtin::Print || e.builtin == Builtin::PrintLn)) {
      std::u16string out = e.args.empty() ? std::u16string() : text(*e.args[0], f);
      if (e.builtin == Builtin::PrintLn) out += u'\n';
      if (sink) sink(out);
      return;
    }
    Slot scratch;
    store(scratch, e, f);
  }

  // ---- variants, ordinals, sets, class tests, literals and array methods ----
  [[noreturn]] void cannotConvert(const VarValue& v, const std::string& to, SourcePos pos,
                                  const Frame& f) {
    raise(ExcClass::EVariantError,
          ascii(std::string("Cannot convert Variant (") + kVKindNames[static_cast<int>(v.k)] +
                ") to " + to),
          pos, f);
  }
  int64_t variantToInt(const VarValue& v, SourcePos pos, const Frame& f) {
    switch (v.k) {
      case VKind::Integer:
        return v.i;
      case VKind::Unassigned:
      case VKind::Null:
        return 0;
      case VKind::String:
        if (auto r = parseInt(v.s)) return *r;
        raise(ExcClass::EConvertError, u"'" + v.s + u"' is not a valid integer value", pos, f);
      default:
        cannotConvert(v, "Integer", pos, f);
    }
  }
  double variantToFloat(const VarValue& v, SourcePos pos, const Frame& f) {
    switch (v.k) {
      case VKind::Integer:
      case VKind::Float:
        return numOf(v);
      case VKind::Unassigned:
      case VKind::Null:
        return 0;
      case VKind::String:
        if (auto r = parseFloat(v.s)) return *r;
        raise(ExcClass::EConvertError, u"'" + v.s + u"' is not a valid floating point value", pos,
              f);
      default:
        cannotConvert(v, "Float", pos, f);
    }
  }
  bool variantToBool(const VarValue& v, SourcePos pos, const Frame& f) {
    switch (v.k) {
      case VKind::Boolean:
      case VKind::Integer:
        return v.i != 0;
      case VKind::Unassigned:
      case VKind::Null:
        return false;
      case VKind::String: {
        std::u16string t = lowerAscii(v.s);
        if (t == u"true") return true;
        if (t == u"false") return false;
        if (auto r = parseInt(v.s)) return *r != 0;
        raise(ExcClass::EConvertError, u"'" + v.s + u"' is not a valid Boolean value", pos, f);
      }
      default:
        cannotConvert(v, "Boolean", pos, f);
    }
  }
  std::u16string variantToString(const VarValue& v, SourcePos pos, const Frame& f) {
    switch (v.k) {
      case VKind::String:
        return v.s;
      case VKind::Integer:
        return intText(v.i);
      case VKind::Float:
        return floatToText(v.f);
      case VKind::Boolean:
        return v.i ? u"True" : u"False";
      case VKind::Unassigned:
      case VKind::Null:
        return u"";
      default:
        cannotConvert(v, "String", pos, f);
    }
  }
  ObjectRef variantToObject(const VarValue& v, ExcClass cls, SourcePos pos, const Frame& f) {
    if (v.k == VKind::Unassigned || v.k == VKind::Null) return nullptr;
    if (v.k != VKind::Object) cannotConvert(v, excClassName(cls), pos, f);
    return checkClass(v.o, cls, pos, f);
  }
  ObjectRef checkClass(ObjectRef o, ExcClass cls, SourcePos pos, const Frame& f) {
    if (!o || cls == ExcClass::Exception || o->cls == cls) return o;
    raise(ExcClass::EInvalidCast,
          ascii(std::string("Invalid class cast: ") + excClassName(o->cls) + " is not a " +
                excClassName(cls)),
          pos, f);
  }

  VarValue evalVariant(const BExpr& e, Frame& f) {
    VarValue v;
    switch (e.op) {
      case EOp::Var:
      case EOp::Index:
      case EOp::Field: {
        Slot tmp;
        return readVariant(place(e, f, tmp));
      }
      case EOp::Call: {
        Frame callee;
        invoke(e, f, callee);
        return readVariant(callee.slots[e.routine->resultSlot]);
      }
      case EOp::ToVariant: {
        const BExpr& a = *e.args[0];
        switch (a.type.base) {
          case BaseType::Integer:
          case BaseType::Enum:
            v.k = VKind::Integer, v.i = evalInt(a, f);
            break;
          case BaseType::Float:
            v.k = VKind::Float, v.f = evalFloat(a, f);
            break;
          case BaseType::Boolean:
            v.k = VKind::Boolean, v.i = evalBool(a, f);
            break;
          case BaseType::String:
            v.k = VKind::String, v.s = evalStr(a, f);
            break;
          default:
            v.k = VKind::Object, v.o = evalObj(a, f);
            break;
        }
        return v;
      }
      case EOp::Unary: {
        v = evalVariant(*e.args[0], f);
        if (e.uop == UnaryOp::Negate && v.k == VKind::Integer) {
          v.i = wrapNeg(v.i);
        } else if (e.uop == UnaryOp::Negate && v.k == VKind::Float) {
          v.f = -v.f;
        } else if (e.uop == UnaryOp::Not && v.k == VKind::Boolean) {
          v.i = !v.i;
        } else if (e.uop == UnaryOp::Not && v.k == VKind::Integer) {
          v.i = ~v.i;
        } else {
          raise(ExcClass::EVariantError,
                ascii(std::string("Invalid Variant operation: ") +
                      (e.uop == UnaryOp::Not ? "not " : "- ") + kVKindNames[static_cast<int>(v.k)]),
                e.pos, f);
        }
        return v;
      }
      case EOp::Binary:
        return variantArith(e, f);
      default:
        return v;
    }
  }
  [[noreturn]] void invalidVariantOp(const BExpr& e, const VarValue& a, const VarValue& b,
                                     const Frame& f) {
    raise(ExcClass::EVariantError,
          ascii(std::string("Invalid Variant operation: ") + kVKindNames[static_cast<int>(a.k)] +
                " " + binaryOpText(e.bop) + " " + kVKindNames[static_cast<int>(b.k)]),
          e.pos, f);
  }
  VarValue variantArith(const BExpr& e, Frame& f) {
    VarValue a = evalVariant(*e.args[0], f);
    VarValue b = evalVariant(*e.args[1], f);
    VarValue r;
    if (isNum(a.k) && isNum(b.k)) {
      bool ints = a.k == VKind::Integer && b.k == VKind::Integer;
      switch (e.bop) {
        case BinaryOp::Add:
        case BinaryOp::Subtract:
        case BinaryOp::Multiply:
          if (ints) {
            r.k = VKind::Integer;
            r.i = e.bop == BinaryOp::Add        ? wrapAdd(a.i, b.i)
                  : e.bop == BinaryOp::Subtract ? wrapSub(a.i, b.i)
                                                : wrapMul(a.i, b.i);
          } else {
            r.k = VKind::Float;
            double x = numOf(a), y = numOf(b);
            r.f = e.bop == BinaryOp::Add ? x + y : e.bop == BinaryOp::Subtract ? x - y : x * y;
          }
          return r;
        case BinaryOp::Divide:
          if (numOf(b) == 0)
            raise(ExcClass::EZeroDivide, u"Floating point division by zero", e.pos, f);
          r.k = VKind::Float;
          r.f = numOf(a) / numOf(b);
          return r;
        default:
          if (!ints) break;
          r.k = VKind::Integer;
          switch (e.bop) {
            case BinaryOp::IntDiv:
            case BinaryOp::Mod:
              if (b.i == 0) raise(ExcClass::EDivByZero, u"Division by zero", e.pos, f);
              r.i = e.bop == BinaryOp::IntDiv ? truncDiv(a.i, b.i) : truncMod(a.i, b.i);
              return r;
            case BinaryOp::Shl:
              r.i = shiftLeft(a.i, b.i);
              return r;
            case BinaryOp::Shr:
              r.i = shiftRight(a.i, b.i);
              return r;
            case BinaryOp::And:
              r.i = a.i & b.i;
              return r;
            case BinaryOp::Or:
              r.i = a.i | b.i;
              return r;
            case BinaryOp::Xor:
              r.i = a.i ^ b.i;
              return r;
            default:
              break;
          }
      }
    } else if (a.k == VKind::String && b.k == VKind::String && e.bop == BinaryOp::Add) {
      r.k = VKind::String;
      r.s = a.s + b.s;
      return r;
    } else if (a.k == VKind::Boolean && b.k == VKind::Boolean &&
               (e.bop == BinaryOp::And || e.bop == BinaryOp::Or || e.bop == BinaryOp::Xor)) {
      r.k = VKind::Boolean;
      r.i = e.bop == BinaryOp::And  ? (a.i && b.i)
            : e.bop == BinaryOp::Or ? (a.i || b.i)
                                    : (a.i != b.i);
      return r;
    }
    invalidVariantOp(e, a, b, f);
  }
  bool variantCompare(const BExpr& e, Frame& f) {
    VarValue a = evalVariant(*e.args[0], f);
    VarValue b = evalVariant(*e.args[1], f);
    if (isNum(a.k) && isNum(b.k)) {
      if (a.k == VKind::Integer && b.k == VKind::Integer) return compare(e.bop, a.i, b.i);
      return compare(e.bop, numOf(a), numOf(b));
    }
    if (a.k == VKind::String && b.k == VKind::String) {
      if (e.bop == BinaryOp::Equal) return a.s == b.s;
      if (e.bop == BinaryOp::NotEqual) return a.s != b.s;
      int c = gCollate.load()(a.s.data(), a.s.size(), b.s.data(), b.s.size());
      return compare(e.bop, c, 0);
    }
    if (a.k == VKind::Boolean && b.k == VKind::Boolean &&
        (e.bop == BinaryOp::Equal || e.bop == BinaryOp::NotEqual))
      return (a.i == b.i) == (e.bop == BinaryOp::Equal);
    invalidVariantOp(e, a, b, f);
  }

  static int64_t setOp(BinaryOp op, int64_t a, int64_t b) {
    auto x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
    uint64_t r = op == BinaryOp::Add ? x | y : op == BinaryOp::Subtract ? x & ~y : x & y;
    return static_cast<int64_t>(r);
  }
  int64_t setLiteral(const BExpr& e, Frame& f) {
    auto mask = static_cast<uint64_t>(e.i);
    for (size_t k = 0; k + 1 < e.args.size(); k += 2) {
      int64_t lo = evalInt(*e.args[k], f);
      int64_t hi = e.args[k + 1] ? evalInt(*e.args[k + 1], f) : lo;
      for (int64_t m = std::max<int64_t>(lo, 0); m <= std::min<int64_t>(hi, 63); ++m)
        mask |= uint64_t{1} << m;
    }
    return static_cast<int64_t>(mask);
  }

  static bool slotEquals(Type t, const Slot& a, const Slot& b) {
    switch (t.base) {
      case BaseType::Float:
        return a.f == b.f;
      case BaseType::String:
        return a.s == b.s;
      case BaseType::Object:
        return a.o == b.o;
      default:
        return a.i == b.i;
    }
  }

  int64_t evalIntMore(const BExpr& e, Frame& f) {
    switch (e.op) {
      case EOp::Retype: {
        const BExpr& a = *e.args[0];
        return a.type.base == BaseType::Boolean ? evalBool(a, f) : evalInt(a, f);
      }
      case EOp::OrdinalCheck: {
        int64_t v = evalInt(*e.args[0], f);
        if (v < e.lo || v > e.hi)
          raise(ExcClass::ERangeError,
                u"Value " + intText(v) + u" out of range " + intText(e.lo) + u".." + intText(e.hi),
                e.pos, f);
        return v;
      }
      case EOp::FromVariant:
        return variantToInt(evalVariant(*e.args[0], f), e.pos, f);
      case EOp::SetLiteral:
        return setLiteral(e, f);
      default:
        break;
    }
    if (e.builtin == Builtin::OrdStr) {
      std::u16string s = evalStr(*e.args[0], f);
      if (s.size() != 1)
        raise(ExcClass::ERangeError,
              u"Character expected, string of length " + intText(static_cast<int64_t>(s.size())) +
                  u" given",
              e.pos, f);
      return s[0];
    }
    // ArrIndexOf
    AggRef agg = evalAgg(*e.args[0], f);
    Slot x;
    store(x, *e.args[1], f);
    Type elem = e.args[0]->type.info->element;
    if (agg)
      for (size_t k = 0; k < agg->items.size(); ++k)
        if (slotEquals(elem, agg->items[k], x)) return static_cast<int64_t>(k);
    return -1;
  }

  bool evalBoolMore(const BExpr& e, Frame& f) {
    switch (e.op) {
      case EOp::FromVariant:
        return variantToBool(evalVariant(*e.args[0], f), e.pos, f);
      case EOp::IsClass: {
        ObjectRef o = evalObj(*e.args[0], f);
        return o && (e.cls == ExcClass::Exception || o->cls == e.cls);
      }
      case EOp::InSet: {
        int64_t ord = evalInt(*e.args[0], f);
        auto mask = static_cast<uint64_t>(evalInt(*e.args[1], f));
        return ord >= 0 && ord < 64 && ((mask >> ord) & 1);
      }
      case EOp::InList: {
        const BExpr& a = *e.args[0];
        if (a.type.base == BaseType::String) {
          std::u16string v = evalStr(a, f);
          for (auto& r : e.ranges)
            if (r.slo <= v && v <= r.shi) return true;
          for (size_t k = 1; k + 1 < e.args.size(); k += 2) {
            std::u16string lo = evalStr(*e.args[k], f);
            std::u16string hi = e.args[k + 1] ? evalStr(*e.args[k + 1], f) : lo;
            if (lo <= v && v <= hi) return true;
          }
          return false;
        }
        int64_t v = evalInt(a, f);
        for (auto& r : e.ranges)
          if (r.lo <= v && v <= r.hi) return true;
        for (size_t k = 1; k + 1 < e.args.size(); k += 2) {
          int64_t lo = evalInt(*e.args[k], f);
          int64_t hi = e.args[k + 1] ? evalInt(*e.args[k + 1], f) : lo;
          if (lo <= v && v <= hi) return true;
        }
        return false;
      }
      default: {  // InArray
        Slot x;
        store(x, *e.args[0], f);
        AggRef agg = evalAgg(*e.args[1], f);
        Type elem = e.args[1]->type.info->element;
        if (agg)
          for (auto& item : agg->items)
            if (slotEquals(elem, item, x)) return true;
        return false;
      }
    }
  }

  [[noreturn]] void badStringIndex(int64_t i, size_t len, SourcePos pos, const Frame& f) {
    raise(ExcClass::ERangeError,
          u"String index " + intText(i) + u" out of range 1.." + intText(static_cast<int64_t>(len)),
          pos, f);
  }
  std::u16string strIndex(const BExpr& e, Frame& f) {
    std::u16string s = evalStr(*e.args[0], f);
    int64_t i = evalInt(*e.args[1], f);
    if (i < 1 || i > static_cast<int64_t>(s.size())) badStringIndex(i, s.size(), e.pos, f);
    return std::u16string(1, s[static_cast<size_t>(i - 1)]);
  }
  void assignStrIndex(const BExpr& t, const BExpr& v, Frame& f) {
    std::u16string c = evalStr(v, f);
    if (c.size() != 1)
      raise(ExcClass::ERangeError,
            u"Character expected, string of length " + intText(static_cast<int64_t>(c.size())) +
                u" given",
            v.pos, f);
    int64_t i = evalInt(*t.args[1], f);
    Slot tmp;
    Slot& p = place(*t.args[0], f, tmp);
    if (i < 1 || i > static_cast<int64_t>(p.s.size())) badStringIndex(i, p.s.size(), t.pos, f);
    p.s[static_cast<size_t>(i - 1)] = c[0];
  }

  AggRef evalAggMore(const BExpr& e, Frame& f) {
    auto out = std::make_shared<Aggregate>();
    if (e.op == EOp::ArrayLiteral) {
      out->items.resize(e.args.size());
      for (size_t k = 0; k < e.args.size(); ++k) store(out->items[k], *e.args[k], f);
      return out;
    }
    // CopyArray: Copy(A[, i[, n]]), clipped to the array.
    AggRef src = evalAgg(*e.args[0], f);
    int64_t i = e.args.size() > 1 ? evalInt(*e.args[1], f) : 0;
    int64_t n = e.args.size() > 2 ? evalInt(*e.args[2], f) : INT64_MAX;
    auto len = static_cast<int64_t>(src ? src->items.size() : 0);
    i = std::max<int64_t>(i, 0);
    n = std::min(std::max<int64_t>(n, 0), std::max<int64_t>(len - i, 0));
    Type elem = e.args[0]->type.info->element;
    out->items.resize(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k)
      copySlot(out->items[static_cast<size_t>(k)], src->items[static_cast<size_t>(i + k)], elem);
    return out;
  }

  void arrayMethod(const BExpr& e, Frame& f) {
    Type elem = e.args[0]->type.info->element;
    Slot x;
    int64_t i = 0, n = 0;
    switch (e.builtin) {
      case Builtin::ArrAdd:
        store(x, *e.args[1], f);
        break;
      case Builtin::ArrInsert:
        i = evalInt(*e.args[1], f);
        store(x, *e.args[2], f);
        break;
      case Builtin::ArrDelete:
        i = evalInt(*e.args[1], f);
        n = evalInt(*e.args[2], f);
        break;
      default:
        break;
    }
    Slot tmp;
    Slot& p = place(*e.args[0], f, tmp);
    if (!p.a) p.a = std::make_shared<Aggregate>();
    auto& items = p.a->items;
    auto len = static_cast<int64_t>(items.size());
    switch (e.builtin) {
      case Builtin::ArrAdd:
        items.push_back(std::move(x));
        return;
      case Builtin::ArrInsert:
        if (i < 0 || i > len)
          raise(ExcClass::ERangeError, u"Index " + intText(i) + u" out of range 0.." + intText(len),
                e.pos, f);
        items.insert(items.begin() + i, std::move(x));
        return;
      case Builtin::ArrDelete:
        if (i < 0 || i >= len || n < 0)
          raise(ExcClass::ERangeError,
                u"Index " + intText(i) + u" out of range 0.." + intText(len - 1), e.pos, f);
        items.erase(items.begin() + i, items.begin() + i + std::min(n, len - i));
        return;
      case Builtin::ArrClear:
        items.clear();
        return;
      case Builtin::ArrReverse:
        std::reverse(items.begin(), items.end());
        return;
      default:  // ArrSort
        break;
    }
    if (elem.base == BaseType::Float) {
      std::stable_sort(items.begin(), items.end(), [](const Slot& a, const Slot& b) {
        return a.f < b.f || (!std::isnan(a.f) && std::isnan(b.f));
      });
    } else if (elem.base == BaseType::String) {
      CollateFn collate = gCollate.load();
      std::stable_sort(items.begin(), items.end(), [collate](const Slot& a, const Slot& b) {
        return collate(a.s.data(), a.s.size(), b.s.data(), b.s.size()) < 0;
      });
    } else {
      std::stable_sort(items.begin(), items.end(),
                       [](const Slot& a, const Slot& b) { return a.i < b.i; });
    }
  }

  // target op= value: the value first, then the target's place once.
  void compound(const BStmt& s, Frame& f) {
    const BExpr& t = *s.target;
    const BExpr& v = *s.value;
    Slot tmp;
    switch (t.type.base) {
      case BaseType::Float: {
        double x = evalFloat(v, f);
        Slot& p = place(t, f, tmp);
        switch (s.bop) {
          case BinaryOp::Add:
            p.f += x;
            return;
          case BinaryOp::Subtract:
            p.f -= x;
            return;
          case BinaryOp::Multiply:
            p.f *= x;
            return;
          default:
            if (x == 0) raise(ExcClass::EZeroDivide, u"Floating point division by zero", s.pos, f);
            p.f /= x;
            return;
        }
      }
      case BaseType::String: {
        std::u16string x = evalStr(v, f);
        if (t.op == EOp::ExcMessage)
          object(*t.args[0], f, u"Message").message += x;
        else
          place(t, f, tmp).s += x;
        return;
      }
      case BaseType::Set: {
        int64_t x = evalInt(v, f);
        Slot& p = place(t, f, tmp);
        p.i = setOp(s.bop, p.i, x);
        return;
      }
      default: {
        int64_t x = evalInt(v, f);
        Slot& p = place(t, f, tmp);
        int64_t r = s.bop == BinaryOp::Add        ? wrapAdd(p.i, x)
                    : s.bop == BinaryOp::Subtract ? wrapSub(p.i, x)
                                                  : wrapMul(p.i, x);
        if (t.type.base == BaseType::Enum) {
          int64_t hi = static_cast<int64_t>(t.type.info->names.size()) - 1;
          if (r < 0 || r > hi)
            raise(ExcClass::ERangeError,
                  u"Value " + intText(r) + u" out of range 0.." + intText(hi), s.pos, f);
        }
        p.i = r;
        return;
      }
    }
  }

  // for-in over a String (each code unit) or a set (members in ordinal order).
  Flow forInScalar(const BStmt& s, Frame& f) {
    std::vector<int64_t> members;
    std::u16string text;
    bool isText = s.value->type.base == BaseType::String;
    if (isText) {
      text = evalStr(*s.value, f);
    } else {
      auto mask = static_cast<uint64_t>(evalInt(*s.value, f));
      for (int k = 0; k < 64; ++k)
        if ((mask >> k) & 1) members.push_back(k);
    }
    size_t n = isText ? text.size() : members.size();
    for (size_t k = 0; k < n; ++k) {
      Slot& v = slot(*s.target, f);
      if (isText)
        v.s = std::u16string(1, text[k]);
      else
        v.i = members[k];
      Flow fl = exec(*s.body[0], f);
      if (fl == Flow::Break) break;
      if (fl == Flow::Exit) return fl;
      tick();
    }
    return Flow::Normal;
  }

  // ---- statements ----
  Flow execList(const std::vector<BStmtPtr>& list, Frame& f) {
    for (auto& s : list) {
      Flow fl = exec(*s, f);
      if (fl != Flow::Normal) return fl;
    }
    return Flow::Normal;
  }

  void assign(const BStmt& s, Frame& f) {
    const BExpr& t = *s.target;
    const BExpr& v = *s.value;
    if (t.op == EOp::ExcMessage) {
      std::u16string m = evalStr(v, f);
      object(*t.args[0], f, u"Message").message = std::move(m);
      return;
    }
    // "s := s + x" appends in place.
    if (t.op == EOp::Var && v.op == EOp::Binary && v.type.base == BaseType::String &&
        v.args[0]->op == EOp::Var && v.args[0]->slot == t.slot && v.args[0]->hops == t.hops &&
        v.args[0]->byRef == t.byRef) {
      std::u16string tmp;
      const std::u16string& tail = strRef(*v.args[1], f, tmp);
      if (&tail == &slot(t, f).s) {
        tmp = tail;  // "s := s + s"
        slot(t, f).s += tmp;
      } else {
        slot(t, f).s += tail;
      }
      return;
    }
    if (t.op == EOp::StrIndex) {
      assignStrIndex(t, v, f);
      return;
    }
    // The value first: evaluating it may resize an array the target lies in.
    Slot tmp;
    switch (t.type.base) {
      case BaseType::Variant: {
        VarValue x = evalVariant(v, f);
        writeVariant(place(t, f, tmp), std::move(x));
        return;
      }
      case BaseType::Enum:
      case BaseType::Set:
      case BaseType::Integer: {
        int64_t x = evalInt(v, f);
        place(t, f, tmp).i = x;
        return;
      }
      case BaseType::Boolean: {
        bool x = evalBool(v, f);
        place(t, f, tmp).i = x;
        return;
      }
      case BaseType::Float: {
        double x = evalFloat(v, f);
        place(t, f, tmp).f = x;
        return;
      }
      case BaseType::String: {
        std::u16string x = evalStr(v, f);
        place(t, f, tmp).s = std::move(x);
        return;
      }
      case BaseType::Array:
      case BaseType::Record: {
        AggRef x = aggValue(v, f);
        place(t, f, tmp).a = std::move(x);
        return;
      }
      default: {
        ObjectRef x = evalObj(v, f);
        place(t, f, tmp).o = std::move(x);
        return;
      }
    }
  }

  static bool loopEnds(Flow fl) { return fl == Flow::Break || fl == Flow::Exit; }

  Flow exec(const BStmt& s, Frame& f) {
    switch (s.op) {
      case SOp::Compound:
        compound(s, f);
        return Flow::Normal;
      case SOp::Block:
        return execList(s.body, f);
      case SOp::Assign:
        assign(s, f);
        return Flow::Normal;
      case SOp::Init:
        setDefault(slot(*s.target, f), s.target->type);
        return Flow::Normal;
      case SOp::Eval:
        evalDiscard(*s.value, f);
        return Flow::Normal;
      case SOp::If:
        if (evalBool(*s.value, f)) return exec(*s.body[0], f);
        return s.body[1] ? exec(*s.body[1], f) : Flow::Normal;
      case SOp::Case:
        return execCase(s, f);
      case SOp::For: {
        int64_t from = evalInt(*s.value, f);
        int64_t to = evalInt(*s.value2, f);
        if (s.downto ? from < to : from > to) return Flow::Normal;
        Slot& v = slot(*s.target, f);
        for (int64_t i = from;; s.downto ? --i : ++i) {
          v.i = i;
          Flow fl = exec(*s.body[0], f);
          if (fl == Flow::Break) break;
          if (fl == Flow::Exit) return fl;
          if (i == to) break;
          tick();
        }
        return Flow::Normal;
      }
      case SOp::ForIn: {
        if (s.value->type.base != BaseType::Array) return forInScalar(s, f);
        AggRef items = evalAgg(*s.value, f);  // keeps the walked array alive
        if (!items) return Flow::Normal;
        Type elem = s.value->type.info->element;
        for (size_t k = 0; k < items->items.size(); ++k) {
          copySlot(slot(*s.target, f), items->items[k], elem);
          Flow fl = exec(*s.body[0], f);
          if (fl == Flow::Break) break;
          if (fl == Flow::Exit) return fl;
          tick();
        }
        return Flow::Normal;
      }
      case SOp::While:
        while (evalBool(*s.value, f)) {
          Flow fl = exec(*s.body[0], f);
          if (loopEnds(fl)) return fl == Flow::Exit ? fl : Flow::Normal;
          tick();
        }
        return Flow::Normal;
      case SOp::Repeat:
        for (;;) {
          Flow fl = execList(s.body, f);
          if (loopEnds(fl)) return fl == Flow::Exit ? fl : Flow::Normal;
          if (evalBool(*s.value, f)) return Flow::Normal;
          tick();
        }
      case SOp::TryExcept:
        return execTryExcept(s, f);
      case SOp::TryFinally: {
        std::exception_ptr pending;
        Flow fl = Flow::Normal;
        try {
          fl = exec(*s.body[0], f);
        } catch (...) {
          pending = std::current_exception();
        }
        Flow after = exec(*s.elseBody[0], f);  // an exception here replaces the pending one
        if (pending) std::rethrow_exception(pending);
        return after != Flow::Normal ? after : fl;
      }
      case SOp::Raise: {
        if (!s.value) throw ScriptThrow{handling.back()};
        ObjectRef o = evalObj(*s.value, f);
        if (!o) raise(ExcClass::EScriptError, u"Object reference is nil", s.pos, f);
        if (o->pos.line == 0) {
          o->pos = s.pos;
          o->callStack = callStack(f, s.pos);
        }
        throw ScriptThrow{std::move(o)};
      }
      case SOp::Break:
        return Flow::Break;
      case SOp::Continue:
        return Flow::Continue;
      case SOp::Exit:
        if (s.value) store(slot(*s.target, f), *s.value, f);
        return Flow::Exit;
    }
    return Flow::Normal;
  }

  Flow execCase(const BStmt& s, Frame& f) {
    if (s.value->type.base == BaseType::String) {
      std::u16string v = evalStr(*s.value, f);
      for (auto& arm : s.arms)
        for (auto& r : arm.ranges)
          if (r.slo <= v && v <= r.shi) return exec(*arm.body, f);
    } else {
      int64_t v =
          s.value->type.base == BaseType::Boolean ? evalBool(*s.value, f) : evalInt(*s.value, f);
      for (auto& arm : s.arms)
        for (auto& r : arm.ranges)
          if (r.lo <= v && v <= r.hi) return exec(*arm.body, f);
    }
    return s.hasElse ? exec(*s.elseBody[0], f) : Flow::Normal;
  }

  Flow handle(const ObjectRef& obj, const BStmt& body, Frame& f) {
    handling.push_back(obj);
    struct Pop {
      std::vector<ObjectRef>& h;
      ~Pop() { h.pop_back(); }
    } pop{handling};
    return exec(body, f);
  }

  Flow execTryExcept(const BStmt& s, Frame& f) {
    ObjectRef obj;
    try {
      return exec(*s.body[0], f);
    } catch (ScriptThrow& t) {
      obj = std::move(t.obj);
    }
    for (auto& h : s.handlers) {
      if (h.cls != ExcClass::Exception && h.cls != obj->cls) continue;
      if (h.slot >= 0) f.slots[h.slot].o = obj;
      return handle(obj, *h.body, f);
    }
    if (s.hasElse) return handle(obj, *s.elseBody[0], f);
    throw ScriptThrow{std::move(obj)};
  }
};

Execution::Execution(const BoundProgram& program, PrintSink sink, RunLimits limits,
                     PositionFormatter formatPos)
    : impl_(std::make_unique<Impl>(program, std::move(sink), limits, std::move(formatPos))) {}

Execution::~Execution() = default;

void Execution::call(std::string_view routineName) {
  Impl& m = *impl_;
  const BoundRoutine* r = m.program.findRoutine(routineName);
  if (!r || !r->params.empty())
    throw std::invalid_argument("no parameterless routine " + std::string(routineName));
  try {
    if (!m.globalsReady) {  // once per run, so a failing initial value is reported like any error
      m.globalsReady = true;
      m.execList(m.program.globalInit, m.globals);
    }
    BExpr call;
    call.op = EOp::Call;
    call.routine = r;
    call.hops = 0;
    call.pos = r->pos;
    Frame callee;
    m.invoke(call, m.globals, callee);
  } catch (ScriptThrow& t) {
    const ScriptObject& o = *t.obj;
    std::string message = toUtf8(o.message);
    std::string where = m.formatPos(o.pos);
    std::string what = o.engineMade ? message + " [" + where + "]" : message;
    throw ScriptError(what, excClassName(o.cls), message, where, o.callStack);
  }
}

}  // namespace morvanta::ds
