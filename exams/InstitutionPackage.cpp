/*
 * Encodes and decodes the files of an institution package: binary batch files with a header of
 * typed columns, tab-separated text tables, an XML description and metadata, and the
 * password-protected archive around them. The row writers put a query's current row into a
 * TPackageOutput; the caller steps through the rows and flushes at the end. The readers share a
 * TPackageReadState: reset it for a table, fill targetKinds, read the header or set the text
 * columns, then read rows into a statement's parameters. Binary rows carry no names or types, so
 * the header alone decides where each value lies.
 */
#include "exams/InstitutionPackage.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/ZipKit.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZDataset.h"
#include "platform/db/ZParam.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServerSettings.h"

namespace morvanta {

// The part before the colon names the table and, through PackageTableFileName, its file:
// LINKS:EXPORT_LINKS gives LINKS.BCR and VALS:EXPORT_VALS gives VALS.TXT.
const std::array<std::string_view, 24> PackageTables = {
    "DESC:EXPORT_DESC",
    "RES:UPDATE_4RES",
    "LISTVALS:EXPORT_LISTVALS",
    "OBJECTS:EXPORT_OBJECTS",
    "LINKS:EXPORT_LINKS",
    "VALDT:EXPORT_VALDT",
    "VALD:EXPORT_VALD",
    "VALF:EXPORT_VALF",
    "VALI:EXPORT_VALI",
    "VALL:EXPORT_VALL",
    "VALR:EXPORT_VALR",
    "VALS:EXPORT_VALS",
    "VALT:EXPORT_VALT",
    "VALA:EXPORT_VALA",
    "VALM:EXPORT_VALM",
    "ORDERS:EXPORT_ORDERS",
    "ORDER_DATA:EXPORT_ORDER_DATA",
    "MOVEMENTS:EXPORT_MOVEMENTS",
    "PLAN_SUBJECTS:EXPORT_PLAN_SUBJECTS",
    "PLAN_LOADS:EXPORT_PLAN_LOADS",
    "PLAN_RESOURCES:EXPORT_PLAN_RESOURCES",
    "CJ2_JOURNAL:EXPORT_CJ2_JOURNAL",
    "SCHEDULE_ITEMS:EXPORT_SCHEDULE_ITEMS",
    "METADATA:EXPORT_METADATA",
};

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr char kSignature[] = "FIB$BATCH_ROW";
constexpr size_t kSignatureSize = sizeof(kSignature) - 1;
// A text line holds at most this many bytes with its CR LF.
constexpr size_t kMaxLine = 4099;
// 1858-11-17 as a TDateTime.
constexpr int32_t kDateShift = 15018;
constexpr uint32_t kTimeUnitsPerDay = 864000000;

// Firebird's type codes (nullable) and the value bytes of each kind.
constexpr int16_t kSqlText = 449, kSqlShort = 501, kSqlLong = 497, kSqlDouble = 481, kSqlDate = 571,
                  kSqlTime = 561, kSqlTimestamp = 511, kSqlInt64 = 581, kSqlFloat = 483;
constexpr int16_t kUtf8CharsetId = 4;

bool IsTextKind(TFieldType k) {
  return k == TFieldType::ftString || k == TFieldType::ftWideString ||
         k == TFieldType::ftFixedChar || k == TFieldType::ftFixedWideChar;
}

// The type code the file holds for a kind, 0 when the kind has none.
int16_t TypeCodeOf(TFieldType k) {
  if (IsTextKind(k)) return kSqlText;
  switch (k) {
    case TFieldType::ftSmallint:
      return kSqlShort;
    case TFieldType::ftInteger:
      return kSqlLong;
    case TFieldType::ftFloat:
    case TFieldType::ftExtended:
      return kSqlDouble;
    case TFieldType::ftDate:
      return kSqlDate;
    case TFieldType::ftTime:
      return kSqlTime;
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp:
      return kSqlTimestamp;
    case TFieldType::ftLargeint:
      return kSqlInt64;
    case TFieldType::ftSingle:
      return kSqlFloat;
    default:
      return 0;
  }
}

template <class T>
void Put(char*& p, T v) {
  std::memcpy(p, &v, sizeof v);  // the package is little-endian, as every host we build for
  p += sizeof v;
}

template <class T>
T Get(TPackageInput& in) {
  T v;
  in.Read(&v, sizeof v);
  return v;
}

[[noreturn]] void FailStructure(const std::string& fileName) {
  throw EInOutError("Нарушение структуры файла " + fileName);
}

[[noreturn]] void FailHeader(const std::string& fileName) {
  throw Exception("Неверный заголовок файла " + fileName);
}

// Day number and milliseconds of a date-time; negative values keep the time
// counting forward from the day's start.
void SplitDateTime(TDateTime value, int64_t& day, int64_t& ms) {
  // -1.25 means day -1 at 06:00: trunc gives -1, and the absolute fraction 0.25 gives 21600000 ms.
  // Rounding down with floor would give day -2.
  const double whole = std::trunc(value);
  day = static_cast<int64_t>(whole);
  ms = std::llround(std::fabs(value - whole) * 86400000.0);
  // Rounding can reach a full day: 5.9999999999 gives 86400000 ms, which becomes day 6 at 0 ms,
  // because DecodePackageTime refuses a time of 24:00.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++day;
  }
}

