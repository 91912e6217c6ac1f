// The executable tree and the per-run state it works on; internal to the script library.
// Each bound node becomes a Node whose function pointer is chosen by operation and static type;
// statements become Stmts returning a Flow. A ProgramCode is immutable once built.
//
// Short names of the executor, used throughout ScriptCode.h, ScriptExec.cpp and
// ScriptVariant.cpp:
//   rt    namespace of the run-time values (ScriptValue.h): slots, strings, aggregates, objects,
//         Variants and their reference counts.
//   xt    namespace of the executable tree: Node (expressions), Stmt (statements), Frame (one
//         routine activation), Exec (one run) and the evaluators.
//   RK    "result kind": the C++ type an expression's evaluator returns, one letter each:
//         I int64_t (Integer, enumerations, sets), B bool, F double, S Str, O ObjRef (objects),
//         A AggRef (arrays, records), V VarRef (Variants); Void for procedures.
//   evI, evB, evF, evS, evO, evA, evV   evaluate a node as that kind (ev<R> for the template).
//   place / readPlace   the slot a node names, for writing / for reading in place.
//   hops  static links to follow to reach an outer routine's frame; byRef: the slot holds a
//         pointer (var and out parameters).
//   LL, kLocalConst, ...  superinstruction shapes: "local array, local index", "local op
//         constant" and the like, picked at build time so the common forms skip a call.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/rtl/Clock.h"
#include "platform/script/ScriptExec.h"
#include "platform/script/ScriptHost.h"
#include "platform/script/ScriptValue.h"

namespace morvanta::ds {

namespace xt {

// The run-time values the executor works on.
using rt::aggClone;
using rt::aggCopy;
using rt::aggFree;
using rt::aggFreeItems;
using rt::aggHold;
using rt::AggRef;
using rt::aggRelease;
using rt::AggRep;
using rt::aggRetain;
using rt::aggUnhold;
using rt::aggUnshare;
using rt::kImmortal;
using rt::kMaxHolds;
using rt::Managed;
using rt::managedKind;
using rt::ObjRef;
using rt::objRelease;
using rt::ObjRep;
using rt::objRetain;
using rt::releaseSlot;
using rt::retainSlot;
using rt::Slot;
using rt::Str;
using rt::strAlloc;
using rt::strAppend;
using rt::strRelease;
using rt::StrRep;
using rt::strRetain;
using rt::strUnshare;
using rt::varFree;
using rt::VarKind;
using rt::VarRef;
using rt::varRelease;
using rt::VarRep;
using rt::varRetain;

// The installed string ordering (setCollation).
extern std::atomic<CollateFn> gCollate;
inline int collate(const Str& a, const Str& b) {
  return gCollate.load(std::memory_order_relaxed)(a.data(), a.size(), b.data(), b.size());
}

inline std::u16string intText16(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::u16string(buf, r.ptr);
}
inline Str intStr(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  size_t n = static_cast<size_t>(r.ptr - buf);
  StrRep* s = strAlloc(std::max<size_t>(n, 16));
  for (size_t k = 0; k < n; ++k) s->units()[k] = static_cast<char16_t>(buf[k]);
  s->len = static_cast<uint32_t>(n);
  return Str::adopt(s);
}
inline Str ascii(std::string_view t) {
  std::u16string u(t.begin(), t.end());
  return Str::make(u);
}

enum class Flow : uint8_t { Normal, Break, Continue, Exit };

struct Exec;
struct RoutineCode;
// The end of a run: every object the run still owns is freed, newest first.
void freeOwnedObjects(Exec& ex);
struct Node;
struct Stmt;

struct Frame {
  Slot* slots;
  Frame* up;  // static link: the enclosing routine's activation
  Frame* caller;
  const RoutineCode* routine;
  SourcePos callPos;
  Exec* ex;
};

// Frame slots of one run: segments that never move, used as a stack.
class SlotStack {
 public:
  struct Mark {
    size_t seg, top;
  };
  SlotStack() { advance(0); }
  ~SlotStack() {
    // The first segment waits for the thread's next run: one malloc of this size per run
    // costs more than many a short script.
    if (first_.size == kSegment) spare() = std::move(first_.mem);
  }
  SlotStack(const SlotStack&) = delete;
  SlotStack& operator=(const SlotStack&) = delete;
  [[gnu::always_inline]] Slot* alloc(size_t n, Mark& m) {
    m = {cur_, top_};
    if (top_ + n > size_) [[unlikely]]
      advance(n);
    Slot* p = base_ + top_;
    top_ += n;
    if (n <= kSlack) {  // most frames: four stores, no call to memset, no loop
      p[0].i = p[1].i = p[2].i = p[3].i = 0;
    } else {
      std::memset(static_cast<void*>(p), 0, n * sizeof(Slot));
    }
    return p;
  }
  void release(Mark m) {
    if (m.seg != cur_) [[unlikely]] {
      cur_ = m.seg;
      base_ = seg(cur_).mem.get();
      size_ = seg(cur_).size;
    }
    top_ = m.top;
  }

