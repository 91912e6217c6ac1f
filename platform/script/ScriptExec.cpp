// Executor: the node functions of the executable tree, its builder and the Execution API.
// Over 1,500 lines on purpose: the builder takes the address of every node function template,
// so both live in one translation unit; Variant conversions are in ScriptVariant.cpp.
#include "platform/script/ScriptExec.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "platform/rtl/Clock.h"
#include "platform/script/ScriptCode.h"
#include "platform/script/ScriptFloatText.h"

namespace morvanta::ds {

using namespace rt;
using namespace xt;

namespace xt {

// The default collation: plain code unit order, independent of any locale. The callers here look
// only at the sign of the result.
static int codeUnitCompare(const char16_t* a, size_t aLen, const char16_t* b, size_t bLen) {
  int c = std::u16string_view(a, aLen).compare(std::u16string_view(b, bLen));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
// One collation for the whole process, atomic because setCollation may replace it while another
// thread compares. Only the ordering operators on strings and the array sort use it; equality,
// case ranges and "in" lists compare code units directly.
std::atomic<CollateFn> gCollate{&codeUnitCompare};

// Nested script calls on this thread, counted across executions: a run started from within another
// run goes on counting from the outer one's depth, as both use the same stack.
static thread_local int tDepth = 0;
// Zero means not looked up yet; stackLow then asks findStackLow once per thread.
static thread_local uintptr_t tStackLow = 0;  // lowest usable address of this thread's stack

[[gnu::noinline]] static uintptr_t findStackLow() {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  // 1 and not 0 when the system gives no answer: the lookup is then not repeated at each call, and
  // the depth limit remains as the working guard.
  tStackLow = addr ? reinterpret_cast<uintptr_t>(addr) : 1;
  return tStackLow;
}
static inline uintptr_t stackLow() {
  uintptr_t low = tStackLow;
  return low ? low : findStackLow();
}

// Throws an exception made by the engine itself. The object is adopted before its message and call
// stack are built, so a failed allocation there still frees it. engineMade makes Execution::run
// add the position to the text the host sees.
[[noreturn]] void raise(Frame& f, ExcClass cls, std::u16string_view message, SourcePos pos) {
  auto* o = new ObjRep;
  ObjRef obj = ObjRef::adopt(o);
  o->cls = cls;
  o->message = Str::make(message);
  o->engineMade = true;
  o->pos = pos;
  o->callStack = callStackOf(f, pos);
  throw ScriptThrow{std::move(obj)};
}

// "what" brings its own trailing space. Index 5 into a dynamic array of 3 elements reads "Index 5
// out of range 0..2"; for an empty one the bounds read 0..-1.
[[noreturn]] void raiseRange(Frame& f, std::u16string_view what, int64_t v, int64_t lo, int64_t hi,
                             SourcePos pos) {
  raise(f, ExcClass::ERangeError,
        std::u16string(what) + intText16(v) + u" out of range " + intText16(lo) + u".." +
            intText16(hi),
        pos);
}

// ---- variables, elements, fields ----

template <class R>
struct ConstOp {
  // The builder stores the constant in the node: k for ordinals, sets and Booleans, fk for floats,
  // sk for strings. The remaining kinds yield an empty reference. The empty string has a null sk,
  // as literal() makes no block for it.
  static R run(const Node* n, Frame&) {
    if constexpr (std::is_same_v<R, int64_t>) {
      return n->k;
    } else if constexpr (std::is_same_v<R, bool>) {
      return n->k != 0;
    } else if constexpr (std::is_same_v<R, double>) {
      return n->fk;
    } else if constexpr (std::is_same_v<R, Str>) {
      return Str::adopt(n->sk);  // immortal: no count
    } else {
      return R();
    }
  }
};

template <class R>
struct VarLocal {
  static R run(const Node* n, Frame& f) { return load<R>(f.slots[n->slot]); }
};
template <class R>
struct VarAny {
  static R run(const Node* n, Frame& f) { return load<R>(*varSlot(n, f)); }
};
// A variable's slot does not lie inside an array or record, so there is no block to pin and the
// flag is ignored.
Slot* placeVar(const Node* n, Frame& f, bool) {
  return varSlot(n, f);
}
Slot* placeLocal(const Node* n, Frame& f, bool) {
  return &f.slots[n->slot];
}

inline Slot* itemOf(const Node* n, Frame& f, AggRep* a, int64_t i) {
  // k is the low bound: 0 for dynamic arrays, the declared one for static arrays. With bounds
  // 5..7, index 6 gives items[1], while 8 fails because 8 - 5 is not below the count of 3. A nil
  // array counts as empty, so each index raises before the block is touched.
  int64_t lo = n->k;
  int64_t count = a ? static_cast<int64_t>(a->items.size()) : 0;
  if (i < lo || i - lo >= count) raiseRange(f, u"Index ", i, lo, lo + count - 1, n->pos);
  return &a->items[static_cast<size_t>(i - lo)];
}

// The base of a write: a variable chain, or a value no variable holds (kept for the run).
inline Slot* basePlace(const Node* base, Frame& f, bool pin) {
  if (base->place) return base->place(base, f, pin);
  AggRef value = evA(base, f);
  auto& temps = f.ex->temps;
  // A deque, because growing it at the end leaves the earlier slots at their addresses, and those
  // may still be in use as var arguments.
  if (!temps) temps = std::make_unique<std::deque<Slot>>();
  Slot& held = temps->emplace_back();
  held.a = value.take();
  return &held;
}
// Copy on write for records and static arrays: their block may be shared with other variables or
// be the default of the type, so it is made this slot's own before the write. Dynamic arrays are
// references and are written where they lie. pin marks a block whose inside is about to be passed
// as a var argument.
inline AggRep* writable(const Node* n, Slot* base, bool pin) {
  if (!n->valueAgg) return base->a;
  AggRep* a = aggUnshare(base->a);
  if (pin) a->pinned = true;
  return a;
}

// The index first: evaluating it may resize the array.
Slot* placeIndex(const Node* n, Frame& f, bool pin) {
  int64_t i = evI(n->b, f);
  Slot* base = basePlace(n->a, f, pin);
  return itemOf(n, f, writable(n, base, pin), i);
}
// A local array, or a var parameter of this routine (byRef), indexed by a local.
inline Slot* localArray(const Node* n, Frame& f) {
  Slot* s = &f.slots[n->slot];
  return n->byRef ? s->ref : s;
}
// For a local array and a local index nothing has to be evaluated, so nothing can resize the array
// between reading the index and using it.
Slot* placeIndexLL(const Node* n, Frame& f, bool pin) {
  int64_t i = f.slots[n->slot2].i;
  return itemOf(n, f, writable(n, localArray(n, f), pin), i);
}
// The reading counterpart of placeIndex: it does not unshare, so looking at an element of a shared
// static array copies nothing. The builder sets it only when the base has a readPlace too, which
// means the whole chain starts at a variable and needs no hold.
Slot* readIndex(const Node* n, Frame& f, bool) {
  int64_t i = evI(n->b, f);
  return itemOf(n, f, n->a->readPlace(n->a, f, false)->a, i);
}
Slot* placeField(const Node* n, Frame& f, bool pin) {
  Slot* base = basePlace(n->a, f, pin);
  return &writable(n, base, pin)->items[static_cast<size_t>(n->slot)];
}
Slot* readField(const Node* n, Frame& f, bool) {
  return &n->a->readPlace(n->a, f, false)->a->items[static_cast<size_t>(n->slot)];
}

template <class R>
struct IndexRead {
  static R run(const Node* n, Frame& f) {
    int64_t i = evI(n->b, f);
    // The base may be a temporary, such as the result of a call; hold then keeps its block alive
    // until the element has been loaded. FieldRead does the same.
    AggRef hold;
    AggRep* a = aggBorrow(n->a, f, hold);
    return load<R>(*itemOf(n, f, a, i));
  }
};
template <class R>
struct IndexInPlace {  // the array is a variable chain: read where it lies
  static R run(const Node* n, Frame& f) { return load<R>(*readIndex(n, f, false)); }
};
template <class R, bool ByRef>
struct IndexLL {  // local array, local index
  // Reads the index and the array straight from the slots; the child nodes n->a and n->b are not
  // run. ByRef follows the one reference that a var parameter's slot holds.
  static R run(const Node* n, Frame& f) {
    const Slot& arr = ByRef ? *f.slots[n->slot].ref : f.slots[n->slot];
    return load<R>(*itemOf(n, f, arr.a, f.slots[n->slot2].i));
  }
};
template <class R>
using IndexLocal = IndexLL<R, false>;
template <class R>
using IndexRefLocal = IndexLL<R, true>;
template <class R>
struct FieldRead {
  static R run(const Node* n, Frame& f) {
    AggRef hold;
    AggRep* a = aggBorrow(n->a, f, hold);
    return load<R>(a->items[static_cast<size_t>(n->slot)]);
  }
};

// ---- calls ----

struct FrameScope {
  Exec& ex;
  const RoutineCode& rc;
  SlotStack::Mark mark;
  Slot* slots;
  // Slots of records and static arrays start with the shared default of their type, without a
  // count. The first write to such a slot makes a copy through writable().
  FrameScope(Exec& e, const RoutineCode& r) : ex(e), rc(r) {
    slots = ex.stack.alloc(static_cast<size_t>(r.slots), mark);
    for (auto& [k, d] : r.valueDefaults) slots[k].a = d;
  }
  // Var and out parameters are not in rc.managed, as their slots hold an address and no value. A
  // managed result slot is in it, so the caller has to take the result while the scope still
  // exists.
  ~FrameScope() {
    for (auto& [k, m] : rc.managed) releaseSlot(slots[k], m);
    ex.stack.release(mark);
  }
};

// Gives a slot the initial value of its type. def is set only for records and static arrays; it is
// the immortal default, so no reference is counted for it.
void resetSlot(Slot& s, Managed m, AggRep* def) {
  releaseSlot(s, m);
  if (def) s.a = def;
}

// A var argument inside a block: the block is held for the call. An element of a dynamic array
// may move when the array is resized, so it is passed as a copy and written back afterwards
// while the array still has that index; otherwise the write is lost.
struct HeldArg {
  AggRep* block = nullptr;
  // An index and not an address: after a resize the element may lie elsewhere, and the index is
  // what the write-back can still check.
  size_t index = 0;
  Managed m = Managed::No;
  bool copied = false;
  Slot copy{};
};
struct HeldArgs {
  std::vector<HeldArg> list;
  explicit HeldArgs(size_t n) { list.reserve(n); }  // no reallocation: copies are passed by address
  HeldArgs(const HeldArgs&) = delete;
  HeldArgs& operator=(const HeldArgs&) = delete;
  // Runs when the call returns and also when it throws, so writes made before an exception are
  // kept. Going backwards, the first of two arguments that name the same element is written last
  // and wins.
  ~HeldArgs() {
    for (size_t k = list.size(); k-- > 0;) {
      HeldArg& h = list[k];
      if (h.copied) {
        auto& items = h.block->items;
        if (h.index < items.size()) {
          // The copy owns its reference, so it moves into the element without another count. Only
          // the value it replaces is released.
          releaseSlot(items[h.index], h.m);
          items[h.index] = h.copy;
        } else {
          releaseSlot(h.copy, h.m);
        }
      }
      aggUnhold(h.block);
    }
  }
};

// The builder uses this test to choose HeldCallOp, and bindArgs uses it to choose heldPlace, which
// in turn tells these three functions apart. A new place function for something inside a block has
// to be added in both.
bool inBlock(const Node* arg) {
  return arg->place == &placeIndex || arg->place == &placeIndexLL || arg->place == &placeField;
}

// The slot of a var argument that is an element or a field, held in `held` for the call.
Slot* heldPlace(const Node* n, Frame& f, const ParamCode& p, HeldArgs& held) {
  // Evaluates the index before the base, as placeIndex does, and notes the block with its index in
  // the list instead of returning a bare address. The block is made writable first, so that the
  // hold is on the copy that will receive the writes.
  AggRep* a;
  size_t index;
  if (n->place == &placeField) {
    a = writable(n, basePlace(n->a, f, true), true);
    index = static_cast<size_t>(n->slot);
  } else {
    int64_t i;
    Slot* base;
    if (n->place == &placeIndexLL) {
      i = f.slots[n->slot2].i;
      base = localArray(n, f);
    } else {
      i = evI(n->b, f);
      base = basePlace(n->a, f, true);
    }
    a = writable(n, base, true);
    // Turns the checked address back into a position in items: index 7 of an array starting at 5
    // becomes 2.
    index = static_cast<size_t>(itemOf(n, f, a, i) - a->items.data());
  }
  // The block's hold count has a fixed maximum. It is tested before aggHold, so the count stays in
  // range and the script gets an ordinary exception.
  if (a->holds == kMaxHolds)
    raise(f, ExcClass::EStackOverflow, u"Too many var arguments into one array or record", n->pos);
  aggHold(a);
  HeldArg& h = held.list.emplace_back();
  h.block = a;
  h.index = index;
  Slot* target = &a->items[index];
  // The element itself is reset, and before the copy is taken, so the routine sees the default
  // both in its parameter and when it reads the array directly.
  if (p.kind == ParamKind::Out) resetSlot(*target, p.managed, p.aggDef);
  if (n->valueAgg) return target;  // records and static arrays never resize
  h.m = p.managed;
  h.copy = *target;
  if (h.m == Managed::Agg)
    h.copy.a = aggCopy(h.copy.a);
  else
    retainSlot(h.copy, h.m);
  // Set only once the copy is complete. If copying throws, the destructor finds false here and
  // just drops the hold, leaving the element as it was.
  h.copied = true;
  return &h.copy;
}

void bindArgs(const Node* call, Frame& f, Slot* slots, HeldArgs* held = nullptr) {
  const RoutineCode& rc = *call->routine;
  size_t given = call->args.size();
  // With value parameters only and no argument left out, each argument can be stored directly in
  // its slot without looking at the parameter's kind.
  if (rc.valueParams && given == rc.params.size()) {  // the common case
    for (size_t k = 0; k < given; ++k)
      call->args[k]->store(call->args[k], f, slots[rc.params[k].slot]);
    return;
  }
  for (size_t k = 0; k < rc.params.size(); ++k) {
    const ParamCode& p = rc.params[k];
    if (k >= given) {
      // A left out argument. The default expression belongs to the routine, so the same node
      // serves each call that omits the argument.
      p.bind(p.def, f, slots[p.slot]);  // bound by the default's own type
    } else if (p.kind == ParamKind::Var || p.kind == ParamKind::Out) {
      const Node* arg = call->args[k];
      if (held && inBlock(arg)) {
        slots[p.slot].ref = heldPlace(arg, f, p, *held);
        continue;
      }
      // A whole variable passes the address of its own slot. An expression without a place gets a
      // slot in temps, which outlives the call, so the parameter has something to write to.
      Slot* target = basePlace(arg, f, true);
      slots[p.slot].ref = target;
      if (p.kind == ParamKind::Out) resetSlot(*target, p.managed, p.aggDef);
    } else {
      call->args[k]->store(call->args[k], f, slots[p.slot]);
    }
  }
}

// Checks both limits before the body starts and raises them in the caller's frame, so the position
// is that of the call. The depth limit bounds recursion; the headroom test covers stacks that run
// out earlier, for example through deeply nested expressions or on a thread with a small stack.
void enter(Frame& callee, SourcePos pos, Frame& caller) {
  if (tDepth >= kMaxCallDepth)
    raise(caller, ExcClass::EStackOverflow,
          u"Call depth limit of " + intText16(kMaxCallDepth) + u" reached", pos);
  // The frame's own address: a local's may lie on a sanitizer's separate stack.
  if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stackLow() + kMinStackHeadroom)
    raise(caller, ExcClass::EStackOverflow, u"Stack space exhausted", pos);
  callee.ex->tick();
  ++tDepth;
  // A destructor, because script exceptions pass through here as C++ exceptions. Without it a
  // caught one would leave the depth too high for the rest of the thread's life.
  struct Leave {
    ~Leave() { --tDepth; }
  } leave;
  // The returned Flow is dropped: Exit has done its work once the routine's statements have
  // stopped.
  runList(callee.routine->body, callee);
}

template <class R>
struct CallOp {
  // The general call. Arguments are evaluated in the caller's frame f but stored in the new slots,
  // so the callee's frame is not current until enter(). The result is taken in the return
  // statement, before scope releases the slots.
  static R run(const Node* n, Frame& f) {
    const RoutineCode& rc = *n->routine;
    FrameScope scope(*f.ex, rc);
    Frame callee{scope.slots, upFrame(f, n->hops), &f, &rc, n->pos, f.ex};
    bindArgs(n, f, scope.slots);
    enter(callee, n->pos, f);
    if constexpr (!std::is_void_v<R>) return take<R>(scope.slots[rc.resultSlot]);
  }
};
// Kept out of line, as is stackExhausted, so that building the message does not enlarge the
// inlined call path, whose stack frame is repeated at each level of recursion.
[[gnu::noinline, gnu::cold]] void callTooDeep(Frame& caller, SourcePos pos) {
  raise(caller, ExcClass::EStackOverflow,
        u"Call depth limit of " + intText16(kMaxCallDepth) + u" reached", pos);
}
[[gnu::noinline, gnu::cold]] void stackExhausted(Frame& caller, SourcePos pos) {
  raise(caller, ExcClass::EStackOverflow, u"Stack space exhausted", pos);
}
[[gnu::noinline]] void limitsDue(Exec& ex) {
  ex.checkLimits();
}

// The common call: every parameter by value and given. Frame, arguments and entry inline, so
// that only the arguments and the routine's statements are called through their pointers.
// Plain: no slot of the frame to preset at entry or release at exit.
template <class R, bool Plain>
struct ValueCallOp {
  static R run(const Node* n, Frame& f) {
    const RoutineCode& rc = *n->routine;
    Exec& ex = *f.ex;
    struct Scope {
      Exec& ex;
      const RoutineCode& rc;
      SlotStack::Mark mark;
      Slot* slots;
      ~Scope() {
        if constexpr (!Plain)
          for (auto& [k, m] : rc.managed) releaseSlot(slots[k], m);
        ex.stack.release(mark);
      }
    } scope{ex, rc, {}, nullptr};
    Slot* slots = scope.slots = ex.stack.alloc(static_cast<size_t>(rc.slots), scope.mark);
    if constexpr (!Plain)
      for (auto& [k, d] : rc.valueDefaults) slots[k].a = d;
    const ParamCode* param = rc.params.data();
    // Arguments and parameters are walked side by side without a bounds test. This relies on the
    // builder, which chooses this function only when valueCall() has found equal counts and no var
    // or out parameter.
    for (const Node* a : n->args) {
      Slot& dst = slots[(param++)->slot];
      // Integers are evaluated directly into the slot, which saves the call through the store
      // pointer.
      if (a->kind == RK::I)
        dst.i = evI(a, f);
      else
        a->store(a, f, dst);
    }
    Frame callee{slots, upFrame(f, n->hops), &f, &rc, n->pos, &ex};
    if (tDepth >= kMaxCallDepth) [[unlikely]]
      callTooDeep(f, n->pos);
    if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stackLow() + kMinStackHeadroom)
        [[unlikely]]
      stackExhausted(f, n->pos);
    // Counts a tick inline. The limits themselves are looked at only when the counter runs out, so
    // a call normally costs one decrement here.
    if (--ex.ticks <= 0) [[unlikely]]
      limitsDue(ex);
    ++tDepth;
    struct Leave {
      ~Leave() { --tDepth; }
    } leave;
    runList(rc.body, callee);
    if constexpr (!std::is_void_v<R>) return take<R>(slots[rc.resultSlot]);
  }
};
template <class R>
using PlainCallOp = ValueCallOp<R, true>;
template <class R>
using ManagedCallOp = ValueCallOp<R, false>;

// A call with a var argument that is an element or a field.
template <class R>
struct HeldCallOp {
  static R run(const Node* n, Frame& f) {
    const RoutineCode& rc = *n->routine;
    FrameScope scope(*f.ex, rc);
    // Declared after scope and so destroyed first. The result has been taken by then, so the
    // write-back does not change what the call returns.
    HeldArgs held(n->args.size());  // written back before the frame goes
    Frame callee{scope.slots, upFrame(f, n->hops), &f, &rc, n->pos, f.ex};
    bindArgs(n, f, scope.slots, &held);
    enter(callee, n->pos, f);
    if constexpr (!std::is_void_v<R>) return take<R>(scope.slots[rc.resultSlot]);
  }
};

// ---- Integer and ordinal operators ----

template <BinaryOp Op>
inline int64_t intOp(int64_t a, int64_t b, const Node* n, Frame& f) {
  // Only the two dividing operators have the zero test; for the others it is not even compiled in.
  if constexpr (Op == BinaryOp::IntDiv || Op == BinaryOp::Mod)
    if (b == 0) raise(f, ExcClass::EDivByZero, u"Division by zero", n->pos);
  return intArith<Op>(a, b);
}
template <BinaryOp Op, class T>
inline bool cmpOp(const T& a, const T& b) {
  // Plain C++ comparison. For floats this means that with a NaN on either side only "<>" is true.
  // The last return is for operators that are no comparison and are not used with this function.
  if constexpr (Op == BinaryOp::Equal) return a == b;
  if constexpr (Op == BinaryOp::NotEqual) return a != b;
  if constexpr (Op == BinaryOp::Less) return a < b;
  if constexpr (Op == BinaryOp::LessEqual) return a <= b;
  if constexpr (Op == BinaryOp::Greater) return a > b;
  if constexpr (Op == BinaryOp::GreaterEqual) return a >= b;
  return false;
}

// Operand shapes: any, local op const, local op local, any op const, any op local, and an
// element of a local array (kElemLocal) or of a var parameter (kRefElemLocal) op local.
enum Shape { kAny, kLocalConst, kLocalLocal, kAnyConst, kAnyLocal, kElemLocal, kRefElemLocal };
template <int S>
inline void operands(const Node* n, Frame& f, int64_t& x, int64_t& y) {
  // The shape says where both operands lie, so locals and constants are read without calling an
  // evaluator. Each shape uses only the fields the builder filled for it: slot for a local on the
  // left, slot2 for a local on the right, k for a constant on the right.
  if constexpr (S == kAny) {
    x = evI(n->a, f);
    y = evI(n->b, f);
  } else if constexpr (S == kLocalConst) {
    x = f.slots[n->slot].i;
    y = n->k;
  } else if constexpr (S == kLocalLocal) {
    x = f.slots[n->slot].i;
    y = f.slots[n->slot2].i;
  } else if constexpr (S == kAnyConst) {
    x = evI(n->a, f);
    y = n->k;
  } else if constexpr (S == kAnyLocal) {
    x = evI(n->a, f);
    y = f.slots[n->slot2].i;
  } else {
    // The left operand is an index node with slots of its own: array and index come from n->a, and
    // only the right operand comes from n.
    x = IndexLL<int64_t, S == kRefElemLocal>::run(n->a, f);
    y = f.slots[n->slot2].i;
  }
}
template <BinaryOp Op, int S>
struct IntBin {
  static int64_t run(const Node* n, Frame& f) {
    int64_t x, y;
    operands<S>(n, f, x, y);
    return intOp<Op>(x, y, n, f);
  }
};
template <BinaryOp Op, int S>
struct IntCmp {
  static bool run(const Node* n, Frame& f) {
    int64_t x, y;
    operands<S>(n, f, x, y);
    return cmpOp<Op>(x, y);
  }
};
template <int S>
RawFn intCmpFn(BinaryOp op) {
  // The addresses returned here also serve as marks: the builder compares a node's fn with them to
  // recognise a condition it can run inline in an if or a scan loop.
  switch (op) {
#define MV_CMP(O)   \
  case BinaryOp::O: \
    return raw<bool>(&IntCmp<BinaryOp::O, S>::run);
    MV_CMP(Equal)
    MV_CMP(NotEqual)
    MV_CMP(Less)
    MV_CMP(LessEqual)
    MV_CMP(Greater)
    MV_CMP(GreaterEqual)
#undef MV_CMP
    default:
      // Null for an operator that is no comparison. Such a result matches no usable node in the
      // shape tests.
      return nullptr;
  }
}
template <int S>
RawFn intBinFn(BinaryOp op) {
  switch (op) {
#define MV_INT(O)   \
  case BinaryOp::O: \
    return raw<int64_t>(&IntBin<BinaryOp::O, S>::run);
    MV_INT(Add)
    MV_INT(Subtract)
    MV_INT(Multiply)
    MV_INT(IntDiv)
    MV_INT(Mod)
    MV_INT(Shl)
    MV_INT(Shr)
    MV_INT(And)
    MV_INT(Or)
    MV_INT(Xor)
#undef MV_INT
    default:
      // Whatever is not arithmetic is looked up as a comparison, so the builder can ask one
      // function for both.
      return intCmpFn<S>(op);
  }
}

// A set is a mask of 64 bits in which member k is bit k. [0, 2] is 5 and [2] is 4, so their
// difference is 5 and not 4, which leaves 1, the set [0]. The default case is the intersection.
int64_t setOp(const Node* n, Frame& f) {
  uint64_t a = static_cast<uint64_t>(evI(n->a, f));
  uint64_t b = static_cast<uint64_t>(evI(n->b, f));
  switch (n->e->bop) {
    case BinaryOp::Add:
      return static_cast<int64_t>(a | b);
    case BinaryOp::Subtract:
      return static_cast<int64_t>(a & ~b);
    default:
      return static_cast<int64_t>(a & b);
  }
}
bool setCmp(const Node* n, Frame& f) {
  uint64_t a = static_cast<uint64_t>(evI(n->a, f));
  uint64_t b = static_cast<uint64_t>(evI(n->b, f));
  switch (n->e->bop) {
    case BinaryOp::Equal:
      return a == b;
    case BinaryOp::NotEqual:
      return a != b;
    case BinaryOp::LessEqual:
      // "a <= b" asks whether a is a subset of b: no bit of a may be missing from b. With a = 1
      // and b = 5 nothing is left over, so it holds. The strict forms also require the two to
      // differ.
      return (a & ~b) == 0;
    case BinaryOp::GreaterEqual:
      return (b & ~a) == 0;
    case BinaryOp::Less:
      return a != b && (a & ~b) == 0;
    default:
      return a != b && (b & ~a) == 0;
  }
}

int64_t intNot(const Node* n, Frame& f) {
  return ~evI(n->a, f);
}
int64_t intNeg(const Node* n, Frame& f) {
  return wrapNeg(evI(n->a, f));
}
int64_t intSame(const Node* n, Frame& f) {
  return evI(n->a, f);
}
double fltNeg(const Node* n, Frame& f) {
  return -evF(n->a, f);
}
double fltSame(const Node* n, Frame& f) {
  return evF(n->a, f);
}
bool boolNot(const Node* n, Frame& f) {
  return !evB(n->a, f);
}
double intToFloat(const Node* n, Frame& f) {
  // Exact up to 2^53 in magnitude; larger Integers may be rounded, since a double has no more bits
  // for them.
  return static_cast<double>(evI(n->a, f));
}

// ---- Float, Boolean, String, object operators ----

template <BinaryOp Op>
struct FltBin {
  static double run(const Node* n, Frame& f) {
    double a = evF(n->a, f);
    double b = evF(n->b, f);
    if constexpr (Op == BinaryOp::Add) return a + b;
    if constexpr (Op == BinaryOp::Subtract) return a - b;
    if constexpr (Op == BinaryOp::Multiply) return a * b;
    // Negative zero compares equal to 0 and raises as well, so a division here does not produce an
    // infinity from a zero divisor.
    if (b == 0) raise(f, ExcClass::EZeroDivide, u"Floating point division by zero", n->pos);
    return a / b;
  }
};
template <BinaryOp Op>
struct FltCmp {
  static bool run(const Node* n, Frame& f) {
    double a = evF(n->a, f);
    return cmpOp<Op>(a, evF(n->b, f));
  }
};
template <BinaryOp Op>
struct BoolBin {
  static bool run(const Node* n, Frame& f) {
    // And and Or stop at the left operand when it decides the result, so a call on the right may
    // not run. Xor and the comparisons evaluate both sides.
    if constexpr (Op == BinaryOp::And) return evB(n->a, f) && evB(n->b, f);
    if constexpr (Op == BinaryOp::Or) return evB(n->a, f) || evB(n->b, f);
    bool a = evB(n->a, f);
    bool b = evB(n->b, f);
    if constexpr (Op == BinaryOp::Xor) return a != b;
    return cmpOp<Op>(a, b);
  }
};
template <BinaryOp Op>
struct StrCmp {
  static bool run(const Node* n, Frame& f) {
    Str ha, hb;
    StrRep* a = strBorrow(n->a, f, ha);
    // a is only borrowed from its variable. If the right operand runs a routine, that routine may
    // assign to the variable and free the text, so a reference is taken first.
    if (n->holdFirst) a = keep(ha, a);
    StrRep* b = strBorrow(n->b, f, hb);
    // Equality is by code units and skips the collation. Two strings that the collation ranks
    // alike can therefore be "<=" and ">=" each other and still be unequal.
    if constexpr (Op == BinaryOp::Equal) return viewOf(a) == viewOf(b);
    if constexpr (Op == BinaryOp::NotEqual) return viewOf(a) != viewOf(b);
    std::u16string_view x = viewOf(a), y = viewOf(b);
    int c = gCollate.load(std::memory_order_relaxed)(x.data(), x.size(), y.data(), y.size());
    return cmpOp<Op>(c, 0);
  }
};
// The left operand is appended to in place when this expression owns it alone.
Str strConcat(const Node* n, Frame& f) {
  Str a = evS(n->a, f);
  Str hb;
  StrRep* b = strBorrow(n->b, f, hb);
  if (!b) return a;
  StrRep* r = a.take();
  // Another holder exists, so the text is copied to a new block with room for both parts. In a + b
  // + c the first step makes that block, and the second finds itself the sole owner and appends in
  // place, without another full copy.
  if (r && r->refs != 1) {
    StrRep* c = strAlloc(r->len + b->len);
    std::memcpy(c->units(), r->units(), r->len * sizeof(char16_t));
    c->len = r->len;
    strRelease(r);
    r = c;
  }
  strAppend(r, b->units(), b->len);
  return Str::adopt(r);
}
template <bool Equal>
struct ObjCmp {
  static bool run(const Node* n, Frame& f) {
    // Both operands are held while they are compared, so a temporary on the left cannot be freed
    // and its address reused for the object on the right.
    ObjRef a = evO(n->a, f);
    ObjRef b = evO(n->b, f);
    return (a.get() == b.get()) == Equal;
  }
};
template <bool Equal>
struct AggCmp {  // dynamic arrays: identity
  static bool run(const Node* n, Frame& f) {
    AggRef a = evA(n->a, f);
    AggRef b = evA(n->b, f);
    return (a.get() == b.get()) == Equal;
  }
};

template <template <BinaryOp> class Op, class R>
RawFn cmpFn(BinaryOp op) {
  switch (op) {
    case BinaryOp::Equal:
      return raw<R>(&Op<BinaryOp::Equal>::run);
    case BinaryOp::NotEqual:
      return raw<R>(&Op<BinaryOp::NotEqual>::run);
    case BinaryOp::Less:
      return raw<R>(&Op<BinaryOp::Less>::run);
    case BinaryOp::LessEqual:
      return raw<R>(&Op<BinaryOp::LessEqual>::run);
    case BinaryOp::Greater:
      return raw<R>(&Op<BinaryOp::Greater>::run);
    case BinaryOp::GreaterEqual:
      return raw<R>(&Op<BinaryOp::GreaterEqual>::run);
    default:
      return nullptr;
  }
}

VarRef varArith(const Node* n, Frame& f) {
  VarRef a = evV(n->a, f);
  VarRef b = evV(n->b, f);
  return varArithOf(n->e->bop, a.get(), b.get(), f, n->pos);
}
bool varLogic(const Node* n, Frame& f) {
  VarRef a = evV(n->a, f);
  VarRef b = evV(n->b, f);
  return varLogicOf(n->e->bop, a.get(), b.get(), f, n->pos);
}

VarRef varNeg(const Node* n, Frame& f) {
  VarRef a = evV(n->a, f);
  // Only Integer and Float Variants can be negated. A string is not read as a number here, even if
  // it looks like one; it raises the conversion error.
  if (kindOf(a.get()) == VarKind::Integer) return varInt(wrapNeg(a->i));
  if (kindOf(a.get()) == VarKind::Float) return varFloat(-a->f);
  cannotConvert(f, kindOf(a.get()), u"Float", n->pos);
}

VarRef varNot(const Node* n, Frame& f) {
  VarRef a = evV(n->a, f);
  // The kind held at run time decides: an Integer gives the bitwise complement, so "not 5" is -6,
  // while a Boolean gives the logical opposite.
  if (kindOf(a.get()) == VarKind::Integer) return varInt(~a->i);
  if (kindOf(a.get()) == VarKind::Boolean) return varBool(a->i == 0);
  cannotConvert(f, kindOf(a.get()), u"Boolean", n->pos);
}

template <class R>
struct ToVariant {  // R: the operand's evaluator type
  static VarRef run(const Node* n, Frame& f) {
    R x = ev<R>(n->a, f);
    if constexpr (std::is_same_v<R, int64_t>) return varInt(x);
    if constexpr (std::is_same_v<R, bool>) return varBool(x);
    if constexpr (std::is_same_v<R, double>) return varFloat(x);
    if constexpr (std::is_same_v<R, Str>) return varStr(std::move(x));
    if constexpr (std::is_same_v<R, ObjRef>) return varObj(std::move(x));
    if constexpr (std::is_same_v<R, VarRef>) return x;
    return {};
  }
};
template <class R>
struct FromVariant {  // R: the result's evaluator type
  static R run(const Node* n, Frame& f) {
    VarRef v = evV(n->a, f);
    if constexpr (std::is_same_v<R, int64_t>) return varToInt(v.get(), f, n->pos);
    if constexpr (std::is_same_v<R, bool>) return varToBool(v.get(), f, n->pos);
    if constexpr (std::is_same_v<R, double>) return varToFloat(v.get(), f, n->pos);
    if constexpr (std::is_same_v<R, Str>) return varToStr(v.get(), f, n->pos);
    if constexpr (std::is_same_v<R, ObjRef>) return varToObj(v.get(), n->e->type.cls, f, n->pos);
    if constexpr (std::is_same_v<R, VarRef>) return v;
    return R();
  }
};
template <class R>
struct SameValue {
  static R run(const Node* n, Frame& f) { return ev<R>(n->a, f); }
};
int64_t boolToInt(const Node* n, Frame& f) {
  return evB(n->a, f) ? 1 : 0;
}
bool intToBool(const Node* n, Frame& f) {
  return evI(n->a, f) != 0;
}

// ---- objects and classes ----

ObjRef newException(const Node* n, Frame& f) {
  // The message is evaluated before the object is allocated, so an error in it leaves nothing
  // behind. The object gets no position here; stRaise fills it in at the first raise.
  Str message = evS(n->a, f);
  auto* o = new ObjRep;
  o->cls = n->e->type.cls;
  if (n->e->type.info) o->host = n->e->type.info->host;
  o->message = std::move(message);
  return ObjRef::adopt(o);
}
Str excMessage(const Node* n, Frame& f) {
  ObjRef hold;
  return objectOf(n->a, f, hold, u"Message").message;
}
Str excClassNameOf(const Node* n, Frame& f) {
  ObjRef hold;
  ObjRep& o = objectOf(n->a, f, hold, u"ClassName");
  // Classes supplied by the host go by the host's own name, the built-in exceptions by the name of
  // their enum value.
  return ascii(o.host ? o.host->name : excClassName(o.cls));
}
bool classNameIs(const Node* n, Frame& f) {
  ObjRef hold;
  ObjRep& o = objectOf(n->args[0], f, hold, u"ClassNameIs");
  Str hold2;
  std::u16string_view name = viewOf(strBorrow(n->args[1], f, hold2));
  std::string_view cls = o.host ? std::string_view(o.host->name) : excClassName(o.cls);
  // Folds only A to Z, so the result does not depend on a locale. The lengths are compared first,
  // which lets the loop index both texts with the same k.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  if (name.size() != cls.size()) return false;
  for (size_t k = 0; k < cls.size(); ++k)
    if (lower(static_cast<unsigned char>(cls[k])) != lower(name[k])) return false;
  return true;
}
bool isClass(const Node* n, Frame& f) {
  ObjRef o = evO(n->a, f);
  // nil is an instance of no class, so the result is false and not an error. A host class also
  // accepts its descendants.
  if (n->e->host) return o && hostDescends(o->host, n->e->host);
  return o && classFits(o->cls, n->e->cls);
}
ObjRef asClass(const Node* n, Frame& f) {
  const HostClass* target = n->e->type.info ? n->e->type.info->host : nullptr;
  if (!target) return checkedCast(evO(n->a, f), n->e->type.cls, f, n->pos);
  ObjRef o = evO(n->a, f);
  // nil passes a cast to any host class unchanged.
  if (!o) return o;
  // A handle can outlive the native object behind it. This is tested before the class, so that a
  // freed object is reported as freed and not as a wrong class.
  if (o->native && !o->alive())
    raise(f, ExcClass::EScriptError,
          u"Object of class \"" + toUtf16(o->host->name) + u"\" has been freed", n->pos);
  if (!hostDescends(o->host, target))
    raise(f, ExcClass::EInvalidCast,
          u"Invalid class cast: " + toUtf16(o->host ? o->host->name : excClassName(o->cls)) +
              u" is not a " + toUtf16(target->name),
          n->pos);
  return o;
}

// ---- ordinals, sets, membership ----

int64_t ordinalCheck(const Node* n, Frame& f) {
  int64_t v = evI(n->a, f);
  if (v < n->lo || v > n->hi) raiseRange(f, u"Value ", v, n->lo, n->hi, n->pos);
  return v;
}
int64_t setLiteral(const Node* n, Frame& f) {
  uint64_t mask = static_cast<uint64_t>(n->k);
  // The constant members are already in k. The rest come as pairs of low and high, where a null
  // high marks a single member.
  for (size_t k = 0; k < n->args.size(); k += 2) {
    int64_t lo = evI(n->args[k], f);
    int64_t hi = n->args[k + 1] ? evI(n->args[k + 1], f) : lo;
    // Clamped to the 64 bits of the mask: 60..70 sets bits 60 to 63, and the shift count stays
    // valid. A range whose low end is above its high end adds nothing.
    for (int64_t m = std::max<int64_t>(lo, 0); m <= std::min<int64_t>(hi, 63); ++m)
      mask |= uint64_t{1} << m;
  }
  return static_cast<int64_t>(mask);
}
bool inSet(const Node* n, Frame& f) {
  int64_t v = evI(n->a, f);
  auto mask = static_cast<uint64_t>(evI(n->b, f));
  // A value outside 0..63 is simply not a member. The range test has to come before the shift,
  // which is undefined for such counts.
  return v >= 0 && v < 64 && ((mask >> v) & 1) != 0;
}
bool inListInt(const Node* n, Frame& f) {
  int64_t v = evI(n->a, f);
  // Constant ranges are tried first, so the elements that need evaluation run only when none of
  // them matches, and only up to the first hit.
  for (auto& r : n->e->ranges)
    if (r.lo <= v && v <= r.hi) return true;
  for (size_t k = 0; k < n->args.size(); k += 2) {
    int64_t lo = evI(n->args[k], f);
    int64_t hi = n->args[k + 1] ? evI(n->args[k + 1], f) : lo;
    if (lo <= v && v <= hi) return true;
  }
  return false;
}
bool inListStr(const Node* n, Frame& f) {
  Str hv;
  StrRep* s = strBorrow(n->a, f, hv);
  if (n->holdFirst) s = keep(hv, s);
  std::u16string_view v = viewOf(s);
  // Ranges compare whole strings by code units: 'a'..'c' contains 'bz' but not 'cz', because 'cz'
  // sorts after 'c'.
  for (auto& r : n->e->ranges)
    if (std::u16string_view(r.slo) <= v && v <= std::u16string_view(r.shi)) return true;
  for (size_t k = 0; k < n->args.size(); k += 2) {
    Str lo = evS(n->args[k], f);
    Str hi = n->args[k + 1] ? evS(n->args[k + 1], f) : lo;
    if (lo.view() <= v && v <= hi.view()) return true;
  }
  return false;
}

bool slotsEqual(const Slot& a, const Slot& b, Type t) {
  switch (t.base) {
    case BaseType::Float:
      return a.f == b.f;
    case BaseType::String:
      return viewOf(a.s) == viewOf(b.s);
    case BaseType::Boolean:
      return (a.i != 0) == (b.i != 0);
    case BaseType::Variant: {
      VarKind ka = kindOf(a.v), kb = kindOf(b.v);
      // Two Integers are compared exactly; as soon as one side is a Float both are compared as
      // floats, so 1 equals 1.0. Any other pair of different kinds is unequal: the string '1' does
      // not match the number 1.
      if (isNumeric(ka) && isNumeric(kb))
        return ka == VarKind::Integer && kb == VarKind::Integer ? a.v->i == b.v->i
                                                                : numOf(a.v) == numOf(b.v);
      if (ka != kb) return false;
      if (ka == VarKind::String) return a.v->s.view() == b.v->s.view();
      if (ka == VarKind::Boolean) return (a.v->i != 0) == (b.v->i != 0);
      if (ka == VarKind::Object) return a.v->o == b.v->o;
      return true;
    }
    default:
      return a.i == b.i;  // ordinals, sets; objects and arrays by identity
  }
}
int64_t indexIn(const Node* arrNode, const Node* valNode, BindFn bind, Frame& f) {
  Type elem = arrNode->e->type.info->element;
  // The value is evaluated into a held slot before the array is borrowed, since evaluating it may
  // run a routine that resizes or replaces the array. HeldSlot releases it on each way out. A nil
  // array gives -1, like a value that is not found.
  HeldSlot x(managedKind(elem));
  bind(valNode, f, x.s);
  AggRef hold;
  AggRep* a = aggBorrow(arrNode, f, hold);
  if (!a) return -1;
  for (size_t k = 0; k < a->items.size(); ++k)
    if (slotsEqual(a->items[k], x.s, elem)) return static_cast<int64_t>(k);
  return -1;
}
bool inArray(const Node* n, Frame& f) {
  return indexIn(n->b, n->a, n->bind, f) >= 0;
}

// ---- strings ----

Str strIndexRead(const Node* n, Frame& f) {
  Str hs;
  StrRep* s = strBorrow(n->a, f, hs);
  if (n->holdFirst) s = keep(hs, s);
  int64_t i = evI(n->b, f);
  // Strings count from 1, so index 3 reads unit 2. The empty string has no block and a length of
  // 0; each index then raises before s is used.
  int64_t len = s ? s->len : 0;
  if (i < 1 || i > len) raiseRange(f, u"String index ", i, 1, len, n->pos);
  return Str::make(s->units() + (i - 1), 1);
}
[[noreturn]] void notAChar(Frame& f, size_t len, SourcePos pos) {
  raise(f, ExcClass::ERangeError,
        u"Character expected, string of length " + intText16(static_cast<int64_t>(len)) + u" given",
        pos);
}

// Slices of at most 100 ms, so a stop or the deadline ends a long sleep early.
void sleepMs(const Node* n, Frame& f) {
  // The limits are looked at before each slice: 250 ms become slices of 100, 100 and 50. The check
  // after the loop covers the last slice, and also a sleep of zero or less, which does not wait at
  // all.
  for (int64_t left = evI(n->args[0], f); left > 0; left -= 100) {
    f.ex->checkLimits();
    SleepMs(std::min<int64_t>(left, 100));
  }
  f.ex->checkLimits();
}
Str intToStr(const Node* n, Frame& f) {
  return intStr(evI(n->args[0], f));
}
Str floatToStr(const Node* n, Frame& f) {
  return Str::make(floatToText(evF(n->args[0], f)));
}
// Copy(s, i[, n]): i below 1 counts from 1; anything out of range gives ''.
Str copyStr(const Node* n, Frame& f) {
  Str hs;
  StrRep* s = strBorrow(n->args[0], f, hs);
  if (n->holdFirst) s = keep(hs, s);
  int64_t i = evI(n->args[1], f);
  // Without a count, the largest Integer stands for "to the end". Copy('hello', 2, 3) has 4 units
  // left from position 2, takes the smaller of 3 and 4, and gives 'ell'. The sum of i and cnt is
  // not formed, as it could overflow.
  int64_t cnt = n->args.size() > 2 ? evI(n->args[2], f) : INT64_MAX;
  if (i < 1) i = 1;
  int64_t len = s ? s->len : 0;
  if (i > len || cnt <= 0) return {};
  int64_t take = std::min(cnt, len - i + 1);
  // The whole string is wanted, so its block is shared instead of copied.
  if (i == 1 && take == len) return Str::share(s);
  return Str::make(s->units() + (i - 1), static_cast<size_t>(take));
}
Str chrOf(const Node* n, Frame& f) {
  int64_t v = evI(n->args[0], f);
  // The result is one UTF-16 unit, so characters above 0xFFFF cannot be made by a single call.
  if (v < 0 || v > 0xFFFF) raiseRange(f, u"Value ", v, 0, 0xFFFF, n->pos);
  char16_t c = static_cast<char16_t>(v);
  return Str::make(&c, 1);
}
int64_t ordStr(const Node* n, Frame& f) {
  Str hs;
  StrRep* s = strBorrow(n->args[0], f, hs);
  size_t len = s ? s->len : 0;
  if (len != 1) notAChar(f, len, n->pos);
  return s->units()[0];
}
template <int Which>  // 0 Length, 1 Low, 2 High
struct LengthOf {
  static int64_t run(const Node* n, Frame& f) {
    const Node* a = n->args[0];
    if (a->e->type.base == BaseType::Array) {
      const TypeInfo& info = *a->e->type.info;
      // The bounds of a static array come from its type; the argument is not evaluated for Low and
      // High. A dynamic array always starts at 0, and an empty or nil one has High -1.
      if (!info.dynamic && Which != 0) return Which == 1 ? info.low : info.high;
      AggRef hold;
      AggRep* r = aggBorrow(a, f, hold);
      auto cnt = static_cast<int64_t>(r ? r->items.size() : 0);
      return Which == 0 ? cnt : Which == 1 ? 0 : cnt - 1;
    }
    // Strings start at 1, which makes High and Length the same number.
    if (Which == 1) return 1;
    Str hs;
    StrRep* s = strBorrow(a, f, hs);
    return s ? s->len : 0;
  }
};

Str textOf(const Node* n, Frame& f) {
  switch (n->kind) {
    case RK::I:
      return intStr(evI(n, f));
    case RK::F:
      return Str::make(floatToText(evF(n, f)));
    case RK::B:
      return Str::make(evB(n, f) ? u"True" : u"False");
    case RK::V: {
      VarRef v = evV(n, f);
      return varToStr(v.get(), f, n->pos);
    }
    case RK::S:
      return evS(n, f);
    default:
      // Objects and arrays have no text form here and give an empty string.
      return {};
  }
}
template <bool Line>
struct PrintOp {
  static void run(const Node* n, Frame& f) {
    // The argument is evaluated even when no sink is set, so its side effects and errors do not
    // depend on whether somebody reads the output.
    Str s = n->args.empty() ? Str() : textOf(n->args[0], f);
    Exec& ex = *f.ex;
    if (!ex.sink) return;
    if (Line) {
      // The line and its end go to the sink in one call, so the sink gets them as one piece.
      std::u16string out(s.view());
      out += u'\n';
      ex.sink(out);
    } else {
      ex.sink(s.view());
    }
  }
};

// ---- arrays ----

AggRep* newArray(const TypeInfo* info) {
  auto* a = new AggRep;
  a->info = info;
  return a;
}
AggRep* ensureArray(Slot* s, const TypeInfo* info) {
  if (!s->a) s->a = newArray(info);
  return s->a;
}

void setLengthRec(Slot& s, Type t, const int64_t* lens, size_t dims, const ProgramCode& code) {
  // A negative length counts as 0.
  auto n = static_cast<size_t>(std::max<int64_t>(lens[0], 0));
  if (!s.a) {
    s.a = newArray(t.info);
  } else if (s.a->refs != 1) {
    AggRep* c = aggClone(s.a);  // another reference keeps the old contents
    aggRelease(s.a);
    s.a = c;
  }
  Type elem = t.info->element;
  auto& items = s.a->items;
  size_t old = items.size();
  Managed m = managedKind(elem);
  // Slots are plain data without a destructor: values beyond the new length have to be released
  // before the vector drops them.
  for (size_t j = n; j < old; ++j) releaseSlot(items[j], m);
  items.resize(n, Slot{});
  if (isValueAggregate(elem)) {
    AggRep* def = code.defaults.at(elem.info);  // built for every element type
    // New records and static arrays share the default of their type until they are written. Other
    // new elements stay zeroed, which is 0, '' or nil.
    for (size_t j = old; j < n; ++j) items[j].a = def;
  }
  // The remaining lengths apply to each element, the ones kept as well as the new ones.
  // SetLength(a, 2, 3) makes the outer array 2 long and then calls itself with 3 for both rows.
  if (dims > 1)
    for (auto& item : items) setLengthRec(item, elem, lens + 1, dims - 1, code);
}
void setLength(const Node* n, Frame& f) {
  int64_t lens[64];
  size_t dims = std::min<size_t>(n->args.size() - 1, 64);
  // The lengths are evaluated before the place of the target is taken, because evaluating them may
  // move that place.
  for (size_t k = 0; k < dims; ++k) lens[k] = evI(n->args[k + 1], f);
  const Node* target = n->args[0];
  Slot* s = basePlace(target, f, false);
  if (target->e->type.base == BaseType::String) {
    auto len = static_cast<size_t>(std::max<int64_t>(lens[0], 0));
    size_t old = s->s ? s->s->len : 0;
    if (len == old) return;
    // A changed string always goes to a new block, so other holders of the old text keep it.
    // Length 0 is stored as a null pointer, the form the empty string has throughout; added units
    // are zero.
    StrRep* r = len ? strAlloc(len) : nullptr;
    if (r) {
      size_t keep = std::min(len, old);
      if (keep) std::memcpy(r->units(), s->s->units(), keep * sizeof(char16_t));
      std::fill(r->units() + keep, r->units() + len, u'\0');
      r->len = static_cast<uint32_t>(len);
    }
    strRelease(s->s);
    s->s = r;
    return;
  }
  setLengthRec(*s, target->e->type, lens, dims, f.ex->code);
}

AggRef copyArray(const Node* n, Frame& f) {
  AggRef hold;
  AggRep* a = aggBorrow(n->args[0], f, hold);
  // Taken before the index and the count are evaluated, as a routine called there may replace the
  // array.
  if (n->holdFirst) a = keep(hold, a);
  int64_t i = n->args.size() > 1 ? evI(n->args[1], f) : 0;
  int64_t cnt = n->args.size() > 2 ? evI(n->args[2], f) : INT64_MAX;
  AggRep* out = newArray(n->e->type.info);
  // Owned from the start, so an exception while the elements are copied frees the part already
  // built.
  AggRef result = AggRef::adopt(out);
  if (!a) return result;
  auto len = static_cast<int64_t>(a->items.size());
  if (i < 0) i = 0;
  if (i >= len || cnt <= 0) return result;
  // Compares before adding, because i + cnt would overflow for a count of INT64_MAX. With 5
  // elements, i = 3 and cnt = 10, only 2 are left and the end is 5.
  int64_t end = cnt > len - i ? len : i + cnt;
  Managed m = managedKind(a->info->element);
  for (int64_t k = i; k < end; ++k) {
    Slot s = a->items[static_cast<size_t>(k)];
    // The slot has been copied bit by bit and now needs a reference of its own. Nested records and
    // arrays go through aggCopy, other kinds just count.
    if (m == Managed::Agg)
      s.a = aggCopy(s.a);
    else
      retainSlot(s, m);
    out->items.push_back(s);
  }
  return result;
}

void arrAdd(const Node* n, Frame& f) {
  const TypeInfo* info = n->args[0]->e->type.info;
  // The value is evaluated first and held, since it may itself change the array. If a later step
  // raises, HeldSlot releases it; release() hands it over to the array.
  HeldSlot x(managedKind(info->element));
  n->bind(n->args[1], f, x.s);
  Slot* s = basePlace(n->args[0], f, false);
  // Called before the block changes, so that a for-in loop running over this array can keep the
  // elements it started with. Insert, Delete and Clear do the same.
  if (s->a) f.ex->resizing(s->a);
  ensureArray(s, info)->items.push_back(x.release());
}
int64_t arrIndexOf(const Node* n, Frame& f) {
  return indexIn(n->args[0], n->args[1], n->bind, f);
}
void arrDelete(const Node* n, Frame& f) {
  int64_t i = evI(n->args[1], f);
  int64_t cnt = n->args.size() > 2 ? evI(n->args[2], f) : 1;
  Slot* s = basePlace(n->args[0], f, false);
  auto len = static_cast<int64_t>(s->a ? s->a->items.size() : 0);
  // The first index must exist, but the count may reach past the end: deleting 10 from index 3 of
  // 5 elements removes 3 and 4. A nil array has length 0 and raises here, before it is used below.
  if (i < 0 || i >= len || cnt < 0) raiseRange(f, u"Index ", i, 0, len - 1, n->pos);
  f.ex->resizing(s->a);
  auto& items = s->a->items;
  int64_t end = cnt > len - i ? len : i + cnt;
  Managed m = managedKind(s->a->info->element);
  for (int64_t k = i; k < end; ++k) releaseSlot(items[static_cast<size_t>(k)], m);
  items.erase(items.begin() + i, items.begin() + end);
}
void arrInsert(const Node* n, Frame& f) {
  const TypeInfo* info = n->args[0]->e->type.info;
  int64_t i = evI(n->args[1], f);
  HeldSlot x(managedKind(info->element));
  n->bind(n->args[2], f, x.s);
  Slot* s = basePlace(n->args[0], f, false);
  auto len = static_cast<int64_t>(s->a ? s->a->items.size() : 0);
  // An index equal to the length is allowed and appends.
  if (i < 0 || i > len) raiseRange(f, u"Index ", i, 0, len, n->pos);
  if (s->a) f.ex->resizing(s->a);
  auto& items = ensureArray(s, info)->items;
  items.insert(items.begin() + i, x.release());
}
void arrClear(const Node* n, Frame& f) {
  Slot* s = basePlace(n->args[0], f, false);
  if (!s->a) return;
  f.ex->resizing(s->a);
  // Empties the block itself, so other variables that refer to the same array see it empty too.
  // SetLength, by contrast, detaches a shared array first.
  aggFreeItems(s->a);
  s->a->items.clear();
}
void arrReverse(const Node* n, Frame& f) {
  Slot* s = basePlace(n->args[0], f, false);
  // Slots are moved as plain data and each value still has one place, so no reference counts
  // change. The same holds for the sort below.
  if (s->a) std::reverse(s->a->items.begin(), s->a->items.end());
}
void arrSort(const Node* n, Frame& f) {
  Slot* s = basePlace(n->args[0], f, false);
  if (!s->a) return;
  auto& items = s->a->items;
  switch (s->a->info->element.base) {
    case BaseType::Float:
      std::stable_sort(items.begin(), items.end(),
                       [](const Slot& a, const Slot& b) { return a.f < b.f; });
      break;
    case BaseType::String: {
      // Loaded once, so a collation set by another thread in the middle of the sort cannot mix two
      // orders in one pass.
      CollateFn c = gCollate.load(std::memory_order_relaxed);
      std::stable_sort(items.begin(), items.end(), [c](const Slot& a, const Slot& b) {
        std::u16string_view x = viewOf(a.s), y = viewOf(b.s);
        return c(x.data(), x.size(), y.data(), y.size()) < 0;
      });
      break;
    }
    default:
      std::stable_sort(items.begin(), items.end(),
                       [](const Slot& a, const Slot& b) { return a.i < b.i; });
      break;
  }
}

AggRef arrayLiteral(const Node* n, Frame& f) {
  auto* a = new AggRep;
  AggRef result = AggRef::adopt(a);
  a->info = n->e->type.info;
  // With the space reserved, push_back does not allocate, so a value just released from its
  // HeldSlot cannot be lost on the way.
  a->items.reserve(n->args.size());
  Managed m = managedKind(a->info->element);
  for (const Node* item : n->args) {
    HeldSlot x(m);
    n->bind(item, f, x.s);
    a->items.push_back(x.release());
  }
  return result;
}

// ---- statements ----

Flow stBlock(const Stmt* s, Frame& f) {
  return runList(s->list, f);
}
Flow stNothing(const Stmt*, Frame&) {
  return Flow::Normal;
}

template <class R>
struct AssignOp {
  static Flow run(const Stmt* s, Frame& f) {
    R v = ev<R>(s->value, f);  // the value first: it may resize an array the target lies in
    put<R>(*s->target->place(s->target, f, false), std::move(v));
    return Flow::Normal;
  }
};
template <bool ByRef>
Flow stAssignElemInt(const Stmt* s, Frame& f) {  // a[i] := Integer, a local array and index
  int64_t v = evI(s->value, f);
  const Node* t = s->target;
  const Slot& arr = ByRef ? *f.slots[t->slot].ref : f.slots[t->slot];
  // Writes without unsharing. That is right only because assign() chooses this function for
  // dynamic arrays alone, which are references; a static array takes the general path.
  itemOf(t, f, arr.a, f.slots[t->slot2].i)->i = v;
  return Flow::Normal;
}
template <class R>
struct AssignLocal {
  static Flow run(const Stmt* s, Frame& f) {
    put<R>(f.slots[s->slot], ev<R>(s->value, f));
    return Flow::Normal;
  }
};
template <bool ByRef>
Flow stAssignLocalElemInt(const Stmt* s, Frame& f) {  // v := a[i], all three local Integers
  f.slots[s->slot].i = IndexLL<int64_t, ByRef>::run(s->value, f);
  return Flow::Normal;
}
// "s := s + x": appends in place.
Flow stAppendSelf(const Stmt* s, Frame& f) {
  Str hold;
  // Only the right operand is evaluated. The left one is known to be the target itself, as
  // assign() has compared the two variables.
  StrRep* tail = strBorrow(s->value->b, f, hold);
  Slot* p = s->target->place(s->target, f, false);
  // Here the tail is the very block that is about to grow. The extra reference keeps the source
  // alive while strAppend replaces or extends the target.
  if (tail && tail == p->s) hold = Str::share(tail);  // "s := s + s"
  if (tail) strAppend(p->s, tail->units(), tail->len);
  return Flow::Normal;
}
Flow stAssignMessage(const Stmt* s, Frame& f) {
  Str m = evS(s->value, f);
  ObjRef hold;
  ObjRep& o = objectOf(s->target->a, f, hold, u"Message");
  o.message = std::move(m);
  o.original = nullptr;  // the script's text wins over the host's exception
  return Flow::Normal;
}
Flow stAssignStrIndex(const Stmt* s, Frame& f) {
  Str c = evS(s->value, f);
  const Node* t = s->target;
  int64_t i = evI(t->b, f);
  Slot* p = basePlace(t->a, f, false);
  int64_t len = p->s ? p->s->len : 0;
  if (i < 1 || i > len) raiseRange(f, u"String index ", i, 1, len, t->pos);
  if (c.size() != 1) notAChar(f, c.size(), s->pos);
  // The block may be shared with other strings, so it becomes this variable's own before one unit
  // is overwritten. All checks come earlier, so a failing assignment leaves the text untouched.
  strUnshare(p->s);
  p->s->units()[i - 1] = c.data()[0];
  return Flow::Normal;
}

Flow stInit(const Stmt* s, Frame& f) {
  // Runs each time control reaches the declaration, so a variable declared in a loop body starts
  // anew on each pass.
  resetSlot(*s->target->place(s->target, f, false), s->managed, s->def);
  return Flow::Normal;
}
template <class R>
struct EvalOp {
  static Flow run(const Stmt* s, Frame& f) {
    (void)ev<R>(s->value, f);
    return Flow::Normal;
  }
};
Flow stEvalVoid(const Stmt* s, Frame& f) {
  ev<void>(s->value, f);
  return Flow::Normal;
}

Flow stIf(const Stmt* s, Frame& f) {
  if (evB(s->value, f)) return run(s->body0, f);
  return s->body1 ? run(s->body1, f) : Flow::Normal;
}
Flow stIfList(const Stmt* s, Frame& f) {  // "if c then begin ... end" without else
  return evB(s->value, f) ? runList(s->body0->list, f) : Flow::Normal;
}

// "if local op constant" and "if local op local" on Integers: the comparison inline.
template <BinaryOp Op, int S>
struct IfIntCmp {
  static Flow run(const Stmt* s, Frame& f) {
    int64_t x, y;
    operands<S>(s->value, f, x, y);
    // The condition node is not called; operands() reads its fields directly. xt::run is written
    // out because the plain name would find this struct's own run.
    if (cmpOp<Op>(x, y)) return xt::run(s->body0, f);
    return s->body1 ? xt::run(s->body1, f) : Flow::Normal;
  }
};
template <int S>
StmtFn ifIntCmpFn(BinaryOp op) {
  switch (op) {
#define MV_IF(O)    \
  case BinaryOp::O: \
    return &IfIntCmp<BinaryOp::O, S>::run;
    MV_IF(Equal)
    MV_IF(NotEqual)
    MV_IF(Less)
    MV_IF(LessEqual)
    MV_IF(Greater)
    MV_IF(GreaterEqual)
#undef MV_IF
    default:
      return nullptr;
  }
}

Flow stCase(const Stmt* s, Frame& f) {
  if (s->value->kind == RK::S) {
    Str hv;
    std::u16string_view v = viewOf(strBorrow(s->value, f, hv));
    // Arms are tried in source order and the first match wins, so an earlier arm hides a later one
    // that overlaps it. Strings compare by code units, like the ranges of an "in" list.
    for (auto& arm : s->arms)
      for (auto& r : arm.arm->ranges)
        if (std::u16string_view(r.slo) <= v && v <= std::u16string_view(r.shi))
          return run(arm.body, f);
  } else {
    int64_t v = s->value->kind == RK::B ? evB(s->value, f) : evI(s->value, f);
    for (auto& arm : s->arms)
      for (auto& r : arm.arm->ranges)
        if (r.lo <= v && v <= r.hi) return run(arm.body, f);
  }
  return s->body1 ? run(s->body1, f) : Flow::Normal;
}

// Integer for loops; Local: the variable is a plain local of this frame.
template <bool Local, bool Down>
struct ForOp {
  static Flow run(const Stmt* s, Frame& f) {
    // Both bounds are evaluated once, before the first pass; changing them in the body has no
    // effect on the loop.
    int64_t from = evI(s->value, f);
    int64_t to = evI(s->value2, f);
    // An empty range leaves the loop variable as it was.
    if (Down ? from < to : from > to) return Flow::Normal;
    Exec& ex = *f.ex;
    const Stmt* body = s->body0;
    // The counter is separate from the script's variable and is written to it at the start of each
    // pass, so an assignment in the body does not change the number of passes.
    for (int64_t i = from;; Down ? --i : ++i) {
      Slot* v = Local ? &f.slots[s->slot] : s->target->place(s->target, f, false);
      v->i = i;
      Flow fl = body->fn(body, f);
      if (fl == Flow::Break) break;
      if (fl == Flow::Exit) return fl;
      // Tested before stepping. A loop up to the largest Integer then ends without overflowing i.
      // Flow::Continue needs no branch above, as going on from here is what it asks for.
      if (i == to) break;
      if (--ex.ticks <= 0) ex.checkLimits();
    }
    return Flow::Normal;
  }
};

Flow stForInArray(const Stmt* s, Frame& f) {
  AggRef items = evA(s->value, f);  // evaluated once
  if (!items) return Flow::Normal;
  // A dynamic array that another name shares may change under the loop: its elements are read
  // as the loop reaches them, and a resize leaves the loop the elements it had.
  ForInWatch watch{items.get(), {}};
  Exec& ex = *f.ex;
  // A count of 1 means that only this loop holds the array, so no script code can resize it and no
  // watch is needed. Records and static arrays are unshared on write, which leaves the block held
  // here unchanged.
  const bool watched = !isValueAggregate(s->value->e->type) && items->refs != 1;
  struct Unwatch {
    Exec* ex;
    ~Unwatch() {
      if (ex) ex->forIn.pop_back();
    }
  } unwatch{watched ? &ex : nullptr};
  if (watched) ex.forIn.push_back(&watch);
  Managed m = managedKind(items->info->element);
  // The number of passes is fixed here; elements added by the body are not visited.
  const size_t count = items->items.size();
  for (size_t k = 0; k < count; ++k) {
    Slot* v = s->target->place(s->target, f, false);
    // watch.before holds the old elements once the array has been resized under the loop. Until
    // then the elements are read live, so a changed value at a later index is seen.
    Slot item = (watch.before ? watch.before : items)->items[k];
    // The new value gets its reference before the old value of the variable is released. Both may
    // be the same object, and releasing first could free it.
    if (m == Managed::Agg)
      item.a = aggCopy(item.a);
    else
      retainSlot(item, m);
    releaseSlot(*v, m);
    *v = item;
    Flow fl = run(s->body0, f);
    if (fl == Flow::Break) break;
    if (fl == Flow::Exit) return fl;
    ex.tick();
  }
  return Flow::Normal;
}
Flow stForInString(const Stmt* s, Frame& f) {
  // The loop holds its own reference, so assigning to the string variable in the body does not
  // affect it. Each pass yields one UTF-16 unit.
  Str str = evS(s->value, f);
  for (size_t k = 0; k < str.size(); ++k) {
    Str unit = Str::make(str.data() + k, 1);
    put<Str>(*s->target->place(s->target, f, false), std::move(unit));
    Flow fl = run(s->body0, f);
    if (fl == Flow::Break) break;
    if (fl == Flow::Exit) return fl;
    f.ex->tick();
  }
  return Flow::Normal;
}
Flow stForInSet(const Stmt* s, Frame& f) {
  // The mask is a copy taken at the start, and members come in ascending order. Changes to the set
  // in the body do not show in the loop.
  auto mask = static_cast<uint64_t>(evI(s->value, f));
  for (int k = 0; k < 64; ++k) {
    if (((mask >> k) & 1) == 0) continue;
    s->target->place(s->target, f, false)->i = k;
    Flow fl = run(s->body0, f);
    if (fl == Flow::Break) break;
    if (fl == Flow::Exit) return fl;
    f.ex->tick();
  }
  return Flow::Normal;
}

Flow stWhile(const Stmt* s, Frame& f) {
  while (evB(s->value, f)) {
    Flow fl = run(s->body0, f);
    if (fl == Flow::Break) return Flow::Normal;
    if (fl == Flow::Exit) return fl;
    // Each pass counts a tick, which lets the limits end a loop whose condition stays true. A
    // Continue from the body arrives here like a normal end.
    f.ex->tick();
  }
  return Flow::Normal;
}
// The same with a begin..end body, run here rather than through its block.
Flow stWhileList(const Stmt* s, Frame& f) {
  const std::vector<Stmt*>& list = s->body0->list;
  while (evB(s->value, f)) {
    Flow fl = runList(list, f);
    if (fl == Flow::Break) return Flow::Normal;
    if (fl == Flow::Exit) return fl;
    f.ex->tick();
  }
  return Flow::Normal;
}
// "while c do v += k" on a local v: the scan loop of array code.
Flow stWhileStep(const Stmt* s, Frame& f) {
  // The body is known to be an stAddLocalConst statement, so its slot and constant are read here
  // and the statement itself is not run.
  const Stmt* step = s->body0;
  while (evB(s->value, f)) {
    int64_t& v = f.slots[step->slot].i;
    v = wrapAdd(v, step->k);
    f.ex->tick();
  }
  return Flow::Normal;
}
// The same with an Integer comparison of a simple shape as the condition, all in one function:
// "while a[i] < p do i += 1", the scan of partitions and searches.
template <BinaryOp Op, int S>
Flow stScan(const Stmt* s, Frame& f) {
  const Node* c = s->value;
  const Stmt* step = s->body0;
  Exec& ex = *f.ex;
  for (;;) {
    int64_t x, y;
    // The operands are read again on each round, as the step may have changed the index. Element
    // shapes are bounds checked each time, so a scan that finds no match ends in a range error at
    // the end of the array.
    operands<S>(c, f, x, y);
    if (!cmpOp<Op>(x, y)) return Flow::Normal;
    int64_t& v = f.slots[step->slot].i;
    v = wrapAdd(v, step->k);
    if (--ex.ticks <= 0) ex.checkLimits();
  }
}
template <int S>
StmtFn scanFn(BinaryOp op) {
  switch (op) {
#define MV_SCAN(O)  \
  case BinaryOp::O: \
    return &stScan<BinaryOp::O, S>;
    MV_SCAN(Equal)
    MV_SCAN(NotEqual)
    MV_SCAN(Less)
    MV_SCAN(LessEqual)
    MV_SCAN(Greater)
    MV_SCAN(GreaterEqual)
#undef MV_SCAN
    default:
      return &stWhileStep;
  }
}
// The scan loop for a condition already built, when its shape is one of the simple ones.
StmtFn scanLoop(const Node* cond) {
  // bop has a meaning only for binary expressions, so this test has to come before it is used.
  if (!cond->e || cond->e->op != EOp::Binary) return &stWhileStep;
  BinaryOp op = cond->e->bop;
  // A shape is recognised by the function the node was given. Conditions of another shape, such as
  // one with a general expression on the left, keep stWhileStep, which evaluates them through
  // their node.
  if (cond->fn == intCmpFn<kRefElemLocal>(op)) return scanFn<kRefElemLocal>(op);
  if (cond->fn == intCmpFn<kElemLocal>(op)) return scanFn<kElemLocal>(op);
  if (cond->fn == intCmpFn<kLocalLocal>(op)) return scanFn<kLocalLocal>(op);
  if (cond->fn == intCmpFn<kLocalConst>(op)) return scanFn<kLocalConst>(op);
  return &stWhileStep;
}
Flow stRepeat(const Stmt* s, Frame& f) {
  for (;;) {
    Flow fl = runList(s->list, f);
    if (fl == Flow::Break) return Flow::Normal;
    if (fl == Flow::Exit) return fl;
    // Reached after a Continue too, so the condition is tested after each pass unless the body
    // breaks or exits.
    if (evB(s->value, f)) return Flow::Normal;
    f.ex->tick();
  }
}

Flow handle(const ObjRef& obj, const Stmt* body, Frame& f) {
  auto& handling = f.ex->handling;
  // The innermost handled exception is last in the list, where a raise without an operand finds
  // it. Pop removes it however the handler ends.
  handling.push_back(obj);
  struct Pop {
    std::vector<ObjRef>& h;
    ~Pop() { h.pop_back(); }
  } pop{handling};
  return run(body, f);
}
Flow stTryExcept(const Stmt* s, Frame& f) {
  ObjRef obj;
  try {
    return run(s->body0, f);
  } catch (ScriptThrow& t) {
    // Only the object is taken out; the C++ catch block is left before a handler runs. Other C++
    // exceptions, ScriptAbort among them, are not caught, so a script cannot hold up an abort with
    // except.
    obj = std::move(t.obj);
  }
  for (auto& h : s->handlers) {
    // A handler for a host class takes descendants as well. Of the built-in classes Exception
    // takes everything, host exceptions included, while the others match only their exact class.
    // The first match in source order wins.
    if (h.host ? !hostDescends(obj->host, h.host)
               : h.cls != ExcClass::Exception && h.cls != obj->cls)
      continue;
    // A negative slot means that the handler names no variable.
    if (h.slot >= 0) put<ObjRef>(f.slots[h.slot], obj);
    return handle(obj, h.body, f);
  }
  if (s->body1) return handle(obj, s->body1, f);
  // No handler fits: the same object goes on, with the position and call stack of its first raise.
  throw ScriptThrow{std::move(obj)};
}
Flow stTryFinally(const Stmt* s, Frame& f) {
  std::exception_ptr pending;
  Flow fl = Flow::Normal;
  try {
    fl = run(s->body0, f);
  } catch (...) {
    // Catches everything, so the finally part runs for an abort too before it goes on its way.
    pending = std::current_exception();
  }
  Flow after = run(s->body1, f);  // an exception here replaces the pending one
  if (pending) std::rethrow_exception(pending);
  // A Break, Continue or Exit in the finally part replaces that of the body; otherwise the body's
  // is kept, so an Exit in the try part still leaves the routine. A pending exception has been
  // thrown on before this line.
  return after != Flow::Normal ? after : fl;
}
Flow stRaise(const Stmt* s, Frame& f) {
  // The form without an operand is valid only while a handler runs; the list must not be empty
  // here.
  if (!s->value) throw ScriptThrow{f.ex->handling.back()};
  ObjRef o = evO(s->value, f);
  if (!o) raise(f, ExcClass::EScriptError, u"Object reference is nil", s->pos);
  if (o->pos.line == 0) {
    o->pos = s->pos;
    o->callStack = callStackOf(f, s->pos);
  }
  throw ScriptThrow{std::move(o)};
}
Flow stBreak(const Stmt*, Frame&) {
  return Flow::Break;
}
Flow stContinue(const Stmt*, Frame&) {
  return Flow::Continue;
}
Flow stExit(const Stmt* s, Frame& f) {
  // Exit with a value stores it in the target, converted by the value's own bind function, before
  // the statements stop.
  if (s->value) s->bind(s->value, f, *s->target->place(s->target, f, false));
  return Flow::Exit;
}

// Compound assignment: the value first, then the place once.
Flow stCompoundInt(const Stmt* s, Frame& f) {
  int64_t x = evI(s->value, f);
  Slot* p = s->target->place(s->target, f, false);
  BinaryOp op = s->s->bop;
  if ((op == BinaryOp::IntDiv || op == BinaryOp::Mod) && x == 0)
    raise(f, ExcClass::EDivByZero, u"Division by zero", s->pos);
  int64_t r = intArith(op, p->i, x);
  // Checked before the store, so an enum variable keeps its old value when the result falls
  // outside its names.
  if (s->rangeChecked && (r < s->lo || r > s->hi))
    raiseRange(f, u"Value ", r, s->lo, s->hi, s->pos);
  p->i = r;
  return Flow::Normal;
}
// The builder also recognises this function by address: a while loop whose body is just this
// statement becomes a scan loop. Subtracting a constant arrives here too, with k negated.
Flow stAddLocalConst(const Stmt* s, Frame& f) {
  int64_t& v = f.slots[s->slot].i;
  v = wrapAdd(v, s->k);
  return Flow::Normal;
}
Flow stAddLocal(const Stmt* s, Frame& f) {
  int64_t x = evI(s->value, f);
  int64_t& v = f.slots[s->slot].i;
  v = wrapAdd(v, x);
  return Flow::Normal;
}
Flow stCompoundFloat(const Stmt* s, Frame& f) {
  double x = evF(s->value, f);
  Slot* p = s->target->place(s->target, f, false);
  switch (s->s->bop) {
    case BinaryOp::Add:
      p->f += x;
      break;
    case BinaryOp::Subtract:
      p->f -= x;
      break;
    case BinaryOp::Multiply:
      p->f *= x;
      break;
    default:
      // Raised before the target is changed; the old value stays.
      if (x == 0) raise(f, ExcClass::EZeroDivide, u"Floating point division by zero", s->pos);
      p->f /= x;
      break;
  }
  return Flow::Normal;
}
Flow stCompoundStr(const Stmt* s, Frame& f) {
  // Evaluated to a reference of its own, so "s += s" reads from a block that stays alive while the
  // target grows.
  Str x = evS(s->value, f);
  Slot* p = s->target->place(s->target, f, false);
  strAppend(p->s, x.data(), x.size());
  return Flow::Normal;
}
Flow stCompoundMessage(const Stmt* s, Frame& f) {
  Str x = evS(s->value, f);
  ObjRef hold;
  ObjRep& o = objectOf(s->target->a, f, hold, u"Message");
  StrRep* m = o.message.take();
  strAppend(m, x.data(), x.size());
  o.message = Str::adopt(m);
  o.original = nullptr;
  return Flow::Normal;
}
Flow stCompoundSet(const Stmt* s, Frame& f) {
  auto x = static_cast<uint64_t>(evI(s->value, f));
  Slot* p = s->target->place(s->target, f, false);
  auto m = static_cast<uint64_t>(p->i);
  switch (s->s->bop) {
    case BinaryOp::Add:
      m |= x;
      break;
    case BinaryOp::Subtract:
      m &= ~x;
      break;
    default:
      m &= x;
      break;
  }
  p->i = static_cast<int64_t>(m);
  return Flow::Normal;
}
Flow stCompoundVariant(const Stmt* s, Frame& f) {
  VarRef x = evV(s->value, f);
  Slot* p = s->target->place(s->target, f, false);
  // The operator works on the Variants' current kinds. Its result is complete before the old value
  // is replaced, so an error leaves the target as it was.
  VarRef r = varArithOf(s->s->bop, p->v, x.get(), f, s->pos);
  put<VarRef>(*p, std::move(r));
  return Flow::Normal;
}

std::vector<std::string> callStackOf(const Frame& f, SourcePos pos) {
  std::vector<std::string> out;
  for (const Frame* fr = &f; fr && fr->routine; fr = fr->caller) {
    out.push_back(fr->routine->name + " [" + fr->ex->formatPos(pos) + "]");
    pos = fr->callPos;
  }
  return out;
}

// ---- building the executable tree ----

template <template <class> class Op>
StmtFn pickStmt(RK k) {
  switch (k) {
    case RK::I:
      return &Op<int64_t>::run;
    case RK::B:
      return &Op<bool>::run;
    case RK::F:
      return &Op<double>::run;
    case RK::S:
      return &Op<Str>::run;
    case RK::O:
      return &Op<ObjRef>::run;
    case RK::A:
      return &Op<AggRef>::run;
    case RK::V:
      return &Op<VarRef>::run;
    case RK::Void:
      break;
  }
  return nullptr;
}

// True only for a variable whose value lies in the current frame's own slot. A var parameter is
// excluded because its slot holds a reference.
bool isLocal(const BExpr& e) {
  return e.op == EOp::Var && e.hops == 0 && !e.byRef;
}

// Turns the bound program into nodes and statements whose function pointers are chosen once, by
// type and operand shape, so that running them needs no such tests. Nodes and statements point
// back into the bound tree, which therefore has to live as long as the code.
class Builder {
 public:
  explicit Builder(ProgramCode& pc) : pc_(pc) {}

