// Types that the compiler and the run-time both read: source positions, the static types and
// their shapes, the built-in classes, the binary operators and the one definition of Integer
// arithmetic. Nothing here knows the lexer, the syntax tree or the binder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvanta::ds {

// Line and column are 1-based; columns count code points. file indexes the file name table
// (0 = the script itself).
struct SourcePos {
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t file = 0;
};

enum class BaseType : uint8_t {
  Error,
  Void,
  Integer,
  Float,
  Boolean,
  String,
  Object,
  Nil,
  Array,
  Record,
  Variant,  // Unassigned, Null, Integer, Float, Boolean, String or an object
  Enum,     // the ordinal, 0..names.size()-1, held as an Integer
  Set       // a 64-bit mask of the ordinals of its enumeration
};

// Built-in classes: TObject is the root; every exception class derives directly from Exception
// (index 0). Objects are only ever exceptions, so the binder lowers tests against TObject to nil
// checks and plain retyping: no executor sees TObject as the class of a test.
enum class ExcClass : int16_t {
  Exception,
  EConvertError,
  EDivByZero,
  EZeroDivide,
  EInvalidOp,
  ERangeError,
  EInvalidCast,
  EVariantError,
  EAssertionFailed,
  EAbort,
  EStackOverflow,
  EScriptError,
  TObject,
  Count,
};
const char* excClassName(ExcClass cls);

struct TypeInfo;
struct HostClass;

struct Type {
  BaseType base = BaseType::Error;
  ExcClass cls = ExcClass::Exception;  // Object only
  const TypeInfo* info = nullptr;      // Array, Record, Enum, Set; arrays are interned by shape,
                                       // sets by their enumeration
  bool operator==(const Type&) const = default;
};

struct Field {
  std::string name;  // as declared
  Type type;
};

// The shape of an array, record, enumeration or set type, owned by the bound program.
struct TypeInfo {
  bool dynamic = false;  // arrays: "array of T" (a shared reference) or "array[low..high] of T"
  int64_t low = 0, high = -1;
  Type element;                     // arrays; sets: their enumeration
  std::string name;                 // records and enumerations: the declared name
  std::vector<Field> fields;        // records
  std::vector<std::string> names;   // enumerations: the members as declared, by ordinal
  const HostClass* host = nullptr;  // objects of a class registered by a host unit
};

// Static arrays and records are values: assignment copies them.
inline bool isValueAggregate(Type t) {
  return t.base == BaseType::Record || (t.base == BaseType::Array && !t.info->dynamic);
}
std::string typeName(Type t);

enum class BinaryOp : uint8_t {
  // relational (lowest), at most one per expression level
  Equal,
  NotEqual,
  Less,
  LessEqual,
  Greater,
  GreaterEqual,
  In,
  Is,
  // additive
  Add,
  Subtract,
  Or,
  Xor,
  // multiplicative (highest binary level)
  Multiply,
  Divide,
  IntDiv,
  Mod,
  And,
  Shl,
  Shr,
  As,
};
const char* binaryOpText(BinaryOp op);  // as written: "+", "div", "<>"

// ---- Integer arithmetic: constant folding and the executor both call these, so a folded
// result is always the one the run would give. Wraps, never undefined.

inline int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline int64_t wrapNeg(int64_t a) {
  return static_cast<int64_t>(0 - static_cast<uint64_t>(a));
}
// Callers handle b == 0; b == -1 is handled apart because INT64_MIN / -1 traps.
inline int64_t truncDiv(int64_t a, int64_t b) {
  return b == -1 ? wrapNeg(a) : a / b;
}
inline int64_t truncMod(int64_t a, int64_t b) {
  return b == -1 ? 0 : a % b;
}
inline int64_t shiftLeft(int64_t a, int64_t n) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) << (static_cast<uint64_t>(n) & 63));
}
inline int64_t shiftRight(int64_t a, int64_t n) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) >> (static_cast<uint64_t>(n) & 63));
}
// The Integer operators other than the relational ones; `div` and `mod` need b != 0 (the
// caller reports division by zero: the binder leaves it to run time, the executor raises).
constexpr bool isIntArithmetic(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
    case BinaryOp::Subtract:
    case BinaryOp::Multiply:
    case BinaryOp::IntDiv:
    case BinaryOp::Mod:
    case BinaryOp::Shl:
    case BinaryOp::Shr:
    case BinaryOp::And:
    case BinaryOp::Or:
    case BinaryOp::Xor:
      return true;
    default:
      return false;
  }
}
template <BinaryOp Op>
inline int64_t intArith(int64_t a, int64_t b) {
  static_assert(isIntArithmetic(Op));
  if constexpr (Op == BinaryOp::Add) return wrapAdd(a, b);
  if constexpr (Op == BinaryOp::Subtract) return wrapSub(a, b);
  if constexpr (Op == BinaryOp::Multiply) return wrapMul(a, b);
  if constexpr (Op == BinaryOp::IntDiv) return truncDiv(a, b);
  if constexpr (Op == BinaryOp::Mod) return truncMod(a, b);
  if constexpr (Op == BinaryOp::Shl) return shiftLeft(a, b);
  if constexpr (Op == BinaryOp::Shr) return shiftRight(a, b);
  if constexpr (Op == BinaryOp::And) return a & b;
  if constexpr (Op == BinaryOp::Or) return a | b;
  if constexpr (Op == BinaryOp::Xor) return a ^ b;
  return 0;
}
// The same with the operator known only at run time; op must satisfy isIntArithmetic.
inline int64_t intArith(BinaryOp op, int64_t a, int64_t b) {
  switch (op) {
#define MV_INT_ARITH(O) \
  case BinaryOp::O:     \
    return intArith<BinaryOp::O>(a, b);
    MV_INT_ARITH(Add)
    MV_INT_ARITH(Subtract)
    MV_INT_ARITH(Multiply)
    MV_INT_ARITH(IntDiv)
    MV_INT_ARITH(Mod)
    MV_INT_ARITH(Shl)
    MV_INT_ARITH(Shr)
    MV_INT_ARITH(And)
    MV_INT_ARITH(Or)
    MV_INT_ARITH(Xor)
#undef MV_INT_ARITH
    default:
      return 0;
  }
}

}  // namespace morvanta::ds
