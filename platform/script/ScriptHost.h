// Host binding: native C++ functions registered as a script unit, and the call information
// their handlers receive. A unit model is built once per process and is immutable; many
// compiles and runs on many threads may share it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/script/ScriptTypes.h"

namespace morvanta::ds {

// Base of every native object a script can hold. Its destructor marks the life token dead, so
// every script reference to it sees "freed" instead of a dangling pointer.
class HostObject {
 public:
  HostObject() = default;
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;
  virtual ~HostObject();
  // The run-time class, matched exactly against the registered classes; static storage.
  virtual std::string_view scriptClassName() const noexcept = 0;
  // Made on first wrap only; false once the object is gone.
  const std::shared_ptr<bool>& lifeToken();

 private:
  std::shared_ptr<bool> life_;
};
// Also names the class for typed bindings (FunctionBuilder::bind) of `T*` parameters.
#define DS_SCRIPT_CLASS(Name)                                  \
  std::string_view scriptClassName() const noexcept override { \
    return Name;                                               \
  }                                                            \
  static constexpr std::string_view registeredClassName() {    \
    return Name;                                               \
  }

// Owned: the run frees it (Free or the end of the run). Borrowed: the server's; left alone.
enum class Ownership : uint8_t { Owned, Borrowed };

namespace rt {
struct StrRep;
}

// The text of a HostValue, held in the block the script's strings use: an argument shares the
// script's string and a handler's result becomes the script's string, neither copied. A copy
// is a copy of the units, never a share: a unit's default values are read by many threads.
class HostString {
 public:
  HostString() = default;
  HostString(std::u16string_view v);  // NOLINT(google-explicit-constructor): as std::u16string
  HostString(const std::u16string& v) : HostString(std::u16string_view(v)) {}
  HostString(const char16_t* v) : HostString(std::u16string_view(v)) {}
  HostString(const HostString& o) : HostString(o.view()) {}
  HostString(HostString&& o) noexcept
      : rep_(std::exchange(o.rep_, nullptr)), borrowed_(std::exchange(o.borrowed_, false)) {}
  HostString& operator=(const HostString& o) {
    if (this != &o) *this = HostString(o.view());
    return *this;
  }
  HostString& operator=(HostString&& o) noexcept {
    std::swap(rep_, o.rep_);
    std::swap(borrowed_, o.borrowed_);
    return *this;
  }
  ~HostString() {
    if (rep_ && !borrowed_) release();
  }

  std::u16string_view view() const noexcept;
  operator std::u16string_view() const noexcept { return view(); }  // NOLINT
  const char16_t* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  void clear() noexcept {
    if (rep_) *this = HostString();
  }
  friend bool operator==(const HostString& a, std::u16string_view b) { return a.view() == b; }

  // For the script engine. adopt: takes over one count of a script string. borrow: the same
  // units without a count, for one call while `o` stays. fromUtf8: converted straight into a
  // new block. take: a counted block for a script string (a borrowed one is copied).
  static HostString adopt(rt::StrRep* r) noexcept {
    HostString h;
    h.rep_ = r;
    return h;
  }
  static HostString borrow(const HostString& o) noexcept {
    HostString h;
    h.rep_ = o.rep_;
    h.borrowed_ = o.rep_ != nullptr;
    return h;
  }
  static HostString fromUtf8(std::string_view utf8);
  rt::StrRep* take();

 private:
  void release() noexcept;