// Inverse of SplitDateTime: on negative days the time moves the value away from zero, so date -1
// and time 0.25 give -1.25, not -0.75.
TDateTime JoinDateTime(TDateTime date, TDateTime time) {
  return date < 0 ? date - time : date + time;
}

}  // namespace

std::string_view PackageTableName(std::string_view entry) {
  return entry.substr(0, entry.find(':'));
}

// These two tables use tab-separated lines instead of batch rows. TextTableColumns must list the
// columns of each table named here.
bool IsTextPackageTable(std::string_view table) {
  return table == "VALS" || table == "VALA";
}

std::string PackageTableFileName(std::string_view table) {
  return std::string(table) + (IsTextPackageTable(table) ? ".TXT" : ".BCR");
}

// Tries the name as given, then in lower case. When neither exists the first path is returned, so
// a result is no proof that the file is there. The folder needs its trailing slash, as the parts
// are simply joined.
std::string FindPackageFile(const std::string& folder, const std::string& name) {
  std::string path = folder + name;
  if (access(path.c_str(), F_OK) == 0) return path;
  std::string lower = folder + LowerAscii(name);
  if (access(lower.c_str(), F_OK) == 0) return lower;
  return path;
}

std::string InstitutionPackagePasswordOrFail() {
  const std::string& password = Settings().InstitutionPackagePassword;
  if (password.empty()) throw Exception("Не задан пароль пакета данных учреждения");
  return password;
}

// ---- buffered files

TPackageOutput::TPackageOutput(TStream& stream, std::string fileName)
    : stream_(stream), fileName_(std::move(fileName)), buffer_(new char[kBufferSize]) {}

