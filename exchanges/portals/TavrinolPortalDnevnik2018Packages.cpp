// The city portal's packages: forming them from the database into files,
// sending one with its queue check, the social-network codes and the move
// of sent files.
#include <filesystem>
#include <map>
#include <system_error>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/common/ServiceNamespace.h"
#include "exchanges/portals/TavrinolPortalDnevnik2018HandlerUnit.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/NeoIO.h"
#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "foundation/Streebog.h"
#include "foundation/XMLSerializer.h"
#include "foundation/ZipKit.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/ContentProviderUnit.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

// The tables in the order the portal takes them.
constexpr const char* kTables =
    "PERSONS,REPRESENTATIVES,EDUCATION,JOB,TEACHERS,SUBJECTS,TEACHER_TO_SUBJECTS,PERIODS,GROUPS,"
    "EDUCATION_GROUPS,CONTENT,MEETINGS,LESSONS,MEETING_MEMBERS,TASKS,CONTENT_TASKS,ESTIMATES,"
    "SCHEDULES,SCHEDULES_SUBJECTS,SCHEDULES_GROUPS,SCHEDULES_TEACHERS,PORTFOLIO";
// RouteOf strips this suffix again after lowering the file name, so its seven characters and the 7
// used there must change together.
constexpr const char* kDeleted = "_DELETE";
// A package below this size holds nothing but its envelope.
constexpr int64_t kSmallestPackage = 350;
// The file content one TASKS package of lesson files carries at most.
constexpr int64_t kTasksPackageContent = 10485760;
// Used for the file bodies inside TASKS packages and again for a whole zip placed in an envelope.
constexpr int kBase64LineLength = 76;
constexpr int kQueueCheckSeconds = 60;

// Elapsed seconds with one decimal.
std::string Seconds(int64_t startMs) {
  // A run of 1234 ms gives "1.2".
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", double(MonotonicMs() - startMs) / 1000.0);
  return text;
}

// A name that is not in the list is passed over in silence, so callers need no check of their own.
void RemoveName(TStringList& list, const std::string& name) {
  int index = list.IndexOf(name);
  if (index >= 0) list.Delete(index);
}

// Opens an element, writes its text and closes it.
void WriteElement(TXmlCustomWriter& writer, std::string_view name, std::string_view value) {
  writer.OpenTag(name);
  writer.WriteValue(value);
  writer.CloseTag(name);
}

// <outer><inner>value</inner></outer>
void WriteNested(TXmlCustomWriter& writer, std::string_view outer, std::string_view inner,
                 std::string_view value) {
  writer.OpenTag(outer);
  WriteElement(writer, inner, value);
  writer.CloseTag(outer);
}

// Needed where an envelope is put together as plain text, without a writer that would escape the
// values.
std::string XmlEscaped(std::string_view text) {
  std::string out;
  NeoIO::AppendXmlEscaped(out, text, NeoIO::TXmlEscape::Stream);
  return out;
}

// A package's portal entity and operations, read from its file name.
struct TPackageRoute {
  // Path segment between the uri and the operation, in the singular: "person", "teacher-subject".
  std::string entity;
  std::string operation;
  // Operation asked while waiting for the queue. It stays empty for the list request, which never
  // waits.
  std::string checkPath;
  bool isDelete = false;
  // The social-network request: its reply carries data, and an HTTP error on it does not stop the
  // sending.
  bool isList = false;
  bool serviceUri = false;  // sent to the uri of the /eduws/ rule
};

// Turns the table part of a file name into the portal path. "EDUCATION_GROUPS_DELETE", zipped,
// loses its suffix, becomes "education-groups" and then "education-group", with operation
// "delete-zipped" and check path "delete-check". A table without a rule here goes by its own
// lowered name, so a new table needs a branch only if the portal words it differently.
TPackageRoute RouteOf(const std::string& baseName, bool zipped) {
  TPackageRoute route;
  std::string table = LowerAscii(baseName);
  // The length test keeps a name made of the suffix alone from shrinking to an empty table.
  if (table.size() > 7 && table.ends_with("_delete")) {
    route.isDelete = true;
    table.resize(table.size() - 7);
  }
  std::string entity = table;
  if (table == "teacher_to_subjects") {
    entity = "teacher-subjects";
  } else if (table == "education_groups") {
    entity = "education-groups";
  } else if (table == "schedules_subjects" || table == "schedules_groups" ||
             table == "schedules_teachers") {
    entity = "schedule";
  } else if (table == "meetings" && !route.isDelete) {
    // Only saved meetings go to this entity. Deleted ones fall through and end up as plain
    // "meeting".
    entity = "meeting-lessons";
  } else if (table == "meeting_members") {
    entity = "meeting-members";
  } else if (table == "content_tasks") {
    entity = "content-tasks";
  } else if (table == "social_network") {
    entity = "person-social-network";
    route.isList = true;
  }
  // Drops a single final "s" and leaves names such as "education", "job" or "schedule" alone. The
  // branches above may therefore set either form.
  if (entity.ends_with('s')) entity.pop_back();
  route.entity = entity;
  // Tests the table and not the entity, which has been rewritten by now. Deleted meetings stay on
  // the plain uri, while content_tasks and estimates use the service uri for saving and deleting
  // alike.
  route.serviceUri =
      (table == "meetings" && !route.isDelete) || table == "content_tasks" || table == "estimates";

  // The schedule tables name their own operations.
  std::string save = "save", remove = "delete", saveCheck = "save-check",
              removeCheck = "delete-check";
  // Only the save names differ for this table; its deletions keep the general "delete" and
  // "delete-check".
  if (table == "schedules") {
    save = "save-schedule";
    saveCheck = "save-schedule-check";
  } else if (table.starts_with("schedules_")) {
    // Ten is the length of "schedules_". "schedules_groups" gives "groups", then "group", and so
    // "save-schedule-group" and "delete-group".
    std::string kind = table.substr(10);  // subjects, groups, teachers
    kind.pop_back();
    save = "save-schedule-" + kind;
    saveCheck = "save-schedule-" + kind + "-check";
    remove = "delete-" + kind;
    removeCheck = "delete-" + kind + "-check";
  }
  // Leaves before the zip suffix and the check path are set, since the list request has neither.
  if (route.isList) {
    route.operation = "list";
    return route;
  }
  route.operation = route.isDelete ? remove : save;
  // Only the sending operation gets the suffix; the check path is the same for zipped and plain
  // packages.
  if (zipped) route.operation += "-zipped";
  route.checkPath = route.isDelete ? removeCheck : saveCheck;
  return route;
}