  rt::StrRep* rep_ = nullptr;
  bool borrowed_ = false;  // rep_ holds no count
};

struct HostValue;

// The elements of an Array value, in a block of their own: most values have none, and those
// make and free nothing.
class HostItems {
 public:
  HostItems() = default;
  HostItems(const HostItems& o);
  HostItems(HostItems&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  HostItems& operator=(const HostItems& o);
  HostItems& operator=(HostItems&& o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~HostItems() {
    if (v_) destroy();
  }
  const std::vector<HostValue>& get() const;
  std::vector<HostValue>& get();  // made on first use
  void clear() noexcept {
    if (v_) destroy();
    v_ = nullptr;
  }

 private:
  void destroy() noexcept;
  std::vector<HostValue>* v_ = nullptr;
};

// A value crossing between a script and a handler. `kind` is Integer, Float, Boolean, String,
// Object (obj null for nil), Void (an unassigned Variant) or Nil (a Null Variant).
struct HostValue {
  BaseType kind = BaseType::Void;
  int64_t i = 0;  // Integer, Boolean
  double f = 0;
  HostString s;
  HostObject* obj = nullptr;
  Ownership own = Ownership::Borrowed;
  HostItems items;  // Array: the elements of an "array of const" argument

  static HostValue integer(int64_t v) { return {BaseType::Integer, v, 0, {}, nullptr, {}, {}}; }
  static HostValue number(double v) { return {BaseType::Float, 0, v, {}, nullptr, {}, {}}; }
  static HostValue boolean(bool v) {
    return {BaseType::Boolean, v ? 1 : 0, 0, {}, nullptr, {}, {}};
  }
  static HostValue string(HostString v) {
    return {BaseType::String, 0, 0, std::move(v), nullptr, {}, {}};
  }
  static HostValue object(HostObject* o, Ownership w) {
    return {BaseType::Object, 0, 0, {}, o, w, {}};
  }

  // As assigning one of the values above, without building a temporary:
  // results are set once per native call.
  void reset(BaseType k) {
    kind = k;
    i = 0;
    f = 0;
    s.clear();
    obj = nullptr;
    own = Ownership::Borrowed;
    items.clear();
  }
};

// A getter could not convert an argument to the asked type; the script sees EConvertError.
struct HostConvertError {
  std::string message;
};
// An object argument of another class than the handler asked for; the script sees EInvalidCast.
struct HostCastError {
  std::string message;
};

struct NativeFunction;

// Arguments by registered position (0-based), var write-back and the result.
class CallInfo {
 public:
  CallInfo(const NativeFunction& fn, HostValue* args, size_t given, HostObject* self = nullptr,
           void* library = nullptr)
      : fn_(fn), args_(args), given_(given), self_(self), library_(library) {}

  // Another basic type than the registered one converts by the Variant rules.
  int64_t integer(int i) const;
  double number(int i) const;
  bool boolean(int i) const;
  std::string str(int i) const;            // UTF-8
  std::u16string_view str16(int i) const;  // no conversion; '' unless the argument is a String
  const std::vector<HostValue>& array(int i) const { return args_[i].items.get(); }
  bool given(int i) const { return static_cast<size_t>(i) < given_; }  // false: the default
  int indexOf(std::string_view paramName) const;                       // -1 when unknown
  // nil gives nullptr; freed objects never reach a handler; another class: EInvalidCast.
  template <class T>
  T* object(int i) const {
    HostObject* o = args_[i].obj;
    if (!o) return nullptr;
    if (auto* t = cast<T>(o)) return t;
    throw HostCastError{"Invalid class cast: " + std::string(o->scriptClassName())};
  }
  // Methods and destructors: the native object (never nil or freed).
  template <class T>
  T& self() const {
    if (auto* t = cast<T>(self_)) return *t;
    throw HostCastError{"Invalid class cast: " + std::string(self_->scriptClassName())};
  }
  // The per-run object the host gave the execution for this unit (null when none).
  template <class L>
  L* library() const {
    return static_cast<L*>(library_);
  }

  void setVar(int i, int64_t v) { args_[i] = HostValue::integer(v); }
  void setVar(int i, int v) { setVar(i, static_cast<int64_t>(v)); }
  void setVar(int i, double v) { args_[i] = HostValue::number(v); }
  void setVar(int i, bool v) { args_[i] = HostValue::boolean(v); }
  void setVar(int i, std::string_view utf8);
  void setVar(int i, const char* utf8) { setVar(i, std::string_view(utf8)); }
  void setVar(int i, std::u16string_view v) { args_[i] = HostValue::string(v); }

  void result(int64_t v) {
    result_.reset(BaseType::Integer);
    result_.i = v;
  }
  void result(int v) { result(static_cast<int64_t>(v)); }
  void result(double v) {
    result_.reset(BaseType::Float);
    result_.f = v;
  }
  void result(bool v) {
    result_.reset(BaseType::Boolean);
    result_.i = v ? 1 : 0;
  }
  void result(std::string_view utf8);
  void result(const char* utf8) { result(std::string_view(utf8)); }
  void result(std::u16string_view v) {
    result_.reset(BaseType::String);
    result_.s = v;
  }
  void resultObject(HostObject* o, Ownership w = Ownership::Borrowed) {
    result_.reset(BaseType::Object);
    result_.obj = o;
    result_.own = w;
  }
  void setVarObject(int i, HostObject* o, Ownership w) { args_[i] = HostValue::object(o, w); }
  // Constructors: the new object, owned by the run at once.
  void constructed(std::unique_ptr<HostObject> o) {
    result_ = HostValue::object(o.release(), Ownership::Owned);
  }

  const HostValue& arg(int i) const { return args_[i]; }
  HostValue& resultValue() { return result_; }

 private:
  // Most objects are of the very class asked for, which the type's identity tells sooner than
  // a walk of the class tree.
  template <class T>
  static T* cast(HostObject* o) {
    if constexpr (std::is_polymorphic_v<T> && !std::is_abstract_v<T>) {
      if (typeid(*o) == typeid(T)) return static_cast<T*>(o);
    }
    return dynamic_cast<T*>(o);
  }

  const NativeFunction& fn_;
  HostValue* args_;
  size_t given_;
  HostObject* self_;
  void* library_;
  HostValue result_;
};

using HostHandler = std::function<void(CallInfo&)>;

struct NativeParam {
  std::string name;
  // Integer, Float, Boolean, String, Variant, Object or Array ("array of const": the values of
  // a bracket list, each as its own type)
  BaseType type = BaseType::Integer;
  bool byRef = false;  // a var parameter: the handler writes it with setVar
  bool hasDefault = false;
  HostValue defaultValue;
  std::string className;  // Object: the registered class; Set, Enum: a system set or enumeration
  const HostClass* cls = nullptr;        // resolved by build()
  BaseType element = BaseType::Variant;  // Array: the element type
};

class UnitModel;

struct NativeFunction {
  enum class Kind : uint8_t { Function, Method, Constructor, Destructor };
  std::string name;
  std::vector<NativeParam> params;
  BaseType result = BaseType::Void;
  std::string resultClassName;  // Object results
  const HostClass* resultClass = nullptr;
  BaseType resultElement = BaseType::Void;  // Array results: the element type
  Kind kind = Kind::Function;
  const HostClass* owner = nullptr;  // members
  const UnitModel* unit = nullptr;
  HostHandler handler;
  size_t required() const;
};

struct HostProperty {
  std::string name;
  BaseType type = BaseType::Integer;
  std::string className;
  const HostClass* cls = nullptr;
  std::vector<NativeParam> indexes;  // 0 to 2
  std::string readName, writeName;   // methods of the class chain
  const NativeFunction* reader = nullptr;
  const NativeFunction* writer = nullptr;
};

struct HostClass {
  std::string name;
  std::string parentName;  // empty: TObject
  const HostClass* parent = nullptr;
  std::unordered_map<std::string, NativeFunction> methods;  // by folded name
  std::unordered_map<std::string, HostProperty> properties;
  const HostProperty* defaultProperty = nullptr;  // own or inherited
  bool mayFree = false;                           // scripts may Free borrowed objects
  // Exception classes: no members; `excBase` is the nearest built-in ancestor (Exception or one
  // of the system unit's classes), `parent` a registered exception class or null.
  bool exception = false;
  ExcClass excBase = ExcClass::Exception;
  TypeInfo info;                                                   // the script type's shape
  const NativeFunction* findMethod(const std::string& key) const;  // the class chain
  const HostProperty* findProperty(const std::string& key) const;
  const NativeFunction* destructor() const;  // registered or inherited; null: plain delete
};
// Whether `cls` is `base` or descends from it.
bool hostDescends(const HostClass* cls, const HostClass* base);

// An immutable unit: what build() produced.
class UnitModel {
 public:
  const std::string& name() const { return name_; }
  // By folded (case-insensitive) name; null when absent.
  const NativeFunction* function(std::string_view name) const;
  const std::unordered_map<std::string, NativeFunction>& functions() const { return functions_; }
  const HostClass* cls(std::string_view name) const;  // any case; null when absent
  const std::unordered_map<std::string, std::unique_ptr<HostClass>>& classes() const {
    return classes_;
  }

 private:
  friend class UnitBuilder;
  std::string name_;
  std::unordered_map<std::string, NativeFunction> functions_;
  std::unordered_map<std::string, std::unique_ptr<HostClass>> classes_;
  std::unordered_map<std::string_view, const HostClass*> exact_;  // by the declared spelling
};

class UnitBuilder;

class FunctionBuilder {
 public:
  FunctionBuilder& param(std::string name, BaseType type);
  // A registered Boolean False default on another type means that type's default value.
  FunctionBuilder& param(std::string name, BaseType type, HostValue defaultValue);
  FunctionBuilder& param(std::string name, BaseType type, int64_t defaultValue);
  FunctionBuilder& param(std::string name, BaseType type, double defaultValue);
  FunctionBuilder& param(std::string name, BaseType type, bool defaultValue);
  FunctionBuilder& param(std::string name, BaseType type, const char* defaultValue);
  FunctionBuilder& varParam(std::string name, BaseType type);
  FunctionBuilder& objectParam(std::string name, std::string className);
  // "array of <element>": the handler reads array(i), each item of the element type.
  FunctionBuilder& arrayParam(std::string name, BaseType element);
  // A set of a system enumeration (e.g. TReplaceFlags); the handler reads the mask by integer().
  FunctionBuilder& setParam(std::string name, std::string setType);
  // A member of a system enumeration (e.g. TFloatFormat); the handler reads the ordinal by
  // integer().
  FunctionBuilder& enumParam(std::string name, std::string enumType);
  FunctionBuilder& returns(BaseType type);
  FunctionBuilder& returnsArray(BaseType element);  // the handler fills resultValue().items
  FunctionBuilder& returns(std::string className);
  FunctionBuilder& handler(HostHandler h);
  // Parameters, result and handler from a plain C++ function or lambda. Its parameters may be
  // integers, double, bool, std::string (or std::string_view), `T*` for a class declared with
  // DS_SCRIPT_CLASS (`HostObject*`: any object), and non-const references to the scalars, which
  // become var parameters. A first parameter `L&` receives the unit's per-run library object
  // (CallInfo::library), or, when L derives from HostObject, the method's own object. The result
  // may be void, a scalar, `T*` (a borrowed object) or `std::unique_ptr<T>` (owned by the run).
  // Parameters are named by `names` in order, else A1, A2, ...
  template <class F>
  FunctionBuilder& bind(F fn, std::initializer_list<const char*> names = {});

 private:
  friend class UnitBuilder;
  friend class ClassBuilder;
  NativeFunction fn_;
};

class PropertyBuilder {
 public:
  PropertyBuilder& index(std::string name, BaseType type);
  PropertyBuilder& read(std::string method);
  PropertyBuilder& write(std::string method);
  PropertyBuilder& makeDefault();

 private:
  friend class UnitBuilder;
  friend class ClassBuilder;
  HostProperty p_;
  bool isDefault_ = false;
};

class ClassBuilder {
 public:
  FunctionBuilder& method(std::string name);
  FunctionBuilder& constructor(std::string name);  // its handler calls constructed()
  // The shared destructor (Free and Destroy); without a handler the object is deleted.
  FunctionBuilder& destructor(std::string name);
  PropertyBuilder& property(std::string name, BaseType type);
  PropertyBuilder& property(std::string name, std::string className);
  ClassBuilder& scriptMayFree();

 private:
  friend class UnitBuilder;
  std::string name_, parent_;
  bool mayFree_ = false;
  bool exception_ = false;
  std::vector<std::unique_ptr<FunctionBuilder>> methods_;
  std::vector<std::unique_ptr<PropertyBuilder>> properties_;
};

class UnitBuilder {
 public:
  explicit UnitBuilder(std::string name) : name_(std::move(name)) {}
  FunctionBuilder& function(std::string name);
  ClassBuilder& cls(std::string name, std::string parent = {});  // no parent: TObject
  // Names a class before its entry (optional: names resolve at build()); build() fails when the
  // unit never declares it.
  void forwardClass(std::string name);
  // A member-less exception class under a built-in exception class or another registered one;
  // a host exception whose ClassName() names it keeps that class in the script.
  void exceptionClass(std::string name, std::string parent = "Exception");
  // Checks every entry; throws std::logic_error naming the first mistake (a binding bug).
  std::shared_ptr<const UnitModel> build() &&;

 private:
  // The steps of build(), in their order.
  void addClasses(UnitModel& model) const;
  void linkClasses(UnitModel& model) const;
  void addFunctions(UnitModel& model);
  void addProperties(UnitModel& model) const;
  void checkFunction(const UnitModel& model, NativeFunction& fn, const std::string& owner) const;
  void checkAccessors(const HostClass& c, HostProperty& p) const;
  const HostClass* resolveClass(const UnitModel& model, const std::string& name,
                                const std::string& where) const;
  [[noreturn]] void fail(const std::string& what) const;

  std::string name_;
  std::vector<std::unique_ptr<FunctionBuilder>> functions_;
  std::vector<std::unique_ptr<ClassBuilder>> classes_;
  std::vector<std::string> forwards_;
};

// ---- FunctionBuilder::bind: the C++ signature read as a registration ----
namespace bind_detail {

template <class T>
using Bare = std::remove_cv_t<std::remove_reference_t<T>>;

template <class T>
constexpr bool isString =
    std::is_same_v<Bare<T>, std::string> || std::is_same_v<Bare<T>, std::string_view>;
template <class T>
constexpr bool isScalar = std::is_arithmetic_v<Bare<T>> || isString<T>;
template <class T>
constexpr bool isObjectPtr =
    std::is_pointer_v<T>&& std::is_base_of_v<HostObject, std::remove_pointer_t<T>>;
// A first parameter that is not a script argument: the library object or the method's own.
template <class T>
constexpr bool isContext = std::is_lvalue_reference_v<T>&& std::is_class_v<Bare<T>> && !isString<T>;

template <class T>
constexpr BaseType scalarType() {
  using B = Bare<T>;
  if constexpr (std::is_same_v<B, bool>)
    return BaseType::Boolean;
  else if constexpr (std::is_integral_v<B>)
    return BaseType::Integer;
  else if constexpr (std::is_floating_point_v<B>)
    return BaseType::Float;
  else
    return BaseType::String;
}

// What a handler holds for one argument while the function runs.
template <class T>
struct Slot {
  using B = Bare<T>;
  std::conditional_t<std::is_same_v<B, std::string_view>, std::string, B> value;
  static Slot read(const CallInfo& c, int i) {
    if constexpr (isObjectPtr<T>)
      return {c.object<std::remove_pointer_t<T>>(i)};
    else if constexpr (std::is_same_v<B, bool>)
      return {c.boolean(i)};
    else if constexpr (std::is_integral_v<B>)
      return {static_cast<B>(c.integer(i))};
    else if constexpr (std::is_floating_point_v<B>)
      return {static_cast<B>(c.number(i))};
    else
      return {c.str(i)};
  }
  T pass() {
    if constexpr (std::is_same_v<B, std::string_view>)
      return value;
    else
      return static_cast<T>(value);
  }
  void writeBack(CallInfo& c, int i) {
    if constexpr (std::is_lvalue_reference_v<T> && !std::is_const_v<std::remove_reference_t<T>>) {
      if constexpr (std::is_same_v<B, bool>)
        c.setVar(i, value);
      else if constexpr (std::is_integral_v<B>)
        c.setVar(i, static_cast<int64_t>(value));
      else if constexpr (std::is_floating_point_v<B>)
        c.setVar(i, static_cast<double>(value));
      else
        c.setVar(i, std::string_view(value));
    }
  }
};

template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};

// The script class of a C++ class; HostObject itself stands for any object.
template <class O>
std::string classNameOf() {
  if constexpr (std::is_same_v<O, HostObject>)
    return "TObject";
  else
    return std::string(O::registeredClassName());
}

template <class T>
struct UniqueObject : std::false_type {};
template <class T>
struct UniqueObject<std::unique_ptr<T>> : std::is_base_of<HostObject, T> {};

template <class R>
void setResult(CallInfo& c, R&& r) {
  using B = Bare<R>;
  if constexpr (UniqueObject<B>::value)
    c.resultObject(r.release(), Ownership::Owned);
  else if constexpr (isObjectPtr<B>)
    c.resultObject(r, Ownership::Borrowed);
  else if constexpr (std::is_same_v<B, bool>)
    c.result(static_cast<bool>(r));
  else if constexpr (std::is_integral_v<B>)
    c.result(static_cast<int64_t>(r));
  else if constexpr (std::is_floating_point_v<B>)
    c.result(static_cast<double>(r));
  else
    c.result(std::string_view(r));
}

template <class Fn, class Ctx, class... A, size_t... I>
void invoke(const Fn& fn, CallInfo& c, std::index_sequence<I...>) {
  std::tuple<Slot<A>...> slots{Slot<A>::read(c, static_cast<int>(I))...};
  using R = typename Signature<Fn>::Result;
  auto call = [&](auto&&... context) -> decltype(auto) {
    return fn(std::forward<decltype(context)>(context)..., std::get<I>(slots).pass()...);
  };
  auto run = [&]() -> decltype(auto) {
    if constexpr (std::is_void_v<Ctx>) {
      return call();
    } else if constexpr (std::is_base_of_v<HostObject, Bare<Ctx>>) {
      return call(c.self<Bare<Ctx>>());
    } else {
      auto* lib = c.library<Bare<Ctx>>();
      if (!lib) throw std::logic_error("the unit's library object is not set for this run");
      return call(*lib);
    }
  };
  if constexpr (std::is_void_v<R>) {
    run();
  } else {
    setResult(c, run());
  }
  (std::get<I>(slots).writeBack(c, static_cast<int>(I)), ...);
}

template <class Ctx, class... A>
struct Registration {
  template <class Fn>
  static void declare(FunctionBuilder& b, Fn fn, std::initializer_list<const char*> names) {
    size_t k = 0;
    auto name = [&]() -> std::string {
      ++k;
      return k <= names.size() ? std::string(names.begin()[k - 1]) : "A" + std::to_string(k);
    };
    (declareOne<A>(b, name()), ...);
    (void)name;  // a function without script parameters
    using R = Bare<typename Signature<Fn>::Result>;
    if constexpr (UniqueObject<R>::value)
      b.returns(classNameOf<typename R::element_type>());
    else if constexpr (isObjectPtr<R>)
      b.returns(classNameOf<std::remove_pointer_t<R>>());
    else if constexpr (!std::is_void_v<R>)
      b.returns(scalarType<R>());
    b.handler([fn](CallInfo& c) { invoke<Fn, Ctx, A...>(fn, c, std::index_sequence_for<A...>{}); });
  }
  template <class T>
  static void declareOne(FunctionBuilder& b, std::string name) {
    static_assert(isObjectPtr<T> || isScalar<T>, "unsupported parameter type for bind");
    if constexpr (isObjectPtr<T>)
      b.objectParam(std::move(name), classNameOf<std::remove_pointer_t<T>>());
    else if constexpr (std::is_lvalue_reference_v<T> &&
                       !std::is_const_v<std::remove_reference_t<T>>)
      b.varParam(std::move(name), scalarType<T>());
    else
      b.param(std::move(name), scalarType<T>());
  }
};

// Splits off a context first parameter.
template <class Tuple>
struct Split;
template <>
struct Split<std::tuple<>> {
  using Type = Registration<void>;
};
template <class A0, class... A>
struct Split<std::tuple<A0, A...>> {
  using Type =
      std::conditional_t<isContext<A0>, Registration<A0, A...>, Registration<void, A0, A...>>;
};

}  // namespace bind_detail

template <class F>
FunctionBuilder& FunctionBuilder::bind(F fn, std::initializer_list<const char*> names) {
  using Fn = std::decay_t<F>;
  using B = typename bind_detail::Split<typename bind_detail::Signature<Fn>::Args>::Type;
  B::declare(*this, Fn(fn), names);
  return *this;
}

}  // namespace morvanta::ds
