// Host binding: native C++ functions registered as a script unit, and the call information
// their handlers receive. A unit model is built once per process and is immutable; many
// compiles and runs on many threads may share it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
#define DS_SCRIPT_CLASS(Name)                                  \
  std::string_view scriptClassName() const noexcept override { \
    return Name;                                               \
  }

// Owned: the run frees it (Free or the end of the run). Borrowed: the server's; left alone.
enum class Ownership : uint8_t { Owned, Borrowed };

// A value crossing between a script and a handler. `kind` is Integer, Float, Boolean, String,
// Object (obj null for nil), Void (an unassigned Variant) or Nil (a Null Variant).
struct HostValue {
  BaseType kind = BaseType::Void;
  int64_t i = 0;  // Integer, Boolean
  double f = 0;
  std::u16string s;
  HostObject* obj = nullptr;
  Ownership own = Ownership::Borrowed;
  std::vector<HostValue> items;  // Array: the elements of an "array of const" argument

  static HostValue integer(int64_t v) { return {BaseType::Integer, v, 0, {}, nullptr, {}, {}}; }
  static HostValue number(double v) { return {BaseType::Float, 0, v, {}, nullptr, {}, {}}; }
  static HostValue boolean(bool v) {
    return {BaseType::Boolean, v ? 1 : 0, 0, {}, nullptr, {}, {}};
  }
  static HostValue string(std::u16string v) {
    return {BaseType::String, 0, 0, std::move(v), nullptr, {}, {}};
  }
  static HostValue object(HostObject* o, Ownership w) {
    return {BaseType::Object, 0, 0, {}, o, w, {}};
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
  const std::vector<HostValue>& array(int i) const { return args_[i].items; }
  bool given(int i) const { return static_cast<size_t>(i) < given_; }  // false: the default
  int indexOf(std::string_view paramName) const;                       // -1 when unknown
  // nil gives nullptr; freed objects never reach a handler; another class: EInvalidCast.
  template <class T>
  T* object(int i) const {
    HostObject* o = args_[i].obj;
    if (!o) return nullptr;
    if (auto* t = dynamic_cast<T*>(o)) return t;
    throw HostCastError{"Invalid class cast: " + std::string(o->scriptClassName())};
  }
  // Methods and destructors: the native object (never nil or freed).
  template <class T>
  T& self() const {
    if (auto* t = dynamic_cast<T*>(self_)) return *t;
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
  void setVar(int i, std::u16string v) { args_[i] = HostValue::string(std::move(v)); }

  void result(int64_t v) { result_ = HostValue::integer(v); }
  void result(int v) { result(static_cast<int64_t>(v)); }
  void result(double v) { result_ = HostValue::number(v); }
  void result(bool v) { result_ = HostValue::boolean(v); }
  void result(std::string_view utf8);
  void result(const char* utf8) { result(std::string_view(utf8)); }
  void result(std::u16string v) { result_ = HostValue::string(std::move(v)); }
  void resultObject(HostObject* o, Ownership w = Ownership::Borrowed) {
    result_ = HostValue::object(o, w);
  }
  void setVarObject(int i, HostObject* o, Ownership w) { args_[i] = HostValue::object(o, w); }
  // Constructors: the new object, owned by the run at once.
  void constructed(std::unique_ptr<HostObject> o) {
    result_ = HostValue::object(o.release(), Ownership::Owned);
  }

  const HostValue& arg(int i) const { return args_[i]; }
  HostValue& resultValue() { return result_; }

 private:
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
  FunctionBuilder& returnsArray(BaseType element);  // the handler sets resultValue().items
  FunctionBuilder& returns(std::string className);
  FunctionBuilder& handler(HostHandler h);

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
  // A member-less exception class under a built-in exception class or another registered one;
  // a host exception whose ClassName() names it keeps that class in the script.
  void exceptionClass(std::string name, std::string parent = "Exception");
  // Checks every entry; throws std::logic_error naming the first mistake (a binding bug).
  std::shared_ptr<const UnitModel> build() &&;

 private:
  std::string name_;
  std::vector<std::unique_ptr<FunctionBuilder>> functions_;
  std::vector<std::unique_ptr<ClassBuilder>> classes_;
};

}  // namespace morvanta::ds