// In this format "nn" stands for minutes, because "mm" is the month: 2024-03-05 07:08:09.
std::string PortalDate(TDateTime value) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

}  // namespace

// Gives the ending of the DC_PORTAL_ procedure for a deletion pass: TEACHER_TO_SUBJECTS_DELETE is
// read from DC_PORTAL_TTS__DELETE. Names without an entry come back unchanged, so ordinary tables
// can go through here too. File names and log lines keep the long form, which RouteOf relies on.
std::string ShortDeleteName(const std::string& tableWithSuffix) {
  static const std::map<std::string, std::string, std::less<>> kShort = {
      {"EDUCATION_GROUPS_DELETE", "EDUCATION_GR_DELETE"},
      {"MEETING_MEMBERS_DELETE", "MEETING_MM_DELETE"},
      {"REPRESENTATIVES_DELETE", "REPS__DELETE"},
      {"TEACHER_TO_SUBJECTS_DELETE", "TTS__DELETE"},
      {"SCHEDULES_SUBJECTS_DELETE", "SCHEDULES_SUBJ_DEL"},
      {"SCHEDULES_GROUPS_DELETE", "SCHEDULES_GROUPS_DEL"},
      {"SCHEDULES_TEACHERS_DELETE", "SCHEDULES_TEACH_DEL"},
  };
  auto it = kShort.find(tableWithSuffix);
  return it == kShort.end() ? tableWithSuffix : it->second;
}