 private:
  static constexpr size_t kSegment = 4096;
  // Slots past the usable size of each segment: a small frame is cleared four slots at once.
  static constexpr size_t kSlack = 4;
  struct Seg {
    std::unique_ptr<Slot[]> mem;
    size_t size = 0;
  };
  static std::unique_ptr<Slot[]>& spare() {
    static thread_local std::unique_ptr<Slot[]> segment;
    return segment;
  }
  // Segment 0 is first_, then the others in order.
  Seg& seg(size_t k) { return k == 0 ? first_ : more_[k - 1]; }
  [[gnu::noinline]] void advance(size_t n) {
    const size_t size = std::max(n, kSegment);
    if (!first_.mem) {
      if (size == kSegment && spare())
        first_ = {std::move(spare()), size};
      else
        first_ = {std::make_unique_for_overwrite<Slot[]>(size + kSlack), size};
    } else if (++cur_ > more_.size()) {
      more_.push_back({std::make_unique_for_overwrite<Slot[]>(size + kSlack), size});
    } else if (seg(cur_).size < n) {  // unused above the top
      seg(cur_) = {std::make_unique_for_overwrite<Slot[]>(size + kSlack), size};
    }
    base_ = seg(cur_).mem.get();
    size_ = seg(cur_).size;
    top_ = 0;
  }
  Seg first_;  // in place: most runs need no other
  std::vector<Seg> more_;
  size_t cur_ = 0, top_ = 0;
  Slot* base_ = nullptr;  // the current segment's
  size_t size_ = 0;
};

struct ScriptThrow {
  ObjRef obj;
};

// ---- the executable tree ----

using RawFn = void (*)();
template <class R>
using EvalFn = R (*)(const Node*, Frame&);
using PlaceFn = Slot* (*)(const Node*, Frame&, bool pin);
using StmtFn = Flow (*)(const Stmt*, Frame&);
using BindFn = void (*)(const Node*, Frame&, Slot&);

// How a node's value comes back: the C++ type of its evaluator.
enum class RK : uint8_t { Void, I, B, F, S, O, A, V };
inline RK rkOf(Type t) {
  switch (t.base) {
    case BaseType::Integer:
    case BaseType::Enum:
    case BaseType::Set:
      return RK::I;
    case BaseType::Boolean:
      return RK::B;
    case BaseType::Float:
      return RK::F;
    case BaseType::String:
      return RK::S;
    case BaseType::Object:
    case BaseType::Nil:
      return RK::O;
    case BaseType::Array:
    case BaseType::Record:
      return RK::A;
    case BaseType::Variant:
      return RK::V;
    default:
      return RK::Void;
  }
}

struct Node {
  RawFn fn = nullptr;
  PlaceFn place = nullptr;      // the slot to write (value aggregates on the way unshared)
  PlaceFn readPlace = nullptr;  // the slot to read in place; null unless a variable chain
  RK kind = RK::Void;
  Node* a = nullptr;
  Node* b = nullptr;
  int slot = 0, slot2 = 0, hops = 0;
  bool byRef = false;
  bool valueAgg = false;   // Index/Field: the base is a static array or a record
  bool holdFirst = false;  // an operand read in place is kept: a later one may run a routine
  int64_t k = 0;           // Integer constants, array lows
  int64_t lo = 0, hi = 0;
  double fk = 0;
  StrRep* sk = nullptr;  // String constants, immortal
  const RoutineCode* routine = nullptr;
  std::vector<Node*> args;
  BindFn bind = nullptr;   // element store for literals and array methods
  BindFn store = nullptr;  // call arguments: stores this node's value by its own type
  const BExpr* e = nullptr;
  SourcePos pos;
};

template <class R>
inline R ev(const Node* n, Frame& f) {
  return reinterpret_cast<EvalFn<R>>(n->fn)(n, f);
}
inline int64_t evI(const Node* n, Frame& f) {
  return ev<int64_t>(n, f);
}
inline bool evB(const Node* n, Frame& f) {
  return ev<bool>(n, f);
}
inline double evF(const Node* n, Frame& f) {
  return ev<double>(n, f);
}
inline Str evS(const Node* n, Frame& f) {
  return ev<Str>(n, f);
}
inline ObjRef evO(const Node* n, Frame& f) {
  return ev<ObjRef>(n, f);
}
inline AggRef evA(const Node* n, Frame& f) {
  return ev<AggRef>(n, f);
}
inline VarRef evV(const Node* n, Frame& f) {
  return ev<VarRef>(n, f);
}
template <class R>
inline RawFn raw(EvalFn<R> fn) {
  return reinterpret_cast<RawFn>(fn);
}

// Picks Op<R>::run for the evaluator type of kind k.
template <template <class> class Op>
inline RawFn pick(RK k) {
  switch (k) {
    case RK::I:
      return raw<int64_t>(&Op<int64_t>::run);
    case RK::B:
      return raw<bool>(&Op<bool>::run);
    case RK::F:
      return raw<double>(&Op<double>::run);
    case RK::S:
      return raw<Str>(&Op<Str>::run);
    case RK::O:
      return raw<ObjRef>(&Op<ObjRef>::run);
    case RK::A:
      return raw<AggRef>(&Op<AggRef>::run);
    case RK::V:
      return raw<VarRef>(&Op<VarRef>::run);
    case RK::Void:
      break;
  }
  return nullptr;
}

// ---- slots by evaluator type ----

template <class R>
R load(const Slot& s);  // a copy, value semantics
template <>
inline int64_t load(const Slot& s) {
  return s.i;
}
template <>
inline bool load(const Slot& s) {
  return s.i != 0;
}
template <>
inline double load(const Slot& s) {
  return s.f;
}
template <>
inline Str load(const Slot& s) {
  return Str::share(s.s);
}
template <>
inline ObjRef load(const Slot& s) {
  return ObjRef::share(s.o);
}
template <>
inline AggRef load(const Slot& s) {
  return AggRef::adopt(aggCopy(s.a));
}
template <>
inline VarRef load(const Slot& s) {
  return VarRef::share(s.v);
}

template <class R>
R take(Slot& s) {  // moves out, leaving the slot empty
  if constexpr (std::is_same_v<R, Str>) {
    return Str::adopt(std::exchange(s.s, nullptr));
  } else if constexpr (std::is_same_v<R, ObjRef>) {
    return ObjRef::adopt(std::exchange(s.o, nullptr));
  } else if constexpr (std::is_same_v<R, AggRef>) {
    return AggRef::adopt(std::exchange(s.a, nullptr));
  } else if constexpr (std::is_same_v<R, VarRef>) {
    return VarRef::adopt(std::exchange(s.v, nullptr));
  } else {
    return load<R>(s);
  }
}

template <class R>
void put(Slot& s, R v) {
  if constexpr (std::is_same_v<R, int64_t>) {
    s.i = v;
  } else if constexpr (std::is_same_v<R, bool>) {
    s.i = v ? 1 : 0;
  } else if constexpr (std::is_same_v<R, double>) {
    s.f = v;
  } else if constexpr (std::is_same_v<R, Str>) {
    strRelease(s.s);
    s.s = v.take();
  } else if constexpr (std::is_same_v<R, ObjRef>) {
    objRelease(s.o);
    s.o = v.take();
  } else if constexpr (std::is_same_v<R, AggRef>) {
    aggRelease(s.a);
    s.a = v.take();
  } else {
    varRelease(s.v);
    s.v = v.take();
  }
}

template <class R>
struct BindOp {
  static void run(const Node* n, Frame& f, Slot& dst) { put<R>(dst, ev<R>(n, f)); }
};
inline BindFn bindFor(RK k) {
  switch (k) {
    case RK::I:
      return &BindOp<int64_t>::run;
    case RK::B:
      return &BindOp<bool>::run;
    case RK::F:
      return &BindOp<double>::run;
    case RK::S:
      return &BindOp<Str>::run;
    case RK::O:
      return &BindOp<ObjRef>::run;
    case RK::A:
      return &BindOp<AggRef>::run;
    case RK::V:
      return &BindOp<VarRef>::run;
    case RK::Void:
      break;
  }
  return nullptr;
}

// A slot value under construction, released unless handed over.
struct HeldSlot {
  Slot s{};
  Managed m;
  explicit HeldSlot(Managed kind) : m(kind) {}
  ~HeldSlot() { releaseSlot(s, m); }
  Slot release() { return std::exchange(s, Slot{}); }
};

struct ParamCode {
  ParamKind kind = ParamKind::Value;
  int slot = 0;
  Managed managed = Managed::No;
  BindFn bind = nullptr;
  Node* def = nullptr;       // default value
  AggRep* aggDef = nullptr;  // out parameters of value aggregates
};

struct RoutineCode {
  std::string name;
  const BoundRoutine* bound = nullptr;
  int slots = 0;
  int resultSlot = -1;
  bool valueParams = false;                      // no var or out parameter
  std::vector<std::pair<int, Managed>> managed;  // released at exit
  std::vector<std::pair<int, AggRep*>> valueDefaults;
  std::vector<ParamCode> params;
  std::vector<Stmt*> body;
};

struct CaseArmCode {
  const BCaseArm* arm;
  Stmt* body;
};
struct HandlerCode {
  ExcClass cls;
  const HostClass* host;  // a registered exception class, else null
  int slot;
  Stmt* body;
};

struct Stmt {
  StmtFn fn = nullptr;
  const BStmt* s = nullptr;
  Node* target = nullptr;
  Node* value = nullptr;
  Node* value2 = nullptr;
  Stmt* body0 = nullptr;
  Stmt* body1 = nullptr;
  std::vector<Stmt*> list;
  std::vector<CaseArmCode> arms;
  std::vector<HandlerCode> handlers;
  int slot = 0;
  int64_t k = 0, lo = 0, hi = 0;
  bool rangeChecked = false;
  Managed managed = Managed::No;
  AggRep* def = nullptr;
  BindFn bind = nullptr;
  SourcePos pos;
};

inline Flow run(const Stmt* s, Frame& f) {
  return s->fn(s, f);
}
inline Flow runList(const std::vector<Stmt*>& list, Frame& f) {
  for (const Stmt* s : list) {
    Flow fl = s->fn(s, f);
    if (fl != Flow::Normal) return fl;
  }
  return Flow::Normal;
}
}  // namespace xt

struct ProgramCode {
  const BoundProgram* bound = nullptr;
  // The tree's nodes and statements live in the arena, in whole blocks; the lists run their
  // destructors. The arena is declared first so that it goes last.
  NodeArena arena;
  std::vector<xt::Node*> nodes;
  std::vector<xt::Stmt*> stmts;
  std::vector<std::unique_ptr<xt::RoutineCode>> routines;
  std::unordered_map<const BoundRoutine*, xt::RoutineCode*> byBound;
  std::unordered_map<const TypeInfo*, rt::AggRep*> defaults;  // immortal
  std::vector<rt::StrRep*> literals;                          // immortal
  int globals = 0;
  std::vector<std::pair<int, rt::Managed>> globalManaged;
  std::vector<std::pair<int, rt::AggRep*>> globalDefaults;
  std::vector<xt::Stmt*> globalInit;

