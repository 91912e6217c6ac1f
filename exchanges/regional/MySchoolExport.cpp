/*
 * Exports the school database as JSON files, one or more for each data block that has rows, and
 * posts them to a regional service one by one. Execute fixes the order: access window,
 * preparation, identification, reading of marks, block files, upload, remote commit and local
 * recording of the marks. ServerTimemark decides how far back the incremental blocks reach, and
 * Packages, filled while files are written, is both the upload list and the source of the sequence
 * numbers. The free functions hold the rules for block choice, naming, waiting and value format,
 * and touch no task state.
 */
#include "exchanges/regional/MySchoolExport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "exchanges/regional/RegionHandlerUnit.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/Streebog.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServiceQueues.h"

namespace morvanta {
namespace {

constexpr const char* kApp = "velistra.dnevnik2018";
constexpr const char* kService = "myschool";
// kApp and kService joined by ":"; the three must change together. It keys both the access window
// and the queue folders.
constexpr const char* kTaskRef = "velistra.dnevnik2018:myschool";
constexpr const char* kLog = "Vel.MySchool ";
constexpr const char* kCheckAssignment =
    ". Если в логе нет других сообщений, проверьте назначение интерфейса для задачи";
// Serves as a message and as a signal: Upload puts it in for an empty reply, and SendPackages
// repeats a package only when the error text contains it.
constexpr const char* kNetworkError = "Сетевая ошибка в соединении";
// Compared with the file position plus the writer's pending output, so it counts bytes.
constexpr int64_t kFileLimit = 40000000;
constexpr int64_t kColumnLimit = 25000;  // per column, for "_" blocks
constexpr int64_t kProgressRows = 10000;
constexpr int kMaxRetries = 10;
// In days, as TDateTime counts: 1434 of 1440 minutes. Being just short of a day, it lets a run at
// the same hour on the next day count as due.
constexpr double kLargeExportAge = 0.9958333;  // 23 h 54 min

// Parts names at single blanks; two in a row would give an empty name. The lists are built from
// adjacent literals, so each line but the last needs its closing blank, or two names would fuse
// into one.
std::vector<std::string> Split(const char* names) {
  std::vector<std::string> list;
  std::string_view rest = names;
  while (!rest.empty()) {
    const size_t blank = rest.find(' ');
    list.emplace_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return list;
}

// The order here is the order in which the blocks are exported and, through Packages, uploaded.
// The list is built on first use and lives until the program ends.
const std::vector<std::string>& LargeBlocks() {
  static const std::vector<std::string> blocks = Split(
      "STUDENTS_SCHOOL REP_SCHOOL REP_STD_SCHOOL CLASSES_PERIODS PMARKS YMARKS LESSONSCOUNT "
      "COMMONPLANMARKS STATCOMMON STATSUBJECT SUBJECTS STUDENT_CITIZENSHIP TEACHERS "
      "TEACHER_CITIZENSHIP ECONOMY_ACTIVITY ORG_ALIAS TELECOM TELECOM_ORGANISATIONS "
      "TELECOM_STUDENT ORG_MEMBER ADDRESS ADDRESS_ORGANISATIONS EDU_LOCATIONS SCHOOL_CLASSES "
      "SCHOOLS_TRAINING DOCUMENTS TEACHERS_DOCUMENTS TEACHER_ROLE TELECOM_TEACHER "
      "TELECOM_TEACHERS_ROLES SPECIALITY LOCATION_PROPERTIES EDU_GROUPS GROUPSS "
      "EDU_LOCATIONS_CLASSES QUALIFICATION TEACHERS_GROUPS ADAPTATION REP_CITIZENSHIP "
      "POSITION_LIST POSITIONS CSTUDENTS_EDU_GROUP TEACHER_ROLE_EDU_GROUPS "
      "SCHOOL_AVAILABLE_PROFILE SCHOOL_HOLIDAYS SCHOOL_LANGUAGES SCH_STUDENT_AWARDS "
      "TELECOM_LOCATIONS TEACHER_ROLE_SERVICE ORGANISATION_UNIT PL_ORG_UNIT P_ORG_UNIT "
      "SUBJECT_PLAN UNIT_PLAN LESSON_PLAN CHANGES CHANGE_DETAILS");
  return blocks;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool IsIntegerType(TFieldType type) {
  return type == TFieldType::ftSmallint || type == TFieldType::ftInteger ||
         type == TFieldType::ftWord || type == TFieldType::ftLargeint;
}

bool IsFloatOrBcd(TFieldType type) {
  switch (type) {
    case TFieldType::ftFloat:
    case TFieldType::ftSingle:
    case TFieldType::ftExtended:
    case TFieldType::ftCurrency:
    case TFieldType::ftBCD:
    case TFieldType::ftFMTBcd:
      return true;
    default:
      return false;
  }
}

// The three numbers of "y-m-d" or "h:m:s"; false for anything else.
bool ReadParts(std::string_view text, char separator, int (&parts)[3]) {
  int index = 0;
  size_t at = 0;
  for (;;) {
    // With no further separator this is the end of the text, so the last part needs no special
    // case. After a trailing separator the next part is empty and is refused below.
    const size_t end = std::min(text.find(separator, at), text.size());
    const std::string_view digits = TrimBlank(text.substr(at, end - at));
    // Four digits at most keep the value within 9999, so it can't overflow, and the index test
    // comes before a fourth number could be written past parts.
    if (digits.empty() || digits.size() > 4 || index > 2) return false;
    int value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    parts[index++] = value;
    if (end == text.size()) break;
    at = end + 1;
  }
  return index == 3;
}

// A text date-time: cut at the first ".", a date "y-m-d" and a time
// "h:m:s" split at the first blank.
TDateTime TextDateTime(std::string_view text) {
  // "2024-03-05 07:08:09.123" loses its fraction and gives the day plus 25689 / 86400. Since the
  // cut is at the first ".", a date written with dots is refused.
  text = text.substr(0, text.find('.'));
  const size_t blank = text.find(' ');
  const std::string_view date = text.substr(0, blank);
  const std::string_view time =
      blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  int d[3] = {};
  int t[3] = {};
  TDateTime day = 0;
  if (!ReadParts(date, '-', d) || !TryEncodeDateTime(d[0], d[1], d[2], 0, 0, 0, 0, day))
    throw EConvertError("'" + std::string(date) + "' is not a valid date");
  // A text with only a date leaves time empty, and ReadParts refuses that, so a missing time
  // raises and is not read as midnight.
  if (!ReadParts(time, ':', t) || t[0] > 23 || t[1] > 59 || t[2] > 59)
    throw EConvertError("'" + std::string(time) + "' is not a valid time");
  return day + (t[0] * 3600 + t[1] * 60 + t[2]) / 86400.0;
}

// Not only for logs: the upload path and the commit request send marks in this form, so a change
// here changes what the server receives. "nn" stands for minutes, as "mm" is the month.
std::string LogTimemark(TDateTime value) {
  return FormatDateTime("dd.mm.yyyy hh:nn:ss", value);
}

// Runs work in a transaction of its own, committed at its end and rolled
// back when it fails.
template <class Work>
void InTransaction(TZConnection& connection, Work&& work) {
  try {
    // A transaction that is already open is joined, and then committed or rolled back with the
    // work, so a caller must not have unfinished changes of its own pending.
    if (!connection.InTransaction()) connection.StartTransaction();
    work();
    CommitOpenTransaction(connection);
  } catch (...) {
    RollbackOpenTransaction(connection);
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules

const std::vector<std::string>& MySchoolIncrementalBlocks(TInstitutionKind kind) {
  static const std::vector<std::string> college = Split(
      "STUDENTS_COLLEGE STUDENTS_TRAINING ORG_ALIAS TELECOM TELECOM_ORGANISATIONS ORG_MEMBER "
      "ADDRESS ADDRESS_ORGANISATIONS SPO_TEACHERS SPO_EDU_PROGRAM SPO_STUDENT_SEMESTER "
      "SPO_TEACHERS_COLLEGE SPO_GROUPS SPO_STUDENTS_GROUPS SPO_STUDENT_AWARDS "
      "SPO_TEACHER_QUALIFICATION");
  static const std::vector<std::string> preschool =
      Split("DOO_ORGANISATIONS DOO_KIDS DOO_REP DOO_BUILDINGS DOO_GROUPS");
  static const std::vector<std::string> school = Split(
      "LESSONS HOMEWORKS LESSONS_STUDENTS LESSONS_MARKS HOMEWORKS_STUDENTS MATERIALS "
      "HOMEWORKS_MATERIALS LESSONS_MATERIALS SKIPPINGS MARKS EVENTS _LESSONS _HOMEWORKS "
      "_LESSONS_MARKS _MARKS _SKIPPINGS");
  // School leaves the switch and shares the final return, which also covers a value outside the
  // enum.
  switch (kind) {
    case TInstitutionKind::College:
      return college;
    case TInstitutionKind::Preschool:
      return preschool;
    case TInstitutionKind::School:
      break;
  }
  return school;
}

std::vector<std::string> MySchoolExportBlocks(TInstitutionKind kind, bool large) {
  std::vector<std::string> blocks;
  // The full blocks go in front of the incremental ones. For the other kinds the large flag has no
  // effect.
  if (large && kind == TInstitutionKind::School) blocks = LargeBlocks();
  const std::vector<std::string>& incremental = MySchoolIncrementalBlocks(kind);
  blocks.insert(blocks.end(), incremental.begin(), incremental.end());
  return blocks;
}

// With no earlier large export the answer is yes at any hour. Otherwise the run must fall between
// 21:00 and 06:59, as hour 20 still counts as daytime, and the last one must be old enough: after
// 22:00 yesterday, 21:50 today is too early and 21:56 is not.
bool MySchoolLargeExport(TInstitutionKind kind, TDateTime lastLarge, TDateTime now) {
  if (kind != TInstitutionKind::School) return false;
  if (lastLarge == 0) return true;
  const int hour = DecodeDateTime(now).hour;
  const bool recent = lastLarge >= now - kLargeExportAge;
  const bool daytime = hour >= 7 && hour <= 20;
  return !(recent || daytime);
}

// "MARKS" reads DC_MS_MARKS and "_MARKS" reads DC_MSD_MARKS. A procedure name can't be a bound
// parameter, so block must come from the fixed lists and never from input.
std::string MySchoolBlockSql(const std::string& block) {
  if (!block.empty() && block[0] == '_')
    return "select * from DC_MSD_" + block.substr(1) + "(:DT, :DT2)";
  return "select * from DC_MS_" + block + "(:DT, :DT2)";
}

std::string MySchoolUpdatePath(int sequence, int count, const std::string& fileName,
                               TDateTime timemark, int64_t orgId) {
  // "LESSONS-2.json" becomes "lessons", so all files of a block carry the same name and only seq
  // tells them apart. The second cut matters for a name without "-". A single package gets both
  // first and last.
  std::string part = LowerAscii(fileName);
  part = part.substr(0, part.find('-'));
  part = part.substr(0, part.find('.'));
  return "api/myschool/update?seq=" + std::to_string(sequence) + "&of=" + std::to_string(count) +
         (sequence == 0 ? "&first=1" : "") + (sequence == count - 1 ? "&last=1" : "") +
         "&file=" + part + "&t=" + PercentEncode(LogTimemark(timemark)) +
         "&org_id=" + std::to_string(orgId);
}

// The first repeat passes 1 and waits 3 seconds for 1.7^2 = 2.89; the second waits 5 for 4.913,
// and the tenth 343 for about 342.7.
int MySchoolRetryWaitSeconds(int retry) {
  // Rounded up from a value a hair above the power, so that a product such
  // as 1.7^2 = 2.8899999... still gives 3.
  return static_cast<int>(std::ceil(std::pow(1.7, retry + 1) - 1e-9));
}

std::string GostDigestHex(std::string_view text, bool wide) {
  // Sized for the wide digest; the narrow one fills 32 bytes. The length is passed on explicitly
  // because a digest may contain zero bytes. The hex text has 128 or 64 digits.
  uint8_t digest[64];
  Streebog(text, wide, digest);
  return HexOf(std::string_view(reinterpret_cast<const char*>(digest), wide ? 64 : 32), false);
}

// ---------------------------------------------------------------------------
// Package rows

TMySchoolColumn MySchoolColumnOf(TFieldType type, const std::string& fieldName) {
  using K = TMySchoolColumn::TKind;
  using T = TMySchoolColumn::TText;
  TMySchoolColumn column;
  column.name = LowerAscii(fieldName);
  const std::string& name = column.name;
  // The order of the tests decides. Real date and time types come first, so a timestamp column
  // with "datetime" in its name isn't parsed as text. Names are matched in lower case, and the
  // lower-case name is also the one written to the file.
  if (type == TFieldType::ftDate) {
    column.kind = K::Date;
  } else if (type == TFieldType::ftTime) {
    column.kind = K::Time;
  } else if (type == TFieldType::ftDateTime || type == TFieldType::ftTimeStamp) {
    column.kind = K::DateTime;
  } else if (Contains(name, "datetime")) {
    // "id" anywhere in the name keeps an integer column out of this branch, so it is written as
    // text: org_id becomes a string, seq a number.
    column.kind = K::TextDateTime;
  } else if (IsIntegerType(type) && !Contains(name, "id")) {
    column.kind = K::Integer;
  } else if (IsFloatOrBcd(type)) {
    column.kind = K::Float;
  } else {
    column.kind = K::Text;
    if (Contains(name, "fivepoint")) {
      column.text = T::FivePoint;
    } else if (Contains(name, "hash_gost2012")) {
      column.text = T::Gost512;
    } else if (Contains(name, "hash_gost256")) {
      column.text = T::Gost256;
    }
  }
  return column;
}

void WriteMySchoolValue(TJSONWriter& writer, const TJSONWriter::TName& name,
                        const TMySchoolColumn& column, const ZValue& value) {
  using K = TMySchoolColumn::TKind;
  using T = TMySchoolColumn::TText;
  // Handled before the kinds, so no conversion sees a null and a hash column gives null, not the
  // digest of an empty text.
  if (value.isNull) {
    writer.OpenTag(name);
    writer.WriteNullValue();
    writer.CloseTag(name.Text());
    return;
  }
  switch (column.kind) {
    case K::Date:
      writer.WriteElement(name, FormatDateTime("yyyy-mm-dd", ValueAsDateTime(value)));
      return;
    case K::Time:
      writer.WriteElement(name, FormatDateTime("hh:nn", ValueAsDateTime(value)));
      return;
    case K::DateTime:
      writer.WriteElement(name, FormatDateTime("yyyy-mm-dd hh:nn:ss", ValueAsDateTime(value)));
      return;
    // The text is parsed and formatted again, which drops fractions of a second and pads short
    // parts. A text that doesn't parse raises, and WriteMySchoolBlock adds the column's name to
    // the error.
    case K::TextDateTime:
      writer.WriteElement(
          name, FormatDateTime("yyyy-mm-dd hh:nn:ss", TextDateTime(ValueAsString(value))));
      return;
    case K::Integer:
      writer.OpenTag(name);
      writer.WriteIntegerValue(value.i);
      writer.CloseTag(name.Text());
      return;
    case K::Float:
      writer.OpenTag(name);
      writer.WriteFloatValue(ValueAsFloat(value), 5);
      writer.CloseTag(name.Text());
      return;
    case K::Text:
      break;
  }
  const std::string text = ValueAsString(value);
  // Comes before the text kinds, so "True" in any text column, a hash column included, is written
  // as a boolean.
  if (SameTextAscii(text, "true") || SameTextAscii(text, "false")) {
    writer.OpenTag(name);
    writer.WriteBooleanValue(SameTextAscii(text, "true"));
    writer.CloseTag(name.Text());
    return;
  }
  switch (column.text) {
    case T::FivePoint:
      writer.OpenTag(name);
      writer.WriteRawValue(text);
      writer.CloseTag(name.Text());
      return;
    case T::Gost512:
      writer.WriteElement(name, GostDigestHex(text, true));
      return;
    case T::Gost256:
      writer.WriteElement(name, GostDigestHex(text, false));
      return;
    case T::Plain:
      writer.WriteElement(name, text);
      return;
  }
}

int64_t WriteMySchoolBlock(TZReadOnlyQuery& query, const std::string& folder,
                           const std::string& block, const TMySchoolBlockEvents& events) {
  // columns, names and fields run in parallel, one entry per query field, and are built once
  // because types and names stay the same from row to row. Only the value is fetched anew for each
  // row.
  std::vector<TMySchoolColumn> columns;
  columns.reserve(static_cast<size_t>(query.FieldCount()));
  for (int i = 0; i < query.FieldCount(); ++i)
    columns.push_back(MySchoolColumnOf(query.Fields(i).DataType(), query.Fields(i).FieldName()));
  std::vector<TJSONWriter::TName> names;
  names.reserve(columns.size());
  for (const TMySchoolColumn& c : columns) names.emplace_back(c.name);
  std::vector<const TField*> fields;
  for (int i = 0; i < query.FieldCount(); ++i) fields.push_back(&query.Fields(i));

  // A "_" block with 8 columns is cut at 200000 bytes, other blocks at 40000000. The size is
  // tested after a row is written, so a file has at least one row and may pass the limit by that
  // row and the closing text.
  const int64_t limit = !block.empty() && block[0] == '_'
                            ? kColumnLimit * static_cast<int64_t>(columns.size())
                            : kFileLimit;
  int64_t rows = 0;
  int fileNumber = 1;
  // A block without rows makes no file, so nothing of it reaches the upload list.
  while (!query.Eof()) {
    const std::string name = block + "-" + std::to_string(fileNumber) + ".json";
    if (events.onFile) events.onFile(name);
    // The mode gives access to the owner alone, as the rows hold personal data.
    TFileStream file(folder + "/" + name, fmCreate, 0600);
    {
      // Lives in a scope inside the file's, so the writer is destroyed while the stream is still
      // open.
      TJSONWriter writer(&file);
      writer.SetFormatted(true);
      writer.WriteAttribute("json:array", "1");
      while (!query.Eof()) {
        writer.OpenTag("r");
        for (size_t i = 0; i < columns.size(); ++i) {
          try {
            WriteMySchoolValue(writer, names[i], columns[i], fields[i]->Value());
          } catch (const Exception& e) {
            // Raised again as a plain Exception, so the original type survives only as the class
            // name in the text.
            throw Exception(std::string(e.ClassName()) + " " + e.what() + " в поле " +
                            columns[i].name);
          }
        }
        writer.CloseTag("r");
        ++rows;
        // Moves on before the size test, so that Eof after the loop tells whether rows remain. If
        // the last row reaches the limit, no division is reported and no empty file follows.
        query.Next();
        if (events.onProgress && rows % kProgressRows == 0) events.onProgress(rows);
        // What the writer still holds counts: the file is as long as both.
        if (file.Position() + static_cast<int64_t>(writer.Pending()) > limit) break;
      }
    }
    if (!query.Eof() && events.onDivide) events.onDivide(fileNumber, rows);
    ++fileNumber;
  }
  return rows;
}

// ---------------------------------------------------------------------------
// TMSUpdateTask

void TMSUpdateTask::Progress(std::string_view text, int percent) {
  SetTaskProgress(this, Context.TaskID, text, percent);
}

void TMSUpdateTask::Prepare(TInstitutionKind& kind) {
  // The match ignores case and looks anywhere in the database path. It runs before the
  // transaction, so a refusal changes nothing.
  if (!Contains(UpperAscii(Connection->Database), "BASE."))
    throw Exception("Имя базы данных не является BASE.FDB, формирование выгрузки невозможно");
  InTransaction(*Connection, [&] {
    OrgID = InstitutionObjectId(*Connection, "База данных не сконфигурирована");
    kind = InstitutionKindOf(InstitutionStatus(*Connection));
    const std::string params = RegisterTaskParams(*Connection);
    ownParams_ = std::make_unique<TOwnParams>(*this);
    TStringList& list = ownParams_->List();
    list.SetText(params);
    // Upload and the other requests append paths such as "api/..." with no slash in front, so the
    // base must end in one. An empty uri is left empty.
    const std::string uri = list.Values("uri");
    if (!uri.empty() && uri.back() != '/') list.SetValues("uri", uri + "/");
    TZQuery query;
    query.SetConnection(Connection);
    // Runs last in the transaction, so missing settings stop the task before it, and its own
    // failure rolls everything back.
    query.SetSQL("execute procedure DC_MS_PRECALC");
    query.ExecSQL();
  });
}

TDateTime TMSUpdateTask::Identify() {
  TXmlDocument request;
  TXmlNode* body = NewRegionRequest(request, "api/rks/identify?for=myschool");
  body->AddChild("wsdl:SchoolIdentity")->AddChild("org_id")->SetValue(std::to_string(OrgID));
  std::string errorText;
  std::string reply;
  // A request can fail in two ways, by raising or by filling errorText; both end as an exception,
  // and the second adds the hint about the interface assignment.
  try {
    TJsonClientInterfaceHandler::Request(errorText, *Params, &request, reply);
  } catch (const std::exception& e) {
    throw Exception(std::string("Ошибка запроса статуса (identify). ") + e.what());
  }
  if (!errorText.empty())
    throw Exception("Ошибка запроса статуса (identify): " + errorText + kCheckAssignment);
  TXmlDocument answer;
  const TXmlNode* result = RegionReplyResult(reply, answer, "IdentifyResult");
  RegionResultValue(*result, "IdentifyResult", "name");
  const std::string timemark = RegionResultValue(*result, "IdentifyResult", "timemark");
  RegionResultValue(*result, "IdentifyResult", "queue_empty");
  LogMessage("<< Идентификация РК/MySchool: метка времени [" + timemark + "]");
  // An empty mark gives 0, which later means no lower bound: the incremental blocks are then
  // exported in full.
  return timemark.empty() ? 0 : ParseDateTimeText(timemark);
}

void TMSUpdateTask::ReadMarks(TDateTime& exportMark, TDateTime& lastLarge) {
  InTransaction(*Connection, [&] {
    TZReadOnlyQuery query;
    query.SetConnection(Connection);
    query.SetSQL("select CURRENT_TIMESTAMP from RDB$DATABASE");
    query.Open();
    // The database clock, not this machine's, gives the mark. It becomes the upper bound of every
    // block and, after success, the new mark of the task.
    exportMark = query.Fields(0).AsDateTime();
    query.Close();
    lastLarge = 0;
    query.SetSQL(
        "select CAST(INFO_VAL AS TIMESTAMP) from INFO where INFO_CODE = 'MS_LAST_LARGE_EXPORT'");
    query.Open();
    // With ServerTimemark at 0 the stored date is ignored and lastLarge stays 0, which makes a
    // school's full export take in the large blocks at any hour. ServerTimemark must therefore be
    // final before this call.
    if (!query.Eof() && ServerTimemark != 0 && !query.Fields(0).IsNull())
      lastLarge = query.Fields(0).AsDateTime();
    query.Close();
  });
}

bool TMSUpdateTask::ExportBlocks(const std::vector<std::string>& blocks, TInstitutionKind kind,
                                 TDateTime exportMark, TDateTime lastLarge) {
  const std::vector<std::string>& incremental = MySchoolIncrementalBlocks(kind);
  const std::string folder = EnsureServiceFolder("htdata-out", kApp, kService);
  const int count = static_cast<int>(blocks.size());
  // One snapshot spans all blocks, so they agree with each other even if the database changes
  // meanwhile. Each way out closes it: with true on success, with false on a stop, and by
  // AbandonSnapshot on an error.
  BeginSnapshot(*Connection);
  try {
    for (int i = 0; i < count; ++i) {
      if (Stopped()) {
        EndSnapshot(*Connection, false);
        return false;
      }
      const std::string& block = blocks[static_cast<size_t>(i)];
      FileNumber = 1;
      CurrentName = block;
      // Export fills the first half of the progress bar and sending the second. The fourth of 16
      // blocks gives 4 * 50 / 16 = 12.
      const int percent = (i + 1) * 50 / count;
      LogMessage(kLog + std::string("Выгружаем блок данных: ") + block);
      Progress("Выгружаем блок данных: " + block, percent);

      TZReadOnlyQuery query;
      query.SetConnection(Connection);
      query.SetForwardOnly(true);
      query.SetSQL(MySchoolBlockSql(block));
      const bool isIncremental =
          std::find(incremental.begin(), incremental.end(), block) != incremental.end();
      // Lower bounds overlap the last export: a day for large blocks, an hour for incremental
      // ones, so rows near the old mark are sent again and not lost. With a server mark of 12:00
      // the incremental blocks start at 11:00. A bound left at 0 goes in as NULL.
      TDateTime lower = 0;
      if (!isIncremental && lastLarge > 0) lower = lastLarge - 1;
      if (isIncremental && ServerTimemark > 0) lower = ServerTimemark - 1.0 / 24;
      if (lower != 0)
        query.ParamByName("DT").SetAsDateTime(lower);
      else
        query.ParamByName("DT").Clear();
      query.ParamByName("DT2").SetAsDateTime(exportMark);
      query.Open();

      TMySchoolBlockEvents events;
      // The order of these names is the order of sending, and their final count becomes "of" in
      // each path, so nothing may be sent before all blocks are written.
      events.onFile = [&](const std::string& name) { Packages.push_back(name); };
      events.onProgress = [&](int64_t rows) {
        LogMessage(kLog + std::string("Продолжаем выгружать блок данных: ") + block +
                   " / выгружено " + std::to_string(rows) + " строк");
      };
      events.onDivide = [&](int fileNumber, int64_t rows) {
        LogMessage(kLog + std::string("Открываем новый файл: ") + block + " / " +
                   std::to_string(fileNumber) + " на строке " + std::to_string(rows));
        FileNumber = fileNumber + 1;
      };
      const int64_t rows = WriteMySchoolBlock(query, folder, block, events);
      LogMessage(kLog + std::string("Закончилась выгрузка блока данных: ") + block + " / всего " +
                 std::to_string(rows) + " строк");
      Progress("Закончилась выгрузка блока данных: " + block, percent);
      query.Close();
    }
    // Inside the try, so a failure to close the snapshot also ends in AbandonSnapshot.
    EndSnapshot(*Connection, true);
  } catch (...) {
    AbandonSnapshot(*Connection);
    throw;
  }
  return true;
}

void TMSUpdateTask::Upload(TStream& file, int sequence, TDateTime exportMark) {
  // A copy for each call: the package path is appended to uri, and in the shared Params it would
  // pile up with each package and repeat.
  TStringList params;
  params.SetText(Params->Text());
  params.SetValues("method", "POST");
  params.SetValues(
      "uri", params.Values("uri") + MySchoolUpdatePath(sequence, static_cast<int>(Packages.size()),
                                                       CurrentName, exportMark, OrgID));
  file.SetPosition(0);
  std::string reply;
  bool sent = false;
  try {
    TJsonClientInterfaceHandler client;
    client.SetUseCompression(true);
    sent = client.SendPackage(params, &file, reply);
  } catch (const std::exception& e) {
    throw Exception(std::string("Ошибка отправки (update). ") + e.what());
  }
  // An empty reply counts as a network error and can be repeated. A reply with text is shown as
  // the server gave it and ends the run, unless it contains the network error text itself.
  if (!sent)
    throw Exception("Ошибка отправки (update:MySchool): " +
                    (reply.empty() ? kNetworkError : reply) + kCheckAssignment);
  // Only tests that the reply is JSON; the decoded content is dropped. An HTML page from a wrong
  // address fails here and is not repeated.
  try {
    TXmlDocument answer;
    DecodeJson(reply, answer.Root());
  } catch (const std::exception&) {
    throw Exception(
        "Ответ брокера MySchool содержит в заголовке данные, не соответствующие формату JSON. "
        "Возможно, неверно указан адрес выгрузки, или на сервере технический сбой");
  }
  LogMessage("<< Vel.MySchool Данные отправлены");
}

bool TMSUpdateTask::SendPackages(TDateTime exportMark) {
  const std::string folder = EnsureServiceFolder("htdata-out", kApp, kService);
  const int count = static_cast<int>(Packages.size());
  for (int k = 0; k < count; ++k) {
    CurrentName = Packages[static_cast<size_t>(k)];
    // Runs from 50 to 100: the first of three packages gives 66, the last 100. The 1.0 keeps the
    // division from being done in integers.
    const int percent = static_cast<int>(std::trunc((k + 1.0) / count * 50 + 50));
    for (int retry = 0;; ++retry) {
      if (Stopped()) return false;
      const std::string attempt = retry == 0 ? "" : " попытка " + std::to_string(retry);
      LogMessage(kLog + std::string("Отправляем пакет ") + CurrentName + attempt);
      Progress("Отправляем пакет " + CurrentName + attempt, percent);
      try {
        // Opened anew for each attempt and closed when the try block ends, so the file is no
        // longer held when it is moved.
        TFileStream file(folder + "/" + CurrentName, fmOpenRead);
        Upload(file, k, exportMark);
      } catch (const Exception& e) {
        if (!Contains(e.what(), kNetworkError)) throw;
        // Allows 11 attempts in all, the first and 10 repeats, with about 14 minutes of waiting
        // between them. After that the error ends the run.
        if (retry + 1 > kMaxRetries) {
          Progress("Превышено количество попыток переотправки пакета " + CurrentName + attempt,
                   percent);
          throw Exception("Превышено количество попыток переотправки пакета " + CurrentName);
        }
        LogMessage(kLog + std::string("Ошибка отправка пакета ") + CurrentName + attempt);
        Progress("Ошибка отправка пакета " + CurrentName + attempt, percent);
        // Sleeps second by second, so a stop is noticed within about a second even in the longest
        // wait.
        for (int s = MySchoolRetryWaitSeconds(retry + 1); s > 0; --s) {
          if (Stopped()) return false;
          SleepMs(1000);
        }
        continue;
      }
      TContentProvider::CleanupServiceFolders(ServiceName(), false);
      // Reached only after a successful upload. If the run stops or fails later, the files already
      // sent stay moved, while the marks stay old and the next run exports the same period again.
      MoveToSent(folder + "/" + CurrentName, kApp, kService);
      break;
    }
  }
  return true;
}

// A request to the server, not a database commit. It must follow the last package, since it
// reports exportMark as the new mark and ServerTimemark as the one before; "before" is empty for a
// full export.
void TMSUpdateTask::Commit(TDateTime exportMark) {
  TXmlDocument request;
  TXmlNode* body = NewRegionRequest(request, "api/rks/commit?for=myschool");
  body->AddChild("last")->SetValue("1");
  body->AddChild("QueueID")->SetValue("");
  body->AddChild("org_id")->SetValue(std::to_string(OrgID));
  body->AddChild("timemark")->SetValue(LogTimemark(exportMark));
  body->AddChild("before")->SetValue(ServerTimemark == 0 ? "" : LogTimemark(ServerTimemark));
  std::string errorText;
  std::string reply;
  try {
    TJsonClientInterfaceHandler::Request(errorText, *Params, &request, reply);
  } catch (const std::exception& e) {
    throw Exception(std::string("Ошибка отправки (commit:MySchool). ") + e.what());
  }
  if (!errorText.empty())
    throw Exception("Ошибка запроса статуса (commit:MySchool): " + errorText + kCheckAssignment);
}

void TMSUpdateTask::RecordTimemarks(TDateTime exportMark, bool large) {
  InTransaction(*Connection, [&] {
    TZQuery query;
    query.SetConnection(Connection);
    query.SetSQL("execute procedure DC_MS_UPDATE_TM(:TM, :LTM)");
    query.ParamByName("TM").SetAsDateTime(exportMark);
    // The large mark is passed only when the large blocks were exported; otherwise it goes in as
    // NULL.
    if (large)
      query.ParamByName("LTM").SetAsDateTime(exportMark);
    else
      query.ParamByName("LTM").Clear();
    query.ExecSQL();
  });
}

void TMSUpdateTask::Execute() {
  PassAccessWindow(kTaskRef, 20, RunOnce, "МояШкола");
  // Names left from an earlier run of the same task would be sent again and would shift seq and
  // "of".
  Packages.clear();
  EnsureConnected(this, Connection);

  TInstitutionKind kind = TInstitutionKind::School;
  Prepare(kind);
  if (Stopped()) return;
  EnsureServiceFolder("htdata-out", kApp, kService);

  const std::string uri = Params->Values("uri");
  if (!Contains(uri, "http://127.0.0.1")) {
    LogMessage(kLog + std::string("Выполняем идентификацию..."));
    Progress("Vel.MySchool Выполняем идентификацию...", 0);
    ServerTimemark = Identify();
    // A zero mark in the task asks for a full export. Identification has still run by then, so a
    // server that can't be reached stops the task before any file is written.
    if (LastTimemark == 0) {
      LogMessage(kLog + std::string("Будет выполнена полная выгрузка по запросу оператора"));
      ServerTimemark = 0;
    }
  } else {
    LogMessage(kLog + std::string("Демо-выгрузка (полная) без актуализации метки времени..."));
    ServerTimemark = 0;
  }
  if (Stopped()) return;
  PrepareQueueFolders(kTaskRef);

  // The export's own mark stays here until the run has succeeded: a failed
  // or stopped run hands back the task's mark unchanged.
  TDateTime exportMark = 0;
  TDateTime lastLarge = 0;
  ReadMarks(exportMark, lastLarge);
  // The hour is taken from this machine's clock, while exportMark comes from the database's.
  const bool large = MySchoolLargeExport(kind, lastLarge, Now());
  if (!ExportBlocks(MySchoolExportBlocks(kind, large), kind, exportMark, lastLarge)) return;
  LogMessage(kLog + std::string("Пакеты для отправки сформированы. Переходим к отправке"));
  Progress("Пакеты для отправки сформированы. Переходим к отправке", 50);

  if (!SendPackages(exportMark)) return;
  if (Stopped()) return;
  LogMessage(kLog + std::string("Пакеты отправлены. Фиксируем метку времени"));
  Progress("Пакеты отправлены. Фиксируем метку времени", 100);
  // The server confirms first. If it refuses, the exception skips both the database record and
  // LastTimemark, so the next run starts from the old marks.
  Commit(exportMark);
  RecordTimemarks(exportMark, large);
  LastTimemark = exportMark;
}

}  // namespace morvanta