  void build(const BoundProgram& bp) {
    pc_.bound = &bp;
    // All routines get their entry before any body is built, so a call to a later routine, or to
    // the routine itself, finds its target in byBound.
    for (auto& r : bp.routines) {
      auto rc = std::make_unique<RoutineCode>();
      pc_.byBound[r.get()] = rc.get();
      pc_.routines.push_back(std::move(rc));
    }
    // setLengthRec looks up the default of an element type with at(), while a program runs and can
    // no longer add one. They are therefore made here for each array type.
    for (auto& info : bp.types)
      if (isValueAggregate(info->element)) defaultOf(info->element);
    for (auto& r : bp.routines) routine(*r, *pc_.byBound[r.get()]);
    pc_.globals = static_cast<int>(bp.globalTypes.size());
    for (size_t k = 0; k < bp.globalTypes.size(); ++k) {
      Type t = bp.globalTypes[k];
      Managed m = managedKind(t);
      if (m != Managed::No) pc_.globalManaged.emplace_back(static_cast<int>(k), m);
      if (isValueAggregate(t)) pc_.globalDefaults.emplace_back(static_cast<int>(k), defaultOf(t));
    }
    // Declarations without a value before any other statement would only reset slots that a
    // fresh run has just made with their defaults.
    size_t first = 0;
    while (first < bp.globalInit.size() && bp.globalInit[first]->op == SOp::Init) ++first;
    for (size_t k = first; k < bp.globalInit.size(); ++k)
      pc_.globalInit.push_back(stmt(*bp.globalInit[k]));
  }