  ProgramCode() = default;
  ProgramCode(const ProgramCode&) = delete;
  ProgramCode& operator=(const ProgramCode&) = delete;
  ~ProgramCode() {
    for (xt::Node* n : nodes) n->~Node();
    for (xt::Stmt* s : stmts) s->~Stmt();
    for (rt::StrRep* s : literals) std::free(s);
    for (auto& [info, a] : defaults) delete a;  // items: zeros and other defaults
  }
};
namespace xt {

// ---- per run ----

// A for-in over a shared dynamic array: the loop reads the array itself, so that element
// changes are seen, until the array is resized in place (Add, Delete, Insert, Clear); the
// resize first leaves the loop a copy of what it had.
struct ForInWatch {
  const AggRep* array;
  AggRef before;  // set by the first resize
};

// The script handles of native objects, by address. A loop asks for the same few objects
// again and again (a field a query hands out each row), and a run holds a few objects: a small
// table by address holds them, and only the objects that meet one there go to the map.
class NativeIndex {
 public:
  ObjRep* find(const HostObject* o) const {
    const auto& e = table_[slot(o)];
    if (e.first == o) return e.second;
    if (others_.empty()) return nullptr;
    auto found = others_.find(o);
    return found == others_.end() ? nullptr : found->second;
  }
  void set(const HostObject* o, ObjRep* h) {
    auto& e = table_[slot(o)];
    if (e.first == o) {
      e.second = h;
    } else if (!e.first) {
      if (!others_.empty()) others_.erase(o);
      e = {o, h};
    } else {
      others_[o] = h;
    }
  }
  void erase(const HostObject* o) {
    if (auto& e = table_[slot(o)]; e.first == o)
      e = {};
    else if (!others_.empty())
      others_.erase(o);
  }
  void clear() {
    table_.fill({});
    others_.clear();
  }