// Small writes gather in the buffer until one does not fit or Flush is called, so the last rows
// need a final Flush. With 60000 bytes held, a write of 6000 exceeds the 5536 free: the held bytes
// go out first and the 6000 start a new buffer. Larger blocks may bypass the buffer, but only
// after that flush, which keeps the byte order.
void TPackageOutput::Write(const void* data, size_t count) {
  if (count > kBufferSize - used_) {
    Flush();
    if (count >= kBufferSize) {
      stream_.WriteBuffer(data, int64_t(count));
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, data, count);
  used_ += count;
}

void TPackageOutput::Flush() {
  if (used_ == 0) return;
  stream_.WriteBuffer(buffer_.get(), int64_t(used_));
  used_ = 0;
}

TPackageInput::TPackageInput(TStream& stream, std::string fileName)
    : stream_(stream), fileName_(std::move(fileName)), buffer_(new char[kBufferSize]) {}

// Refills only when every buffered byte is used, so unread bytes are not overwritten. A short read
// is fine; a result of zero or less counts as the end of the file.
bool TPackageInput::Fill() {
  if (pos_ < end_) return true;
  const int64_t got = stream_.Read(buffer_.get(), int64_t(kBufferSize));
  pos_ = 0;
  end_ = got > 0 ? size_t(got) : 0;
  return end_ > 0;
}

bool TPackageInput::AtEnd() {
  return !Fill();
}

void TPackageInput::FailTruncated() const {
  throw EInOutError("Ошибка чтения входного файла " + fileName_);
}

void TPackageInput::Read(void* data, size_t count) {
  char* to = static_cast<char*>(data);
  while (count > 0) {
    if (!Fill()) FailTruncated();
    const size_t n = std::min(count, end_ - pos_);
    std::memcpy(to, buffer_.get() + pos_, n);
    pos_ += n;
    to += n;
    count -= n;
  }
}

void TPackageInput::Skip(size_t count) {
  while (count > 0) {
    if (!Fill()) FailTruncated();
    const size_t n = std::min(count, end_ - pos_);
    pos_ += n;
    count -= n;
  }
}

void TPackageInput::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    if (!Fill()) FailTruncated();
    const char* from = buffer_.get() + pos_;
    const size_t avail = end_ - pos_;
    const void* lf = std::memchr(from, '\n', avail);
    const size_t take = lf ? size_t(static_cast<const char*>(lf) - from) + 1 : avail;
    // A line that reaches 4100 bytes before its CR LF is refused, so a file
    // without line ends cannot make the line grow without bound.
    if (line.size() + take > kMaxLine) FailStructure(fileName_);
    line.append(from, take);
    pos_ += take;
    // Checked on the collected line and not on the buffer, because CR may end one buffer and LF
    // begin the next. An LF without a CR before it does not end the line and stays in its text.
    if (lf && line.size() >= 2 && line[line.size() - 2] == '\r') break;
  }
  line.resize(line.size() - 2);
}

// ---- writers

std::vector<const TField*> PackageColumnsOf(const TZReadOnlyQuery& rows) {
  // The pointers belong to the query and show its current row, so one list serves all rows and is
  // valid only while the query keeps its fields.
  std::vector<const TField*> columns;
  columns.reserve(size_t(rows.FieldCount()));
  for (int i = 0; i < rows.FieldCount(); ++i) columns.push_back(&rows.Fields(i));
  return columns;
}

namespace {

// The value area of a text column: 4 bytes per declared character.
uint16_t TextAreaSize(const TField& f) {
  // A field of Size 100 takes 400 bytes in each row. The header holds the size in 16 bits: 16383
  // characters give 65532 and fit, 16384 give 65536 and are refused.
  const int64_t size = int64_t(f.Size()) * 4;
  if (size < 0 || size > 0xFFFF)
    throw EConvertError("Размер поля " + f.FieldName() +
                        " не помещается в заголовок: " + std::to_string(size));
  return uint16_t(size);
}

}  // namespace

// Layout: signature, version character, column count, then per column the name length, name, type
// code, subtype, scale and size, and last the charset name after its length. A single column
// called ID makes 13 + 1 + 4 + (4 + 2 + 8) + 4 + 4 = 40 bytes. ReadBatchHeader expects this exact
// order, so change both together.
void WriteBatchHeader(TPackageOutput& out, const std::vector<const TField*>& columns) {
  std::string head(kSignature, kSignatureSize);
  head += '3';
  const int32_t count = int32_t(columns.size());
  head.append(reinterpret_cast<const char*>(&count), 4);
  for (const TField* f : columns) {
    const int16_t code = TypeCodeOf(f->DataType());
    // Extended and TimeStamp have type codes for the reader's sake, but WriteBatchRow has no case
    // for them; refusing them here stops the export before the header is written.
    if (code == 0 || f->DataType() == TFieldType::ftExtended ||
        f->DataType() == TFieldType::ftTimeStamp)
      throw Exception("Unsupported data type " + std::to_string(int(f->DataType())) +
                      " for field " + f->FieldName());
    const int32_t nameLength = int32_t(f->FieldName().size());
    int16_t subtype = 0;
    uint16_t size = 0;
    switch (code) {
      case kSqlText:
        subtype = kUtf8CharsetId;
        size = TextAreaSize(*f);
        break;
      case kSqlShort:
        size = 2;
        break;
      case kSqlLong:
      case kSqlDate:
      case kSqlTime:
      case kSqlFloat:
        size = 4;
        break;
      default:
        size = 8;
    }
    char fixed[8];
    char* p = fixed;
    Put(p, code);
    Put(p, subtype);
    Put(p, int16_t(0));
    Put(p, size);
    head.append(reinterpret_cast<const char*>(&nameLength), 4);
    head += f->FieldName();
    head.append(fixed, sizeof fixed);
  }
  const int32_t charsetLength = 4;
  head.append(reinterpret_cast<const char*>(&charsetLength), 4);
  head += "UTF8";
  out.Write(head.data(), head.size());
}