 private:
  void routine(const BoundRoutine& r, RoutineCode& rc) {
    rc.name = r.name;
    rc.bound = &r;
    rc.slots = static_cast<int>(r.slotTypes.size());
    rc.resultSlot = r.resultSlot;
    // The slot of a var or out parameter holds an address into the caller's data. It must not be
    // released as a value at exit or preset at entry, so it is left out of both lists below.
    std::vector<bool> refSlot(r.slotTypes.size(), false);
    for (auto& p : r.params)
      if (p.kind == ParamKind::Var || p.kind == ParamKind::Out) refSlot[p.slot] = true;
    for (size_t k = 0; k < r.slotTypes.size(); ++k) {
      Managed m = managedKind(r.slotTypes[k]);
      if (m != Managed::No && !refSlot[k]) rc.managed.emplace_back(static_cast<int>(k), m);
    }
    for (int k : r.valueSlots)
      if (!refSlot[k]) rc.valueDefaults.emplace_back(k, defaultOf(r.slotTypes[k]));
    rc.valueParams = true;
    for (auto& p : r.params) {
      if (p.kind == ParamKind::Var || p.kind == ParamKind::Out) rc.valueParams = false;
      ParamCode pc;
      pc.kind = p.kind;
      pc.slot = p.slot;
      pc.managed = managedKind(p.type);
      pc.bind = p.defaultValue ? bindFor(rkOf(p.defaultValue->type)) : nullptr;
      pc.def = p.defaultValue ? expr(*p.defaultValue) : nullptr;
      pc.aggDef = defaultOf(p.type);
      rc.params.push_back(pc);
    }
    for (auto& s : r.body) rc.body.push_back(stmt(*s));
  }

