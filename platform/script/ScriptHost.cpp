// Unit builder checks and the argument conversions of the call information.
#include "platform/script/ScriptHost.h"

#include <cmath>
#include <stdexcept>

#include "platform/script/ScriptCode.h"
#include "platform/script/ScriptLexer.h"

namespace morvanta::ds {

namespace {

std::string quoted(std::u16string_view s) {
  return "'" + toUtf8(s) + "'";
}

const char* kindText(BaseType t) {
  switch (t) {
    case BaseType::Integer:
      return "Integer";
    case BaseType::Float:
      return "Float";
    case BaseType::Boolean:
      return "Boolean";
    case BaseType::String:
      return "String";
    case BaseType::Variant:
      return "Variant";
    default:
      return "Void";
  }
}

bool isHostScalar(BaseType t) {
  return t == BaseType::Integer || t == BaseType::Float || t == BaseType::Boolean ||
         t == BaseType::String || t == BaseType::Variant;
}

}  // namespace

int64_t CallInfo::integer(int i) const {
  const HostValue& v = args_[i];
  switch (v.kind) {
    case BaseType::Integer:
    case BaseType::Boolean:
      return v.i;
    case BaseType::Float: {
      double r = std::nearbyint(v.f);  // ties to even, as Round
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
        throw HostConvertError{toUtf8(floatToText(v.f)) + " is not a valid integer value"};
      return static_cast<int64_t>(r);
    }
    case BaseType::String: {
      int64_t out = 0;
      if (!xt::parseIntText(v.s, out))
        throw HostConvertError{quoted(v.s) + " is not a valid integer value"};
      return out;
    }
    default:
      return 0;
  }
}

double CallInfo::number(int i) const {
  const HostValue& v = args_[i];
  switch (v.kind) {
    case BaseType::Integer:
    case BaseType::Boolean:
      return static_cast<double>(v.i);
    case BaseType::Float:
      return v.f;
    case BaseType::String: {
      double out = 0;
      if (!xt::parseFloatText(v.s, out))
        throw HostConvertError{quoted(v.s) + " is not a valid floating point value"};
      return out;
    }
    default:
      return 0;
  }
}

bool CallInfo::boolean(int i) const {
  const HostValue& v = args_[i];
  switch (v.kind) {
    case BaseType::Integer:
    case BaseType::Boolean:
      return v.i != 0;
    case BaseType::Float:
      return v.f != 0;
    case BaseType::String: {
      std::string t = toUtf8(v.s);
      std::string lower;
      for (char c : t) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lower == "true") return true;
      if (lower == "false") return false;
      int64_t out = 0;
      if (!xt::parseIntText(v.s, out))
        throw HostConvertError{quoted(v.s) + " is not a valid Boolean value"};
      return out != 0;
    }
    default:
      return false;
  }
}

std::string CallInfo::str(int i) const {
  const HostValue& v = args_[i];
  switch (v.kind) {
    case BaseType::String:
      return toUtf8(v.s);
    case BaseType::Integer:
      return std::to_string(v.i);
    case BaseType::Float:
      return toUtf8(floatToText(v.f));
    case BaseType::Boolean:
      return v.i ? "True" : "False";
    default:
      return std::string();
  }
}

std::u16string_view CallInfo::str16(int i) const {
  const HostValue& v = args_[i];
  return v.kind == BaseType::String ? std::u16string_view(v.s) : std::u16string_view();
}

int CallInfo::indexOf(std::string_view paramName) const {
  std::string key = foldIdentifier(paramName);
  for (size_t k = 0; k < fn_.params.size(); ++k)
    if (foldIdentifier(fn_.params[k].name) == key) return static_cast<int>(k);
  return -1;
}

void CallInfo::setVar(int i, std::string_view utf8) {
  args_[i] = HostValue::string(toUtf16(utf8));
}

void CallInfo::result(std::string_view utf8) {
  result_ = HostValue::string(toUtf16(utf8));
}

size_t NativeFunction::required() const {
  size_t n = 0;
  for (const NativeParam& p : params)
    if (!p.hasDefault) ++n;
  return n;
}

const NativeFunction* UnitModel::function(std::string_view name) const {
  auto found = functions_.find(foldIdentifier(name));
  return found == functions_.end() ? nullptr : &found->second;
}