 private:
  // 32: an Exec stays small enough for the allocator's per-thread cache.
  static constexpr size_t kTable = 32;
  static size_t slot(const HostObject* o) {
    const auto a = reinterpret_cast<uintptr_t>(o);
    return ((a >> 4) ^ (a >> 10)) & (kTable - 1);
  }
  std::array<std::pair<const HostObject*, ObjRep*>, kTable> table_{};
  std::unordered_map<const HostObject*, ObjRep*> others_;
};

// The per-run objects of the units (Execution::setLibrary); a run has one or two, kept in place.
class UnitLibraries {
 public:
  void add(const UnitModel* unit, void* library) {
    if (count_ < kInPlace)
      inPlace_[count_++] = {unit, library};
    else
      more_.emplace_back(unit, library);
  }
  // The one given last for the unit; null when none.
  void* find(const UnitModel* unit) const {
    void* found = nullptr;
    for (size_t k = 0; k < count_; ++k)
      if (inPlace_[k].first == unit) found = inPlace_[k].second;
    for (const auto& [u, library] : more_)
      if (u == unit) found = library;
    return found;
  }

 private:
  static constexpr size_t kInPlace = 2;
  std::array<std::pair<const UnitModel*, void*>, kInPlace> inPlace_{};
  size_t count_ = 0;
  std::vector<std::pair<const UnitModel*, void*>> more_;
};

struct Exec {
  const ProgramCode& code;
  PrintSink sink;
  RunLimits limits;
  PositionFormatter formatPos;
  SlotStack stack;
  Slot* globals = nullptr;
  Frame globalFrame{};
  std::vector<ObjRef> handling;  // exceptions of the active handlers, for "raise;"
  // Aggregates written through a non-variable base; made on first use (most runs have none).
  std::unique_ptr<std::deque<Slot>> temps;
  int ticks = kStopCheckInterval;
  bool globalsReady = false;
  int64_t limitSeconds = 0;  // the deadline as the run was given it, for the message
  // The handle table: every native object seen in the run, oldest first, and by address.
  std::vector<ObjRef> handles;
  NativeIndex byNative;
  UnitLibraries libraries;
  std::function<void(std::string_view)> onFreeError;
  std::vector<ForInWatch*> forIn;  // the running for-in loops over shared arrays, innermost last
  // The run this one is nested in (a handler compiled and ran it on the same thread): its stop
  // flag and deadline hold here too.
  Exec* outer = nullptr;
  static inline thread_local Exec* running = nullptr;