  AggRep* defaultOf(Type t) {
    if (!isValueAggregate(t)) return nullptr;
    auto it = pc_.defaults.find(t.info);
    // One default per type, shared by each slot that starts with it.
    if (it != pc_.defaults.end()) return it->second;
    auto* a = new AggRep;
    a->refs = kImmortal;
    a->record = t.base == BaseType::Record;
    a->info = t.info;
    // A record has one item per field, a static array one per index: bounds 2..4 give 4 - 2 + 1 =
    // 3 items.
    size_t n = a->record
                   ? t.info->fields.size()
                   : static_cast<size_t>(std::max<int64_t>(t.info->high - t.info->low + 1, 0));
    a->items.assign(n, Slot{});
    // Nested records and static arrays get their defaults in turn; for other item types this is
    // null and the slot stays zeroed.
    for (size_t k = 0; k < n; ++k) a->items[k].a = defaultOf(a->itemType(k));
    pc_.defaults[t.info] = a;
    return a;
  }

  StrRep* literal(const std::u16string& s) {
    // The empty string is a null pointer everywhere, so a literal must not introduce an empty
    // block.
    if (s.empty()) return nullptr;
    StrRep* r = strAlloc(s.size());
    std::memcpy(r->units(), s.data(), s.size() * sizeof(char16_t));
    r->len = static_cast<uint32_t>(s.size());
    // Immortal, so runs on several threads can share the literal without counting references on
    // it.
    r->refs = kImmortal;
    pc_.literals.push_back(r);
    return r;
  }

