// Unit builder checks, the argument conversions of the call information and the text
// conversions between UTF-16 and UTF-8.
#include "platform/script/ScriptHost.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/script/ScriptCode.h"
#include "platform/script/ScriptLexer.h"

namespace morvanta::ds {

namespace {

std::string quoted(std::u16string_view s) {
  return "'" + toUtf8(s) + "'";
}

// A default value of kind Void is one that was never set, so error texts call it "Unassigned".
std::string kindText(BaseType t) {
  return t == BaseType::Void ? "Unassigned" : typeName(Type{t});
}

// The types a result, parameter or property may have directly. Arrays, sets and enumerations are
// left out, and checkFunction lets them in under rules of its own.
bool isHostScalar(BaseType t) {
  return t == BaseType::Integer || t == BaseType::Float || t == BaseType::Boolean ||
         t == BaseType::String || t == BaseType::Variant || t == BaseType::Object;
}

// The length of the ASCII run at the start of s, checked a word at a time; texts are mostly
// ASCII, with runs of it between other letters, and runs are copied in one loop the compiler
// widens or narrows a vector at a time.
size_t asciiRun(const char16_t* s, size_t n) {
  size_t k = 0;
  // The mask is nonzero when any of the four units is 0x80 or more, in either byte order. The copy
  // through `memcpy` allows any alignment. On a hit the loop stops at the start of the word, and
  // the unit loop after it finds the exact place.
  for (uint64_t w; k + 4 <= n; k += 4) {
    std::memcpy(&w, s + k, sizeof w);
    if (w & 0xFF80FF80FF80FF80u) break;
  }
  while (k < n && s[k] < 0x80) ++k;
  return k;
}
size_t asciiRun(const char* s, size_t n) {
  size_t k = 0;
  // The same test for bytes: eight at a time, looking at the top bit of each.
  for (uint64_t w; k + 8 <= n; k += 8) {
    std::memcpy(&w, s + k, sizeof w);
    if (w & 0x8080808080808080u) break;
  }
  while (k < n && static_cast<unsigned char>(s[k]) < 0x80) ++k;
  return k;
}

// A pair of surrogates is one character; a lone one has no UTF-8 form and is
// written as U+FFFD.
bool pairAt(std::u16string_view s, size_t k) {
  // The bound is checked before the second unit is read, so a high surrogate at the very end
  // counts as a lone one.
  return s[k] >= 0xD800 && s[k] < 0xDC00 && k + 1 < s.size() && s[k + 1] >= 0xDC00 &&
         s[k + 1] < 0xE000;
}

// The length of the run of two-byte letters (Cyrillic words, accents) at the start of s.
size_t twoByteRun(const char16_t* s, size_t n) {
  size_t k = 0;
  while (k < n && s[k] >= 0x80 && s[k] < 0x800) ++k;
  return k;
}

}  // namespace

// Must sort units exactly as the pointer form of toUtf8 does, because the string form allocates
// this size and then writes without checks. A change to one needs the same change to the other.
size_t utf8Size(std::u16string_view s) {
  const size_t n = s.size();
  size_t length = 0;
  for (size_t k = 0; k < n;) {
    size_t run = asciiRun(s.data() + k, n - k);
    length += run;
    k += run;
    run = twoByteRun(s.data() + k, n - k);
    length += 2 * run;
    k += run;
    // The two runs may end at the end of the text or at a new ASCII run; both go back to the loop
    // head. What is left is a unit from 0x800 up.
    if (k == n || s[k] < 0x80) continue;
    if (pairAt(s, k)) {
      length += 4;
      k += 2;
    } else {
      // Three bytes serve both a plain unit and a lone surrogate, since U+FFFD takes three bytes
      // as well.
      length += 3;
      ++k;
    }
  }
  return length;
}

// Writes no terminator and checks no bounds: `p` must have room for utf8Size(s) bytes. Returns the
// position after the last byte.
char* toUtf8(std::u16string_view s, char* p) {
  const size_t n = s.size();
  for (size_t k = 0; k < n;) {
    size_t run = asciiRun(s.data() + k, n - k);
    for (size_t j = 0; j < run; ++j) p[j] = static_cast<char>(s[k + j]);
    p += run;
    k += run;
    run = twoByteRun(s.data() + k, n - k);
    for (size_t j = 0; j < run; ++j) {
      const uint32_t c = s[k + j];
      // The top five bits go into the first byte and the low six into the second: U+041F becomes
      // D0 9F.
      p[2 * j] = static_cast<char>(0xC0 | (c >> 6));
      p[2 * j + 1] = static_cast<char>(0x80 | (c & 0x3F));
    }
    p += 2 * run;
    k += run;
    if (k == n || s[k] < 0x80) continue;
    uint32_t c = s[k];
    if (pairAt(s, k)) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[k + 1] - 0xDC00);
      k += 2;
    } else {
      if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
      ++k;
    }
    // Two-byte letters were taken by the run above, so only the three-byte and four-byte forms are
    // left here.
    if (c < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return p;
}

std::string toUtf8(std::u16string_view s) {
  // Host calls pass mostly ASCII (names, tags): its run is measured once and copied.
  const size_t ascii = asciiRun(s.data(), s.size());
  const std::u16string_view rest = s.substr(ascii);
  // Pure ASCII text needs no second measuring pass. Otherwise the rest is measured exactly, so the
  // string is neither grown nor cut afterwards.
  std::string out(ascii + (rest.empty() ? 0 : utf8Size(rest)), '\0');
  char* p = out.data();
  for (size_t k = 0; k < ascii; ++k) p[k] = static_cast<char>(s[k]);
  if (!rest.empty()) toUtf8(rest, p + ascii);
  return out;
}

// `out` needs room for s.size() units. That is enough because no sequence gives more units than it
// has bytes: four bytes make two units, shorter ones make one, and a rejected byte makes one.
// Returns the end of what was written.
char16_t* toUtf16(std::string_view s, char16_t* out) {
  for (size_t k = 0; k < s.size();) {
    const size_t run = asciiRun(s.data() + k, s.size() - k);
    for (size_t j = 0; j < run; ++j) out[j] = static_cast<char16_t>(s[k + j]);
    out += run;
    k += run;
    // Two-byte letters (Cyrillic words) one after another.
    while (k + 1 < s.size() && (static_cast<unsigned char>(s[k]) >> 5) == 6) {
      *out++ = static_cast<char16_t>(((static_cast<unsigned char>(s[k]) & 0x1F) << 6) |
                                     (static_cast<unsigned char>(s[k + 1]) & 0x3F));
      k += 2;
    }
    if (k == s.size()) break;
    auto b = static_cast<unsigned char>(s[k]);
    if (b < 0x80) continue;  // the next ASCII run
    // The lead byte tells how many bytes follow. A stray continuation byte or an impossible lead
    // byte gives -1.
    int extra = (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    // A bad lead byte, or a sequence that runs past the end, costs one replacement character and
    // one byte; reading goes on at the next byte.
    if (extra < 0 || k + extra >= s.size()) {
      *out++ = u'\uFFFD';
      ++k;
      continue;
    }
    // The mask keeps the payload of the lead byte: 0x0F when two bytes follow, 0x07 when three do.
    uint32_t c = b & (0x3F >> extra);
    for (int j = 1; j <= extra; ++j) c = (c << 6) | (static_cast<unsigned char>(s[k + j]) & 0x3F);
    k += extra + 1;
    if (c >= 0x10000) {
      // The reverse of the joining in toUtf8: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits
      // give D83D and lower ten DE00.
      c -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(c);
    }
  }
  return out;
}

std::u16string toUtf16(std::string_view s) {
  // Sized for the worst case of one unit per byte, then cut to what was written.
  std::u16string out(s.size(), u'\0');
  out.resize(static_cast<size_t>(toUtf16(s, out.data()) - out.data()));
  return out;
}

HostString::HostString(std::u16string_view v) {
  // An empty text keeps a null `rep_`, which `view` reads as empty, so it costs no allocation.
  if (!v.empty()) rep_ = rt::Str::make(v).take();
}

std::u16string_view HostString::view() const noexcept {
  return rep_ ? std::u16string_view(rep_->units(), rep_->len) : std::u16string_view();
}

HostString HostString::fromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  rt::StrRep* r = rt::strAlloc(utf8.size());  // never more units than bytes
  // The block is allocated by byte count, so the true length in units is set once the conversion
  // has run.
  r->len = static_cast<uint32_t>(toUtf16(utf8, r->units()) - r->units());
  return adopt(r);
}

rt::StrRep* HostString::take() {
  // A borrowed rep belongs to someone else and cannot be handed over, so the caller gets a new
  // copy. Otherwise the pointer moves out and this string is left empty.
  if (borrowed_) return rt::Str::make(view()).take();
  return std::exchange(rep_, nullptr);
}

void HostString::release() noexcept {
  rt::strRelease(rep_);
}

HostItems::HostItems(const HostItems& o) {
  // A deep copy: the two lists share no vector afterwards. No list stays no list.
  if (o.v_) v_ = new std::vector<HostValue>(*o.v_);
}

HostItems& HostItems::operator=(const HostItems& o) {
  // The copy is complete before the old items are touched, so a failed allocation leaves this list
  // as it was.
  if (this != &o) *this = HostItems(o);
  return *this;
}

const std::vector<HostValue>& HostItems::get() const {
  // Reading a list that was never filled gives one shared empty vector and allocates nothing. The
  // writable form below creates the vector on first use.
  static const std::vector<HostValue> none;
  return v_ ? *v_ : none;
}

std::vector<HostValue>& HostItems::get() {
  if (!v_) v_ = new std::vector<HostValue>;
  return *v_;
}

void HostItems::destroy() noexcept {
  delete v_;
}

HostObject::~HostObject() {
  // Holders of the token keep the flag itself alive through the shared pointer, so they can still
  // read false after the object is gone.
  if (life_) *life_ = false;
}

const std::shared_ptr<bool>& HostObject::lifeToken() {
  // Made on first request, so an object whose token nobody asks for carries no flag. Later calls
  // return the same token.
  if (!life_) life_ = std::make_shared<bool>(true);
  return life_;
}

// A class counts as its own descendant. A null `cls` descends from nothing, and a null `base` is
// never matched.
bool hostDescends(const HostClass* cls, const HostClass* base) {
  for (; cls; cls = cls->parent)
    if (cls == base) return true;
  return false;
}

const NativeFunction* HostClass::findMethod(const std::string& key) const {
  // Starts at the class itself, so its own member hides one of the same name in an ancestor. Keys
  // are stored folded, so the caller must fold the name first.
  for (const HostClass* c = this; c; c = c->parent) {
    auto found = c->methods.find(key);
    if (found != c->methods.end()) return &found->second;
  }
  return nullptr;
}

const HostProperty* HostClass::findProperty(const std::string& key) const {
  for (const HostClass* c = this; c; c = c->parent) {
    auto found = c->properties.find(key);
    if (found != c->properties.end()) return &found->second;
  }
  return nullptr;
}

const NativeFunction* HostClass::destructor() const {
  // The kind decides, not the name. The nearest class that declares a destructor wins, and null
  // means that the whole chain has none.
  for (const HostClass* c = this; c; c = c->parent)
    for (auto& [key, m] : c->methods)
      if (m.kind == NativeFunction::Kind::Destructor) return &m;
  return nullptr;
}

const HostClass* UnitModel::cls(std::string_view name) const {
  // Objects name their class as it was declared: no folding for them.
  if (auto exact = exact_.find(name); exact != exact_.end()) return exact->second;
  // Reached when the spelling differs from the declaration, as it may in script text, where case
  // does not matter. Null when the unit has no such class.
  auto found = classes_.find(foldIdentifier(name));
  return found == classes_.end() ? nullptr : found->second.get();
}

int64_t CallInfo::integer(int i) const {
  const HostValue& v = args_[i];
  switch (v.kind) {
    case BaseType::Integer:
    case BaseType::Boolean:
      return v.i;
    case BaseType::Float: {
      // 2.5 gives 2 and 3.5 gives 4.
      double r = std::nearbyint(v.f);  // ties to even, as Round
      // The upper bound is strict because 2^63 is a valid double but one past the largest int64_t.
      // Written as a negation, the test also catches NaN, for which both comparisons are false.
      // Converting any of these would be undefined behaviour.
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
      // Kinds with no number in them, such as objects and unset values, read as 0 and raise no
      // error.
      return 0;
  }
}

double CallInfo::number(int i) const {
  const HostValue& v = args_[i];
  switch (v.kind) {
    case BaseType::Integer:
    case BaseType::Boolean:
      // Integers beyond 2^53 may lose their low digits here.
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
      // Lowers ASCII letters only, which is enough for the two words compared below.
      for (char c : t) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lower == "true") return true;
      if (lower == "false") return false;
      int64_t out = 0;
      // Other text must be an integer: "0" is false, "5" is true, and text that does not parse
      // raises the error.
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
      // Other kinds, objects among them, give an empty string and no error.
      return std::string();
  }
}

std::u16string_view CallInfo::str16(int i) const {
  const HostValue& v = args_[i];
  // Gives a view into the argument, without a copy, so it must not be used after the argument is
  // replaced, for instance by setVar. Unlike `str` it converts nothing: a number reads as empty.
  return v.kind == BaseType::String ? v.s.view() : std::u16string_view();
}

// Folds the names on each call and searches in order of declaration. Gives -1 when no parameter
// has the name.
int CallInfo::indexOf(std::string_view paramName) const {
  std::string key = foldIdentifier(paramName);
  for (size_t k = 0; k < fn_.params.size(); ++k)
    if (foldIdentifier(fn_.params[k].name) == key) return static_cast<int>(k);
  return -1;
}

void CallInfo::setVar(int i, std::string_view utf8) {
  // Replaces the whole value, so the argument becomes a string whatever kind it had before.
  args_[i] = HostValue::string(HostString::fromUtf8(utf8));
}

void CallInfo::result(std::string_view utf8) {
  // The kind is set first, then the text is filled in, so an earlier result of another kind does
  // not remain.
  result_.reset(BaseType::String);
  result_.s = HostString::fromUtf8(utf8);
}

// The count works as a minimum number of arguments because checkFunction refuses a parameter
// without a default after one with a default.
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
  // The two flags are by reference and has a default. Types are not checked here; checkFunction
  // does that when the unit is built.
  fn_.params.push_back(NativeParam{std::move(name), type, false, false, {}, {}, nullptr});
  return *this;
}
// The overloads below wrap their value and end here. A default of another kind than the parameter
// is accepted for now and converted or refused by fitDefault.
FunctionBuilder& FunctionBuilder::param(std::string name, BaseType type, HostValue defaultValue) {
  fn_.params.push_back(
      NativeParam{std::move(name), type, false, true, std::move(defaultValue), {}, nullptr});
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
// Without this overload a string literal would pick the `bool` one, because a pointer converts to
// `bool` before any class conversion is considered.
FunctionBuilder& FunctionBuilder::param(std::string name, BaseType type, const char* defaultValue) {
  return param(std::move(name), type, HostValue::string(HostString::fromUtf8(defaultValue)));
}
FunctionBuilder& FunctionBuilder::varParam(std::string name, BaseType type) {
  fn_.params.push_back(NativeParam{std::move(name), type, true, false, {}, {}, nullptr});
  return *this;
}
FunctionBuilder& FunctionBuilder::objectParam(std::string name, std::string className) {
  NativeParam p{std::move(name), BaseType::Object, false, false, {}, {}, nullptr};
  // Only the name is kept. It is resolved when the unit is built, so a signature may name a class
  // that is declared later.
  p.className = std::move(className);
  fn_.params.push_back(std::move(p));
  return *this;
}
FunctionBuilder& FunctionBuilder::returns(std::string className) {
  fn_.result = BaseType::Object;
  fn_.resultClassName = std::move(className);
  return *this;
}
FunctionBuilder& FunctionBuilder::arrayParam(std::string name, BaseType element) {
  NativeParam p{std::move(name), BaseType::Array, false, false, {}, {}, nullptr};
  p.element = element;
  fn_.params.push_back(std::move(p));
  return *this;
}
FunctionBuilder& FunctionBuilder::setParam(std::string name, std::string setType) {
  NativeParam p{std::move(name), BaseType::Set, false, false, {}, {}, nullptr};
  // The type name shares the field that object parameters use for their class. checkFunction only
  // requires it to be present and does not look it up among the classes.
  p.className = std::move(setType);
  fn_.params.push_back(std::move(p));
  return *this;
}
FunctionBuilder& FunctionBuilder::enumParam(std::string name, std::string enumType) {
  NativeParam p{std::move(name), BaseType::Enum, false, false, {}, {}, nullptr};
  p.className = std::move(enumType);
  fn_.params.push_back(std::move(p));
  return *this;
}
FunctionBuilder& FunctionBuilder::returnsArray(BaseType element) {
  fn_.result = BaseType::Array;
  fn_.resultElement = element;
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

PropertyBuilder& PropertyBuilder::index(std::string name, BaseType type) {
  // Indexes are the leading parameters of both accessors, in this order; a writer takes the new
  // value after them.
  p_.indexes.push_back(NativeParam{std::move(name), type, false, false, {}, {}, nullptr});
  return *this;
}
PropertyBuilder& PropertyBuilder::read(std::string method) {
  // Just a name for now: checkAccessors looks it up among the methods of the class and its
  // ancestors once all of them are in the model.
  p_.readName = std::move(method);
  return *this;
}
PropertyBuilder& PropertyBuilder::write(std::string method) {
  p_.writeName = std::move(method);
  return *this;
}
PropertyBuilder& PropertyBuilder::makeDefault() {
  isDefault_ = true;
  return *this;
}

FunctionBuilder& ClassBuilder::method(std::string name) {
  // Each builder has its own heap block, so the reference returned here stays good while more
  // methods are added and the vector grows.
  methods_.push_back(std::make_unique<FunctionBuilder>());
  methods_.back()->fn_.name = std::move(name);
  methods_.back()->fn_.kind = NativeFunction::Kind::Method;
  return *methods_.back();
}
FunctionBuilder& ClassBuilder::constructor(std::string name) {
  FunctionBuilder& b = method(std::move(name));
  b.fn_.kind = NativeFunction::Kind::Constructor;
  // The result is fixed to the class being built, so the registration need not state it.
  b.fn_.result = BaseType::Object;
  b.fn_.resultClassName = name_;
  return b;
}
FunctionBuilder& ClassBuilder::destructor(std::string name) {
  FunctionBuilder& b = method(std::move(name));
  // The one kind that checkFunction accepts without a handler.
  b.fn_.kind = NativeFunction::Kind::Destructor;
  return b;
}
PropertyBuilder& ClassBuilder::property(std::string name, BaseType type) {
  properties_.push_back(std::make_unique<PropertyBuilder>());
  properties_.back()->p_.name = std::move(name);
  properties_.back()->p_.type = type;
  return *properties_.back();
}
PropertyBuilder& ClassBuilder::property(std::string name, std::string className) {
  PropertyBuilder& b = property(std::move(name), BaseType::Object);
  b.p_.className = std::move(className);
  return b;
}
ClassBuilder& ClassBuilder::scriptMayFree() {
  mayFree_ = true;
  return *this;
}

ClassBuilder& UnitBuilder::cls(std::string name, std::string parent) {
  // Held by pointer for the same reason as methods: callers keep the reference while they add
  // further classes. The parent is stored by name and may be declared later.
  classes_.push_back(std::make_unique<ClassBuilder>());
  classes_.back()->name_ = std::move(name);
  classes_.back()->parent_ = std::move(parent);
  return *classes_.back();
}

void UnitBuilder::exceptionClass(std::string name, std::string parent) {
  cls(std::move(name), std::move(parent)).exception_ = true;
}

void UnitBuilder::forwardClass(std::string name) {
  // Only a promise, which addClasses checks: the name must be declared by the time the unit is
  // built. It creates no class.
  forwards_.push_back(std::move(name));
}

FunctionBuilder& UnitBuilder::function(std::string name) {
  functions_.push_back(std::make_unique<FunctionBuilder>());
  functions_.back()->fn_.name = std::move(name);
  return *functions_.back();
}

// The value a default of the wrong kind stands for, or false when it cannot be given.
static bool fitDefault(NativeParam& p) {
  HostValue& d = p.defaultValue;
  // A Variant parameter takes a default of any kind as it is.
  if (d.kind == p.type || p.type == BaseType::Variant) return true;
  if (d.kind == BaseType::Boolean && d.i == 0) {  // False registered on another type
    d = p.type == BaseType::String  ? HostValue::string(u"")
        : p.type == BaseType::Float ? HostValue::number(0)
                                    : HostValue::integer(0);
    return true;
  }
  // Widening only: 1 on a Float parameter becomes 1.0, while 1.5 on an Integer parameter is
  // refused.
  if (d.kind == BaseType::Integer && p.type == BaseType::Float) {
    d = HostValue::number(static_cast<double>(d.i));
    return true;
  }
  return false;
}

void UnitBuilder::fail(const std::string& what) const {
  // Never returns. The checks depend on that: code after a failed check goes on to use the very
  // thing the check was about.
  throw std::logic_error("Unit " + name_ + ": " + what);
}

void UnitBuilder::addClasses(UnitModel& model) const {
  for (auto& cb : classes_) {
    std::string key = foldIdentifier(cb->name_);
    if (cb->name_.empty()) fail("a class without a name");
    if (model.classes_.count(key)) fail("duplicate class " + cb->name_);
    auto c = std::make_unique<HostClass>();
    c->name = cb->name_;
    c->parentName = cb->parent_;
    c->mayFree = cb->mayFree_;
    c->exception = cb->exception_;
    c->info.name = cb->name_;
    // The class lives in its own heap block, so this pointer and the one in `exact_` stay valid
    // when ownership moves into the map.
    c->info.host = c.get();
    // Must come before the next line, which moves `c` away and leaves it null.
    model.exact_.emplace(c->name, c.get());
    model.classes_.emplace(key, std::move(c));
  }
  // Runs after all classes are in, so the order of declaration does not matter.
  for (const std::string& name : forwards_)
    if (!model.classes_.count(foldIdentifier(name)))
      fail("forward class " + name + " is never declared");
}

void UnitBuilder::linkClasses(UnitModel& model) const {
  for (auto& [key, c] : model.classes_) {
    if (c->exception) {
      bool builtin = false;
      // An exception class may derive from a built-in one, which has no HostClass. Its kind goes
      // into excBase and `parent` stays null, which makes this class the root of its chain.
      for (int k = 0; k < static_cast<int>(ExcClass::TObject); ++k)
        if (foldIdentifier(c->parentName) ==
            foldIdentifier(excClassName(static_cast<ExcClass>(k)))) {
          c->excBase = static_cast<ExcClass>(k);
          builtin = true;
        }
      if (builtin) continue;
    } else if (c->parentName.empty() ||
               foldIdentifier(c->parentName) == foldIdentifier("TObject")) {
      continue;
    }
    // An exception class arrives here even with an empty parent name and then fails: only ordinary
    // classes may leave the parent out.
    c->parent = model.cls(c->parentName);
    if (!c->parent) fail("class " + c->name + " has an unknown parent " + c->parentName);
    if (c->parent->exception != c->exception)
      fail("class " + c->name + " and its parent " + c->parentName +
           (c->exception ? " must both be exception classes" : " cannot mix with exceptions"));
  }
  for (auto& [key, c] : model.classes_) {
    // A chain without a loop has at most as many classes as the unit. With two classes that name
    // each other the third step exceeds the count and fails. This pass must come before any
    // unbounded walk up the parents, such as the one below, which would never end on a loop.
    size_t steps = 0;
    for (const HostClass* p = c.get(); p; p = p->parent)
      if (++steps > model.classes_.size()) fail("class " + c->name + " is its own ancestor");
  }
  for (auto& [key, c] : model.classes_) {
    const HostClass* root = c.get();
    while (root->parent) root = root->parent;
    // Only roots got their built-in kind in the first pass. Each exception class now takes it from
    // its root, so later readers need not climb the chain.
    if (c->exception) c->excBase = root->excBase;
  }
}

// "TObject" in a signature stands for any object: no class to resolve.
const HostClass* UnitBuilder::resolveClass(const UnitModel& model, const std::string& name,
                                           const std::string& where) const {
  // Null therefore means any object, not a failed lookup; an unknown name throws.
  if (foldIdentifier(name) == foldIdentifier("TObject")) return nullptr;
  const HostClass* c = model.cls(name);
  if (!c) fail(where + " names an unknown class " + name);
  return c;
}

void UnitBuilder::checkFunction(const UnitModel& model, NativeFunction& fn,
                                const std::string& owner) const {
  std::string what = owner.empty() ? "function " + fn.name : owner + "." + fn.name;
  // Stores the address of the model, which `build` has already put in its final place on the heap.
  fn.unit = &model;
  if (fn.name.empty()) fail("a function without a name");
  if (!fn.handler && fn.kind != NativeFunction::Kind::Destructor) fail(what + " has no handler");
  // A result may be nothing, a scalar, or an array of scalars other than objects.
  if (fn.result != BaseType::Void && !isHostScalar(fn.result) &&
      !(fn.result == BaseType::Array && isHostScalar(fn.resultElement) &&
        fn.resultElement != BaseType::Object))
    fail(what + " returns an unsupported type");
  if (fn.result == BaseType::Object) {
    if (fn.resultClassName.empty()) fail(what + " returns an object of no class");
    fn.resultClass = resolveClass(model, fn.resultClassName, what);
  }
  // Set at the first parameter with a default. From then on each one needs a default, so arguments
  // can be left out only from the end.
  bool defaults = false;
  for (size_t k = 0; k < fn.params.size(); ++k) {
    NativeParam& p = fn.params[k];
    std::string where = "parameter " + p.name + " of " + what;
    bool ordinal = p.type == BaseType::Set || p.type == BaseType::Enum;
    if (!isHostScalar(p.type) && p.type != BaseType::Array && !ordinal)
      fail(where + " has an unsupported type");
    if (p.type == BaseType::Array && (!isHostScalar(p.element) || p.element == BaseType::Object))
      fail(where + " has an unsupported element type");
    if ((p.type == BaseType::Array || ordinal) && (p.byRef || p.hasDefault))
      fail(where +
           ": an array, set or enumeration parameter is passed by value and has no default");
    if (ordinal && p.className.empty()) fail(where + " names no set or enumeration type");
    // An object parameter added through plain `param` has no class name and fails in this lookup.
    if (p.type == BaseType::Object) p.cls = resolveClass(model, p.className, where);
    // Names are compared folded, since `indexOf` could not tell two that differ only in case
    // apart.
    for (size_t j = 0; j < k; ++j)
      if (foldIdentifier(fn.params[j].name) == foldIdentifier(p.name))
        fail(where + " is a duplicate");
    if (p.hasDefault) {
      if (p.byRef) fail(where + ": a var parameter has no default");
      // False on an object parameter means no object. This has to be tried before fitDefault,
      // which would turn it into integer 0.
      if (p.type == BaseType::Object && p.defaultValue.kind == BaseType::Boolean &&
          p.defaultValue.i == 0)
        p.defaultValue = HostValue::object(nullptr, Ownership::Borrowed);
      else if (!fitDefault(p))
        fail(where + ": a " + kindText(p.defaultValue.kind) + " default on a " + kindText(p.type) +
             " parameter");
      defaults = true;
    } else if (defaults) {
      fail(where + " without a default follows one with a default");
    }
  }
}

void UnitBuilder::addFunctions(UnitModel& model) {
  for (auto& b : functions_) {
    NativeFunction& fn = b->fn_;
    checkFunction(model, fn, "");
    // Taken before the function is moved into the map on the last line of the loop.
    std::string key = foldIdentifier(fn.name);
    if (model.functions_.count(key)) fail("duplicate name " + fn.name);
    // Moves the function out of its builder, so a builder can be used for one unit only.
    model.functions_.emplace(key, std::move(fn));
  }
  for (auto& cb : classes_) {
    HostClass& c = *model.classes_.at(foldIdentifier(cb->name_));
    for (auto& mb : cb->methods_) {
      NativeFunction& fn = mb->fn_;
      // Set before the check and the move, so the stored function knows its class.
      fn.owner = &c;
      checkFunction(model, fn, c.name);
      std::string key = foldIdentifier(fn.name);
      // Looks at this class only: a method may reuse the name of an inherited one and then hides
      // it.
      if (c.methods.count(key)) fail("duplicate member " + c.name + "." + fn.name);
      c.methods.emplace(key, std::move(fn));
    }
  }
}

void UnitBuilder::checkAccessors(const HostClass& c, HostProperty& p) const {
  std::string what = "property " + c.name + "." + p.name;
  // The value a writer takes must match the property's type and class exactly and may not be a var
  // parameter.
  auto sameKind = [&](const NativeParam& a, const NativeParam& b) {
    return a.type == b.type && a.cls == b.cls && !a.byRef;
  };
  if (!p.readName.empty()) {
    p.reader = c.findMethod(foldIdentifier(p.readName));
    // A reader needs one parameter per index and the property's own type as its result. For
    // objects it may return a descendant of the property's class, as any such object fits. A
    // property typed "TObject" has a null `cls` and needs a reader that is declared with "TObject"
    // too.
    if (!p.reader || p.reader->kind != NativeFunction::Kind::Method ||
        p.reader->params.size() != p.indexes.size() || p.reader->result != p.type ||
        (p.type == BaseType::Object && p.cls && !hostDescends(p.reader->resultClass, p.cls)) ||
        (p.type == BaseType::Object && !p.cls && p.reader->resultClass))
      fail(what + ": reader " + p.readName + " is missing or does not fit");
    for (size_t k = 0; k < p.indexes.size(); ++k)
      if (p.reader->params[k].type != p.indexes[k].type)
        fail(what + ": reader " + p.readName + " does not fit the indexes");
  }
  if (!p.writeName.empty()) {
    p.writer = c.findMethod(foldIdentifier(p.writeName));
    // Stands for the new value, the writer's last parameter. A property with one index thus needs
    // a reader with one parameter and a writer with two.
    NativeParam value{"Value", p.type, false, false, {}, {}, nullptr};
    value.cls = p.cls;
    if (!p.writer || p.writer->kind != NativeFunction::Kind::Method ||
        p.writer->params.size() != p.indexes.size() + 1 ||
        !sameKind(p.writer->params.back(), value))
      fail(what + ": writer " + p.writeName + " is missing or does not fit");
    for (size_t k = 0; k < p.indexes.size(); ++k)
      if (p.writer->params[k].type != p.indexes[k].type)
        fail(what + ": writer " + p.writeName + " does not fit the indexes");
  }
}

// Properties come last: their accessors may come from ancestors.
void UnitBuilder::addProperties(UnitModel& model) const {
  for (auto& cb : classes_) {
    HostClass& c = *model.classes_.at(foldIdentifier(cb->name_));
    for (auto& pb : cb->properties_) {
      // A copy, so the builder keeps its own. The accessors are filled in on this copy, which then
      // moves into the class.
      HostProperty p = pb->p_;
      std::string what = "property " + c.name + "." + p.name;
      if (!isHostScalar(p.type)) fail(what + " has an unsupported type");
      if (p.type == BaseType::Object) p.cls = resolveClass(model, p.className, what);
      if (p.indexes.size() > 2) fail(what + " has more than two indexes");
      if (p.readName.empty() && p.writeName.empty()) fail(what + " has no accessor");
      checkAccessors(c, p);
      std::string key = foldIdentifier(p.name);
      // Properties and methods of a class share one set of names. Inherited names are not looked
      // at, so a property may hide them.
      if (c.properties.count(key) || c.methods.count(key))
        fail("duplicate member " + c.name + "." + p.name);
      auto [it, ok] = c.properties.emplace(key, std::move(p));
      (void)ok;
      if (pb->isDefault_) {
        if (c.defaultProperty) fail("class " + c.name + " has two default properties");
        // A default property is reached by an index on the object itself, so without an index it
        // could not be used.
        if (it->second.indexes.empty()) fail(what + ": a default property needs an index");
        // Points to the entry in the map, since the local `p` has been moved from by now.
        c.defaultProperty = &it->second;
      }
    }
  }
  // Defaults are inherited; parents are done before their children.
  for (size_t round = 0; round < model.classes_.size(); ++round)
    for (auto& [key, c] : model.classes_)
      if (!c->defaultProperty && c->parent) c->defaultProperty = c->parent->defaultProperty;
}

// Callable only on an expiring builder, because addFunctions moves the functions out of it. Any
// failed check throws, so the caller gets a complete model or none.
std::shared_ptr<const UnitModel> UnitBuilder::build() && {
  auto model = std::make_shared<UnitModel>();
  model->name_ = name_;
  // Classes first, so every signature can name any of them.
  addClasses(*model);
  // The order matters from here on. Parents must be linked and free of loops before accessors are
  // searched in ancestors, and all methods must be in the model before properties name them.
  linkClasses(*model);
  addFunctions(*model);
  addProperties(*model);
  // Returned as a pointer to const, so the unit cannot be changed through it once it has been
  // checked.
  return model;
}

}  // namespace morvanta::ds