// Each value starts with a flag byte, 1 for NULL and 0 otherwise, and nothing follows a NULL. The
// columns must be those given to WriteBatchHeader, in the same order, because a row holds no other
// hint of its layout.
void WriteBatchRow(TPackageOutput& out, const std::vector<const TField*>& columns) {
  char fixed[16];
  for (const TField* f : columns) {
    const ZValue& v = f->Value();
    if (v.isNull) {
      out.Write("\1", 1);
      continue;
    }
    char* p = fixed;
    Put(p, uint8_t(0));
    const TFieldType kind = f->DataType();
    if (IsTextKind(kind)) {
      // Text is stored as length, bytes and zero fill up to the area size, so its width does not
      // depend on the content: abc in a column of Size 10 takes 1 + 2 + 3 + 37 = 43 bytes. The
      // length counts bytes, not characters.
      const uint16_t size = TextAreaSize(*f);
      const std::string& text = v.s;
      if (text.size() > size) FailStructure(out.FileName());
      Put(p, uint16_t(text.size()));
      out.Write(fixed, size_t(p - fixed));
      out.Write(text.data(), text.size());
      static const char zeros[4096] = {};
      for (size_t left = size - text.size(); left > 0;) {
        const size_t n = std::min(left, sizeof zeros);
        out.Write(zeros, n);
        left -= n;
      }
      continue;
    }
    switch (kind) {
      case TFieldType::ftSmallint: {
        const int64_t i = f->AsInt64();
        if (i < INT16_MIN || i > INT16_MAX)
          throw EConvertError(std::to_string(i) + " is not a valid integer value");
        Put(p, int16_t(i));
        break;
      }
      case TFieldType::ftInteger: {
        const int64_t i = f->AsInt64();
        if (i < INT32_MIN || i > INT32_MAX)
          throw EConvertError(std::to_string(i) + " is not a valid integer value");
        Put(p, int32_t(i));
        break;
      }
      case TFieldType::ftLargeint:
        Put(p, f->AsInt64());
        break;
      case TFieldType::ftFloat:
        Put(p, f->AsFloat());
        break;
      case TFieldType::ftSingle:
        Put(p, float(f->AsFloat()));
        break;
      case TFieldType::ftDate:
        Put(p, EncodePackageDate(f->AsDateTime()));
        break;
      case TFieldType::ftTime:
        Put(p, EncodePackageTime(f->AsDateTime()));
        break;
      case TFieldType::ftDateTime: {
        const TDateTime dt = f->AsDateTime();
        Put(p, EncodePackageDate(dt));
        Put(p, EncodePackageTime(dt));
        break;
      }
      default:
        throw Exception("Unsupported data type " + std::to_string(int(kind)) + " for field " +
                        f->FieldName());
    }
    out.Write(fixed, size_t(p - fixed));
  }
}

// Values go out in column order without names, so the order must match TextTableColumns. NULL and
// empty text both leave nothing between the tabs, and ReadTextRow turns both into NULL.
void WriteTextRow(TPackageOutput& out, const std::vector<const TField*>& columns) {
  std::string line;
  line.reserve(256);
  bool first = true;
  for (const TField* f : columns) {
    if (!first) line += '\t';
    first = false;
    const ZValue& v = f->Value();
    if (v.isNull) continue;
    const std::string text = f->AsString();
    // Tab, CR and LF would be read as separators, so they are dropped, not escaped: a, tab, b
    // arrives as ab.
    for (char c : text)
      if (c != '\t' && c != '\r' && c != '\n') line += c;
  }
  line += "\r\n";
  if (line.size() > kMaxLine) FailStructure(out.FileName());
  out.Write(line.data(), line.size());
}

// ---- date and time

int32_t EncodePackageDate(TDateTime value) {
  int64_t day, ms;
  SplitDateTime(value, day, ms);
  return int32_t(day + kDateShift);
}