// Handed to SerializeDataset by FormRows to change values on their way into the package. A value
// whose path contains "hash_gost2012" is replaced in place by the hex text of its 64-byte digest;
// others are left as they are. There is no test for an empty value, so it would be hashed like the
// rest.
void HashGostPathValue(TSerializeSource&, std::string_view path, int, std::string& value) {
  if (path.find("hash_gost2012") == std::string_view::npos) return;
  uint8_t digest[64];
  Streebog(value, true, digest);
  value = HexOf(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

TDnevnik2018Task::~TDnevnik2018Task() = default;

// Checks the name before the sibling is derived from it. The search ignores ASCII case, and a
// missing connection counts as an empty name, so it ends in the same exception.
std::string TDnevnik2018Task::BlobDatabaseName() const {
  const std::string name = Connection ? Connection->Database : std::string();
  if (UpperAscii(name).find("BASE.") == std::string::npos) {
    throw Exception("Имя базы данных не является BASE.FDB, формирование выгрузки невозможно");
  }
  return SiblingDatabaseName(name, "BLOB.");
}

// Builds names like "TASKS+2~05032024070809010.zip" for a RunTime of 5 March 2024, 07:08:09.010.
// The stamp is the same throughout a run, so table and number alone keep names apart.
// WritePackageFile and SendPackageFile cut the name at "~", and the latter also at "+", so the
// separators must change in all three.
std::string TDnevnik2018Task::PackageName(const std::string& table, int number,
                                          const std::string& ext) const {
  return table + "+" + std::to_string(number) + "~" + FormatDateTime("ddmmyyyyhhnnsszzz", RunTime) +
         ext;
}

// Takes the stream over and returns the size of the file on disk, which for a zip is the
// compressed size. Any extension other than .xml produces a zip.
int64_t TDnevnik2018Task::WritePackageFile(std::unique_ptr<TMemoryStream> stream,
                                           const std::string& path) {
  const std::filesystem::path file(path);
  const std::string folder = file.parent_path().string();
  if (file.extension() == ".xml") {
    // The qualifier picks the free function; the bare name would find this method instead.
    morvanta::WritePackageFile(folder, file.filename().string(), stream->View());
  } else {
    ForceDirectories(folder, 0700);
    const std::string name = file.filename().string();
    // The archive entry drops the time stamp: "TASKS+2~05032024070809010.zip" holds "TASKS+2.xml".
    const std::string entry = name.substr(0, name.find('~')) + ".xml";
    TZipStream zip(path, fmCreate, 0600);
    zip.AddFromStream(entry, *stream);
    // Frees the uncompressed package before the archive is saved, which relies on AddFromStream
    // being done with the stream by then.
    stream.reset();
    zip.Save();
  }
  // The error code form does not throw: a size that cannot be read becomes 0, which
  // FormTablePackage logs as an empty or failed file.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : int64_t(size);
}

// The writer keeps a bare pointer to the stream, so it must not write once the stream has been
// handed on. Both arguments are replaced, which lets the lesson files reuse the same pair for the
// next package.
void TDnevnik2018Task::StartPackage(std::unique_ptr<TMemoryStream>& stream,
                                    std::unique_ptr<TXmlWriter>& writer) {
  stream = std::make_unique<TMemoryStream>();
  writer = std::make_unique<TXmlWriter>(stream.get());
  WritePortalEnvelopeHeader(*writer);
}

// Ends the package held in package_, which the writer must be writing to, and either queues it as
// a file or drops it. Returns 0 for a dropped one. The mark appears only in the log, where "*"
// shows the last part of a table.
int64_t TDnevnik2018Task::ClosePackage(TXmlWriter& writer, const std::string& table,
                                       const std::string& mark) {
  writer.Finish();
  // Measured after Finish, so that the closing tags are counted.
  const int64_t size = package_->Size();
  const std::string name = PackageName(table, PackageNumber, PackageExtension);
  const std::string head =
      "Файл " + table + " пакет [" + std::to_string(PackageNumber) + mark + "], ";
  if (size < kSmallestPackage) {
    LogMessage(head + "размер " + std::to_string(size) + " слишком маленький, удаляем");
    // The name was listed when the package was started; left there, it would point to a file that
    // was never written.
    RemoveName(Packages, name);
    package_.reset();
    return 0;
  }
  LogMessage(head + "переносим в очередь отправки, размер " + std::to_string(size));
  return WritePackageFile(std::move(package_), OutgoingFolder + name);
}

// Called back by SerializeDataset in the middle of a table. It closes the current part and turns
// the same writer to a fresh stream, because the serializer goes on writing through the object it
// already holds.
void TDnevnik2018Task::DividePackageFile(TXmlCustomWriter& customWriter) {
  auto* writer = dynamic_cast<TXmlWriter*>(&customWriter);
  if (!writer) {
    throw Exception("Функция разбивки на пакеты файлов поддерживается только для TXmlWriter");
  }
  // Lets a long table be stopped between two parts.
  if (StopPending) throw EAbort("Operation aborted");
  ClosePackage(*writer, TableName + Suffix, "");
  // Advances even if the part just closed was dropped as too small, so the numbers in a run may
  // have gaps.
  ++PackageNumber;
  Packages.Add(PackageName(TableName + Suffix, PackageNumber, PackageExtension));
  package_ = std::make_unique<TMemoryStream>();
  // ClosePackage has given the old stream away or freed it, so the new one must be set before
  // anything is written. The declaration flag is cleared so that StartXml can open the new part
  // with its own declaration.
  writer->SetStream(package_.get());
  writer->SetDeclarationWritten(false);
  writer->StartXml();
  if (writer->Formatted()) writer->WriteRaw("\r\n", -1);
  WritePortalEnvelopeHeader(*writer);
}

// Expects the call without its closing parenthesis, since the last argument depends on the
// variant: "...(:DATE_FROM, :DATE_TO" ends as ")" or ", 1)". The query is left closed, so the
// caller can set further parameters before opening it.
void TDnevnik2018Task::PreparePeriodQuery(TZReadOnlyQuery& query, const std::string& call) const {
  query.SetConnection(Connection);
  query.SetForwardOnly(true);
  // The COPP variant's procedures take a last argument 1.
  query.SetSQL(call + (PortalVariant() == 1 ? ", 1)" : ")"));
  // A start of zero or below means a full export, passed to the procedure as NULL. The type is set
  // by hand because a NULL has no value to take it from.
  if (PeriodStart > 0) {
    query.ParamByName("DATE_FROM").SetAsDateTime(PeriodStart);
  } else {
    query.ParamByName("DATE_FROM").SetDataType(TFieldType::ftDateTime);
    query.ParamByName("DATE_FROM").Clear();
  }
  // RunTime is the upper bound for each query of the run and is also sent as X-Date-To, so the
  // header matches the data selected.
  query.ParamByName("DATE_TO").SetAsDateTime(RunTime);
}

// Queues a request with an empty body element. It is a plain .xml whatever PackageExtension says,
// and RouteOf turns its name into the "list" operation, whose reply SyncSocialNetworkCodes works
// through.
void TDnevnik2018Task::FormSocialNetworkRequest() {
  lastFormed_ = "SOCIAL_NETWORK";
  std::unique_ptr<TXmlWriter> writer;
  std::unique_ptr<TMemoryStream> stream;
  StartPackage(stream, writer);
  writer->OpenTag("wsdl:RequestListInput");
  writer->CloseTag("wsdl:RequestListInput");
  writer->Finish();
  const std::string name = PackageName("SOCIAL_NETWORK", 0, ".xml");
  LogMessage("Файл SOCIAL_NETWORK пакет [0*], переносим в очередь отправки, размер " +
             std::to_string(stream->Size()));
  // The writer points into the stream, so it goes first.
  writer.reset();
  WritePackageFile(std::move(stream), OutgoingFolder + name);
  Packages.Add(name);
}

// Runs each table in list order, saved rows before deleted ones. LESSONS has only the deletion
// pass. An exception from one table ends the loop, so the later tables are not formed.
void TDnevnik2018Task::FormTablePackages() {
  TStringList tables;
  tables.SetCommaText(kTables);
  for (const std::string& table : tables.Items()) {
    if (table != "LESSONS") FormTablePackage(table, "");
    FormTablePackage(table, kDeleted);
  }
}

// Selects one table's rows and forms its packages. TableName and Suffix are set first because
// FormRows and DividePackageFile take the names of all parts from them.
void TDnevnik2018Task::FormTablePackage(const std::string& table, const std::string& suffix) {
  if (StopPending) throw EAbort("Operation aborted");
  TableName = table;
  Suffix = suffix;
  const std::string full = table + suffix;
  lastFormed_ = full;
  const int64_t started = MonotonicMs();
  try {
    SetTaskProgress(this, Context.TaskID, "Выбираем данные для файла " + full, -1);
    LogMessage("Выбираем данные для файла " + full);
    TZReadOnlyQuery query;
    PreparePeriodQuery(query, "select * from DC_PORTAL_" + ShortDeleteName(full) +
                                  "(:DATE_FROM, :DATE_TO, :ID1, :ID2");
    query.ParamByName("ID1").SetAsString(IdentityId);
    query.ParamByName("ID2").SetAsString(OrganizationId);
    query.Open();
    // Tested before FormRows, so a table without rows leaves no package and no entry in Packages.
    // The remembered last numbers are not touched either.
    if (query.Eof()) {
      LogMessage("Файл " + full + " не содержит данных и будет пропущен, время обработки " +
                 Seconds(started) + "сек");
      return;
    }
    TQuerySource source(query);
    const int64_t size = FormRows(source);
    // FormLessonFileContents and FormLessonFilesDeleted number their packages from here on. With
    // the same stamp, a repeated number would give a repeated file name, so the tables must be
    // formed before the lesson files.
    if (table == "TASKS") (suffix.empty() ? lastTasks_ : lastTasksDeleted_) = PackageNumber;
    if (table == "CONTENT_TASKS" && suffix.empty()) lastContentTasks_ = PackageNumber;
    if (size > 0) {
      LogMessage("Файл " + full + " сформирован за " + Seconds(started) + "сек, размер " +
                 std::to_string(size) + " байт");
    } else {
      LogMessage("Файл " + full + " - пустой или ошибка при формировании, " + Seconds(started) +
                 "сек");
    }
  } catch (const EAbort&) {
    // A requested stop passes through unchanged and is not logged as a forming error.
    throw;
  } catch (const std::exception& e) {
    // Drops only the unfinished part; parts already closed stay on disk and in Packages.
    package_.reset();
    const std::string text = "Ошибка при формировании " + full + ", " + DatabaseErrorText(e);
    LogMessage(text);
    throw Exception(text);
  }
}

// Serialises the rows into one or more parts. The size returned is that of the last part alone;
// those closed on the way by DividePackageFile are not added.
int64_t TDnevnik2018Task::FormRows(TSerializeSource& source) {
  const std::string full = TableName + Suffix;
  std::unique_ptr<TXmlWriter> writer;
  StartPackage(package_, writer);
  SetTaskProgress(this, Context.TaskID,
                  "Сохраняем файл выгрузки " + full + (PeriodStart > 0 ? "" : " [полная выгрузка]"),
                  -1);
  LogMessage("Выполняем сериализацию данных " + full);
  // Numbering and the first name must be in place before serialising, because DividePackageFile
  // closes the current number and lists the next.
  PackageNumber = 0;
  Packages.Add(PackageName(full, PackageNumber, PackageExtension));
  SerializeDataset(
      source, *writer, nullptr, [this](TXmlCustomWriter& w) { DividePackageFile(w); },
      HashGostPathValue);
  return ClosePackage(*writer, full, "*");
}

// Forms the packages that carry attachments. The list of files comes from the main database, keyed
// by blob id, while their bytes are read later from the sibling database, so the two are joined
// here in memory.
void TDnevnik2018Task::FormLessonFiles() {
  SetTaskProgress(this, Context.TaskID, "Сохраняем файлы материалов к урокам", -1);
  LogMessage("Сохраняем файлы материалов к урокам");
  try {
    std::map<int64_t, TPortalAttachmentFile> files;
    {
      // The block ends this query before the helpers open their own.
      TZReadOnlyQuery query;
      PreparePeriodQuery(query,
                         "select LESSON_ID, BLOB_ID, FILE_NAME, FILE_TYPE from "
                         "DC_PORTAL_LESSON_FILES(:DATE_FROM, :DATE_TO");
      for (query.Open(); !query.Eof(); query.Next()) {
        TPortalAttachmentFile file;
        file.LessonId = query.Fields(0).AsInt64();
        file.BlobId = query.Fields(1).AsInt64();
        file.FileName = query.Fields(2).AsString();
        file.FileType = query.Fields(3).AsInteger();
        // One blob may belong to one listed file only; a second row with the same id ends the
        // forming.
        if (!files.emplace(file.BlobId, file).second) {
          throw EListError("Duplicates not allowed");
        }
      }
    }
    // A full export has no starting date to count deletions from, so only a period run sends them.
    if (PeriodStart > 0) FormLessonFilesDeleted();
    FormLessonFileContents(files);
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& e) {
    // The helpers set lastFormed_ as they go, so the text names the package they were working on.
    const std::string text = "Ошибка при формировании " + lastFormed_ + ", " + DatabaseErrorText(e);
    LogMessage(text);
    throw Exception(text);
  }
}

void TDnevnik2018Task::FormLessonFilesDeleted() {
  lastFormed_ = "TASKS_DELETE";
  TZReadOnlyQuery query;
  PreparePeriodQuery(query,
                     "select BLOB_ID from DC_PORTAL_LESSON_FILES_DELETE(:DATE_FROM, :DATE_TO");
  query.Open();
  if (query.Eof()) {
    LogMessage("Файл TASKS_DELETE:FILES пустой, пропускаем");
    return;
  }
  std::unique_ptr<TMemoryStream> stream;
  std::unique_ptr<TXmlWriter> writer;
  StartPackage(stream, writer);
  for (; !query.Eof(); query.Next()) {
    if (StopPending) throw EAbort("Operation aborted");
    writer->OpenTag("wsdl:IdentityElementInput");
    // Must be built the same way as the id in FormLessonFileContents, or the deletion would name a
    // file the portal was never given.
    WriteNested(*writer, "identity", "external_id", "file" + query.Fields(0).AsString());
    writer->CloseTag("wsdl:IdentityElementInput");
  }
  writer->Finish();
  writer.reset();
  LogMessage("Файл TASKS_DELETE:FILES сформирован, переносим в очередь отправки");
  // Follows the last part of the TASKS deletion pass: after number 0 this package is number 1.
  const std::string name = PackageName("TASKS_DELETE", lastTasksDeleted_ + 1, PackageExtension);
  WritePackageFile(std::move(stream), OutgoingFolder + name);
  Packages.Add(name);
}

// Reads through BLOBS once and writes two packages side by side: TASKS with the file bytes, and
// CONTENT_TASKS tying each file to its lesson. A listed file without a row in BLOBS appears in
// neither.
void TDnevnik2018Task::FormLessonFileContents(std::map<int64_t, TPortalAttachmentFile>& files) {
  lastFormed_ = "TASKS";
  auto blobs = ConnectSibling(*Connection, "BLOB.");
  TZReadOnlyQuery query;
  query.SetConnection(blobs.get());
  query.SetForwardOnly(true);
  query.SetSQL("SELECT BLOB_ID, OCTET_LENGTH(VAL), VAL FROM BLOBS");

  // TASKS may be split, so its number moves on. CONTENT_TASKS fills a single package here and
  // keeps one number.
  int tasksNumber = lastTasks_ + 1;
  const int contentNumber = lastContentTasks_ + 1;
  std::unique_ptr<TMemoryStream> tasks, content;
  std::unique_ptr<TXmlWriter> tasksWriter, contentWriter;
  StartPackage(tasks, tasksWriter);
  StartPackage(content, contentWriter);
  int tasksItems = 0, contentItems = 0;
  int64_t tasksContent = 0;

  for (query.Open(); !query.Eof(); query.Next()) {
    if (StopPending) throw EAbort("Operation aborted");
    const int64_t blobId = query.Fields(0).AsInt64();
    auto found = files.find(blobId);
    // The query has no filter, so rows outside the selected list are passed over here.
    if (found == files.end()) continue;
    const TPortalAttachmentFile& file = found->second;
    // The same id names the task, the file inside it and the link in CONTENT_TASKS, which is how
    // the portal can match them.
    const std::string id = "file" + std::to_string(blobId);
    // Each type other than 1 is sent as homework.
    const char* kind = file.FileType == 1 ? "classwork" : "homework";
    LogMessage("Добавляем файл домашнего задания " + std::to_string(blobId));

    TXmlWriter& w = *tasksWriter;
    w.OpenTag("wsdl:TaskInput");
    WriteNested(w, "identity", "external_id", id);
    w.OpenTag("content_task");
    WriteNested(w, "task_kind", "code", kind);
    w.CloseTag("content_task");
    w.OpenTag("files");
    w.OpenTag("file");
    WriteNested(w, "identity", "external_id", id);
    WriteElement(w, "file_name", file.FileName);
    // The bytes go through Base64 into the package as the server hands them
    // out: the package never holds the file a second time.
    w.OpenTag("file_body");
    // The encoder below writes straight to the stream, past the writer. Pending output, the
    // opening tag included, has to be flushed first, or the bytes could land ahead of it.
    w.WriteValue("", true);
    w.Flush();
    TBase64EncodeStream body(*tasks, kBase64LineLength);
    const TField& val = query.Fields(2);
    // A missing or empty blob is sent as one zero byte, "AA==" in Base64, so the element is not
    // empty. The explicit length is needed because a plain "\0" literal would count as an empty
    // string.
    if (val.IsNull() || query.Fields(1).AsInt64() == 0) {
      body.WriteString(std::string_view("\0", 1));
    } else {
      val.WriteBlobTo(body);
    }
    // Writes out the last incomplete group with its padding, so it must come before the closing
    // tag.
    body.Finish();
    w.CloseTag("file_body");
    w.CloseTag("file");
    w.CloseTag("files");
    w.CloseTag("wsdl:TaskInput");
    ++tasksItems;

    TXmlWriter& c = *contentWriter;
    c.OpenTag("wsdl:ContentTaskInput");
    WriteNested(c, "identity", "external_id", id);
    WriteNested(c, "task_id", "external_id", id);
    WriteNested(c, "content_id", "external_id", std::to_string(file.LessonId));
    WriteNested(c, "kind", "code", kind);
    c.CloseTag("wsdl:ContentTaskInput");
    ++contentItems;

    // Counts the bytes as stored, before Base64 makes them about a third larger.
    tasksContent += query.Fields(1).IsNull() ? 0 : query.Fields(1).AsInt64();
    // Tested after the file is written, so the one that crosses the limit still belongs to this
    // package. Two files of 6291456 bytes make 12582912, and both leave together; a sum of exactly
    // 10485760 keeps the package open.
    if (tasksContent > kTasksPackageContent) {
      tasksWriter->Finish();
      const std::string name = PackageName("TASKS", tasksNumber, PackageExtension);
      LogMessage("Файл TASKS пакет [" + std::to_string(tasksNumber) +
                 "], переносим в очередь отправки, размер " + std::to_string(tasks->Size()));
      tasksWriter.reset();
      WritePackageFile(std::move(tasks), OutgoingFolder + name);
      Packages.Add(name);
      ++tasksNumber;
      StartPackage(tasks, tasksWriter);
      tasksItems = 0;
      tasksContent = 0;
    }
  }
  // The query is closed before the connection it runs on is released.
  query.Close();
  blobs.reset();

  // The last package of each kind, unless it holds nothing.
  auto finish = [this](const std::string& table, int items, int number,
                       std::unique_ptr<TXmlWriter>& writer,
                       std::unique_ptr<TMemoryStream>& stream) {
    lastFormed_ = table;
    // Also the case when the last file closed a TASKS package: the fresh one holds only its
    // envelope and is let go unnamed.
    if (items == 0) {
      LogMessage("Файл " + table + ":FILES пустой, пропускаем");
      return;
    }
    const std::string name = PackageName(table, number, PackageExtension);
    Packages.Add(name);
    writer->Finish();
    LogMessage("Файл " + table + ":FILES пакет [+" + std::to_string(number) +
               "] сформирован, переносим в очередь отправки");
    writer.reset();
    WritePackageFile(std::move(stream), OutgoingFolder + name);
  };
  finish("TASKS", tasksItems, tasksNumber, tasksWriter, tasks);
  SleepMs(250);
  finish("CONTENT_TASKS", contentItems, contentNumber, contentWriter, content);
}

// Sends one formed file and returns once the portal has dealt with it or needs no waiting; other
// outcomes throw. Route and sequence number come from the file name alone, so it must keep the
// shape PackageName gives it. The global index and count are only passed on as headers.
void TDnevnik2018Task::SendPackageFile(const std::string& path, int globalIndex, int globalCount) {
  const std::filesystem::path file(path);
  const std::string name = file.stem().string();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    throw Exception("Файл " + name + " утрачен, прерываем отправку");
  }
  TStringList params = OwnParams();
  std::string uri(TrimBlank(params.Values("uri")));
  // The entity is appended directly, so a uri that is set must end in a slash.
  if (!uri.empty() && uri.back() != '/') uri += '/';

  // "TASKS_DELETE+3~05032024070809010" gives base "TASKS_DELETE" and sequence index "3".
  std::string base = name.substr(0, name.find('~'));
  std::string seqIndex;
  if (size_t plus = base.find('+'); plus != std::string::npos) {
    seqIndex = base.substr(plus + 1);
    base.resize(plus);
  }
  const bool zipped = file.extension() == ".zip";
  const TPackageRoute route = RouteOf(base, zipped);
  // Replaced before its first use, so the package and the later queue check go to the same
  // address.
  if (route.serviceUri) uri = PortalServiceUri(uri);
  params.SetValues("uri", uri + route.entity + "/" + route.operation);

  // The same test as in PreparePeriodQuery, so the headers announce a full reload exactly when the
  // data were selected without a starting date.
  const bool full = PeriodStart <= 0;
  params.SetValues("raw.X-Date-From", full ? " " : PortalDate(PeriodStart));
  params.SetValues("raw.X-Integration-Full-Reload", full ? "yes" : "");
  params.SetValues("raw.X-Date-To", PortalDate(RunTime));
  params.SetValues("raw.X-App-Version", AppVersion);
  params.SetValues("raw.X-Seq-Index", seqIndex);
  params.SetValues("raw.X-Global-Index", std::to_string(globalIndex));
  params.SetValues("raw.X-Global-Cnt", std::to_string(globalCount));
  // The credentials travel in the envelope only, never as an HTTP login.
  params.SetValues("login", "");
  params.SetValues("password", "");

  TMemoryStream body;
  if (zipped) {
    // Only the zip needs an envelope built here. A plain .xml file got its own when it was formed
    // and is sent as it is.
    body.WriteString(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") +
                     "<soapenv:Envelope xmlns:soapenv=\"" + kSoapEnvelopeNamespace +
                     "\" xmlns:wsdl=\"" + kServiceNamespace + "\">\r\n<soapenv:Header>\r\n" +
                     "<wsdl:login>" + XmlEscaped(Login) + "</wsdl:login>\r\n" + "<wsdl:password>" +
                     XmlEscaped(Password) + "</wsdl:password>\r\n" +
                     "</soapenv:Header>\r\n<soapenv:Body>\r\n<wsdl:SoapZippedContentInput>\r\n" +
                     "<SoapZippedContent>");
    TFileStream zip(path, fmOpenRead);
    StreamToBase64(zip, body, kBase64LineLength);
    body.WriteString(
        "</SoapZippedContent>\r\n</wsdl:SoapZippedContentInput>\r\n</soapenv:Body>\r\n"
        "</soapenv:Envelope>");
  } else {
    body.LoadFromFile(path);
  }
  // Filling the body leaves the position at its end, so it is set back for reading.
  body.SetPosition(0);
  // Gives "pushBinding", "pushZippedBinding", "deleteBinding" or "deleteZippedBinding", and
  // "listBinding" for the social-network request.
  const std::string action = route.isList ? "listBinding"
                                          : std::string(route.isDelete ? "delete" : "push") +
                                                (zipped ? "Zipped" : "") + "Binding";

  std::string replyText;
  int status = 0;
  {
    // The block ends the HTTP object before the reply is handled and the queue wait begins.
    TBaseHttpIO sender("application/xml");
    status = sender.Post(params, &body, replyText, action);
  }
  if (status != 200) {
    // Returning here also skips SyncSocialNetworkCodes, so a failed request leaves the stored
    // codes as they were.
    if (route.isList) {
      LogMessage(
          "Вернулась ошибка в пакете social_network, игнорируем и продолжаем обмена данными");
      return;
    }
    // Each remaining status ends the sending; they differ only in the text.
    if (status == 400 || status == 412) {
      throw Exception(
          "Останов в процессе отправки полных выгрузок, вероятно изменение статуса сервера. "
          "Повтор в следующем цикле");
    }
    if (status == 503) {
      throw Exception(
          "Останов в процессе отправки данных, вероятно выполняются технические работы на Портале");
    }
    throw Exception("Системная ошибка сервера, см. логи. Отправка данных остановлена");
  }
  // The package has already been posted; a stop leaves quietly, without reading the reply or
  // waiting for the queue.
  if (StopPending) return;

  if (!replyText.starts_with("<?xml")) {
    throw Exception("Портал -> Велистра: ответ сервера не в формате XML");
  }
  const std::string wrongShape = "Портал -> Велистра: несоответствующий формат ответа сервера";
  TXmlDocument reply;
  try {
    reply.LoadFromString(replyText);
  } catch (const EXmlException&) {
    throw Exception(wrongShape);
  }
  TXmlNode* root = reply.Root();
  if (root->Name() != "soap:Envelope") throw Exception(wrongShape);
  TXmlNode* soapBody = root->FindNodeRecursive("soap:Body");
  if (!soapBody) throw Exception(wrongShape + ", отсутствует soap:Body");
  TXmlNode* output = soapBody->FindNodeRecursive("wsdl:SaveResponseOutput");
  // The list request is answered with this element in place of the save output; from here on both
  // are read alike.
  if (!output) output = soapBody->FindNodeRecursive("wsdl:ResponseListOutput");
  if (!output) {
    if (TXmlNode* fault = soapBody->FindNodeRecursive("faultcode")) {
      std::string text = "Портал -> Велистра: ошибка при отправке пакета, код ответа " +
                         std::string(fault->Value());
      if (TXmlNode* message = soapBody->FindNodeRecursive("faultstring")) {
        text += ", сообщение " + std::string(message->Value());
      }
      throw Exception(text);
    }
    throw Exception(wrongShape + ", отсутствует wsdl:SaveResponseOutput");
  }
  TXmlNode* queued = output->FindNode("queued");
  if (!queued) throw Exception(wrongShape + ", отсутствует элемент queued");
  TXmlNode* statusNode = queued->FindNode("status");
  if (!statusNode) throw Exception(wrongShape + ", отсутствует элемент queued.status");
  // Logged before the status is judged, so the details are there when ERROR throws below.
  LogPortalValidation(queued);
  const std::string queueStatus = UpperAscii(statusNode->Value());
  // An error on a saved package ends the sending, while a deletion carries on and still waits if a
  // queue id came back.
  if (queueStatus == "ERROR") {
    if (!route.isDelete) {
      throw Exception("Статус ERROR при отправке " + name + ", смотри лог выгрузки");
    }
    LogMessage(
        "Портал -> Велистра: статус ERROR, но статус будет проигнорирован для пакета DELETE");
  } else if (queueStatus == "DUPLICATE") {
    LogMessage(
        "Портал -> Велистра: статус DUPLICATE. Выгрузка будет продолжена, но необходимо "
        "проверить, что у вас не запущен второй экземпляр Morvanta");
  }

  TXmlNode* queueIdNode = queued->FindNode("queueId");
  const std::string queueId = queueIdNode ? std::string(queueIdNode->Value()) : std::string();
  if (queueIdNode) {
    LogMessage("Портал -> Велистра: пакет поставлен в очередь с идентификатором " + queueId);
    LogMessage("Портал -> Велистра: будем повторять запрос готовности через каждые " +
               std::to_string(kQueueCheckSeconds) + " секунд");
  }
  // The list is already in this reply, so there is nothing to wait for even if a queue id was
  // given.
  if (route.isList) {
    SyncSocialNetworkCodes(output);
    return;
  }
  // Without an id there is no queue to ask, and the package counts as sent.
  if (!queueIdNode) return;
  SetTaskProgress(this, Context.TaskID, "Файл " + name + " отправлен, проверяем очередь", -1);
  const std::string interruption =
      WaitPortalQueue(queueId, uri + route.entity + "/", name, path, "НОВЫЙ", PeriodStart,
                      route.checkPath, kQueueCheckSeconds);
  // The portal broke the sending off: what was formed is gone, the run ends.
  if (!interruption.empty()) throw Exception(interruption);
}

// Brings the stored codes in line with the reply. Stored rows are loaded first, those touched by a
// save are crossed off, and the remainder is deleted: with persons 10 and 11 stored and only 10 in
// the reply, 11 loses its code. A reply without entries therefore deletes all of them.
void TDnevnik2018Task::SyncSocialNetworkCodes(const TXmlNode* output) {
  TZConnection& db = *Connection;
  // Joins a transaction that is already open and then leaves commit and rollback to whoever
  // started it.
  const bool own = !db.InTransaction();
  if (own) db.StartTransaction();
  try {
    // The two lists run in parallel, one entry per stored row, so they must be filled and erased
    // at the same index.
    std::vector<std::string> codes;
    std::vector<int64_t> persons;
    {
      TZReadOnlyQuery query;
      query.SetConnection(&db);
      query.SetSQL(
          "select OBJ_ID, VAL from VALS where IS_DEL = 0 and PARAM_ID IN (3354, 3355, 3356)");
      for (query.Open(); !query.Eof(); query.Next()) {
        persons.push_back(query.Fields(0).AsInt64());
        codes.push_back(query.Fields(1).AsString());
      }
    }
    std::vector<const TXmlNode*> items;
    std::map<std::string, int, std::less<>> uses;
    for (const TXmlNode* child : output->Children()) {
      if (!SameTextAscii(child->Name(), "person_social_network")) continue;
      items.push_back(child);
      const TXmlNode* value = child->FindNode("value");
      // Counts the whole reply before anything is saved, so the first holder of a repeated code is
      // held back too. A missing value counts as an empty code.
      ++uses[value ? std::string(value->Value()) : std::string()];
    }
    auto text = [](const TXmlNode* item, const char* name) {
      const TXmlNode* node = item->FindNode(name);
      return node ? std::string(node->Value()) : std::string();
    };
    TZReadOnlyQuery save;
    save.SetConnection(&db);
    save.SetSQL("select OBJ_ID from DC_SOCIAL_SAVE(:OBJ_ID, :CODE, :SN)");
    for (const TXmlNode* item : items) {
      const std::string code = text(item, "value");
      const std::string person = text(item, "person_external_id");
      // A code shared by persons 10 and 11 is saved for neither. Since they are not crossed off,
      // their stored rows fall to the deletion below unless another entry touches them.
      if (uses[code] > 1) {
        LogMessage("Код " + code + " для " + person +
                   " повторяется, будут заблокированы все ссылки");
        continue;
      }
      LogMessage("Обновляем код для " + person);
      save.ParamByName("OBJ_ID").SetAsInt64(StrToInt(person));
      save.ParamByName("CODE").SetAsString(code);
      save.ParamByName("SN").SetAsString(UpperAscii(text(item, "social_network")));
      // The procedure returns the ids it touched, and each returned id crosses off one stored row.
      // The search stops after erasing, as the indexes have shifted by then.
      for (save.Open(); !save.Eof(); save.Next()) {
        const int64_t touched = save.Fields(0).AsInt64();
        for (size_t i = 0; i < persons.size(); ++i) {
          if (persons[i] != touched) continue;
          persons.erase(persons.begin() + long(i));
          codes.erase(codes.begin() + long(i));
          break;
        }
      }
      save.Close();
    }
    TZQuery remove;
    remove.SetConnection(&db);
    remove.SetSQL("execute procedure DC_SOCIAL_DELETE(:OBJ_ID)");
    // Counts down with the test before the decrement, so an empty list skips the body and the
    // unsigned index stays in range inside it.
    for (size_t i = persons.size(); i-- > 0;) {
      LogMessage("Удаляем утраченный код [" + codes[i] + "] для " + std::to_string(persons[i]));
      remove.ParamByName("OBJ_ID").SetAsInt64(persons[i]);
      remove.ExecSQL();
    }
    if (own) db.Commit();
  } catch (...) {
    // Rolls back only a transaction started here, and only if it is still open.
    if (own && db.InTransaction()) {
      try {
        db.Rollback();
      } catch (...) {
        // The error that ended the update is the one to report.
      }
    }
    throw;
  }
}

void TDnevnik2018Task::MoveToSent(const std::string& path) {
  TContentProvider::CleanupServiceFolders("/webservice/" + ModuleId() + "/portal", false);
  // The qualifier calls the free function; the bare name would find this method.
  morvanta::MoveToSent(path, ModuleId(), "portal");
}

}  // namespace morvanta
