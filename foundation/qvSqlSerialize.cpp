#include "foundation/qvSqlSerialize.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "foundation/ByteScan.h"
#include "foundation/XMLSerializer.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Streams.h"

namespace morvanta {
namespace {

constexpr std::string_view kColon = "&colon;";

// One parsed path: element steps and, for an attribute row, its name.
// Steps are views of the row's path unless "&colon;" had to be replaced.
struct TParsedPath {
  std::vector<std::string_view> steps;
  std::string_view attribute;
  bool isAttribute = false;
  std::deque<std::string> owned;  // replaced texts the views point into (never moved)
};

std::string_view Unescape(std::string_view step, TParsedPath& into) {
  if (step.find(kColon) == std::string_view::npos) return step;
  std::string text;
  size_t pos = 0;
  for (size_t at; (at = step.find(kColon, pos)) != std::string_view::npos;
       pos = at + kColon.size()) {
    text.append(step.substr(pos, at - pos));
    text += ':';
  }
  text.append(step.substr(pos));
  into.owned.push_back(std::move(text));
  return into.owned.back();
}

void ParsePath(std::string_view path, TParsedPath& out) {
  out.steps.clear();
  if (!out.owned.empty()) out.owned.clear();
  out.isAttribute = false;
  // One pass over the path: steps end at ":", "::" marks the attribute, and
  // "&" is the only byte that can start an escape.
  bool escaped = false;
  size_t start = 0;
  const size_t len = path.size();
  for (size_t i = 0; i < len; ++i) {
    char c = path[i];
    if (c == '&') {
      escaped = true;
    } else if (c == ':') {
      if (i + 1 < len && path[i + 1] == ':') {
        std::string_view rest = path.substr(i + 2);
        if (rest.find(':') != std::string_view::npos) {
          throw ESerializeDatasetError("Attribute prefix must be the last in path (" +
                                       std::string(rest) + ")");
        }
        if (i > 0) out.steps.push_back(path.substr(start, i - start));
        out.isAttribute = true;
        out.attribute = rest;
        escaped = escaped || rest.find('&') != std::string_view::npos;
        start = len + 1;
        break;
      }
      out.steps.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start <= len && len > 0) out.steps.push_back(path.substr(start));
  if (out.steps.empty()) throw ESerializeDatasetError("SerializeDataset: Path is empty");
  if (escaped) {
    for (auto& step : out.steps) step = Unescape(step, out);
    if (out.isAttribute) out.attribute = Unescape(out.attribute, out);
  }
}

// Path texts and step names seen so far, each parsed once. Result sets
// repeat a handful of paths row after row, so a row usually costs one
// comparison with the path that followed its predecessor last time, and
// steps compare as numbers. Bounded: past kMaxPaths paths the tables start
// over.
class TPathTable {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kMaxPaths = 4096;
  static constexpr size_t kMaxNames = 16384;

  static constexpr size_t kUnknown = SIZE_MAX;

  struct TPath {
    std::string text;
    bytescan::TShortText key;     // text, for the common short compare
    std::vector<uint32_t> steps;  // element steps, outermost first
    uint32_t attribute = kNone;   // the attribute of an attribute row
    TPath* next = nullptr;        // the path of the row after this one, last time
    size_t nextCommon = 0;        // the leading steps it shares with next
    // For an element path, the steps above its last one; kNoParent for an
    // attribute path.
    size_t parentSteps = kNoParent;
    const TJSONWriter::TName* leaf = nullptr;  // the last step's prepared name
  };
  static constexpr size_t kNoParent = SIZE_MAX - 1;

  // The parsed form of path; the reference lives until the next call.
  // common: the leading steps it shares with the previous call's path
  // (kUnknown after a start-over). Raises ESerializeDatasetError for a
  // malformed path.
  [[gnu::always_inline]] const TPath& Find(std::string_view path, size_t& common) {
    if (const TPath* guess = Guess(path, common)) [[likely]] {
      return *guess;
    }
    return Lookup(path, common);
  }
  // The path that followed the previous one last time when it is path,
  // else nullptr (nothing changed then).
  [[gnu::always_inline]] const TPath* Guess(std::string_view path, size_t& common) {
    TPath* const guess = last_ != nullptr ? last_->next : nullptr;
    if (guess == nullptr || !guess->key.Same(path, guess->text)) return nullptr;
    common = last_->nextCommon;
    last_ = guess;
    return guess;
  }

  std::string_view Name(uint32_t id) const { return nameViews_[id]; }
  // The name prepared for the JSON writer's element calls.
  const TJSONWriter::TName& JsonName(uint32_t id) const { return jsonNames_[id]; }

  // Ids of the caller's open path and attribute list, which must outlive a
  // start-over; they are renumbered then.
  void Keep(std::vector<uint32_t>* open, std::vector<uint32_t>* attributes) {
    open_ = open;
    attributes_ = attributes;
  }

 private:
  // A path that did not follow its predecessor as last time.
  [[gnu::noinline]] const TPath& Lookup(std::string_view path, size_t& common) {
    auto known = index_.find(path);
    if (known != index_.end()) return Follow(known->second, common);
    ParsePath(path, parsed_);
    if (paths_.size() >= kMaxPaths || names_.size() + parsed_.steps.size() + 1 > kMaxNames) {
      StartOver();
    }
    TPath entry;
    entry.text.assign(path);
    entry.key = bytescan::TShortText(entry.text);
    for (std::string_view step : parsed_.steps) entry.steps.push_back(Intern(step));
    if (parsed_.isAttribute) {
      entry.attribute = Intern(parsed_.attribute);
    } else {
      entry.parentSteps = entry.steps.size() - 1;
    }
    paths_.push_back(std::move(entry));
    if (!parsed_.isAttribute) paths_.back().leaf = &jsonNames_[paths_.back().steps.back()];
    index_.emplace(paths_.back().text, &paths_.back());
    return Follow(&paths_.back(), common);
  }

  const TPath& Follow(TPath* path, size_t& common) {
    common = kUnknown;
    if (last_ != nullptr) {
      size_t n = 0;
      const auto& a = last_->steps;
      const auto& b = path->steps;
      while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
      last_->next = path;
      last_->nextCommon = n;
      common = n;
    }
    last_ = path;
    return *path;
  }

  uint32_t Intern(std::string_view name) {
    auto known = nameIds_.find(name);
    if (known != nameIds_.end()) return known->second;
    const uint32_t id = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
    nameViews_.push_back(names_.back());
    jsonNames_.emplace_back(names_.back());
    nameIds_.emplace(names_.back(), id);
    return id;
  }

  void StartOver() {
    std::vector<std::string> open, attributes;
    for (uint32_t id : *open_) open.emplace_back(names_[id]);
    for (uint32_t id : *attributes_) attributes.emplace_back(names_[id]);
    index_.clear();
    paths_.clear();
    nameIds_.clear();
    names_.clear();
    nameViews_.clear();
    jsonNames_.clear();
    last_ = nullptr;
    for (size_t i = 0; i < open.size(); ++i) (*open_)[i] = Intern(open[i]);
    for (size_t i = 0; i < attributes.size(); ++i) (*attributes_)[i] = Intern(attributes[i]);
  }

  // Deques: the maps hold views of their texts, which must never move.
  std::deque<TPath> paths_;
  std::unordered_map<std::string_view, TPath*> index_;
  std::deque<std::string> names_;
  std::vector<std::string_view> nameViews_;   // names_ by id, for the rows
  std::deque<TJSONWriter::TName> jsonNames_;  // the same (never moved: paths point into it)
  std::unordered_map<std::string_view, uint32_t> nameIds_;
  TPath* last_ = nullptr;
  TParsedPath parsed_;
  std::vector<uint32_t>* open_ = nullptr;
  std::vector<uint32_t>* attributes_ = nullptr;
};

// Writer is the writer's own class where it is known (the JSON writer), so
// that its events are direct calls.
template <class Writer>
class TSerializer {
 public:
  explicit TSerializer(Writer& writer) : writer_(writer) { paths_.Keep(&open_, &attributes_); }

  [[gnu::always_inline]] void WriteRow(std::string_view path,
                                       const std::optional<std::string_view>& value) {
    size_t common;
    if constexpr (kWholeElements) {
      // The common row: the value of a new member of the open element, on
      // the path that followed the previous row's last time.
      if (const TPathTable::TPath* guess = paths_.Guess(path, common)) [[likely]] {
        if (common >= open_.size()) {
          if (guess->parentSteps == open_.size() && value) {
            WriteWhole(*guess->leaf, *value);
            return;
          }
          // The open element's own path without a value: its next sibling.
          if (guess->parentSteps + 1 == open_.size() && !value && attributes_.empty()) {
            writer_.ReopenElement(*guess->leaf);
            reopen_ = true;
            return;
          }
        }
        WriteRowCold(*guess, common, value);
        return;
      }
      WriteRowCold(path, value);
      return;
    }
    const TPathTable::TPath& parsed = paths_.Find(path, common);
    WriteRow(parsed, common, value);
  }

  // The rows the loop above does not write itself, kept out of it so that
  // its state stays in registers.
  [[gnu::noinline, gnu::cold]] void WriteRowCold(const TPathTable::TPath& parsed, size_t common,
                                                 const std::optional<std::string_view>& value) {
    WriteRow(parsed, common, value);
  }
  [[gnu::noinline, gnu::cold]] void WriteRowCold(std::string_view path,
                                                 const std::optional<std::string_view>& value) {
    size_t common;
    const TPathTable::TPath& parsed = paths_.Find(path, common);
    WriteRow(parsed, common, value);
  }

  [[gnu::noinline]] void WriteRowOutOfLine(std::string_view path,
                                           const std::optional<std::string_view>& value) {
    WriteRow(path, value);
  }

  void WriteRow(const TPathTable::TPath& parsed, size_t common,
                const std::optional<std::string_view>& value) {
    const std::vector<uint32_t>& steps = parsed.steps;
    const bool isAttribute = parsed.attribute != TPathTable::kNone;

    // The open path is always a prefix of the previous row's path.
    if (common != TPathTable::kUnknown) {
      common = std::min(common, open_.size());
    } else {
      common = 0;
      while (common < steps.size() && common < open_.size() && open_[common] == steps[common]) {
        ++common;
      }
    }
    if (open_.size() > common) {
      while (open_.size() > common) CloseInnermost();
      attributes_.clear();
      reopen_ = true;
    }
    // The JSON writer takes an element and its value in one call.
    const bool whole = kWholeElements && !isAttribute && value.has_value();
    if (!isAttribute && common == steps.size() && attributes_.empty()) {
      // The same element again: a new sibling of that name.
      if (whole) {
        const uint32_t last = open_.back();
        CloseInnermost();
        WriteWhole(last, *value);
        return;
      }
      Reopen();
      attributes_.clear();
    } else if (steps.size() > common) {
      const size_t end = whole ? steps.size() - 1 : steps.size();
      for (size_t i = common; i < end; ++i) {
        Open(steps[i]);
        open_.push_back(steps[i]);
      }
      if (whole) {
        WriteWhole(steps.back(), *value);
        return;
      }
      attributes_.clear();
      reopen_ = true;
    }

    if (!isAttribute) {
      if (!value) return;
      writer_.WriteValue(*value);
      CloseInnermost();
      attributes_.clear();
      reopen_ = false;
      return;
    }
    bool seen = false;
    for (uint32_t a : attributes_) seen = seen || a == parsed.attribute;
    if (seen) {
      // A repeated attribute starts a new record.
      Reopen();
      attributes_.clear();
    } else if (!reopen_) {
      // An attribute after the element's value starts a new element.
      Reopen();
    }
    attributes_.push_back(parsed.attribute);
    writer_.WriteAttribute(paths_.Name(parsed.attribute), value.value_or(std::string_view()));
  }

  void DropOpenPath() {
    open_.clear();
    attributes_.clear();
    reopen_ = false;
  }

  void CloseAll() {
    while (!open_.empty()) CloseInnermost();
  }

 private:
  static constexpr bool kWholeElements = std::is_same_v<Writer, TJSONWriter>;

  // An element opened, given its value and closed, in one call.
  [[gnu::always_inline]] void WriteWhole(uint32_t name, std::string_view value) {
    if constexpr (kWholeElements) WriteWhole(paths_.JsonName(name), value);
  }
  [[gnu::always_inline]] void WriteWhole(const TJSONWriter::TName& name, std::string_view value) {
    if constexpr (kWholeElements) writer_.WriteElement(name, value);
    attributes_.clear();
    reopen_ = false;
  }

  void CloseInnermost() {
    writer_.CloseTag(paths_.Name(open_.back()));
    open_.pop_back();
  }

  void Open(uint32_t name) {
    if constexpr (kWholeElements) {
      writer_.OpenTag(paths_.JsonName(name));
    } else {
      writer_.OpenTag(paths_.Name(name));
    }
  }

  void Reopen() {
    if constexpr (kWholeElements) {
      writer_.ReopenElement(paths_.JsonName(open_.back()));
    } else {
      writer_.CloseTag(paths_.Name(open_.back()));
      Open(open_.back());
    }
    reopen_ = true;
  }

  Writer& writer_;
  TPathTable paths_;
  std::vector<uint32_t> open_;        // open elements, outermost first
  std::vector<uint32_t> attributes_;  // written to the innermost open element
  bool reopen_ = false;
};

template <class Writer>
void Serialize(TSerializeSource& source, Writer& writer, const TSerializeProgress& progress,
               const TSerializeDivision& division, const TSerializeValue& valueHook) {
  TSerializer<Writer> serializer(writer);
  const auto divide = [&] {
    if (!division) throw ESerializeDatasetError("File division callback not provided");
    division(writer);
    serializer.DropOpenPath();
  };
  if (!valueHook && !progress) {
    // Nothing looks at the source's current row: rows come in batches.
    constexpr size_t kBatch = 32;
    TSerializeRow rows[kBatch];
    for (size_t n = source.Fetch(rows, kBatch, false); n != 0;
         n = source.Fetch(rows, kBatch, true)) {
      for (const TSerializeRow* row = rows; row != rows + n; ++row) {
        if (!row->path && row->value == std::string_view("DIVIDE")) [[unlikely]] {
          divide();
          continue;
        }
        serializer.WriteRow(row->path.value_or(std::string_view()), row->value);
      }
    }
    serializer.CloseAll();
    return;
  }
  int processed = 0;
  std::string hooked;
  std::optional<std::string_view> path;
  std::optional<std::string_view> value;
  for (bool more = source.Current(path, value); more; more = source.Advance(path, value)) {
    if (!path && value == std::string_view("DIVIDE")) {
      divide();
      continue;
    }
    std::string_view pathText = path.value_or(std::string_view());
    if (valueHook && value) {
      hooked.assign(*value);
      valueHook(source, pathText, processed, hooked);
      value = hooked;
    }
    serializer.WriteRowOutOfLine(pathText, value);
    ++processed;
    if (progress) progress(source, processed);
  }
  serializer.CloseAll();
}

}  // namespace

bool TQuerySource::Eof() {
  return query_.Eof();
}

void TQuerySource::Next() {
  query_.Next();
}

namespace {

// A value's text: a view of a text value, other types written into buffer.
inline std::optional<std::string_view> TextOf(const ZValue& v, std::string& buffer) {
  if (v.isNull) return std::nullopt;
  if (v.type == TFieldType::ftWideString) return std::string_view(v.s);
  return ValueText(v, buffer);
}

}  // namespace

std::optional<std::string_view> TQuerySource::Column(int index, std::string& buffer) {
  if (index >= query_.FieldCount()) return std::nullopt;
  return TextOf(query_.CurrentValue(index), buffer);
}

bool TQuerySource::Current(std::optional<std::string_view>& path,
                           std::optional<std::string_view>& value) {
  if (query_.Eof()) return false;
  path = Column(0, text_[0]);
  value = Column(1, text_[1]);
  return true;
}

bool TQuerySource::Advance(std::optional<std::string_view>& path,
                           std::optional<std::string_view>& value) {
  query_.Next();
  return Current(path, value);
}

size_t TQuerySource::Fetch(TSerializeRow* rows, size_t max, bool next) {
  if (next) query_.Next();
  if (query_.Eof()) return 0;
  const std::span<const ZValue> ahead = query_.RowsAhead();
  const size_t columns = static_cast<size_t>(query_.FieldCount());
  if (ahead.empty() || columns < 2) {
    // A forward-only query's one row (or a query of fewer columns).
    rows->path = Column(0, text_[0]);
    rows->value = Column(1, text_[1]);
    return 1;
  }
  // A query loaded whole: its rows stay where they are, so many are handed
  // over at once, each with buffers of its own for texts that are not views.
  const size_t n = std::min(max, ahead.size() / columns);
  if (text_.size() < 2 * n) text_.resize(2 * n);
  const ZValue* values = ahead.data();
  for (size_t i = 0; i < n; ++i, values += columns) {
    rows[i].path = TextOf(values[0], text_[2 * i]);
    rows[i].value = TextOf(values[1], text_[2 * i + 1]);
  }
  query_.Skip(n - 1);
  return n;
}

void SerializeQuery(TZReadOnlyQuery& query, TXmlCustomWriter& writer,
                    const TSerializeProgress& progress, const TSerializeDivision& division,
                    const TSerializeValue& valueHook) {
  TQuerySource source(query);
  SerializeDataset(source, writer, progress, division, valueHook);
}

void SerializeDataset(TSerializeSource& source, TXmlCustomWriter& writer,
                      const TSerializeProgress& progress, const TSerializeDivision& division,
                      const TSerializeValue& valueHook) {
  if (auto* json = dynamic_cast<TJSONWriter*>(&writer)) {
    Serialize(source, *json, progress, division, valueHook);
  } else {
    Serialize(source, writer, progress, division, valueHook);
  }
}

std::string TEST_PrimaryMacAddressIn(const std::string& netFolder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(netFolder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != "lo") names.push_back(name);
    }
    ::closedir(dir);
  }
  if (names.empty()) return "00:00:00:00:00:00";
  auto listed = [&](const char* name) {
    for (const auto& n : names) {
      if (n == name) return true;
    }
    return false;
  };
  std::string chosen = listed("eth0") ? "eth0" : listed("eth1") ? "eth1" : names.front();
  std::string text = ReadFileBytes(netFolder + chosen + "/address");
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  return line.empty() ? "00:00:00:00:00:00" : line;
}

std::string PrimaryMacAddress() {
  return TEST_PrimaryMacAddressIn("/sys/class/net/");
}

}  // namespace morvanta