  Exec(const ProgramCode& c, PrintSink s, RunLimits l, PositionFormatter fp)
      : code(c), sink(std::move(s)), limits(l), formatPos(std::move(fp)) {
    if (!formatPos)
      formatPos = [](SourcePos pos) {
        return "line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column);
      };
    SlotStack::Mark m;
    globals = stack.alloc(static_cast<size_t>(code.globals), m);
    for (auto& [k, d] : code.globalDefaults) globals[k].a = d;
    globalFrame.slots = globals;
    globalFrame.ex = this;
    if (limits.deadlineMs) {
      int64_t left = *limits.deadlineMs - MonotonicMs();
      limitSeconds = (left + 500) / 1000;
    }
  }
  ~Exec() {
    freeOwnedObjects(*this);
    handling.clear();
    if (temps)
      for (Slot& t : *temps) releaseSlot(t, Managed::Agg);
    for (auto& [k, m] : code.globalManaged) releaseSlot(globals[k], m);
  }

  void checkLimits() {
    ticks = kStopCheckInterval;
    for (const Exec* e = this; e; e = e->outer) {
      if (e->limits.stop && e->limits.stop->load(std::memory_order_relaxed))
        throw ScriptAbort("Script stopped: server is stopping");
      if (e->limits.deadlineMs && MonotonicMs() >= *e->limits.deadlineMs)
        throw ScriptAbort("Script stopped: time limit of " + std::to_string(e->limitSeconds) +
                          " s exceeded");
    }
  }
  void tick() {
    if (--ticks <= 0) checkLimits();
  }
  // Before `a` is resized in place: the loops over it keep what they had.
  void resizing(const AggRep* a) {
    for (ForInWatch* w : forIn)
      if (w->array == a && !w->before) w->before = AggRef::adopt(aggClone(a));
  }
};

std::vector<std::string> callStackOf(const Frame& f, SourcePos pos);

[[noreturn]] void raise(Frame& f, ExcClass cls, std::u16string_view message, SourcePos pos);
// ERangeError "<what>N out of range L..H".
[[noreturn]] void raiseRange(Frame& f, std::u16string_view what, int64_t v, int64_t lo, int64_t hi,
                             SourcePos pos);

inline Frame* upFrame(Frame& f, int hops) {
  Frame* fr = &f;
  for (int k = hops; k > 0; --k) fr = fr->up;
  return fr;
}

inline Slot* varSlot(const Node* n, Frame& f) {
  Slot* s = &upFrame(f, n->hops)->slots[n->slot];
  return n->byRef ? s->ref : s;
}

// `member` names what was asked of the object, for the author of a nil access.
inline ObjRep& objectOf(const Node* n, Frame& f, ObjRef& hold, std::u16string_view member) {
  hold = evO(n, f);
  if (!hold) {
    std::string cls = !n->e             ? excClassName(ExcClass::Exception)
                      : n->e->type.info ? n->e->type.info->name
                                        : excClassName(n->e->type.cls);
    std::u16string text = u"Object reference is nil (" + std::u16string(cls.begin(), cls.end()) +
                          u"." + std::u16string(member) + u")";
    raise(f, ExcClass::EScriptError, text, n->pos);
  }
  return *hold;
}

// The aggregate a node yields, read in place when it is a variable chain.
inline AggRep* aggBorrow(const Node* n, Frame& f, AggRef& hold) {
  if (n->readPlace) return n->readPlace(n, f, false)->a;
  hold = evA(n, f);
  return hold.get();
}
inline StrRep* strBorrow(const Node* n, Frame& f, Str& hold) {
  if (n->readPlace) return n->readPlace(n, f, false)->s;
  hold = evS(n, f);
  return hold.rep();
}
// Keeps a value read in place while later operands run script code that may free it.
inline StrRep* keep(Str& hold, StrRep* s) {
  if (!hold.rep()) hold = Str::share(s);
  return hold.rep();
}
inline AggRep* keep(AggRef& hold, AggRep* a) {
  if (!hold) hold = AggRef::adopt(aggCopy(a));  // a pinned block is copied, not shared
  return hold.get();
}
inline std::u16string_view viewOf(StrRep* s) {
  return s ? std::u16string_view(s->units(), s->len) : std::u16string_view();
}

// ---- host functions (ScriptNative.cpp) ----

// The evaluator of a host function call returning kind k (Void for procedures).
RawFn nativeFn(RK k);
// Free / Destroy of a host object, and Assigned (False for nil and freed objects).
void hostFree(const Node* n, Frame& f);
void freeAndNil(const Node* n, Frame& f);
bool hostAssigned(const Node* n, Frame& f);
// The handle of a native object (one per object and run); nil for nullptr. `registered` is
// the class the signature promises.
ObjRef wrapHost(Frame& f, HostObject* o, Ownership own, const HostClass* registered, SourcePos pos);

// ---- Variants (ScriptVariant.cpp) ----

VarKind kindOf(const VarRep* v);
const char16_t* kindName(VarKind k);
VarRef varInt(int64_t i);
VarRef varFloat(double x);
VarRef varBool(bool b);
VarRef varStr(Str s);
VarRef varObj(ObjRef o);  // nil becomes Null
bool isNumeric(VarKind k);
double numOf(const VarRep* v);  // Integer or Float
// Conversions out of a Variant: EConvertError for a bad text, EVariantError otherwise.
[[noreturn]] void cannotConvert(Frame& f, VarKind k, std::u16string_view to, SourcePos pos);
int64_t varToInt(const VarRep* v, Frame& f, SourcePos pos);
double varToFloat(const VarRep* v, Frame& f, SourcePos pos);
bool varToBool(const VarRep* v, Frame& f, SourcePos pos);
Str varToStr(const VarRep* v, Frame& f, SourcePos pos);
ObjRef varToObj(const VarRep* v, ExcClass target, Frame& f, SourcePos pos);
// Script number text (trimmed of units <= 32); false when malformed or out of range.
bool parseIntText(std::u16string_view s, int64_t& out);
bool parseFloatText(std::u16string_view s, double& out);
// Class tests: every built-in exception class descends directly from Exception.
bool classFits(ExcClass actual, ExcClass target);
ObjRef checkedCast(ObjRef o, ExcClass target, Frame& f, SourcePos pos);  // EInvalidCast
// Variant op Variant: arithmetic gives a Variant, comparisons and Boolean logic a Boolean.
VarRef varArithOf(BinaryOp op, const VarRep* a, const VarRep* b, Frame& f, SourcePos pos);
bool varLogicOf(BinaryOp op, const VarRep* a, const VarRep* b, Frame& f, SourcePos pos);

}  // namespace xt
}  // namespace morvanta::ds
