// Run-time values of the executor: 8-byte untagged slots, reference-counted UTF-16 strings,
// aggregate blocks, exception objects and Variants. Internal to the script library.
// Counts are not atomic: a value never crosses threads; what a shared program holds (literals,
// default aggregates) is immortal and never counted.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/script/ScriptTypes.h"

namespace morvanta::ds {
class HostObject;
}

namespace morvanta::ds::rt {

constexpr int32_t kImmortal = -1;

// A String: header followed by `len` code units; nullptr is ''.
struct StrRep {
  int32_t refs;
  uint32_t len;
  uint32_t cap;
  uint32_t unused;
  char16_t* units() { return reinterpret_cast<char16_t*>(this + 1); }
};
static_assert(sizeof(StrRep) == 16);

struct AggRep;
struct ObjRep;
struct VarRep;

union Slot {
  int64_t i;  // Integer, Boolean, Enum, Set
  double f;
  StrRep* s;
  AggRep* a;  // arrays (nullptr: an empty dynamic array) and records
  ObjRep* o;
  VarRep* v;  // nullptr: Unassigned
  Slot* ref;  // var and out parameters
};
static_assert(sizeof(Slot) == 8);

inline StrRep* strAlloc(size_t cap) {
  if (cap > UINT32_MAX) throw std::bad_alloc();  // lengths are 32-bit
  auto* r = static_cast<StrRep*>(std::malloc(sizeof(StrRep) + cap * sizeof(char16_t)));
  if (!r) throw std::bad_alloc();
  r->refs = 1;
  r->len = 0;
  r->cap = static_cast<uint32_t>(cap);
  r->unused = 0;
  return r;
}
inline void strRetain(StrRep* r) {
  if (r && r->refs > 0) ++r->refs;
}
inline void strRelease(StrRep* r) {
  if (r && r->refs > 0 && --r->refs == 0) std::free(r);
}

// An owning String handle.
class Str {
 public:
  Str() = default;
  static Str adopt(StrRep* r) {
    Str s;
    s.p_ = r;
    return s;
  }
  static Str share(StrRep* r) {
    strRetain(r);
    return adopt(r);
  }
  static Str make(const char16_t* d, size_t n) {
    if (n == 0) return {};
    StrRep* r = strAlloc(n);
    std::memcpy(r->units(), d, n * sizeof(char16_t));
    r->len = static_cast<uint32_t>(n);
    return adopt(r);
  }
  static Str make(std::u16string_view v) { return make(v.data(), v.size()); }
  Str(const Str& o) : p_(o.p_) { strRetain(p_); }
  Str(Str&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Str& operator=(Str o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Str() { strRelease(p_); }
  StrRep* rep() const { return p_; }
  StrRep* take() { return std::exchange(p_, nullptr); }
  size_t size() const { return p_ ? p_->len : 0; }
  const char16_t* data() const { return p_ ? p_->units() : u""; }
  std::u16string_view view() const { return {data(), size()}; }

 private:
  StrRep* p_ = nullptr;
};

// Appends in place when `s` is unshared and has room; grows geometrically otherwise.
inline void strAppend(StrRep*& s, const char16_t* d, size_t n) {
  if (n == 0) return;
  if (!s) {
    StrRep* r = strAlloc(n < 16 ? 16 : n);
    std::memcpy(r->units(), d, n * sizeof(char16_t));
    r->len = static_cast<uint32_t>(n);
    s = r;
    return;
  }
  size_t len = s->len;
  if (s->refs == 1 && len + n <= s->cap) {
    std::memcpy(s->units() + len, d, n * sizeof(char16_t));  // d may lie in s, before len
    s->len = static_cast<uint32_t>(len + n);
    return;
  }
  size_t cap = len + n;
  if (cap < 2 * len) cap = 2 * len;
  if (cap < 16) cap = 16;
  if (cap > UINT32_MAX && len + n <= UINT32_MAX) cap = UINT32_MAX;
  StrRep* r = strAlloc(cap);
  std::memcpy(r->units(), s->units(), len * sizeof(char16_t));
  std::memcpy(r->units() + len, d, n * sizeof(char16_t));
  r->len = static_cast<uint32_t>(len + n);
  strRelease(s);
  s = r;
}

// Makes `s` unshared so its units may be changed.
inline void strUnshare(StrRep*& s) {
  if (!s || s->refs == 1) return;
  StrRep* r = strAlloc(s->len);
  std::memcpy(r->units(), s->units(), s->len * sizeof(char16_t));
  r->len = s->len;
  strRelease(s);
  s = r;
}

// Elements of an array or fields of a record. Static arrays and records are copied on write;
// a block is pinned for good once a var parameter points inside it, and is then copied eagerly.
// `holds` counts var arguments pointing inside: they keep the memory, not the value, so a block
// whose last reference goes during such a call is freed when the call ends.
struct AggRep {
  int32_t refs = 1;
  bool record = false;
  bool pinned = false;
  uint16_t holds = 0;
  const TypeInfo* info = nullptr;
  std::vector<Slot> items;
  Type itemType(size_t k) const { return record ? info->fields[k].type : info->element; }
};
static_assert(sizeof(AggRep) == 40);

enum class HandleState : uint8_t { Owned, Borrowed, Freed, Released };

// A script object: an exception, or a handle of a native object (`host` set).
struct ObjRep {
  int32_t refs = 1;
  ExcClass cls = ExcClass::Exception;
  Str message;
  bool engineMade = false;  // engine errors show their position when uncaught
  SourcePos pos;
  std::vector<std::string> callStack;
  std::exception_ptr original;  // a host exception that became this object
  // Native objects: the object while its life token says alive, its registered class, and
  // who frees it.
  HostObject* native = nullptr;
  const HostClass* host = nullptr;
  std::shared_ptr<bool> life;
  HandleState state = HandleState::Borrowed;
  bool alive() const { return native && life && *life && state != HandleState::Freed; }
};

enum class VarKind : uint8_t { Unassigned, Null, Integer, Float, Boolean, String, Object };

// An immutable Variant value; nullptr is Unassigned.
struct VarRep {
  int32_t refs = 1;
  VarKind kind = VarKind::Null;
  int64_t i = 0;  // Integer, Boolean
  double f = 0;
  Str s;
  ObjRep* o = nullptr;  // owned reference
};

inline void aggFree(AggRep* a);
inline void varFree(VarRep* v);

inline void aggRetain(AggRep* a) {
  if (a && a->refs > 0) ++a->refs;
}
inline void aggRelease(AggRep* a) {
  if (a && a->refs > 0 && --a->refs == 0 && a->holds == 0) aggFree(a);
}
constexpr uint16_t kMaxHolds = UINT16_MAX;
inline void aggHold(AggRep* a) {  // the caller checks kMaxHolds
  if (a->refs > 0) ++a->holds;
}
inline void aggUnhold(AggRep* a) {
  if (a->refs >= 0 && --a->holds == 0 && a->refs == 0) aggFree(a);
}
inline void objRetain(ObjRep* o) {
  if (o) ++o->refs;
}
inline void objRelease(ObjRep* o) {
  if (o && --o->refs == 0) delete o;
}
inline void varRetain(VarRep* v) {
  if (v) ++v->refs;
}
inline void varRelease(VarRep* v) {
  if (v && --v->refs == 0) varFree(v);
}

// An owning handle of an aggregate, object or Variant.
template <class T, void (*Retain)(T*), void (*Release)(T*)>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  static Ref share(T* p) {
    Retain(p);
    return adopt(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Retain(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Release(p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* take() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};
using AggRef = Ref<AggRep, aggRetain, aggRelease>;
using ObjRef = Ref<ObjRep, objRetain, objRelease>;
using VarRef = Ref<VarRep, varRetain, varRelease>;

// How a slot of a static type is released.
enum class Managed : uint8_t { No, Str, Agg, Obj, Var };
inline Managed managedKind(Type t) {
  switch (t.base) {
    case BaseType::String:
      return Managed::Str;
    case BaseType::Array:
    case BaseType::Record:
      return Managed::Agg;
    case BaseType::Object:
    case BaseType::Nil:
      return Managed::Obj;
    case BaseType::Variant:
      return Managed::Var;
    default:
      return Managed::No;
  }
}
inline void releaseSlot(Slot& s, Managed m) {
  switch (m) {
    case Managed::Str:
      strRelease(s.s);
      break;
    case Managed::Agg:
      aggRelease(s.a);
      break;
    case Managed::Obj:
      objRelease(s.o);
      break;
    case Managed::Var:
      varRelease(s.v);
      break;
    case Managed::No:
      break;
  }
  s.i = 0;
}
inline void retainSlot(const Slot& s, Managed m) {
  switch (m) {
    case Managed::Str:
      strRetain(s.s);
      break;
    case Managed::Agg:
      aggRetain(s.a);
      break;
    case Managed::Obj:
      objRetain(s.o);
      break;
    case Managed::Var:
      varRetain(s.v);
      break;
    case Managed::No:
      break;
  }
}

inline void aggFreeItems(AggRep* a) {
  if (!a->record) {  // one element type: nothing to do for unmanaged ones (large number arrays)
    Managed m = managedKind(a->info->element);
    if (m != Managed::No)
      for (Slot& s : a->items) releaseSlot(s, m);
    return;
  }
  for (size_t k = 0; k < a->items.size(); ++k)
    releaseSlot(a->items[k], managedKind(a->itemType(k)));
}
inline void aggFree(AggRep* a) {
  aggFreeItems(a);
  delete a;
}
inline void varFree(VarRep* v) {
  objRelease(v->o);
  delete v;
}

// A new block with the same items; value aggregates inside stay shared unless pinned.
inline AggRep* aggClone(const AggRep* src) {
  auto* a = new AggRep;
  a->record = src->record;
  a->info = src->info;
  a->items = src->items;
  for (size_t k = 0; k < a->items.size(); ++k) {
    Type t = a->itemType(k);
    Managed m = managedKind(t);
    if (m == Managed::Agg && isValueAggregate(t) && a->items[k].a && a->items[k].a->pinned)
      a->items[k].a = aggClone(a->items[k].a);
    else
      retainSlot(a->items[k], m);
  }
  return a;
}

// A copy with value semantics: shared until written, unless pinned.
inline AggRep* aggCopy(AggRep* a) {
  if (a && a->pinned) return aggClone(a);
  aggRetain(a);
  return a;
}

// Makes the block in `slot` unshared before one of its items is changed.
inline AggRep* aggUnshare(AggRep*& slot) {
  if (slot->refs != 1) {
    AggRep* c = aggClone(slot);
    aggRelease(slot);
    slot = c;
  }
  return slot;
}

}  // namespace morvanta::ds::rt