uint32_t EncodePackageTime(TDateTime value) {
  int64_t day, ms;
  SplitDateTime(value, day, ms);
  // Tenths of a millisecond: noon, 43200000 ms, becomes 432000000. Anything finer than a
  // millisecond is already rounded away.
  return uint32_t(ms * 10);
}

TDateTime DecodePackageDate(int32_t days) {
  return TDateTime(int64_t(days) - kDateShift);
}

TDateTime DecodePackageTime(uint32_t units) {
  if (units >= kTimeUnitsPerDay) throw EConvertError("Invalid argument to time encode");
  return double(units / 10) / 86400000.0;
}

// ---- readers

void TPackageReadState::Reset(std::string tableName) {
  // targetKinds is empty after this, so it has to be filled before ReadBatchHeader or ReadTextRow
  // looks columns up in it.
  table = std::move(tableName);
  targetKinds.clear();
  fileColumns.clear();
  boundTo = nullptr;
  allParams.clear();
}

// Text rows carry no column names, so position alone ties a value to its column; reordering a list
// would shift the values of existing files. Other tables get the empty list. The lists are static,
// so the returned reference stays valid.
const std::vector<std::string>& TextTableColumns(std::string_view table) {
  static const std::vector<std::string> vals = {"PARAM_ID", "OBJ_ID", "USER_ID",
                                                "IS_REPL",  "IS_DEL", "VAL"};
  static const std::vector<std::string> vala = {
      "PARAM_ID",   "OBJ_ID",     "USER_ID",  "IS_REPL",    "IS_DEL",  "REGION", "DISTRICT",
      "TOWN",       "SETTLEMENT", "STREET",   "HOUSE",      "LITER",   "CORP",   "FLAT",
      "POST_INDEX", "OCATD",      "FIAS_UID", "STREET_UID", "RAW_TEXT"};
  static const std::vector<std::string> none;
  if (table == "VALS") return vals;
  if (table == "VALA") return vala;
  return none;
}

namespace {

// The one column accepted although the target lacks it: its kind has to be known so that its bytes
// can be consumed.
bool IsScheduleReplicaFlag(std::string_view table, std::string_view column) {
  return table == "SCHEDULE_ITEMS" && SameTextAscii(column, "IS_REPL");
}

// Points every file column at the statement's parameter of its name, once
// per statement: a lookup by name costs a parse of the statement's text.
void Bind(TPackageReadState& state, TZReadOnlyQuery& statement) {
  // Compares addresses only: a statement object given new SQL looks unchanged, so Reset or
  // ReadBatchHeader must come in between to clear boundTo. The statement must live as long as
  // these pointers are used.
  if (state.boundTo == &statement) return;
  state.allParams.clear();
  for (int i = 0; i < statement.ParamCount(); ++i) state.allParams.push_back(&statement.Params(i));
  for (TPackageColumn& c : state.fileColumns) {
    c.param = nullptr;
    for (TZParam* p : state.allParams)
      if (SameTextAscii(p->Name(), c.name)) c.param = p;
  }
  state.boundTo = &statement;
}

// Run before each row so that NULLs and parameters without a file column do not keep values of the
// previous row.
void ClearParams(TPackageReadState& state) {
  for (TZParam* p : state.allParams) p->Clear();
}

}  // namespace

