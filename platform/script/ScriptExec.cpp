#include "platform/script/ScriptExec.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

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
};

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
        dst.i = src.i;
        break;
      case BaseType::Float:
        dst.f = src.f;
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
        s.i = evalInt(value, f);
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
      case EOp::Binary: {
        const BExpr& l = *e.args[0];
        const BExpr& r = *e.args[1];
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
          case BaseType::Integer: {
            int64_t a = evalInt(l, f);
            return compare(e.bop, a, evalInt(r, f));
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
        return object(*e.args[0], f).message;
      case EOp::ExcClassName:
        return toUtf16(excClassName(object(*e.args[0], f).cls));
      default:
        break;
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

  ScriptObject& object(const BExpr& e, Frame& f) {
    ObjectRef o = evalObj(e, f);
    if (!o) raise(ExcClass::EScriptError, u"Access to a nil object", e.pos, f);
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
    if (e.op == EOp::Builtin && (e.builtin == Builtin::Print || e.builtin == Builtin::PrintLn)) {
      std::u16string out = e.args.empty() ? std::u16string() : text(*e.args[0], f);
      if (e.builtin == Builtin::PrintLn) out += u'\n';
      if (sink) sink(out);
      return;
    }
    Slot scratch;
    store(scratch, e, f);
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
      object(*t.args[0], f).message = std::move(m);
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
    // The value first: evaluating it may resize an array the target lies in.
    Slot tmp;
    switch (t.type.base) {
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
      case SOp::Compound:  // not produced yet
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
        if (!o) raise(ExcClass::EScriptError, u"Access to a nil object", s.pos, f);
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