FunctionBuilder& FunctionBuilder::param(std::string name, BaseType type) {
  fn_.params.push_back(NativeParam{std::move(name), type, false, false, {}});
  return *this;
}
FunctionBuilder& FunctionBuilder::param(std::string name, BaseType type, HostValue defaultValue) {
  fn_.params.push_back(NativeParam{std::move(name), type, false, true, std::move(defaultValue)});
  return *this;
}
FunctionBuilder& FunctionBuilder::param(std::string name, BaseType type, int64_t defaultValue) {
  return param(std::move(name), type, HostValue::integer(defaultValue));
}
FunctionBuilder& FunctionBuilder::param(std::string name, BaseType type, double defaultValue) {
  return param(std::move(name), type, HostValue::number(defaultValue));
}
FunctionBuilder& FunctionBuilder::param(std::string name, BaseType type, bool defaultValue) {
  return param(std::move(name), type, HostValue::boolean(defaultValue));
}
FunctionBuilder& FunctionBuilder::param(std::string name, BaseType type, const char* defaultValue) {
  return param(std::move(name), type, HostValue::string(toUtf16(defaultValue)));
}
FunctionBuilder& FunctionBuilder::varParam(std::string name, BaseType type) {
  fn_.params.push_back(NativeParam{std::move(name), type, true, false, {}});
  return *this;
}
FunctionBuilder& FunctionBuilder::returns(BaseType type) {
  fn_.result = type;
  return *this;
}
FunctionBuilder& FunctionBuilder::handler(HostHandler h) {
  fn_.handler = std::move(h);
  return *this;
}

FunctionBuilder& UnitBuilder::function(std::string name) {
  functions_.push_back(std::make_unique<FunctionBuilder>());
  functions_.back()->fn_.name = std::move(name);
  return *functions_.back();
}

// The value a default of the wrong kind stands for, or false when it cannot be given.
static bool fitDefault(NativeParam& p) {
  HostValue& d = p.defaultValue;
  if (d.kind == p.type || p.type == BaseType::Variant) return true;
  if (d.kind == BaseType::Boolean && d.i == 0) {  // False registered on another type
    d = p.type == BaseType::String  ? HostValue::string(u"")
        : p.type == BaseType::Float ? HostValue::number(0)
                                    : HostValue::integer(0);
    return true;
  }
  if (d.kind == BaseType::Integer && p.type == BaseType::Float) {
    d = HostValue::number(static_cast<double>(d.i));
    return true;
  }
  return false;
}

std::shared_ptr<const UnitModel> UnitBuilder::build() && {
  auto model = std::make_shared<UnitModel>();
  model->name_ = name_;
  auto fail = [&](const std::string& what) {
    throw std::logic_error("Unit " + name_ + ": " + what);
  };
  for (auto& b : functions_) {
    NativeFunction& fn = b->fn_;
    if (fn.name.empty()) fail("a function without a name");
    if (!fn.handler) fail("function " + fn.name + " has no handler");
    if (fn.result != BaseType::Void && !isHostScalar(fn.result))
      fail("function " + fn.name + " returns an unsupported type");
    bool defaults = false;
    for (size_t k = 0; k < fn.params.size(); ++k) {
      NativeParam& p = fn.params[k];
      std::string where = "parameter " + p.name + " of " + fn.name;
      if (!isHostScalar(p.type)) fail(where + " has an unsupported type");
      for (size_t j = 0; j < k; ++j)
        if (foldIdentifier(fn.params[j].name) == foldIdentifier(p.name))
          fail(where + " is a duplicate");
      if (p.hasDefault) {
        if (p.byRef) fail(where + ": a var parameter has no default");
        if (!fitDefault(p))
          fail(where + ": a " + kindText(p.defaultValue.kind) + " default on a " +
               kindText(p.type) + " parameter");
        defaults = true;
      } else if (defaults) {
        fail(where + " without a default follows one with a default");
      }
    }
    std::string key = foldIdentifier(fn.name);
    if (model->functions_.count(key)) fail("duplicate name " + fn.name);
    model->functions_.emplace(key, std::move(fn));
  }
  return model;
}

}  // namespace morvanta::ds