  Node* make(const BExpr& e) {
    auto* n = new (pc_.arena.allocate(sizeof(Node))) Node;
    pc_.nodes.push_back(n);
    n->e = &e;
    n->pos = e.pos;
    n->kind = rkOf(e.type);
    return n;
  }
  Node* sub(const BExprPtr& p) { return p ? expr(*p) : nullptr; }

  static bool runsRoutine(const BExpr& e) {
    if (e.op == EOp::Call) return true;
    for (auto& a : e.args)
      if (a && runsRoutine(*a)) return true;
    return false;
  }
  // Whether an operand after the k-th may run a routine.
  static bool runsRoutineAfter(const BExpr& e, size_t k) {
    // Decides holdFirst: a reference to the first operand is taken only when a later one contains
    // a script call, which might reassign the variable the operand was borrowed from. In other
    // expressions the count is left alone.
    for (size_t j = k + 1; j < e.args.size(); ++j)
      if (e.args[j] && runsRoutine(*e.args[j])) return true;
    return false;
  }

  // Every parameter by value and given.
  static bool valueCall(const BExpr& call) {
    const BoundRoutine& r = *call.routine;
    if (call.args.size() != r.params.size()) return false;
    for (auto& p : r.params)
      if (p.kind == ParamKind::Var || p.kind == ParamKind::Out) return false;
    return true;
  }
  // No slot of the routine's frame is preset at entry or released at exit.
  static bool plainFrame(const BoundRoutine& r) {
    // A routine with only Integer, Float or Boolean slots has a plain frame; a single String local
    // makes it a managed one, since that slot must be released at exit.
    if (!r.valueSlots.empty()) return false;
    for (Type t : r.slotTypes)
      if (managedKind(t) != Managed::No) return false;
    return true;
  }

