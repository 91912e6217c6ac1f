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

// A scalar crossing between a script and a handler. `kind` is Integer, Float, Boolean, String or
// Void (an unassigned Variant).
struct HostValue {
  BaseType kind = BaseType::Void;
  int64_t i = 0;  // Integer, Boolean
  double f = 0;
  std::u16string s;

  static HostValue integer(int64_t v) { return {BaseType::Integer, v, 0, {}}; }
  static HostValue number(double v) { return {BaseType::Float, 0, v, {}}; }
  static HostValue boolean(bool v) { return {BaseType::Boolean, v ? 1 : 0, 0, {}}; }
  static HostValue string(std::u16string v) { return {BaseType::String, 0, 0, std::move(v)}; }
};

// A getter could not convert an argument to the asked type; the script sees EConvertError.
struct HostConvertError {
  std::string message;
};

struct NativeFunction;

// Arguments by registered position (0-based), var write-back and the result.
class CallInfo {
 public:
  CallInfo(const NativeFunction& fn, HostValue* args, size_t given)
      : fn_(fn), args_(args), given_(given) {}

  // Another basic type than the registered one converts by the Variant rules.
  int64_t integer(int i) const;
  double number(int i) const;
  bool boolean(int i) const;
  std::string str(int i) const;            // UTF-8
  std::u16string_view str16(int i) const;  // no conversion; '' unless the argument is a String
  bool given(int i) const { return static_cast<size_t>(i) < given_; }  // false: the default
  int indexOf(std::string_view paramName) const;                       // -1 when unknown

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

  const HostValue& arg(int i) const { return args_[i]; }
  HostValue& resultValue() { return result_; }

 private:
  const NativeFunction& fn_;
  HostValue* args_;
  size_t given_;
  HostValue result_;
};

using HostHandler = std::function<void(CallInfo&)>;

struct NativeParam {
  std::string name;
  BaseType type = BaseType::Integer;  // Integer, Float, Boolean, String or Variant
  bool byRef = false;                 // a var parameter: the handler writes it with setVar
  bool hasDefault = false;
  HostValue defaultValue;
};

struct NativeFunction {
  std::string name;
  std::vector<NativeParam> params;
  BaseType result = BaseType::Void;
  HostHandler handler;
  size_t required() const;
};

// An immutable unit: what build() produced.
class UnitModel {
 public:
  const std::string& name() const { return name_; }
  // By folded (case-insensitive) name; null when absent.
  const NativeFunction* function(std::string_view name) const;
  const std::unordered_map<std::string, NativeFunction>& functions() const { return functions_; }

 private:
  friend class UnitBuilder;
  std::string name_;
  std::unordered_map<std::string, NativeFunction> functions_;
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
  FunctionBuilder& returns(BaseType type);
  FunctionBuilder& handler(HostHandler h);

 private:
  friend class UnitBuilder;
  NativeFunction fn_;
};

class UnitBuilder {
 public:
  explicit UnitBuilder(std::string name) : name_(std::move(name)) {}
  FunctionBuilder& function(std::string name);
  // Checks every entry; throws std::logic_error naming the first mistake (a binding bug).
  std::shared_ptr<const UnitModel> build() &&;

 private:
  std::string name_;
  std::vector<std::unique_ptr<FunctionBuilder>> functions_;
};

}  // namespace morvanta::ds