// Checks what fixes the row layout before a row is read. The table name and targetKinds must be
// set already, since each column's kind is taken from the target and the file's type code only has
// to agree with it.
void ReadBatchHeader(TPackageReadState& state, TPackageInput& in) {
  const std::string& fileName = in.FileName();
  char signature[kSignatureSize];
  in.Read(signature, kSignatureSize);
  if (std::memcmp(signature, kSignature, kSignatureSize) != 0) FailHeader(fileName);
  in.Skip(1);  // the format version
  const int32_t count = Get<int32_t>(in);
  if (count < 0) FailHeader(fileName);
  state.fileColumns.clear();
  state.boundTo = nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t nameLength = Get<int32_t>(in);
    if (nameLength < 0 || nameLength > 63)
      throw Exception("Неверный заголовок размера в заголовке файла " + fileName);
    TPackageColumn column;
    column.name.resize(size_t(nameLength));
    in.Read(column.name.data(), size_t(nameLength));
    const auto known = state.targetKinds.find(column.name);
    if (known != state.targetKinds.end()) {
      column.kind = known->second;
    } else if (IsScheduleReplicaFlag(state.table, column.name)) {
      column.kind = TFieldType::ftSmallint;
    } else {
      throw Exception("Неизвестное поле " + column.name + " в таблице " + state.table);
    }
    const int16_t code = Get<int16_t>(in);
    in.Skip(4);  // subtype and scale
    column.size = Get<uint16_t>(in);
    // Widths are read by the target's kinds: a file of another kind would
    // misalign every later value.
    const int16_t expected = TypeCodeOf(column.kind);
    if (expected != 0 && code != expected) FailHeader(fileName);
    if (expected != 0 && expected != kSqlText) {
      const uint16_t width = (expected == kSqlShort) ? 2
                             : (expected == kSqlLong || expected == kSqlDate ||
                                expected == kSqlTime || expected == kSqlFloat)
                                 ? 4
                                 : 8;
      if (column.size != width) FailHeader(fileName);
    }
    state.fileColumns.push_back(std::move(column));
  }
  if (Get<int32_t>(in) != 4) FailHeader(fileName);
  char charset[4];
  in.Read(charset, 4);
  if (std::memcmp(charset, "UTF8", 4) != 0) FailHeader(fileName);
}

// Reads one row in the order of the header's columns and leaves it in the statement's parameters;
// running the statement is up to the caller. Values without a parameter are read all the same, as
// skipping the read would misplace everything after them.
void ReadBatchRow(TPackageReadState& state, TPackageInput& in, TZReadOnlyQuery& statement) {
  Bind(state, statement);
  ClearParams(state);
  std::string text;
  for (const TPackageColumn& c : state.fileColumns) {
    uint8_t flag;
    in.Read(&flag, 1);
    // NULL has no bytes after the flag, and ClearParams has already emptied the parameter.
    if (flag == 1) continue;
    TZParam* p = c.param;
    const TFieldType kind = c.kind;
    if (IsTextKind(kind)) {
      const uint16_t length = Get<uint16_t>(in);
      if (length > c.size) FailStructure(in.FileName());
      text.resize(length);
      in.Read(text.data(), length);
      in.Skip(size_t(c.size - length));
      if (p && length > 0) p->SetAsString(text);
      continue;
    }
    switch (kind) {
      case TFieldType::ftSmallint: {
        const int16_t v = Get<int16_t>(in);
        if (p) p->SetAsInteger(v);
        break;
      }
      case TFieldType::ftInteger: {
        const int32_t v = Get<int32_t>(in);
        if (p) p->SetAsInteger(v);
        break;
      }
      case TFieldType::ftLargeint: {
        const int64_t v = Get<int64_t>(in);
        if (p) p->SetAsInt64(v);
        break;
      }
      case TFieldType::ftFloat:
      case TFieldType::ftExtended: {
        const double v = Get<double>(in);
        if (p) p->SetAsFloat(v);
        break;
      }
      case TFieldType::ftSingle: {
        const float v = Get<float>(in);
        if (p) p->SetAsFloat(v);
        break;
      }
      case TFieldType::ftDate: {
        const TDateTime v = DecodePackageDate(Get<int32_t>(in));
        if (p) p->SetAsDate(v);
        break;
      }
      case TFieldType::ftTime: {
        const TDateTime v = DecodePackageTime(Get<uint32_t>(in));
        if (p) p->SetAsTime(v);
        break;
      }
      case TFieldType::ftDateTime:
      case TFieldType::ftTimeStamp: {
        // Two statements, because the order of evaluating function arguments is not fixed and the
        // date lies first in the file.
        const TDateTime date = DecodePackageDate(Get<int32_t>(in));
        const TDateTime time = DecodePackageTime(Get<uint32_t>(in));
        if (p) p->SetAsDateTime(JoinDateTime(date, time));
        break;
      }
      default:
        throw Exception("Недопустимый тип поля " + std::to_string(int(kind)));
    }
  }
}