  Node* expr(const BExpr& e) {
    Node* n = make(e);
    RK k = n->kind;
    switch (e.op) {
      case EOp::Const:
        n->k = e.i;
        n->fk = e.f;
        if (e.type.base == BaseType::String) n->sk = literal(e.s);
        n->fn = pick<ConstOp>(k);
        break;
      case EOp::Var:
        n->slot = e.slot;
        n->hops = e.hops;
        n->byRef = e.byRef;
        // A place marks an expression that can be written to. Nodes without one are values, for
        // which basePlace makes a temporary slot.
        n->place = n->readPlace = isLocal(e) ? &placeLocal : &placeVar;
        n->fn = isLocal(e) ? pick<VarLocal>(k) : pick<VarAny>(k);
        break;
      case EOp::IntToFloat:
        n->a = sub(e.args[0]);
        n->fn = raw<double>(&intToFloat);
        break;
      case EOp::Unary:
        n->a = sub(e.args[0]);
        if (k == RK::I)
          n->fn = e.uop == UnaryOp::Not      ? raw<int64_t>(&intNot)
                  : e.uop == UnaryOp::Negate ? raw<int64_t>(&intNeg)
                                             : raw<int64_t>(&intSame);
        else if (k == RK::B)
          n->fn = e.uop == UnaryOp::Not ? raw<bool>(&boolNot) : pick<SameValue>(k);
        else if (k == RK::F)
          n->fn = e.uop == UnaryOp::Negate ? raw<double>(&fltNeg) : raw<double>(&fltSame);
        else if (k == RK::V && e.uop == UnaryOp::Negate)
          n->fn = raw<VarRef>(&varNeg);
        else if (k == RK::V && e.uop == UnaryOp::Not)
          n->fn = raw<VarRef>(&varNot);
        else
          n->fn = pick<SameValue>(k);
        break;
      case EOp::Binary:
        binary(e, n);
        break;
      case EOp::Call:
        n->routine = pc_.byBound.at(e.routine);
        n->hops = e.hops;
        for (auto& a : e.args) {
          Node* arg = sub(a);
          arg->store = bindFor(arg->kind);
          n->args.push_back(arg);
        }
        // Three steps, each overriding the one before: the general call, the faster one if each
        // parameter is by value and given, and the holding one if a var or out argument is an
        // element or a field.
        n->fn = k == RK::Void ? raw<void>(&CallOp<void>::run) : pick<CallOp>(k);
        if (valueCall(e)) {
          if (plainFrame(*e.routine))
            n->fn = k == RK::Void ? raw<void>(&PlainCallOp<void>::run) : pick<PlainCallOp>(k);
          else
            n->fn = k == RK::Void ? raw<void>(&ManagedCallOp<void>::run) : pick<ManagedCallOp>(k);
        }
        for (size_t j = 0; j < n->args.size() && j < e.routine->params.size(); ++j) {
          ParamKind pk = e.routine->params[j].kind;
          if ((pk == ParamKind::Var || pk == ParamKind::Out) && inBlock(n->args[j]))
            n->fn = k == RK::Void ? raw<void>(&HeldCallOp<void>::run) : pick<HeldCallOp>(k);
        }
        break;
      case EOp::Builtin:
        builtin(e, n);
        break;
      case EOp::Native:
        for (auto& a : e.args) n->args.push_back(sub(a));
        n->fn = nativeFn(k);
        break;
      case EOp::NewException:
        n->a = sub(e.args[0]);
        n->fn = raw<ObjRef>(&newException);
        break;
      case EOp::ExcMessage:
        n->a = sub(e.args[0]);
        n->fn = raw<Str>(&excMessage);
        break;
      case EOp::ExcClassName:
        n->a = sub(e.args[0]);
        n->fn = raw<Str>(&excClassNameOf);
        break;
      case EOp::Index: {
        n->a = sub(e.args[0]);
        n->b = sub(e.args[1]);
        const TypeInfo& info = *e.args[0]->type.info;
        n->k = info.dynamic ? 0 : info.low;
        n->valueAgg = !info.dynamic;
        n->place = &placeIndex;
        // Set only when the base can be read in place too, so one temporary anywhere in the chain
        // turns the whole read over to IndexRead, which holds the block.
        n->readPlace = n->a->readPlace ? &readIndex : nullptr;
        n->fn = n->readPlace ? pick<IndexInPlace>(k) : pick<IndexRead>(k);
        const BExpr& arr = *e.args[0];
        if (arr.op == EOp::Var && arr.hops == 0 && isLocal(*e.args[1])) {
          // A local array or var parameter with a local index: the slots are copied into this
          // node, and the general place and fn are replaced by the ones that use them. readPlace
          // stays as it is, so a, b and k are still needed.
          n->slot = arr.slot;
          n->slot2 = e.args[1]->slot;
          n->byRef = arr.byRef;
          n->place = &placeIndexLL;
          n->fn = arr.byRef ? pick<IndexRefLocal>(k) : pick<IndexLocal>(k);
        }
        break;
      }
      case EOp::Field:
        n->a = sub(e.args[0]);
        n->slot = e.slot;
        // A record is a value, so writing one of its fields first unshares the record.
        n->valueAgg = true;
        n->place = &placeField;
        n->readPlace = n->a->readPlace ? &readField : nullptr;
        n->fn = pick<FieldRead>(k);
        break;
      case EOp::ToVariant:
        n->a = sub(e.args[0]);
        n->fn = toVariant(n->a->kind);
        break;
      case EOp::FromVariant:
        n->a = sub(e.args[0]);
        n->fn = pick<FromVariant>(k);
        break;
      case EOp::Retype:
        n->a = sub(e.args[0]);
        if (n->a->kind == k)
          n->fn = pick<SameValue>(k);
        else if (n->a->kind == RK::B && k == RK::I)
          n->fn = raw<int64_t>(&boolToInt);
        else if (n->a->kind == RK::I && k == RK::B)
          n->fn = raw<bool>(&intToBool);
        else if (n->a->kind == RK::V)
          n->fn = pick<FromVariant>(k);
        else if (k == RK::V)
          n->fn = toVariant(n->a->kind);
        else
          n->fn = pick<SameValue>(k);
        break;
      case EOp::OrdinalCheck:
        n->a = sub(e.args[0]);
        n->lo = e.lo;
        n->hi = e.hi;
        n->fn = raw<int64_t>(&ordinalCheck);
        break;
      case EOp::IsClass:
        n->a = sub(e.args[0]);
        n->fn = raw<bool>(&isClass);
        break;
      case EOp::AsClass:
        n->a = sub(e.args[0]);
        n->fn = raw<ObjRef>(&asClass);
        break;
      case EOp::ArrayLiteral:
        for (auto& a : e.args) n->args.push_back(sub(a));
        n->bind = bindFor(rkOf(e.type.info->element));
        n->fn = raw<AggRef>(&arrayLiteral);
        break;
      case EOp::SetLiteral:
        n->k = e.i;
        for (auto& a : e.args) n->args.push_back(sub(a));
        // Fills up the last pair, so that the loops over low and high can read the second entry
        // without a bounds test.
        if (n->args.size() % 2) n->args.push_back(nullptr);
        n->fn = raw<int64_t>(&setLiteral);
        break;
      case EOp::InSet:
        n->a = sub(e.args[0]);
        n->b = sub(e.args[1]);
        n->fn = raw<bool>(&inSet);
        break;
      case EOp::InList:
        n->a = sub(e.args[0]);
        for (size_t j = 1; j < e.args.size(); ++j) n->args.push_back(sub(e.args[j]));
        if (n->args.size() % 2) n->args.push_back(nullptr);
        n->fn = n->a->kind == RK::S ? raw<bool>(&inListStr) : raw<bool>(&inListInt);
        n->holdFirst = runsRoutineAfter(e, 0);
        break;
      case EOp::InArray:
        n->a = sub(e.args[0]);
        n->b = sub(e.args[1]);
        n->bind = bindFor(rkOf(e.args[1]->type.info->element));
        n->fn = raw<bool>(&inArray);
        break;
      case EOp::StrIndex:
        n->a = sub(e.args[0]);
        n->b = sub(e.args[1]);
        n->fn = raw<Str>(&strIndexRead);
        n->holdFirst = runsRoutineAfter(e, 0);
        break;
    }
    return n;
  }

