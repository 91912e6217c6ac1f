// The lists and dictionaries of the unit: TStrings, TStringList and their member-less
// run-time classes, TAttributeValues and the integer-keyed dictionaries.
#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <type_traits>
#include <unordered_map>

#include "foundation/ValuesListUnit.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "scripting/NativeXmlUnit.h"
#include "scripting/NxObjects.h"

namespace morvanta {

namespace {

using ds::CallInfo;

// Gives scripts their string lists, attribute lists and integer-keyed dictionaries, by pairing the
// class declarations below with a table of handlers. A string list is an NxStrings wrapper, which
// holds the strings in a TStringList and tracks the objects attached to the entries separately.
// Each handler that adds, removes, moves or replaces entries therefore changes the list first and
// then reports the change to the wrapper, or objects would end up at the wrong strings.
// Dictionaries keep their keys in the order of first insertion, and the two-dimensional ones nest
// one such dictionary in another.
constexpr std::string_view kDecls = R"(
class TDictionary_IntInt
  constructor Create;
  destructor Destroy;
  procedure AddOrSetValue(Key: Integer; Value: Integer);
  function TryGetValue(Key: Integer): Integer;
  function TryGetValueByIndex(Key: Integer): Integer;
  function GetKeyCount: Integer;
  procedure Clear;
end;
class TDictionary2Dim_IntInt
  constructor Create;
  destructor Destroy;
  procedure AddOrSetValue(KeyX: Integer; KeyY: Integer; Value: Integer);
  function TryGetValue(KeyX: Integer; KeyY: Integer): Integer;
  function TryGetValueByIndex(X: Integer; Y: Integer): Integer;
  function GetXCount: Integer;
  function GetYCount(KeyX: Integer): Integer;
  function GetKeyByIndX(X: Integer): Integer;
  function GetKeyByIndY(X: Integer; Y: Integer): Integer;
  procedure Clear;
end;
class TDictionary2Dim_IntFlt
  constructor Create;
  destructor Destroy;
  procedure AddOrSetValue(KeyX: Integer; KeyY: Integer; Value: Float);
  function TryGetValue(KeyX: Integer; KeyY: Integer): Float;
  // Float, so the stored value reaches the script unchanged.
  function TryGetValueByIndex(X: Integer; Y: Integer): Float;
  function GetXCount: Integer;
  function GetYCount(KeyX: Integer): Integer;
  function GetKeyByIndX(X: Integer): Integer;
  function GetKeyByIndY(X: Integer; Y: Integer): Integer;
  procedure Clear;
end;
class TStrings
  constructor Create;
  destructor Destroy;
  function Count: Integer;
  procedure Clear;
  procedure Delete(Index: Integer);
  procedure Add(Value: String);
  procedure Insert(AIndex: Integer; Value: String);
  procedure AddObject(Value: String; ValueObject: TObject);
  function GetItem(Index: Integer): String;
  procedure SetItem(Index: Integer; Value: String);
  function GetObject(Index: Integer): TObject;
  procedure SetObject(Index: Integer; Value: TObject);
  function GetText: String;
  procedure SetText(Value: String);
  function IndexOf(Value: String): Integer;
  procedure SetDelimiter(Value: String);
  function GetDelimitedText: String;
  procedure SetDelimitedText(Value: String);
  property Items[Index: Integer]: String read GetItem write SetItem default;
  property Objects[Index: Integer]: TObject read GetObject write SetObject;
  property Text: String read GetText write SetText;
  property Delimiter: String write SetDelimiter;
  property DelimitedText: String read GetDelimitedText write SetDelimitedText;
end;
class TZSQLStrings(TStrings) end;
class TStringList(TStrings)
  constructor Create;
  procedure Sort;
  function GetSorted: Boolean;
  procedure SetSorted(Value: Boolean);
  function GetName(Index: Integer): String;
  function IndexOfName(Value: String): Integer;
  function GetValue(Index: String): String;
  procedure SetValue(Index: String; Value: String);
  function GetValueByIndex(Index: Integer): String;
  procedure SetValueByIndex(Index: Integer; Value: String);
  procedure LoadFromFile(FileName: String; Encoding: String = "UTF8");
  procedure SaveToFile(FileName: String);
  procedure LoadFromStream(Stream: TStream);
  procedure SaveToStream(Stream: TStream);
  procedure SetCommaText(S: String);
  function GetCommaText: String;
  property Sorted: Boolean read GetSorted write SetSorted;
  property Names[Index: Integer]: String read GetName;
  property Values[Index: String]: String read GetValue write SetValue;
  property ValueByIndex[Index: Integer]: String read GetValueByIndex write SetValueByIndex;
  property CommaText: String read GetCommaText write SetCommaText;
end;
class TIdHeaderList(TStringList) end;
class TAttributeValues
  function Count: Integer;
  procedure Delete(Index: Integer);
  procedure Add(Name: String; Value: String);
  function GetName(Index: Integer): String;
  procedure SetName(Index: Integer; Value: String);
  function GetValue(Index: Integer): String;
  procedure SetValue(Index: Integer; Value: String);
  property Names[Index: Integer]: String read GetName write SetName;
  property Values[Index: Integer]: String read GetValue write SetValue;
end;
)";

int index(const CallInfo& c, int i) {
  return nxListIndex(c, i);
}

// Serves TStrings and TStringList handlers alike, since both constructors make an NxStrings.
NxStrings& wrapper(CallInfo& c) {
  return c.self<NxStrings>();
}
// The strings alone. A change of count or order made through this reference is unknown to the
// wrapper until the handler reports it.
TStringList& list(CallInfo& c) {
  return c.self<NxStrings>().list();
}

// Adds an entry, keeping the attached objects in step; the index of the entry.
int add(NxStrings& w, std::string value) {
  // The count shows whether Add really made an entry. If it stays the same, as when a sorted list
  // ignores a duplicate, the wrapper must not open a slot, or the objects behind it would move
  // away from their strings.
  int before = w.list().Count();
  // The returned position need not be the end: a sorted list places the entry by its value. Adding
  // "b" to a sorted "a", "c" gives 1, and the object of "c" has to move from 1 to 2.
  int at = w.list().Add(std::move(value));
  if (w.list().Count() > before) w.inserted(at);
  return at;
}

// Runs a change that may reorder the entries, then re-attaches their objects.
template <class F>
void reordering(NxStrings& w, F change) {
  // A copy, because the change works on the list in place. Afterwards the wrapper needs the old
  // order to find out where each string, and with it its object, has gone.
  std::vector<std::string> before = w.list().Items();
  change();
  w.reordered(before);
}

// Keys and integer values keep their low 32 bits; float values are single precision.
int32_t low32(int64_t v) {
  // Wraps around instead of clamping or raising: 4294967297 becomes 1 and 4294967295 becomes -1.
  // Two script keys that differ by a multiple of 2^32 are therefore the same dictionary key.
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Must not return: byIndex goes on to access the vector right after the call.
[[noreturn]] void badIndex(int64_t i) {
  nxBadListIndex(i);
}

// A dictionary that enumerates its keys in the order they were first added.
template <class V>
class OrderedDict {
 public:
  // Looks a key up without adding it; null means it is absent. The pointer leads into the vector,
  // so it holds only until a new key is added or the dictionary is cleared.
  V* find(int32_t key) {
    auto it = at_.find(key);
    return it == at_.end() ? nullptr : &items_[it->second].second;
  }
  // Find or create: an absent key gets a zero value or an empty inner dictionary. The reference is
  // good only until the next new key, which may move the vector's storage.
  V& slot(int32_t key) {
    // The current size is the position the new pair is about to take. With keys 7 and 3 stored,
    // key 9 is mapped to 2 and then appended there. For key 7 emplace changes nothing and returns
    // the existing position 0, so the key keeps its place.
    auto [it, added] = at_.emplace(key, items_.size());
    if (added) items_.emplace_back(key, V{});
    return items_[it->second].second;
  }
  // Positions run from 0 to size - 1 in the order of first insertion. The negative test comes
  // first because the cast to unsigned would otherwise hide the sign.
  std::pair<int32_t, V>& byIndex(int64_t i) {
    if (i < 0 || static_cast<uint64_t>(i) >= items_.size()) badIndex(i);
    return items_[static_cast<size_t>(i)];
  }
  // Signed, so that it can be compared with script integers and returned to the script without a
  // further cast.
  int64_t size() const { return static_cast<int64_t>(items_.size()); }
  // Both containers have to be emptied together, since a position left in the map would point past
  // the end of the vector.
  void clear() {
    items_.clear();
    at_.clear();
  }

 private:
  // The pairs themselves; a pair's place in the vector is the index a script uses.
  std::vector<std::pair<int32_t, V>> items_;
  // Maps a key to its place in items_. The class has no way to remove a single key, so a stored
  // position stays right until clear.
  std::unordered_map<int32_t, size_t> at_;
};

// Makes the dictionary a host object, so that a handler can get it back from the script's object
// through self.
class IntIntDict final : public ds::HostObject {
 public:
  DS_SCRIPT_CLASS("TDictionary_IntInt")
  OrderedDict<int32_t> d;
};

// One template for both two-dimensional classes. V is int32_t or float, the two types that
// makeHandlers registers.
template <class V>
class Dict2 final : public ds::HostObject {
 public:
  // Has to give the same name as the class in kDecls and the prefix that makeHandlers passes for
  // this V.
  std::string_view scriptClassName() const noexcept override {
    return std::is_same_v<V, float> ? "TDictionary2Dim_IntFlt" : "TDictionary2Dim_IntInt";
  }
  // The outer key is X and the inner one Y. Each row has its own insertion order: after adding
  // (5,1), (5,2) and (8,2), key 2 has index 1 in row 5 but index 0 in row 8.
  OrderedDict<OrderedDict<V>> d;
};

// Appends the handlers of one two-dimensional class to the table; cls is the script class name put
// before each member. The type and the name have to be passed as a matching pair.
template <class V>
void dict2Handlers(std::vector<NxHandler>& t, std::string_view cls) {
  using D = Dict2<V>;
  auto name = [cls](const char* member) { return std::string(cls) + "." + member; };
  // Widens a stored value to the type the script receives. A float has already lost precision when
  // it was stored, so 0.1 comes back as about 0.10000000149.
  auto value = [](CallInfo& c, V v) {
    if constexpr (std::is_same_v<V, float>)
      c.result(static_cast<double>(v));
    else
      c.result(static_cast<int64_t>(v));
  };
  t.push_back({name("Create"), [](CallInfo& c) { c.constructed(std::make_unique<D>()); }});
  t.push_back({name("AddOrSetValue"), [](CallInfo& c) {
                 // Creates the row when X is new. The reference stays valid through the next
                 // statement, because that adds a cell to the row itself and no row to the outer
                 // dictionary.
                 auto& inner = c.self<D>().d.slot(low32(c.integer(0)));
                 // Settled at compile time: the float class reads its third argument as a number
                 // and narrows it, the integer class keeps the low 32 bits.
                 if constexpr (std::is_same_v<V, float>)
                   inner.slot(low32(c.integer(1))) = static_cast<float>(c.number(2));
                 else
                   inner.slot(low32(c.integer(1))) = low32(c.integer(2));
               }});
  t.push_back({name("TryGetValue"), [value](CallInfo& c) {
                 // Uses find and not slot, so that reading an unknown key does not create a row
                 // and alter the counts and indexes.
                 auto* inner = c.self<D>().d.find(low32(c.integer(0)));
                 V* v = inner ? inner->find(low32(c.integer(1))) : nullptr;
                 // An absent row and an absent cell both read as 0, which a script cannot tell
                 // from a stored 0.
                 value(c, v ? *v : V{});
               }});
  t.push_back({name("TryGetValueByIndex"), [value](CallInfo& c) {
                 // A bad X index raises the list index error, while a bad Y index in an existing
                 // row gives 0. With a single row of two cells, (0,2) returns 0 and (1,0) raises.
                 auto& inner = c.self<D>().d.byIndex(c.integer(0)).second;
                 const int64_t y = c.integer(1);
                 value(c, y >= 0 && y < inner.size() ? inner.byIndex(y).second : V{});
               }});
  t.push_back({name("GetXCount"), [](CallInfo& c) { c.result(c.self<D>().d.size()); }});
  t.push_back({name("GetYCount"), [](CallInfo& c) {
                 // Takes a key and not an index, unlike GetKeyByIndY; an unknown key counts as a
                 // row of length 0.
                 auto* inner = c.self<D>().d.find(low32(c.integer(0)));
                 c.result(inner ? inner->size() : int64_t(0));
               }});
  t.push_back({name("GetKeyByIndX"), [](CallInfo& c) {
                 c.result(static_cast<int64_t>(c.self<D>().d.byIndex(c.integer(0)).first));
               }});
  t.push_back({name("GetKeyByIndY"), [](CallInfo& c) {
                 // Only an empty row answers with key 0. In a row that has cells a Y index out of
                 // range raises, unlike in TryGetValueByIndex.
                 auto& inner = c.self<D>().d.byIndex(c.integer(0)).second;
                 c.result(inner.size() == 0
                              ? int64_t(0)
                              : static_cast<int64_t>(inner.byIndex(c.integer(1)).first));
               }});
  t.push_back({name("Clear"), [](CallInfo& c) { c.self<D>().d.clear(); }});
}

// Text of a file in a named encoding, as UTF-8.
std::string decodeText(const std::string& bytes, const std::string& encoding);
// The iconv name of an encoding name scripts use; empty when unknown.
std::string encodingName(std::string_view name);

// Drops a leading UTF-8 byte order mark, which would otherwise become part of the first line.
// Takes the string by value, so a caller can move its buffer in without a copy.
std::string utf8Text(std::string bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  return bytes;
}

// Turns a nil stream into a script error before the list is read or changed.
TStream& streamArg(const CallInfo& c, int i) {
  TStream* s = nxStream(c, i);
  if (!s) throw Exception("Не указан поток");
  return *s;
}

// Attribute values have no attached objects, so their handlers call this list directly and report
// nothing afterwards.
TAttributeValues& values(CallInfo& c) {
  return c.self<NxAttributeValues>().values();
}

// Builds the whole table. The lambdas hold no list or dictionary; they get the object from the
// CallInfo of each call, so one table can serve any number of script objects.
std::vector<NxHandler> makeHandlers() {
  std::vector<NxHandler> t = {
      {"TDictionary_IntInt.Create",
       [](CallInfo& c) { c.constructed(std::make_unique<IntIntDict>()); }},
      {"TDictionary_IntInt.AddOrSetValue",
       [](CallInfo& c) { c.self<IntIntDict>().d.slot(low32(c.integer(0))) = low32(c.integer(1)); }},
      {"TDictionary_IntInt.TryGetValue",
       [](CallInfo& c) {
         // An absent key gives 0 and is not added.
         int32_t* v = c.self<IntIntDict>().d.find(low32(c.integer(0)));
         c.result(static_cast<int64_t>(v ? *v : 0));
       }},
      {"TDictionary_IntInt.TryGetValueByIndex",
       [](CallInfo& c) {
         // The argument is a position in insertion order, although the declaration calls it Key.
         // One out of range raises instead of giving 0.
         c.result(static_cast<int64_t>(c.self<IntIntDict>().d.byIndex(c.integer(0)).second));
       }},
      {"TDictionary_IntInt.GetKeyCount",
       [](CallInfo& c) { c.result(c.self<IntIntDict>().d.size()); }},
      {"TDictionary_IntInt.Clear", [](CallInfo& c) { c.self<IntIntDict>().d.clear(); }},

      // The abstract base list of the platform is of no use to a script: both make a list.
      {"TStrings.Create",
       [](CallInfo& c) {
         c.constructed(std::make_unique<NxStrings>(std::make_unique<TStringList>(), "TStrings"));
       }},
      {"TStringList.Create",
       [](CallInfo& c) {
         c.constructed(std::make_unique<NxStrings>(std::make_unique<TStringList>()));
       }},
      {"TStrings.Count", [](CallInfo& c) { c.result(list(c).Count()); }},
      {"TStrings.Clear",
       [](CallInfo& c) {
         list(c).Clear();
         wrapper(c).cleared();
       }},
      {"TStrings.Delete",
       [](CallInfo& c) {
         // Read once and used for both halves. Deleting entry 1 of "a", "b", "c" moves "c" to 1,
         // and its object has to move with it.
         int i = index(c, 0);
         list(c).Delete(i);
         wrapper(c).deleted(i);
       }},
      {"TStrings.Add", [](CallInfo& c) { add(wrapper(c), c.str(0)); }},
      {"TStrings.Insert",
       [](CallInfo& c) {
         int i = index(c, 0);
         list(c).Insert(i, c.str(1));
         wrapper(c).inserted(i);
       }},
      {"TStrings.AddObject",
       [](CallInfo& c) {
         // The object goes to the position add returns, not to the end, because a sorted list may
         // place the entry elsewhere.
         int at = add(wrapper(c), c.str(0));
         wrapper(c).setObject(at, c.arg(1).obj);
       }},
      {"TStrings.GetItem", [](CallInfo& c) { c.result(list(c).Strings(index(c, 0))); }},
      {"TStrings.SetItem", [](CallInfo& c) { list(c).SetStrings(index(c, 0), c.str(1)); }},
      {"TStrings.GetObject", [](CallInfo& c) { c.resultObject(wrapper(c).object(index(c, 0))); }},
      {"TStrings.SetObject", [](CallInfo& c) { wrapper(c).setObject(index(c, 0), c.arg(1).obj); }},
      {"TStrings.GetText", [](CallInfo& c) { c.result(list(c).Text()); }},
      {"TStrings.SetText",
       [](CallInfo& c) {
         // Replaces all entries, so no object belongs to any of them any more and the wrapper is
         // cleared. SetDelimitedText, SetCommaText and the two load methods follow the same
         // pattern.
         list(c).SetText(c.str(0));
         wrapper(c).cleared();
       }},
      {"TStrings.IndexOf", [](CallInfo& c) { c.result(list(c).IndexOf(c.str(0))); }},
      {"TStrings.SetDelimiter",
       [](CallInfo& c) {
         // One character: one UTF-16 unit, or a surrogate pair.
         std::u16string_view v = c.str16(0);
         // A high surrogate followed by a low one is a single character outside the basic plane:
         // U+1F600 arrives as D83D DE00 and passes, while "ab" also has two units but fails.
         const bool pair =
             v.size() == 2 && v[0] >= 0xD800 && v[0] <= 0xDBFF && v[1] >= 0xDC00 && v[1] <= 0xDFFF;
         // Refuses the empty string, longer strings and half of a surrogate pair, before the list
         // is changed.
         if (!(v.size() == 1 && (v[0] < 0xD800 || v[0] > 0xDFFF)) && !pair)
           throw Exception("TStrings.Delimiter должен быть точно 1 символ");
         list(c).Delimiter = c.str(0);
         // Entries are then split at the delimiter alone and not at spaces as well: with a
         // semicolon, "a b;c" gives "a b" and "c".
         list(c).StrictDelimiter = true;
       }},
      {"TStrings.GetDelimitedText", [](CallInfo& c) { c.result(list(c).DelimitedText()); }},
      {"TStrings.SetDelimitedText",
       [](CallInfo& c) {
         list(c).SetDelimitedText(c.str(0));
         wrapper(c).cleared();
       }},

      {"TStringList.Sort", [](CallInfo& c) { reordering(wrapper(c), [&] { list(c).Sort(); }); }},
      {"TStringList.GetSorted", [](CallInfo& c) { c.result(list(c).Sorted()); }},
      {"TStringList.SetSorted",
       [](CallInfo& c) {
         // Switching sorting on can reorder the entries, so it runs through reordering just as
         // Sort does.
         bool on = c.boolean(0);
         reordering(wrapper(c), [&] { list(c).SetSorted(on); });
       }},
      {"TStringList.GetName", [](CallInfo& c) { c.result(list(c).Names(index(c, 0))); }},
      {"TStringList.IndexOfName", [](CallInfo& c) { c.result(list(c).IndexOfName(c.str(0))); }},
      {"TStringList.GetValue", [](CallInfo& c) { c.result(list(c).Values(c.str(0))); }},
      {"TStringList.SetValue",
       [](CallInfo& c) {
         std::string name = c.str(0), value = c.str(1);
         NxStrings& w = wrapper(c);
         // Looked up before the change, because an empty value removes the entry and its position
         // could not be found afterwards.
         int at = w.list().IndexOfName(name);
         w.list().SetValues(name, value);
         // Only a removal or a new entry shifts positions. With "a=1" and "b=2", setting a to an
         // empty value reports a deletion at 0, and setting c to 3 reports the insertion where c
         // is now found. Changing b to 5 reports nothing, and its object stays.
         if (at >= 0 && value.empty())
           w.deleted(at);
         else if (at < 0 && !value.empty())
           w.inserted(w.list().IndexOfName(name));
       }},
      {"TStringList.GetValueByIndex",
       [](CallInfo& c) { c.result(list(c).ValueFromIndex(index(c, 0))); }},
      {"TStringList.SetValueByIndex",
       [](CallInfo& c) {
         // As the classic list: an empty value removes the entry.
         int i = index(c, 0);
         std::string value = c.str(1);
         TStringList& l = list(c);
         // The name is taken from the entry before that entry is deleted or overwritten.
         std::string name = l.Names(i);
         if (value.empty()) {
           l.Delete(i);
           wrapper(c).deleted(i);
         } else {
           // Rebuilds the whole entry: with the value 7, "a=1" becomes "a=7". The position stays
           // the same, so the wrapper has nothing to update.
           l.SetStrings(i, name + l.NameValueSeparator + value);
         }
       }},
      {"TStringList.LoadFromFile",
       [](CallInfo& c) {
         // Resolved before the file is opened, so an unknown encoding raises its own error and
         // leaves both the file and the list alone.
         std::string encoding = encodingName(c.str(1));
         if (encoding.empty()) throw Exception("Кодировка не найдена");
         TFileStream file(c.str(0), fmOpenRead | fmShareDenyWrite);
         std::string bytes = file.ReadRest();
         // UTF-8 bytes are taken as they are, without a converter, so invalid sequences are not
         // replaced on this path. Both paths remove a byte order mark.
         list(c).SetText(encoding == "UTF-8" ? utf8Text(std::move(bytes))
                                             : decodeText(bytes, encoding));
         wrapper(c).cleared();
       }},
      {"TStringList.SaveToFile",
       [](CallInfo& c) {
         // Creates the file or empties an existing one. There is no encoding argument as in
         // LoadFromFile, and no byte order mark is added here.
         TFileStream file(c.str(0), fmCreate);
         file.WriteString(list(c).Text());
       }},
      {"TStringList.LoadFromStream",
       [](CallInfo& c) {
         // The text is always taken as UTF-8, and the stream is not rewound here.
         list(c).SetText(utf8Text(streamArg(c, 0).ReadRest()));
         wrapper(c).cleared();
       }},
      {"TStringList.SaveToStream",
       [](CallInfo& c) { streamArg(c, 0).WriteString(list(c).Text()); }},
      {"TStringList.SetCommaText",
       [](CallInfo& c) {
         list(c).SetCommaText(c.str(0));
         wrapper(c).cleared();
       }},
      {"TStringList.GetCommaText", [](CallInfo& c) { c.result(list(c).CommaText()); }},

      {"TAttributeValues.Count", [](CallInfo& c) { c.result(values(c).Count()); }},
      {"TAttributeValues.Delete", [](CallInfo& c) { values(c).Delete(index(c, 0)); }},
      {"TAttributeValues.Add", [](CallInfo& c) { values(c).Add(c.str(0), c.str(1)); }},
      {"TAttributeValues.GetName", [](CallInfo& c) { c.result(values(c).GetName(index(c, 0))); }},
      {"TAttributeValues.SetName", [](CallInfo& c) { values(c).SetName(index(c, 0), c.str(1)); }},
      {"TAttributeValues.GetValue", [](CallInfo& c) { c.result(values(c).GetValue(index(c, 0))); }},
      {"TAttributeValues.SetValue", [](CallInfo& c) { values(c).SetValue(index(c, 0), c.str(1)); }},
  };
  // The value type must fit the class name, because the handlers cast the script's object to Dict2
  // of exactly this type.
  dict2Handlers<int32_t>(t, "TDictionary2Dim_IntInt");
  dict2Handlers<float>(t, "TDictionary2Dim_IntFlt");
  return t;
}

std::string encodingName(std::string_view name) {
  std::string n;
  // The detour through unsigned char is needed because toupper is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char ch : name) n += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (n == "UTF8" || n == "UTF-8") return "UTF-8";
  // Both names mean this code page whatever the system's locale is.
  if (n == "ANSI" || n == "DEFAULT") return "WINDOWS-1251";
  // Names without a byte order are read as little-endian. A byte order mark in the file is then
  // converted like any character and cut off by decodeText.
  if (n == "UNICODE" || n == "UTF-16" || n == "UTF16") return "UTF-16LE";
  if (n == "BIGENDIANUNICODE") return "UTF-16BE";
  // Refused here, before the name reaches iconv_open, which may take an empty name for the
  // locale's own encoding.
  if (n.empty()) return {};
  // Any other name the system's converter knows (windows-1251, cp866, koi8-r ...).
  iconv_t cd = iconv_open("UTF-8", n.c_str());
  // The converter is opened only to learn whether the name is known and is closed at once;
  // decodeText opens its own. The name is returned in upper case, so cp866 comes back as CP866.
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  iconv_close(cd);
  return n;
}

std::string decodeText(const std::string& bytes, const std::string& encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) throw Exception("Кодировка не найдена");
  // Four output bytes for each input byte leave room even if every byte becomes the three-byte
  // U+FFFD; 100 bytes of input get a buffer of 416.
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* to = out.data();
  size_t toLeft = out.size();
  // Each pass converts as far as it can. On an error iconv has already moved the pointers and
  // counters past the good part, so the loop goes on from the offending byte.
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &to, &toLeft) != static_cast<size_t>(-1)) break;
    // EILSEQ is an invalid sequence and EINVAL one cut off at the end of the input; both are
    // replaced. Any other error ends the loop with the text converted so far.
    if (errno != EILSEQ && errno != EINVAL) break;
    // A byte the encoding does not know becomes U+FFFD.
    if (toLeft < 3) break;
    std::memcpy(to, "\xEF\xBF\xBD", 3);
    to += 3;
    toLeft -= 3;
    // Skips exactly one byte, or the next pass would stop at the same place again. In UTF-16LE the
    // bytes 61 00 62 give "a" and then one U+FFFD for the lone 62.
    ++in;
    --inLeft;
  }
  iconv_close(cd);
  // Cuts off the unused tail: of 416 bytes with 300 left over, 116 remain.
  out.resize(out.size() - toLeft);
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return out;
}

}  // namespace

// The handler table is built at the first registration and reused by later ones, which works
// because the handlers keep no state of their own between calls.
void RegisterNativeXmlLists(ds::UnitBuilder& u) {
  static const std::vector<NxHandler> handlers = makeHandlers();
  declareNx(u, kDecls, handlers);
}

}  // namespace morvanta