// Splits a line at its tabs and assigns by position; fileColumns must be set beforehand. For VALS
// the values 5, nothing, 7 set PARAM_ID and USER_ID and leave OBJ_ID NULL. A line with fewer
// values than columns is accepted and the rest stay NULL; one with more raises.
void ReadTextRow(TPackageReadState& state, TPackageInput& in, TZReadOnlyQuery& statement) {
  std::string line;
  in.ReadLine(line);
  std::vector<std::string_view> values;
  for (size_t from = 0;;) {
    const size_t tab = line.find('\t', from);
    values.emplace_back(std::string_view(line).substr(from, tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  if (values.size() > state.fileColumns.size())
    throw EInOutError("Несоответствие числа столбцов в файле " + in.FileName() + " " +
                      std::to_string(values.size()) + "/" +
                      std::to_string(state.fileColumns.size()));
  Bind(state, statement);
  ClearParams(state);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) continue;
    const TPackageColumn& c = state.fileColumns[i];
    const auto known = state.targetKinds.find(c.name);
    if (known == state.targetKinds.end()) throw EListError("Item not found");
    if (!c.param) continue;
    if (known->second == TFieldType::ftLargeint)
      c.param->SetAsInt64(StrToInt(values[i]));
    else
      c.param->SetAsString(std::string(values[i]));
  }
}

// ---- description, metadata, archive

std::string WritePackageDescription(TZReadOnlyQuery& rows, const std::string& folder,
                                    std::string& objName) {
  TXmlDocument document;
  {
    TXmlMemoryWriter2 writer(&document);
    SerializeQuery(rows, writer);
  }
  const std::string regNumber(document.Root()->GetAttribute("reg_number"));
  // The number names a file: only digits reach the path.
  const std::string fileName = folder + std::to_string(StrToInt(regNumber)) + ".xml";
  objName = std::string(document.Root()->GetAttribute("obj_name"));
  TFileStream file(fileName, fmCreate, 0600);
  document.SaveToStream(file);
  return fileName;
}

// Writes the rows from the query's current position to its end, so the query must be open and not
// yet read. Unlike the row writers it moves the query itself.
std::string WritePackageMetadata(TZReadOnlyQuery& rows, const std::string& folder) {
  const std::string fileName = folder + "metadata.xml";
  TFileStream file(fileName, fmCreate, 0600);
  TXmlWriter writer(&file);
  writer.OpenTag("data");
  TField& id = rows.FieldByName("OBJ_ID");
  TField& name = rows.FieldByName("ATTRNAME");
  TField& value = rows.FieldByName("ATTRVALUE");
  for (; !rows.Eof(); rows.Next()) {
    writer.OpenTag("row");
    writer.WriteAttribute("id", id.AsString());
    writer.WriteAttribute("name", name.AsString());
    writer.WriteAttribute("value", value.AsString());
    writer.CloseTag("row");
  }
  writer.CloseTag("data");
  writer.Finish();
  return fileName;
}

// Names in files are relative to folder and become the entry names. The archive is built as
// package.zip and renamed when complete, so an export that fails midway does not leave a partial
// package.exp; after a failed rename package.zip remains.
std::string WritePackageArchive(const std::string& folder, const std::vector<std::string>& files,
                                const std::string& password) {
  if (password.empty()) throw Exception("Не задан пароль пакета данных учреждения");
  const std::string zipName = folder + "package.zip";
  const std::string packageName = folder + "package.exp";
  {
    TZipStream zip(zipName, fmCreate, 0600);
    zip.SetPassword(password);
    for (const std::string& name : files) {
      TFileStream source(folder + name, fmOpenRead);
      // The archive holds every entry whole in memory.
      if (uint64_t(source.Size()) > kMaxZipInflatedSize)
        throw EInOutError("Распакованные данные превышают допустимый размер (1 ГиБ)");
      zip.AddFromStream(name, source);
    }
    zip.Save();
  }
  // The zip object's scope has ended, so nothing writes to its file any more. A rename within one
  // folder replaces an older package.exp in one step.
  std::error_code error;
  std::filesystem::rename(zipName, packageName, error);
  if (error)
    throw EInOutError("Не удалось переименовать " + zipName + " в " + packageName + ": " +
                      error.message());
  return packageName;
}

}  // namespace morvanta