  static RawFn toVariant(RK from) {
    switch (from) {
      case RK::I:
        return raw<VarRef>(&ToVariant<int64_t>::run);
      case RK::B:
        return raw<VarRef>(&ToVariant<bool>::run);
      case RK::F:
        return raw<VarRef>(&ToVariant<double>::run);
      case RK::S:
        return raw<VarRef>(&ToVariant<Str>::run);
      case RK::O:
        return raw<VarRef>(&ToVariant<ObjRef>::run);
      case RK::V:
        return raw<VarRef>(&ToVariant<VarRef>::run);
      default:
        return raw<VarRef>(&ToVariant<ObjRef>::run);
    }
  }

  void binary(const BExpr& e, Node* n) {
    const BExpr& l = *e.args[0];
    const BExpr& r = *e.args[1];
    n->a = expr(l);
    n->b = expr(r);
    BinaryOp op = e.bop;
    // Relies on the order of the enum: the comparisons come first in BinaryOp, and GreaterEqual is
    // the last of them.
    bool relational = op <= BinaryOp::GreaterEqual;
    // The left operand's type alone chooses the operator, so the binder must already have brought
    // both operands to matching types.
    switch (l.type.base) {
      case BaseType::Variant:
        n->fn = n->kind == RK::B ? raw<bool>(&varLogic) : raw<VarRef>(&varArith);
        return;
      case BaseType::Set:
        n->fn = relational ? raw<bool>(&setCmp) : raw<int64_t>(&setOp);
        return;
      case BaseType::Integer:
      case BaseType::Enum: {
        bool rConst = r.op == EOp::Const;
        // From the most specific shape to the most general. The operands are built in any case, as
        // the shapes that read a slot or a constant just ignore their node.
        if (isLocal(l) && rConst) {
          n->slot = l.slot;
          n->k = r.i;
          n->fn = intBinFn<kLocalConst>(op);
        } else if (isLocal(l) && isLocal(r)) {
          n->slot = l.slot;
          n->slot2 = r.slot;
          n->fn = intBinFn<kLocalLocal>(op);
        } else if (rConst) {
          n->k = r.i;
          n->fn = intBinFn<kAnyConst>(op);
        } else if (isLocal(r)) {
          n->slot2 = r.slot;
          n->fn = intBinFn<kAnyLocal>(op);
          // Element shapes exist for comparisons only, where they serve the scan loops. The left
          // node's place function tells that it is a local array with a local index.
          if (relational && n->a->place == &placeIndexLL)
            n->fn = n->a->byRef ? intCmpFn<kRefElemLocal>(op) : intCmpFn<kElemLocal>(op);
        } else {
          n->fn = intBinFn<kAny>(op);
        }
        return;
      }
      case BaseType::Float:
        if (relational) {
          n->fn = cmpFn<FltCmp, bool>(op);
        } else {
          switch (op) {
            case BinaryOp::Add:
              n->fn = raw<double>(&FltBin<BinaryOp::Add>::run);
              break;
            case BinaryOp::Subtract:
              n->fn = raw<double>(&FltBin<BinaryOp::Subtract>::run);
              break;
            case BinaryOp::Multiply:
              n->fn = raw<double>(&FltBin<BinaryOp::Multiply>::run);
              break;
            default:
              n->fn = raw<double>(&FltBin<BinaryOp::Divide>::run);
              break;
          }
        }
        return;
      case BaseType::Boolean:
        switch (op) {
          case BinaryOp::And:
            n->fn = raw<bool>(&BoolBin<BinaryOp::And>::run);
            return;
          case BinaryOp::Or:
            n->fn = raw<bool>(&BoolBin<BinaryOp::Or>::run);
            return;
          case BinaryOp::Xor:
            n->fn = raw<bool>(&BoolBin<BinaryOp::Xor>::run);
            return;
          default:
            n->fn = cmpFn<BoolBin, bool>(op);
            return;
        }
      case BaseType::String:
        n->fn = relational ? cmpFn<StrCmp, bool>(op) : raw<Str>(&strConcat);
        n->holdFirst = runsRoutineAfter(e, 0);
        return;
      case BaseType::Array:
      case BaseType::Record:
        n->fn =
            op == BinaryOp::Equal ? raw<bool>(&AggCmp<true>::run) : raw<bool>(&AggCmp<false>::run);
        return;
      default:
        n->fn =
            op == BinaryOp::Equal ? raw<bool>(&ObjCmp<true>::run) : raw<bool>(&ObjCmp<false>::run);
        return;
    }
  }

  void builtin(const BExpr& e, Node* n) {
    for (auto& a : e.args) n->args.push_back(sub(a));
    // Add, IndexOf and Insert evaluate their value as the element type of the array, which is the
    // type of the slot it goes to or is compared with.
    auto elementBind = [&] { n->bind = bindFor(rkOf(e.args[0]->type.info->element)); };
    switch (e.builtin) {
      case Builtin::IntToStr:
        n->fn = raw<Str>(&intToStr);
        break;
      case Builtin::FloatToStr:
        n->fn = raw<Str>(&floatToStr);
        break;
      case Builtin::Length:
        n->fn = raw<int64_t>(&LengthOf<0>::run);
        break;
      case Builtin::Low:
        n->fn = raw<int64_t>(&LengthOf<1>::run);
        break;
      case Builtin::High:
        n->fn = raw<int64_t>(&LengthOf<2>::run);
        break;
      case Builtin::Copy:
        n->fn = raw<Str>(&copyStr);
        n->holdFirst = runsRoutineAfter(e, 0);
        break;
      case Builtin::Print:
        n->fn = raw<void>(&PrintOp<false>::run);
        // The kind must agree with the function's return type: as Void, the statement is run
        // through stEvalVoid, which calls it as a function without a result.
        n->kind = RK::Void;
        break;
      case Builtin::PrintLn:
        n->fn = raw<void>(&PrintOp<true>::run);
        n->kind = RK::Void;
        break;
      case Builtin::SetLength:
        n->fn = raw<void>(&setLength);
        n->kind = RK::Void;
        break;
      case Builtin::Chr:
        n->fn = raw<Str>(&chrOf);
        break;
      case Builtin::OrdStr:
        n->fn = raw<int64_t>(&ordStr);
        break;
      case Builtin::CopyArray:
        n->fn = raw<AggRef>(&copyArray);
        n->holdFirst = runsRoutineAfter(e, 0);
        break;
      case Builtin::ArrAdd:
        elementBind();
        n->fn = raw<void>(&arrAdd);
        n->kind = RK::Void;
        break;
      case Builtin::ArrIndexOf:
        elementBind();
        n->fn = raw<int64_t>(&arrIndexOf);
        break;
      case Builtin::ArrDelete:
        n->fn = raw<void>(&arrDelete);
        n->kind = RK::Void;
        break;
      case Builtin::ArrInsert:
        elementBind();
        n->fn = raw<void>(&arrInsert);
        n->kind = RK::Void;
        break;
      case Builtin::ArrClear:
        n->fn = raw<void>(&arrClear);
        n->kind = RK::Void;
        break;
      case Builtin::ArrReverse:
        n->fn = raw<void>(&arrReverse);
        n->kind = RK::Void;
        break;
      case Builtin::ArrSort:
        n->fn = raw<void>(&arrSort);
        n->kind = RK::Void;
        break;
      case Builtin::HostFree:
        n->fn = raw<void>(&hostFree);
        n->kind = RK::Void;
        break;
      case Builtin::FreeAndNil:
        n->fn = raw<void>(&freeAndNil);
        n->kind = RK::Void;
        break;
      case Builtin::Sleep:
        n->fn = raw<void>(&sleepMs);
        n->kind = RK::Void;
        break;
      case Builtin::HostAssigned:
        n->fn = raw<bool>(&hostAssigned);
        break;
      case Builtin::ClassNameIs:
        n->fn = raw<bool>(&classNameIs);
        break;
    }
  }

  Stmt* newStmt() {
    auto* s = new (pc_.arena.allocate(sizeof(Stmt))) Stmt;
    pc_.stmts.push_back(s);
    return s;
  }
  Stmt* make(const BStmt& b) {
    auto* s = newStmt();
    s->s = &b;
    s->pos = b.pos;
    return s;
  }
  // One shared empty statement stands for each missing body, so loops and branches can call their
  // body without testing for null.
  Stmt* nothing() {
    if (!nothing_) {
      nothing_ = newStmt();
      nothing_->fn = &stNothing;
    }
    return nothing_;
  }
  Stmt* body(const std::vector<BStmtPtr>& v, size_t k) {
    return k < v.size() && v[k] ? stmt(*v[k]) : nothing();
  }
  Stmt* optional(const std::vector<BStmtPtr>& v, size_t k) {
    // Null where the executor has to tell a missing part from an empty one, such as the else of an
    // if.
    return k < v.size() && v[k] ? stmt(*v[k]) : nullptr;
  }

  Stmt* stmt(const BStmt& b) {
    Stmt* s = make(b);
    switch (b.op) {
      case SOp::Block:
        // A block of one statement is replaced by that statement. This lets "while c do begin i +=
        // 1 end" be recognised as a scan loop like the form without begin and end.
        if (b.body.size() == 1 && b.body[0]) return stmt(*b.body[0]);
        for (auto& x : b.body)
          if (x) s->list.push_back(stmt(*x));
        s->fn = &stBlock;
        break;
      case SOp::Assign:
        assign(b, s);
        break;
      case SOp::Init:
        s->target = expr(*b.target);
        s->managed = managedKind(b.target->type);
        s->def = defaultOf(b.target->type);
        s->fn = &stInit;
        break;
      case SOp::Eval:
        s->value = expr(*b.value);
        s->fn = s->value->kind == RK::Void ? &stEvalVoid : pickStmt<EvalOp>(s->value->kind);
        break;
      case SOp::If:
        s->value = expr(*b.value);
        s->body0 = body(b.body, 0);
        s->body1 = optional(b.body, 1);
        // A lone begin..end body runs its list directly. The choices below override this one when
        // the condition is an Integer comparison of a simple shape, as these run either kind of
        // body.
        s->fn = !s->body1 && s->body0->fn == &stBlock ? &stIfList : &stIf;
        if (b.value->op == EOp::Binary && s->value->fn == intCmpFn<kLocalConst>(b.value->bop))
          s->fn = ifIntCmpFn<kLocalConst>(b.value->bop);
        else if (b.value->op == EOp::Binary && s->value->fn == intCmpFn<kLocalLocal>(b.value->bop))
          s->fn = ifIntCmpFn<kLocalLocal>(b.value->bop);
        break;
      case SOp::Case:
        s->value = expr(*b.value);
        for (auto& arm : b.arms) s->arms.push_back({&arm, arm.body ? stmt(*arm.body) : nothing()});
        s->body1 = b.hasElse ? body(b.elseBody, 0) : nullptr;
        s->fn = &stCase;
        break;
      case SOp::For: {
        s->target = expr(*b.target);
        s->value = expr(*b.value);
        s->value2 = expr(*b.value2);
        s->body0 = body(b.body, 0);
        s->slot = b.target->slot;
        bool local = isLocal(*b.target);
        s->fn = local ? (b.downto ? &ForOp<true, true>::run : &ForOp<true, false>::run)
                      : (b.downto ? &ForOp<false, true>::run : &ForOp<false, false>::run);
        break;
      }
      case SOp::While:
        s->value = expr(*b.value);
        s->body0 = body(b.body, 0);
        s->fn = &stWhile;
        // Only a body that is nothing but an addition to a local can become a scan loop; with such
        // a body the test for a block below does not match.
        if (s->body0->fn == &stAddLocalConst) s->fn = scanLoop(s->value);
        if (s->body0->fn == &stBlock) s->fn = &stWhileList;
        break;
      case SOp::Repeat:
        for (auto& x : b.body)
          if (x) s->list.push_back(stmt(*x));
        s->value = expr(*b.value);
        s->fn = &stRepeat;
        break;
      case SOp::TryExcept:
        s->body0 = body(b.body, 0);
        for (auto& h : b.handlers)
          s->handlers.push_back({h.cls, h.host, h.slot, h.body ? stmt(*h.body) : nothing()});
        // An else part that is present but empty still becomes a body, and it swallows the
        // exception. Without an else part body1 is null and stTryExcept throws the exception on.
        s->body1 = b.hasElse ? body(b.elseBody, 0) : nullptr;
        s->fn = &stTryExcept;
        break;
      case SOp::TryFinally:
        s->body0 = body(b.body, 0);
        s->body1 = body(b.elseBody, 0);
        s->fn = &stTryFinally;
        break;
      case SOp::Raise:
        s->value = b.value ? expr(*b.value) : nullptr;
        s->fn = &stRaise;
        break;
      case SOp::Break:
        s->fn = &stBreak;
        break;
      case SOp::Continue:
        s->fn = &stContinue;
        break;
      case SOp::Exit:
        if (b.value) {
          s->value = expr(*b.value);
          s->target = expr(*b.target);
          s->bind = bindFor(rkOf(b.value->type));
        }
        s->fn = &stExit;
        break;
      case SOp::ForIn:
        s->target = expr(*b.target);
        s->value = expr(*b.value);
        s->body0 = body(b.body, 0);
        s->fn = b.value->type.base == BaseType::String ? &stForInString
                : b.value->type.base == BaseType::Set  ? &stForInSet
                                                       : &stForInArray;
        break;
      case SOp::Compound:
        compound(b, s);
        break;
    }
    return s;
  }

  void assign(const BStmt& b, Stmt* s) {
    const BExpr& t = *b.target;
    const BExpr& v = *b.value;
    s->target = expr(t);
    s->value = expr(v);
    if (t.op == EOp::ExcMessage) {
      s->fn = &stAssignMessage;
      return;
    }
    if (t.op == EOp::StrIndex) {
      s->fn = &stAssignStrIndex;
      return;
    }
    RK k = rkOf(t.type);
    // "s := s + x" for the same variable on both sides: slot, level and reference kind have to
    // agree. It turns building a long text in a loop into appending. A left operand that is itself
    // a concatenation does not match and takes the general path.
    if (t.op == EOp::Var && v.op == EOp::Binary && v.type.base == BaseType::String &&
        v.bop == BinaryOp::Add && v.args[0]->op == EOp::Var && v.args[0]->slot == t.slot &&
        v.args[0]->hops == t.hops && v.args[0]->byRef == t.byRef) {
      s->fn = &stAppendSelf;
      return;
    }
    if (isLocal(t)) {
      s->slot = t.slot;
      s->fn = pickStmt<AssignLocal>(k);
      // Recognised by the value's function: an Integer read from a local array with a local index
      // is fetched in the same step.
      if (k == RK::I && s->value->fn == pick<IndexLocal>(k)) s->fn = &stAssignLocalElemInt<false>;
      if (k == RK::I && s->value->fn == pick<IndexRefLocal>(k)) s->fn = &stAssignLocalElemInt<true>;
    } else if (k == RK::I && s->target->place == &placeIndexLL && !s->target->valueAgg) {
      s->fn = s->target->byRef ? &stAssignElemInt<true> : &stAssignElemInt<false>;
    } else {
      s->fn = pickStmt<AssignOp>(k);
    }
  }

  void compound(const BStmt& b, Stmt* s) {
    const BExpr& t = *b.target;
    s->target = expr(t);
    s->value = expr(*b.value);
    if (t.op == EOp::ExcMessage) {
      s->fn = &stCompoundMessage;
      return;
    }
    switch (t.type.base) {
      case BaseType::Float:
        s->fn = &stCompoundFloat;
        break;
      case BaseType::String:
        s->fn = &stCompoundStr;
        break;
      case BaseType::Set:
        s->fn = &stCompoundSet;
        break;
      case BaseType::Variant:
        s->fn = &stCompoundVariant;
        break;
      case BaseType::Enum:
        // An enum must stay on one of its names: with 3 names the allowed values are 0 to 2. A
        // plain Integer has no such check and wraps.
        s->rangeChecked = true;
        s->lo = 0;
        s->hi = static_cast<int64_t>(t.type.info->names.size()) - 1;
        s->fn = &stCompoundInt;
        break;
      default:
        s->fn = &stCompoundInt;
        if (isLocal(t) && b.bop == BinaryOp::Add) {
          s->slot = t.slot;
          if (b.value->op == EOp::Const) {
            s->k = b.value->i;
            s->fn = &stAddLocalConst;
          } else {
            s->fn = &stAddLocal;
          }
        } else if (isLocal(t) && b.bop == BinaryOp::Subtract && b.value->op == EOp::Const) {
          s->slot = t.slot;
          s->k = wrapSub(0, b.value->i);  // x - k = x + (-k), wrapping alike
          s->fn = &stAddLocalConst;
        }
        break;
    }
  }

  ProgramCode& pc_;
  Stmt* nothing_ = nullptr;
};

}  // namespace xt

void checkRunLimits() {
  // Lets host code called from a script obey that script's limits in a long loop of its own.
  // Without a running script it does nothing.
  if (Exec::running) Exec::running->checkLimits();
}

void setCollation(CollateFn fn) {
  // Null restores the code unit order, so gCollate can be called without a test.
  gCollate.store(fn ? fn : &codeUnitCompare);
}

// 15 significant digits; fixed notation for exponents -5..14, else "<mantissa>E<exp>".
std::u16string floatToText(double x) {
  std::string text = fmt::general(x, 15, 0);
  return std::u16string(text.begin(), text.end());
}

std::shared_ptr<const ProgramCode> buildProgramCode(const BoundProgram& program) {
  auto code = std::make_shared<ProgramCode>();
  Builder(*code).build(program);
  return code;
}

struct Execution::Impl {
  Exec ex;
  Impl(const ProgramCode& code, PrintSink sink, RunLimits limits, PositionFormatter formatPos)
      : ex(code, std::move(sink), limits, std::move(formatPos)) {}
};

Execution::Execution(const ProgramCode& code, PrintSink sink, RunLimits limits,
                     PositionFormatter formatPos)
    : impl_(std::make_unique<Impl>(code, std::move(sink), limits, std::move(formatPos))) {}

Execution::~Execution() = default;

namespace {

bool ofProgram(const Exec& ex, const GlobalVar& g) {
  const std::vector<GlobalVar>& all = ex.code.bound->globalVars;
  // Membership is by address: g has to be an element of this program's own list. A slot number
  // from another program would pick an unrelated global, and a copy of a GlobalVar is refused as
  // well.
  return !all.empty() && &g >= all.data() && &g < all.data() + all.size();
}

// A global of the run's program, checked for the type the host expects.
const GlobalVar& checkedGlobal(const Exec& ex, const GlobalVar* g, std::string_view name,
                               BaseType type) {
  // A logic_error, since a wrong name or type is a mistake of the host and not an error of the
  // script.
  if (!g) throw std::logic_error("no script global " + std::string(name));
  if (!ofProgram(ex, *g))
    throw std::logic_error("script global " + g->name + " is not of this program");
  if (g->type.base != type)
    throw std::logic_error("script global " + g->name + " is " + typeName(g->type));
  return *g;
}

rt::Slot& globalSlot(const Exec& ex, std::string_view name, BaseType type) {
  return ex.globals[checkedGlobal(ex, ex.code.bound->findGlobal(name), name, type).slot];
}

rt::Slot& globalSlot(const Exec& ex, const GlobalVar& g, BaseType type) {
  return ex.globals[checkedGlobal(ex, &g, g.name, type).slot];
}

}  // namespace

template <class Body>
void Execution::run(const Body& body) {
  Exec& ex = impl_->ex;
  struct Running {
    Exec& ex;
    Exec* prev;
    explicit Running(Exec& e) : ex(e), prev(Exec::running) {
      // Links a run started from within another one to the outer run, which stopRequested follows.
      // An execution that calls into itself is not linked, as the chain would then have no end.
      if (prev != &ex) ex.outer = prev;
      Exec::running = &ex;
    }
    ~Running() {
      Exec::running = prev;
      ex.outer = nullptr;
    }
  } running(ex);
  try {
    if (!ex.globalsReady) {  // once per run, so a failing initial value is reported like any error
      // Set before the initial values run, so a failure among them is not followed by a second
      // attempt at the next call.
      ex.globalsReady = true;
      runList(ex.code.globalInit, ex.globalFrame);
    }
    body();
  } catch (ScriptThrow& t) {
    // Everything the host needs is copied out as UTF-8 here, because the exception object belongs
    // to the script's run. Only errors made by the engine get the position in the text; for one
    // raised by the script, what() is its message alone.
    const ObjRep& o = *t.obj;
    std::string message = toUtf8(o.message.view());
    std::string where = ex.formatPos(o.pos);
    std::string what = o.engineMade ? message + " [" + where + "]" : message;
    throw ScriptError(what, o.host ? o.host->name : excClassName(o.cls), message, where,
                      o.callStack, o.original);
  } catch (const std::bad_alloc&) {
    // An abort and not a script exception: an except part does not catch it, so the run ends.
    throw ScriptAbort("Out of memory");
  } catch (const std::length_error&) {  // a container asked for more than it can ever hold
    throw ScriptAbort("Out of memory");
  }
}

void Execution::setInteger(std::string_view name, int64_t v) {
  // The initial values have to be in place first. If they ran later, at the first call, they would
  // overwrite what the host has set here. The other setters do the same.
  prepareGlobals();
  globalSlot(impl_->ex, name, BaseType::Integer).i = v;
}
void Execution::setFloat(std::string_view name, double v) {
  prepareGlobals();
  globalSlot(impl_->ex, name, BaseType::Float).f = v;
}
void Execution::setFloat(const GlobalVar& g, double v) {
  prepareGlobals();
  globalSlot(impl_->ex, g, BaseType::Float).f = v;
}
void Execution::setBoolean(std::string_view name, bool v) {
  prepareGlobals();
  globalSlot(impl_->ex, name, BaseType::Boolean).i = v ? 1 : 0;
}

namespace {
void storeString(rt::Slot& s, std::string_view utf8) {
  // The new text is complete before the old one is released, so a failed allocation leaves the
  // global as it was.
  Str v = Str::make(toUtf16(utf8));
  strRelease(s.s);
  s.s = v.take();
}
}  // namespace

void Execution::setString(std::string_view name, std::string_view utf8) {
  prepareGlobals();
  storeString(globalSlot(impl_->ex, name, BaseType::String), utf8);
}
void Execution::setString(const GlobalVar& g, std::string_view utf8) {
  prepareGlobals();
  storeString(globalSlot(impl_->ex, g, BaseType::String), utf8);
}
int64_t Execution::getInteger(std::string_view name) const {
  // The getters do not run the initial values; a global read before the first call or setter shows
  // only its starting slot.
  return globalSlot(impl_->ex, name, BaseType::Integer).i;
}
double Execution::getFloat(std::string_view name) const {
  return globalSlot(impl_->ex, name, BaseType::Float).f;
}
double Execution::getFloat(const GlobalVar& g) const {
  return globalSlot(impl_->ex, g, BaseType::Float).f;
}
bool Execution::getBoolean(std::string_view name) const {
  return globalSlot(impl_->ex, name, BaseType::Boolean).i != 0;
}
std::string Execution::getString(std::string_view name) const {
  return toUtf8(viewOf(globalSlot(impl_->ex, name, BaseType::String).s));
}
std::string Execution::getString(const GlobalVar& g) const {
  return toUtf8(viewOf(globalSlot(impl_->ex, g, BaseType::String).s));
}

void Execution::setObject(std::string_view name, HostObject* o, Ownership own) {
  const GlobalVar* g = impl_->ex.code.bound->findGlobal(name);
  if (!g) {
    // An owned object is deleted on each failing path, so the caller has handed it over as soon as
    // it calls and must not free it after an exception.
    if (own == Ownership::Owned) delete o;
    throw std::logic_error("no script object global " + std::string(name));
  }
  setObject(*g, o, own);
}

void Execution::setObject(const GlobalVar& g, HostObject* o, Ownership own) {
  Exec& ex = impl_->ex;
  if (!ofProgram(ex, g) || g.type.base != BaseType::Object || !g.type.info || !g.type.info->host) {
    if (own == Ownership::Owned) delete o;
    throw std::logic_error("no script object global " + g.name);
  }
  rt::Slot& s = ex.globals[g.slot];
  ObjRef ref;
  // Tells who has to free the object if run() throws: before the body starts it is still this
  // function, afterwards wrapHost.
  bool given = false;  // from here on wrapHost frees an owned object it cannot wrap
  try {
    run([&] {
      given = true;
      ref = wrapHost(ex.globalFrame, o, own, g.type.info->host, SourcePos{});
    });
  } catch (...) {
    if (!given && own == Ownership::Owned) delete o;  // a global's initial value failed
    throw;
  }
  // The old object is let go only after the new one has been wrapped, so a failure leaves the
  // global unchanged.
  objRelease(s.o);
  s.o = ref.take();
}

Execution::ReleasedObject Execution::releaseObject(std::string_view name) {
  const GlobalVar* g = impl_->ex.code.bound->findGlobal(name);
  if (!g) throw std::logic_error("no script object global " + std::string(name));
  return releaseObject(*g);
}

Execution::ReleasedObject Execution::releaseObject(const GlobalVar& g) {
  Exec& ex = impl_->ex;
  if (!ofProgram(ex, g) || g.type.base != BaseType::Object)
    throw std::logic_error("no script object global " + g.name);
  ReleasedObject out;
  rt::ObjRep* o = ex.globals[g.slot].o;
  // nil or an object already freed gives an empty result and no error.
  if (!o || !o->alive()) return out;
  if (o->state == rt::HandleState::Owned) {
    // The handle stays in the global but no longer owns the object. It also leaves the byNative
    // table, since the address now belongs to the caller, who may free it.
    o->state = rt::HandleState::Released;
    ex.byNative.erase(o->native);
    out.owned.reset(o->native);
  } else {
    out.borrowed = o->native;
  }
  return out;
}

void Execution::setLibrary(const UnitModel& unit, void* library) {
  impl_->ex.libraries.add(&unit, library);
}

void Execution::onFreeError(std::function<void(std::string_view)> report) {
  impl_->ex.onFreeError = std::move(report);
}

void Execution::prepareGlobals() {
  // An empty body is enough: run() sets up the globals and reports a failing initial value in the
  // same way as an error in a call.
  if (!impl_->ex.globalsReady) run([] {});
}

void Execution::call(std::string_view routineName) {
  const BoundRoutine* r = impl_->ex.code.bound->findRoutine(routineName);
  if (!r || !r->params.empty())
    throw std::invalid_argument("no parameterless routine " + std::string(routineName));
  call(*r);
}

void Execution::call(const BoundRoutine& routine) {
  Exec& ex = impl_->ex;
  auto code = ex.code.byBound.find(&routine);
  // Only the global frame can be passed as the surroundings, so a routine nested in another one,
  // which would need that one's frame, is refused.
  if (code == ex.code.byBound.end() || routine.level != 1 || !routine.params.empty())
    throw std::invalid_argument("no parameterless routine " + routine.name + " of this program");
  run([&] {
    // A call node made by hand, without arguments, sends the host's call through the same path as
    // a script's, with the same frame, limits and cleanup. A function's result is dropped.
    xt::Node call;
    call.routine = code->second;
    call.pos = routine.pos;
    CallOp<void>::run(&call, ex.globalFrame);
  });
}

bool stopRequested() {
  // Asks the outer runs too: a stop meant for the outer script also ends a script it has started.
  for (const Exec* e = Exec::running; e; e = e->outer)
    if (e->limits.stop && e->limits.stop->load(std::memory_order_relaxed)) return true;
  return false;
}

}  // namespace morvanta::ds
