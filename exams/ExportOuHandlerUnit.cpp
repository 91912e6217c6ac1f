/*
 * Moves an institution's data between databases as a password-protected zip package, and runs the
 * database's own verification procedures, in background jobs that a web administrator starts by
 * request. A handler checks the user and the running jobs, starts its job and replies with the
 * process id; from then on the job's message carries progress, and at last a result or an error.
 * Export turns each PackageTables entry into one file and zips them; import unpacks such a package
 * and walks the same list, so both sides depend on the same table names, file names and column
 * order. Export commits between its stages, while import keeps cleanup and loading in one
 * transaction until the end. Export and import also share a folder pair, so each refuses to start
 * while the other runs.
 */
#include "exams/ExportOuHandlerUnit.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "exams/InstitutionPackage.h"
#include "exchanges/common/ExchangeCommon.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/MultipartFormReader.h"
#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "platform/zip/ZipArchive.h"
#include "server/ServiceQueues.h"
#include "server/qvDataConnections.h"

namespace morvanta {

namespace {

constexpr const char* kExportJob = "gexport";
constexpr const char* kVerifyJob = "gverify";
constexpr const char* kImportJob = "gimport";
constexpr const char* kFolderPair = "gexport:files";
constexpr const char* kNoRoot = "Не найден корневой объект дерева";
constexpr const char* kRootSql =
    "SELECT FIRST 1 OBJ_TYPE_ID, OBJ_ID FROM LINKS WHERE PARENT_ID IS NULL AND OBJ_TYPE_ID IN "
    "(2, 111, 112, 124) AND DATE_DEL IS NULL";

// Checks and starts of the package jobs are one step: two requests never
// both pass the check, and export and import never share the folders.
std::mutex& JobStartLock() {
  static std::mutex lock;
  return lock;
}

// Call it with JobStartLock held: the answer is only worth something if no other request can start
// a job before StartBackgroundProcess is reached.
void RefuseRunning(const char* name, const char* text) {
  if (IsProcessRunning(name)) throw Exception(text);
}

// Reuses a reply stream that already exists, so Clear must come before the write. The id is put
// between the quotes as it is and must need no JSON escaping.
void ReplyProcessId(TContentProvider& handler, const std::string& id) {
  handler.ContentType = "application/json";
  if (!handler.ContentData) handler.ContentData = std::make_unique<TMemoryStream>();
  handler.ContentData->Clear();
  handler.ContentData->WriteString("{\"process_id\": \"" + id + "\"}");
}

// A request without parameters gives an empty string, which for "output" means that an export is
// to be started.
std::string Param(const TContentProvider& handler, std::string_view name) {
  return handler.Params ? handler.Params->Values(name) : std::string();
}

// The job's own connection: snapshot reads (the tables stay writable for
// the school meanwhile), a transaction open.
std::unique_ptr<TZConnection> OpenJobConnection() {
  std::unique_ptr<TZConnection> connection = CreateDatabaseConnection();
  connection->TransactIsolationLevel = TZTransactIsolationLevel::tiRepeatableRead;
  connection->Connect();
  connection->StartTransaction();
  return connection;
}

// Ends the snapshot, so later reads see what has been committed meanwhile, the previous stage's
// own writes included. Every caller first closes the query it has been reading.
void CommitAndRestart(TZConnection& connection) {
  connection.Commit();
  connection.StartTransaction();
}

// Runs inside catch blocks, where an error of the rollback must not replace the one being handled.
// A null pointer is accepted because a job can fail before it has opened its connection.
void RollbackQuietly(TZConnection* connection) noexcept {
  try {
    if (connection && connection->Connected() && connection->TransactionLevel() > 0)
      connection->Rollback();
  } catch (...) {
  }
}

// The found flag separates an empty tree from a row whose id is 0.
struct TRoot {
  int64_t type = 0;
  int64_t id = 0;
  bool found = false;
};

// A missing root is no error here, because the callers differ: export needs one only when the
// request names no id, verification and import always.
TRoot ReadRoot(TZConnection& connection) {
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL(kRootSql);
  q.Open();
  TRoot root;
  if (!q.Eof()) {
    root.type = q.Fields(0).AsInt64();
    root.id = q.Fields(1).AsInt64();
    root.found = true;
  }
  return root;
}

std::string JsonError(const std::string& text) {
  return "{\"error\":\"" + EscapeJson(text) + "\"}";
}

// The job's outer catch: journal, failure message, then the error ends the
// thread.
[[noreturn]] void FailJob(TBackgroundProcess& job, const std::string& prefix) {
  std::string text;
  try {
    // Rethrows the exception the caller is handling, just to learn its type. FailJob may therefore
    // be called only from inside a catch block; elsewhere a bare throw ends the program.
    throw;
  } catch (const std::exception& e) {
    text = DatabaseErrorText(e);
  } catch (...) {
    text = "Unknown error";
  }
  LogMessage("Ошибка: " + text);
  job.SetMessage(JsonError(prefix + text));
  // The inner handlers are finished, so this rethrows the caller's original exception with its
  // type intact.
  throw;
}

// The body of the export and verification jobs: the outer catch, and the
// connection freed when the job ends (the job stays listed for pollers a
// while; its attachment need not).
void RunJob(TBackgroundProcess& job, std::unique_ptr<TZConnection>& connection,
            const std::function<void()>& run) {
  job.State = bpsProcessing;
  try {
    run();
  } catch (...) {
    // Rollback needs the connection still in place, and both steps must come before FailJob, which
    // never returns.
    RollbackQuietly(connection.get());
    connection.reset();
    FailJob(job, "");
  }
  // On this path run() has already committed, or rolled back after verification findings.
  connection.reset();
}

// Split at the first "," (id) and at the last (user id): a comma in the
// flags stays in the flags.
void SplitExportParams(const std::string& params, std::string& id, std::string& flags,
                       std::string& userId) {
  // For example "15,a,b,7" gives id "15", flags "a,b" and user "7", and "15,,7" gives empty flags.
  // With a single comma, as in "15,7", first equals last and flags is left untouched; with none
  // the whole text is the id.
  const size_t first = params.find(',');
  const size_t last = params.rfind(',');
  if (first == std::string::npos) {
    id = params;
    return;
  }
  id = params.substr(0, first);
  userId = params.substr(last + 1);
  if (last > first) flags = params.substr(first + 1, last - first - 1);
}

// A web administrator's id becomes user 1 for the procedures, which take the user as a number; any
// other id has to be numeric.
int64_t VerifyUserId(const std::string& userId) {
  return IsWebAdminId(userId) ? 1 : StrToInt(userId);
}

// The result is joined into SQL text, so it is picked from fixed names and never built from the
// status itself. An unlisted kind falls to VERIFY_ALL.
std::string VerifyProcedure(std::string_view status) {
  switch (InstitutionKindOf(status)) {
    case TInstitutionKind::Preschool:
      return "DOU_VERIFY_ALL";
    case TInstitutionKind::College:
      return "COLLEGE_VERIFY_ALL";
    default:
      return "VERIFY_ALL";
  }
}

// The percent goes out as a bare number, while the closing message of a job has the string "done"
// in the same field, so a poller must accept both. Only the table is escaped; rows must be plain
// digits or a fixed word.
std::string ProgressMessage(int percent, std::string_view table, std::string_view rows) {
  std::string m = "{\"progress\":" + std::to_string(percent) + ",\"table\":\"";
  m += EscapeJson(table);
  m += "\",\"rows\":\"";
  m += rows;
  m += "\"}";
  return m;
}

// Shown during both verification and recalculation, so the two stages look alike to a poller.
constexpr const char* kVerifyMessage =
    "{\"progress\":0,\"table\":\"PREPROCESS\",\"rows\":\"verify\"}";

}  // namespace

// The trailing "/" is relied upon: callers append file names directly, and the export cuts the
// folder off again by its length.
std::string ExportFolder() {
  return WorkingPath() + "htdata-out/gexport/files/";
}

std::string ImportFolder() {
  return WorkingPath() + "htdata-in/gexport/files/";
}

// ---- handlers

void TExportDataProvider::Execute() {
  if (!IsWebAdminId(Context.UserID)) throw Exception("Экспорт разрешен только Веб-администратору");
  // The value picks one of three actions: empty starts the job, "describe" returns the EXPORT_DESC
  // rows, and anything else returns the finished package.
  const std::string output = Param(*this, "output");
  if (output.empty()) {
    const std::string id = Param(*this, "id");
    const std::string flags = Param(*this, "flags");
    std::string jobId;
    {
      std::lock_guard<std::mutex> guard(JobStartLock());
      RefuseRunning(kExportJob, "Процесс экспорта уже выполняется");
      RefuseRunning(kImportJob, "Процесс импорта уже выполняется");
      if (id.find('\'') != std::string::npos || flags.find('\'') != std::string::npos)
        throw Exception("Недопустимые символы в параметрах");
      // Both commas are written even when id and flags are empty, so user 7 alone gives ",,7" and
      // SplitExportParams still finds each part. The id itself must hold no comma, since the first
      // one ends it.
      jobId = StartBackgroundProcess(BackgroundProcessClass<TExportBackgroundProcess>(), kExportJob,
                                     id + "," + flags + "," + Context.UserID);
    }
    LogMessage("Запущен обработчик TExportBackgroundProcess " + jobId);
    ReplyProcessId(*this, jobId);
    return;
  }
  if (output == "describe") {
    EnsureConnected(this, Connection);
    TZReadOnlyQuery q;
    q.SetConnection(Connection);
    q.SetSQL("select * from EXPORT_DESC(NULL, NULL)");
    q.Open();
    SerializeQuery(q, *Writer);
    return;
  }
  const std::string folder = ExportFolder();
  ForceDirectories(folder, 0700);
  const std::string package = folder + "package.exp";
  if (access(package.c_str(), F_OK) != 0) throw Exception("Не найден сформированный пакет");
  // The package is read whole into memory and rewound, so the reply begins at its first byte.
  auto data = std::make_unique<TMemoryStream>();
  data->LoadFromFile(package);
  data->SetPosition(0);
  ContentType = "application/octet-stream";
  ContentData = std::move(data);
}

void TVerifyDataProvider::Execute() {
  if (!IsWebAdminId(Context.UserID))
    throw Exception("Верификация разрешена только Веб-администратору");
  std::string jobId;
  {
    // Only a second verification is refused. The job touches no package folder, so it may run
    // beside an export or import.
    std::lock_guard<std::mutex> guard(JobStartLock());
    RefuseRunning(kVerifyJob, "Процесс верификации уже выполняется");
    jobId = StartBackgroundProcess(BackgroundProcessClass<TVerifyBackgroundProcess>(), kVerifyJob,
                                   Context.UserID);
  }
  LogMessage("Запущен обработчик TVerifyBackgroundProcess " + jobId);
  ReplyProcessId(*this, jobId);
}

// ---- export job

TExportBackgroundProcess::TExportBackgroundProcess(std::string id, std::string name,
                                                   std::string params)
    : TBackgroundProcess(std::move(id), std::move(name), std::move(params)) {}

TExportBackgroundProcess::~TExportBackgroundProcess() {
  // Has to happen in this destructor: once its body ends, connection_ is destroyed, and a running
  // Execute would still be using it.
  TerminateAndWait();
}

void TExportBackgroundProcess::Execute() {
  RunJob(*this, connection_, [this] { Run(); });
}

// Works in stages decided by the LEVEL key: levels 1 and 2 are verified first, level 1 alone also
// has its computed values and hashes refreshed, and every level then has its tables written and
// zipped. A verification finding ends the job early with an error message and without an
// exception, so no package is written.
void TExportBackgroundProcess::Run() {
  // Checked first: without it no package can be made, and the last one stays.
  const std::string password = InstitutionPackagePasswordOrFail();
  const std::string folder = ExportFolder();
  PrepareQueueFolders(kFolderPair);
  std::string id, flags, userId;
  SplitExportParams(Params, id, flags, userId);
  connection_ = OpenJobConnection();
  TZConnection& c = *connection_;
  TZReadOnlyQuery q;
  q.SetConnection(&c);

  q.SetSQL("SELECT KEY_VAL FROM KEYS WHERE KEY_CODE = 'LEVEL'");
  q.Open();
  if (q.Eof() || q.Fields(0).IsNull()) throw Exception("Не загружен ключ базы");
  const int64_t level = StrToInt(TrimBlank(q.Fields(0).AsString()));
  q.Close();

  // Read even when the request named an id, because the root's type also helps to choose the
  // verification procedure.
  const TRoot root = ReadRoot(c);
  if (id.empty()) {
    if (!root.found) throw Exception(kNoRoot);
    id = std::to_string(root.id);
  }
  const std::string status(TrimBlank(InstitutionStatus(c)));

  if (level == 1 || level == 2) {
    LogMessage("Верифицируем данные выгрузки");
    SetMessage(kVerifyMessage);
    // Only this branch has a USER_ID parameter, and only it narrows the findings to ERROR_TYPE 3.
    // Level 2, or level 1 with another root type, takes every row of VERIFY_GIA as a finding.
    if (level == 1 && root.type == 2) {
      q.SetSQL("SELECT * FROM " + VerifyProcedure(status) +
               "(:OBJ_ID, :USER_ID) WHERE ERROR_TYPE = 3 ORDER BY 3, 4");
      q.ParamByName("USER_ID").SetAsInt64(VerifyUserId(userId));
    } else {
      q.SetSQL("SELECT * FROM VERIFY_GIA(:OBJ_ID, 1) ORDER BY 3, 4");
    }
    // Bound after the branches because both statements have this parameter; setting the SQL must
    // come first.
    q.ParamByName("OBJ_ID").SetAsInt64(StrToInt(id));
    q.Open();
    std::string findings;
    TField& text = q.FieldByName("ERROR_TEXT");
    // At most 20 findings are reported, joined as "a|b|c". The field reference is taken once and
    // follows the query from row to row.
    for (int n = 0; !q.Eof() && n < 20; q.Next(), ++n) {
      if (n > 0) findings += '|';
      findings += text.AsString();
    }
    q.Close();
    // Committed before the findings are looked at, so the rollback below only closes the fresh
    // transaction just opened.
    CommitAndRestart(c);
    if (!findings.empty()) {
      SetMessage(JsonError(findings));
      c.Rollback();
      return;
    }
  }

  if (level == 1) {
    LogMessage("Обрабатываем вычисляемые значения в выгрузке");
    SetMessage(kVerifyMessage);
    // The counts are never read; the queries are run for the work the server does to answer them,
    // each in its own transaction.
    for (const char* view : {"EXPORT_CONTINGENT_CALC", "EXPORT_POST_AS_WORK_FUNC"}) {
      q.SetSQL(std::string("SELECT COUNT(*) FROM ") + view);
      q.Open();
      q.Close();
      CommitAndRestart(c);
    }
    const int64_t objId = StrToInt(id);
    q.SetSQL("EXECUTE PROCEDURE VELISTRA_RECALC_EMPLOYEES(:OBJ_ID)");
    q.ParamByName("OBJ_ID").SetAsInt64(objId);
    q.ExecSQL();
    q.Close();
    CommitAndRestart(c);

    LogMessage("Пересчитываем хэши");
    TZReadOnlyQuery hashes, add;
    hashes.SetConnection(&c);
    add.SetConnection(&c);
    hashes.SetSQL("SELECT * FROM EXPORT_HASHES(:OBJ_ID)");
    hashes.ParamByName("OBJ_ID").SetAsInt64(objId);
    hashes.Open();
    add.SetSQL("select * from VAL_ADD(:PARAM_ID, :OBJ_ID, :VAL)");
    // The VAL_ADD calls run in the same transaction while this cursor is still open, so the commit
    // has to wait until the loop is over.
    for (; !hashes.Eof(); hashes.Next()) {
      const std::string hash = Sha256Hex(hashes.FieldByName("VAL").AsString());
      // An unchanged hash is not written again, so a repeated export touches only the values that
      // differ.
      if (hash == hashes.FieldByName("H").AsString()) continue;
      add.ParamByName("PARAM_ID").SetAsInt64(hashes.FieldByName("PARAM_ID").AsInt64());
      add.ParamByName("OBJ_ID").SetAsInt64(hashes.FieldByName("OBJ_ID").AsInt64());
      add.ParamByName("VAL").SetAsString(hash);
      // Opening the query is what runs the procedure; the row it returns is not needed.
      add.Open();
      add.Close();
    }
    hashes.Close();
    CommitAndRestart(c);

    // Kept as column lists: a "~" in a value would cut a joined row.
    std::vector<std::vector<std::string>> computed;
    q.SetSQL("SELECT * FROM EXPORT_LOCAL_DO_FUNC");
    q.Open();
    for (; !q.Eof(); q.Next()) {
      std::vector<std::string> row;
      for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Fields(i).AsString());
      // Columns 0, 1 and 3 are read below without a bounds check, so a shorter row is padded to
      // four empty strings.
      row.resize(std::max<size_t>(row.size(), 4));
      computed.push_back(std::move(row));
    }
    q.Close();
    // The rows have been copied to memory, so reading ends here and the writes below start in a
    // transaction of their own.
    CommitAndRestart(c);

    LogMessage("Сохраняем вычисляемые значения в выгрузке");
    add.SetSQL("SELECT * FROM VAL_ADD(:PARAM_ID, :OBJ_ID, :VAL, :USER_ID, :IS_DEL)");
    for (const auto& row : computed) {
      add.ParamByName("OBJ_ID").SetAsInt64(StrToInt(row[0]));
      add.ParamByName("PARAM_ID").SetAsInt64(StrToInt(row[1]));
      add.ParamByName("USER_ID").SetAsInt64(VerifyUserId(userId));
      // A missing value is stored as a deleted one: VAL gets the placeholder text and IS_DEL 1.
      // With a value such as "12", VAL is "12" and IS_DEL 0.
      const bool empty = row[3].empty();
      add.ParamByName("VAL").SetAsString(empty ? "нет данных" : row[3]);
      add.ParamByName("IS_DEL").SetAsInteger(empty ? 1 : 0);
      add.Open();
      add.Close();
    }
    CommitAndRestart(c);
  }

  std::vector<std::string> files;
  std::string objName;
  const int tableCount = int(PackageTables.size());
  for (int i = 0; i < tableCount; ++i) {
    const std::string_view entry = PackageTables[size_t(i)];
    const std::string table(PackageTableName(entry));
    // Skips the name and one separator: LINKS has 5 characters, so its procedure starts at index
    // 6. An entry without a separator would make substr throw, so each one needs it, METADATA
    // included.
    const std::string procedure(entry.substr(table.size() + 1));
    // Uses i here but i + 1 while rows are written: with 20 tables the fifth shows 20 while it is
    // prepared and 25 while its rows go out.
    SetMessage(ProgressMessage(i * 100 / tableCount, table, "prepare"));
    TZReadOnlyQuery rows;
    rows.SetConnection(&c);
    rows.SetForwardOnly(true);
    if (table == "METADATA") {
      rows.SetSQL("select OBJ_ID, ATTRNAME, ATTRVALUE from EXPORT_METADATA");
    } else if (table == "DESC") {
      rows.SetSQL("SELECT * FROM " + procedure + "(NULL, :USER_ID)");
      rows.ParamByName("USER_ID").SetAsString(userId);
    } else if (table == "LINKS" && !flags.empty()) {
      // The flags reach only the LINKS procedure; the other tables are exported the same with or
      // without them.
      rows.SetSQL("SELECT * FROM " + procedure + "(NULL, :FLAGS)");
      rows.ParamByName("FLAGS").SetAsString(flags);
    } else {
      rows.SetSQL("SELECT * FROM " + procedure + "(NULL)");
    }
    rows.Open();
    LogMessage("Выгружаем таблицу " + table);
    std::string fileName;
    if (table == "DESC") {
      // The only place that can fill objName, which the closing message needs after the loop.
      fileName = WritePackageDescription(rows, folder, objName);
    } else if (table == "METADATA") {
      fileName = WritePackageMetadata(rows, folder);
    } else {
      fileName = folder + PackageTableFileName(table);
      const bool text = IsTextPackageTable(table);
      const std::string tableEntry(entry);
      const int percent = (i + 1) * 100 / tableCount;
      TFileStream file(fileName, fmCreate, 0600);
      TPackageOutput out(file, fileName);
      // These point at the query's own fields, so they show the current row after each Next and
      // must not be used once rows is closed.
      const std::vector<const TField*> columns = PackageColumnsOf(rows);
      // Text files carry no column header. The import takes their columns from TextTableColumns,
      // so that list and the exported column order must agree.
      if (!text) WriteBatchHeader(out, columns);
      int64_t n = 0;
      for (; !rows.Eof(); rows.Next()) {
        text ? WriteTextRow(out, columns) : WriteBatchRow(out, columns);
        ++n;
        if (n % 10000 == 0) LogMessage("Таблица " + table + ": строка " + std::to_string(n));
        SetMessage(ProgressMessage(percent, tableEntry, std::to_string(n)));
      }
      out.Flush();
      LogMessage("Таблица " + table + ": выгружено " + std::to_string(n) + " строк");
    }
    // Kept as bare names, because the import refuses a package entry that is anything else.
    files.push_back(fileName.substr(folder.size()));
    rows.Close();
  }

  LogMessage("Сжимаем файлы в пакет");
  SetMessage("{\"progress\":100,\"table\":\"POSTPROCESS\",\"rows\":\"zip\"}");
  WritePackageArchive(folder, files, password);
  // The loose files go only after the archive has been written; if that throws, they stay in the
  // folder.
  for (const std::string& name : files) std::remove((folder + name).c_str());

  // Each such character becomes one space, so a:"b" turns into a, two spaces, b and a space. Going
  // byte by byte does no harm to UTF-8 text, since these ASCII codes never occur inside a
  // multibyte character.
  for (char& ch : objName)
    if (ch == '"' || ch == '\'' || ch == '?' || ch == ':' || ch == '\\' || ch == '*') ch = ' ';
  SetMessage("{\"progress\":\"done\",\"name\":\"" + EscapeJson(objName) + "\"}");
  c.Commit();
}

// ---- verification job

TVerifyBackgroundProcess::TVerifyBackgroundProcess(std::string id, std::string name,
                                                   std::string params)
    : TBackgroundProcess(std::move(id), std::move(name), std::move(params)) {}

TVerifyBackgroundProcess::~TVerifyBackgroundProcess() {
  TerminateAndWait();
}

void TVerifyBackgroundProcess::Execute() {
  RunJob(*this, connection_, [this] { Run(); });
}

// Builds the whole list in memory and publishes it once. Until then the message is an object with
// the row count, at the end it is an array, and on failure RunJob puts an error object there
// instead.
void TVerifyBackgroundProcess::Run() {
  connection_ = OpenJobConnection();
  TZConnection& c = *connection_;
  const TRoot root = ReadRoot(c);
  if (!root.found) throw Exception(kNoRoot);
  const std::string status(TrimBlank(InstitutionStatus(c)));
  TZReadOnlyQuery q;
  q.SetConnection(&c);
  q.SetForwardOnly(true);
  q.SetSQL("select * from " + VerifyProcedure(status) + "(:OBJ_ID)");
  q.ParamByName("OBJ_ID").SetAsInt64(root.id);
  q.Open();
  std::string findings = "[";
  int n = 0;
  // Fields are looked up only when there is a row; without findings the result is "[]".
  if (!q.Eof()) {
    TField& type = q.FieldByName("ERROR_TYPE");
    TField& task = q.FieldByName("NAME_TASK");
    TField& text = q.FieldByName("ERROR_TEXT");
    TField& params = q.FieldByName("PARAMS_NAME");
    for (; !q.Eof(); q.Next()) {
      if (n++ > 0) findings += ',';
      findings += "{\"lv\":";
      // A missing type becomes a bare JSON null, so an entry starts with {"lv":null or, for type
      // 3, {"lv":3.
      findings += type.IsNull() ? "null" : std::to_string(type.AsInt64());
      findings += ",\"t\":\"" + EscapeJson(task.AsString());
      findings += "\",\"x\":\"" + EscapeJson(text.AsString());
      findings += "\",\"p\":\"" + EscapeJson(params.AsString()) + "\"}";
      SetMessage("{\"rows\":" + std::to_string(n) + "}");
    }
  }
  findings += ']';
  q.Close();
  SetMessage(findings);
  c.Commit();
}

// ---- import

void TImportDataProvider::Execute() {
  if (!IsWebAdminId(Context.UserID)) throw Exception("Импорт разрешен только Веб-администратору");
  // Held for the whole handler, unlike in the export, because the upload itself writes into the
  // folder the jobs use. The checks come before the folder is prepared, so a refused request
  // disturbs no running job.
  std::lock_guard<std::mutex> guard(JobStartLock());
  RefuseRunning(kImportJob, "Процесс импорта уже выполняется");
  RefuseRunning(kExportJob, "Процесс экспорта уже выполняется");
  const std::string folder = ImportFolder();
  PrepareQueueFolders(kFolderPair);
  if (PostData == nullptr || PostData->Size() == 0) throw Exception("Нет данных POST");
  // The first part that names a file is the package; nothing else is kept.
  TFileStream package(folder + "package.exp", fmCreate, 0600);
  TMultipartFormReader form(*PostData);
  TStringList fields;
  while (form.ReadFields(fields)) {
    if (!fields.Values("filename").empty()) {
      form.ReadFile(package);
      break;
    }
    // Reading the value moves the reader past a part that is no file, and clearing the fields
    // keeps its headers from mixing with those of the next part.
    form.ReadString();
    fields.Clear();
  }
  const std::string jobId = StartBackgroundProcess(
      BackgroundProcessClass<TImportBackgroundProcess>(), kImportJob, Context.UserID);
  LogMessage("Запущен обработчик TImportBackgroundProcess " + jobId);
  ReplyProcessId(*this, jobId);
}

namespace {

// Maps a package table to its database table for SQL only. ImportSkips and ApplyImportDefaults
// compare the package name, so a rule for MOVEMENTS must use that name and not PERSON_MOVEMENTS.
std::string TargetTable(std::string_view table) {
  if (table == "MOVEMENTS") return "PERSON_MOVEMENTS";
  if (table == "METADATA") return "CS_METADATA";
  return std::string(table);
}

// Columns the import never writes: the database keeps them itself.
bool ImportSkips(std::string_view table, std::string_view column) {
  if (SameTextAscii(column, "DATE_MODIFY")) return true;
  if (table == "VALS") return SameTextAscii(column, "SVAL") || SameTextAscii(column, "XVAL");
  if (table == "LINKS")
    return SameTextAscii(column, "PARENT_TYPE_ID") || SameTextAscii(column, "OBJ_TYPE_ID") ||
           SameTextAscii(column, "EXT_OBJ_TYPE_ID");
  if (table == "SCHEDULE_ITEMS") return SameTextAscii(column, "IS_REPL");
  return false;
}

// The target goes in unescaped because Run escapes it once for all messages; escaping it here too
// would double the backslashes.
std::string ImportMessage(const std::string& progress, std::string_view table,
                          std::string_view rows, const std::string& target) {
  return "{\"progress\":" + progress + ",\"table\":\"" + EscapeJson(table) + "\",\"rows\":\"" +
         std::string(rows) + "\",\"target\":\"" + target + "\"}";
}

// Each entry of the package is one bare file name.
void CheckEntryName(const std::string& name) {
  // Extraction joins the name to the folder path, so a name with directories in it could put the
  // file somewhere else.
  if (!IsQueueNameSegment(name)) throw EInOutError("Недопустимый файл в пакете: " + name);
}

// An entry is inflated whole in memory: up to what it states, and never past
// the archive's cap (the export writes no larger entry), so a hostile size
// cannot lift the cap.
uint64_t EntryLimit(const ZipArchive& zip, int index) {
  return std::min(zip.EntrySize(index), kMaxZipInflatedSize);
}

// An entry goes to disk only when the folder can hold what it states.
void CheckFreeSpace(const std::string& folder, const std::string& name, uint64_t size) {
  struct statvfs fs {};
  // When the free space cannot be read the check is passed over, and a full disk shows up only at
  // the write.
  if (statvfs(folder.c_str(), &fs) != 0) return;
  // The count is widened before multiplying so that a large disk does not overflow. With 1000 free
  // blocks of 4096 bytes the limit is 4096000, and an entry of 5000000 bytes is refused. It is
  // asked before each entry, so space taken by earlier ones is counted.
  if (size > uint64_t(fs.f_bavail) * fs.f_frsize)
    throw EZipError("Архив повреждён или не является zip-архивом (элемент " + name +
                    " больше свободного места)");
}

}  // namespace

// Reads the columns and their types from the query itself, so an empty table works as well. The
// keys are upper-cased, and PrepareUpsert looks up the package's names in them as they stand.
// Needs state.table set by Reset.
void ReadTargetKinds(TZConnection& connection, TPackageReadState& state) {
  state.targetKinds.clear();
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetForwardOnly(true);
  q.SetSQL("SELECT FIRST 1 * FROM " + TargetTable(state.table));
  q.Open();
  for (int i = 0; i < q.FieldCount(); ++i)
    state.targetKinds[UpperAscii(q.Fields(i).FieldName())] = q.Fields(i).DataType();
  q.Close();
}

// Builds the statement for one table: usable columns A and B give (A, B) VALUES (:A, :B). Without
// a MATCHING clause Firebird matches rows by primary key. Returns false when no column is usable;
// the caller must then not execute, though it still has to read the rows.
bool PrepareUpsert(TPackageReadState& state, TZReadOnlyQuery& statement) {
  // The file's columns that the target has: a target column the package
  // lacks is left as it is on matched rows.
  std::string names, values;
  std::vector<std::string_view> taken;
  for (const TPackageColumn& c : state.fileColumns) {
    // A name from the file gets into the SQL text only if it equals an existing column of the
    // target.
    if (!state.targetKinds.count(c.name) || ImportSkips(state.table, c.name)) continue;
    // A column listed twice is taken once, since SQL does not allow it twice in the list.
    if (std::find(taken.begin(), taken.end(), c.name) != taken.end()) continue;
    taken.push_back(c.name);
    names += (names.empty() ? "" : ", ") + c.name;
    values += (values.empty() ? ":" : ", :") + c.name;
  }
  statement.Close();
  // One statement object serves all tables, so a binding remembered from the previous one must not
  // outlive its SQL.
  state.boundTo = nullptr;
  if (names.empty()) {
    statement.SetSQL("");
    return false;
  }
  statement.SetSQL("UPDATE OR INSERT INTO " + TargetTable(state.table) + "\n(" + names +
                   ")\nVALUES (" + values + ")");
  statement.Prepare();
  return true;
}

// Belongs between reading a row and executing it: it fills nulls in the parameters just set.
// Values that are present are never changed.
void ApplyImportDefaults(const std::string& table, TZReadOnlyQuery& statement, int64_t rootId) {
  // Gives null both when the statement has no such parameter and when it already holds a value, so
  // the rules below need no test of their own.
  auto nullParam = [&](std::string_view name) -> TZParam* {
    TZParam* p = statement.FindParam(name);
    return p && p->IsNull() ? p : nullptr;
  };
  if (table == "LINKS") {
    if (TZParam* p = nullParam("PARENT_ID")) {
      // A link that comes without a parent is hung under this database's root, which joins the
      // package's tree to the local one.
      p->SetAsInt64(rootId);
      TZParam* obj = statement.FindParam("OBJ_ID");
      LogMessage("Устанавливаем PARENT_ID на " + std::to_string(rootId) + " у объекта " +
                 (obj ? obj->AsString() : std::string()));
    }
  } else if (table == "VALS") {
    if (TZParam* p = nullParam("VAL")) p->SetAsString("");
  } else if (table == "VALM") {
    for (const char* name : {"IS_EXT", "IS_IND", "SEQ_INDEX"})
      if (TZParam* p = nullParam(name)) p->SetAsInteger(0);
  } else if (table == "VALA") {
    for (const char* name : {"REGION", "HOUSE"})
      if (TZParam* p = nullParam(name)) p->SetAsString("");
  } else if (table == "CJ2_JOURNAL") {
    if (TZParam* p = nullParam("VK_ENABLED")) p->SetAsInteger(0);
  }
}

// Describes a refused row for the log, for example "OBJ_ID=15, VAL=NULL". Nulls are handled before
// the type is looked at, and long values are cut so that a line stays readable.
std::string ParamsText(TZReadOnlyQuery& statement) {
  std::string text;
  for (int i = 0; i < statement.ParamCount(); ++i) {
    const TZParam& p = statement.Params(i);
    if (i > 0) text += ", ";
    text += p.Name() + "=";
    if (p.IsNull()) {
      text += "NULL";
      continue;
    }
    switch (p.DataType()) {
      case TFieldType::ftDate:
        text += FormatDateTime("dd.mm.yyyy", p.AsDateTime());
        break;
      case TFieldType::ftTime:
        text += FormatDateTime("hh:nn:ss", p.AsDateTime());
        break;
      case TFieldType::ftDateTime:
        text += FormatDateTime("dd.mm.yy hh:nn", p.AsDateTime());
        break;
      default:
        text += Utf8Left(p.AsString(), 30);
    }
  }
  return text;
}

TImportBackgroundProcess::TImportBackgroundProcess(std::string id, std::string name,
                                                   std::string params)
    : TBackgroundProcess(std::move(id), std::move(name), std::move(params)) {}

TImportBackgroundProcess::~TImportBackgroundProcess() {
  TerminateAndWait();
}

void TImportBackgroundProcess::AppendImportLog(const std::string& text) {
  // The log is opened only after the package has been unpacked; an earlier failure is reported in
  // the journal and the job's message alone.
  if (!log_) return;
  log_->WriteString("[" + FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", Now()) + "] " + text + "\r\n");
}

// Does not use RunJob because a failure here also goes to the import log and is prefixed with the
// stage. Run changes stage through the reference, so an error while loading links is reported as
// "LINKS: " and the text.
void TImportBackgroundProcess::Execute() {
  State = bpsProcessing;
  std::string stage = "PREPARE";
  try {
    Run(stage);
  } catch (...) {
    // Undoes the cleanup and every loaded row together, as long as Run has not committed.
    RollbackQuietly(connection_.get());
    connection_.reset();
    try {
      try {
        // Rethrown only to get at the text. An exception of another type, or a failed log write,
        // ends in the outer catch and is dropped there.
        throw;
      } catch (const std::exception& e) {
        AppendImportLog("Ошибка: " + DatabaseErrorText(e));
      }
    } catch (...) {
      // A log that cannot take the line must not hide the error itself.
    }
    log_.reset();
    // With the nested handlers finished, the original exception is current again, and that is the
    // one FailJob reports and rethrows.
    FailJob(*this, stage + ": ");
  }
  connection_.reset();
  log_.reset();
}

// The order matters: the root and the package are checked before files are written, files are
// unpacked before the log opens, and old data is removed before the tables load. Nothing is
// committed until all tables are done.
void TImportBackgroundProcess::Run(std::string& stage) {
  const std::string folder = ImportFolder();
  ForceDirectories(folder, 0700);
  connection_ = CreateDatabaseConnection();
  connection_->Connect();
  connection_->StartTransaction();
  TZConnection& c = *connection_;
  LogMessage("Начинаем обработку пакета");
  SetMessage("{\"progress\":0,\"table\":\"PREPROCESS\",\"rows\":\"zip\"}");

  const TRoot root = ReadRoot(c);
  // An id of 0 is refused as well, because rootId_ becomes the parent of links that have none.
  if (!root.found || root.id == 0) throw Exception(kNoRoot);
  if (root.type == 2 || root.type == 124)
    throw Exception("Импорт данных в базу уровня организации не предусмотрен");
  rootId_ = root.id;

  LogMessage("Извлекаем файлы пакета");
  const std::string password = InstitutionPackagePasswordOrFail();
  const std::string packageName = folder + "package.exp";
  ZipArchive zip = ZipArchive::FromFile(packageName);
  // Names and the description first: nothing is written before both pass.
  TXmlDocument description;
  for (int i = 0; i < zip.Count(); ++i) CheckEntryName(zip.EntryName(i));
  // Every entry under the package password, or nothing of it is used.
  zip.CheckPassword(password);
  for (int i = 0; i < zip.Count(); ++i) {
    const std::string name = zip.EntryName(i);
    const std::string lower = LowerAscii(name);
    // Picks the description by its name: DESC.XML qualifies, METADATA.XML does not. The length
    // test demands at least one character before the extension.
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".xml") == 0 &&
        lower.find("metadata") == std::string::npos)
      description.LoadFromString(zip.Extract(i, password, EntryLimit(zip, i)));
  }
  TXmlNode* desc = description.Root();
  const int64_t regNumber = StrToInt(desc->GetAttribute("reg_number"));
  for (int i = 0; i < zip.Count(); ++i) {
    const std::string name = zip.EntryName(i);
    LogMessage("Извлекаем файлы пакета: " + name);
    CheckFreeSpace(folder, name, zip.EntrySize(i));
    WriteFileBytes(folder + name, zip.Extract(i, password, EntryLimit(zip, i)), 0600);
  }
  // Drops the archive before its file is deleted and the long load begins. From here on the
  // extracted files are the only copy of the upload.
  zip = ZipArchive();
  std::remove(packageName.c_str());

  // The registration number is used in its parsed form, so no text of the attribute reaches the
  // path. The log lies one level above the folder of extracted files.
  const std::string logName = WorkingPath() + "htdata-in/gexport/" + std::to_string(regNumber) +
                              "_" + FormatDateTime("dd_mm_yyyy_hh_nn_ss", Now()) + ".log";
  log_ = std::make_unique<TFileStream>(logName, fmCreate, 0600);
  AppendImportLog("Начинаем обработку");

  const std::string target = EscapeJson(desc->GetAttribute("organization_short_name"));
  const int64_t level = StrToInt(desc->GetAttribute("level"));
  // Only a full "up" package of level 1 or 2 clears old data first; any other is written over the
  // existing rows, and rows it does not mention stay.
  if (desc->GetAttribute("packet_type") == "up" &&
      desc->GetAttribute("packet_repl_type") == "full" && (level == 1 || level == 2)) {
    LogMessage("Удаляем старые данные");
    SetMessage("{\"progress\":\"0\",\"table\":\"CLEANUP\",\"rows\":\"cleanup\",\"target\":\"" +
               target + "\"}");
    TZReadOnlyQuery clear;
    clear.SetConnection(&c);
    clear.SetSQL("SELECT * FROM IMPORT_CLEAR_LINKS(:REG_NUMBER, :LEVEL)");
    clear.ParamByName("REG_NUMBER").SetAsInt64(regNumber);
    clear.ParamByName("LEVEL").SetAsInteger(int32_t(level));
    clear.Open();
    const std::string removed = clear.Eof() ? "0" : clear.Fields(0).AsString();
    LogMessage("Удаляем старые данные, удалено строк: " + removed);
    AppendImportLog("Старые данные удалены, удалено строк: " + removed);
    clear.Close();
    // Committed with the loaded tables: old data never goes without the new.
  }

  int64_t objects = 0, values = 0, errors = 0;
  const int tableCount = int(PackageTables.size());
  TPackageReadState state;
  TZQuery statement;
  statement.SetConnection(&c);
  for (int i = 0; i < tableCount; ++i) {
    const std::string_view entry = PackageTables[size_t(i)];
    const std::string table(PackageTableName(entry));
    // Set before anything can fail for this table, so that the error prefix names the right one.
    stage = table;
    SetMessage(ImportMessage(std::to_string(i * 100 / tableCount), table, "prepare", target));
    // The description has already been read from its XML, so it has no rows to load.
    if (table == "DESC") continue;
    AppendImportLog("Загружаем таблицу: " + table);
    const bool text = IsTextPackageTable(table);
    // METADATA goes through the opening of its file and the reading of its target table before it
    // is skipped, so an error in either still stops the import.
    const std::string fileName =
        FindPackageFile(folder, table == "METADATA" ? table + ".XML" : PackageTableFileName(table));
    TFileStream file(fileName, fmOpenRead);
    // Has to come first for each table: ReadTargetKinds needs the table name, and PrepareUpsert
    // needs the target kinds together with the file's columns filled in below.
    state.Reset(table);
    ReadTargetKinds(c, state);
    if (table == "METADATA") continue;  // present in every package; its rows stay out
    TPackageInput in(file, fileName);
    if (text) {
      for (const std::string& name : TextTableColumns(table)) state.fileColumns.push_back({name});
    } else {
      ReadBatchHeader(state, in);
    }
    const bool prepared = PrepareUpsert(state, statement);
    const std::string progress = std::to_string((i + 1) * 100 / tableCount);
    const std::string entryText(entry);
    const bool isObject = table == "OBJECTS" || table == "LINKS";
    int64_t n = 0;
    // Rows are read even when nothing can be executed, since reading is what moves the input to
    // its end. An error in reading is not caught here and ends the whole job.
    while (!in.AtEnd()) {
      if (text)
        ReadTextRow(state, in, statement);
      else
        ReadBatchRow(state, in, statement);
      ++n;
      if (prepared) {
        ApplyImportDefaults(table, statement, rootId_);
        // A row the database refuses is logged and counted, and loading goes on, so the final
        // commit keeps the rows that were accepted.
        try {
          statement.ExecSQL();
          // Rows of OBJECTS and LINKS go into the first counter, those of every other table into
          // the second.
          ++(isObject ? objects : values);
        } catch (const std::exception& e) {
          const std::string line =
              "Таблица " + table + ": ошибка " + DatabaseErrorText(e) + " " + ParamsText(statement);
          LogMessage(line);
          AppendImportLog(line);
          ++errors;
        }
      }
      if (n % 1000 == 0) LogMessage("Таблица " + table + ": строка " + std::to_string(n));
      SetMessage(ImportMessage(progress, entryText, std::to_string(n), target));
    }
    const std::string loaded = "Таблица " + table + ": загружено " + std::to_string(n) + " строк";
    LogMessage(loaded);
    AppendImportLog(loaded);
  }

  // A result of "120/340/2" means 120 rows of OBJECTS and LINKS, 340 rows of other tables and 2
  // refused rows.
  SetMessage("{\"progress\":\"done\",\"result\":\"" + std::to_string(objects) + "/" +
             std::to_string(values) + "/" + std::to_string(errors) + "\",\"target\":\"" + target +
             "\"}");
  // Set before the commit, so a failure there is not blamed on the last table. The folders are
  // prepared only once the data is committed.
  stage = "CLEANUP";
  c.Commit();
  PrepareQueueFolders(kFolderPair);
}

// ---- registration

void InitializeExportOuHandlerUnit() {
  // Only the request handlers are registered; the job classes are handed over directly when a job
  // is started.
  RegisterContentProvider<TExportDataProvider>();
  RegisterContentProvider<TImportDataProvider>();
  RegisterContentProvider<TVerifyDataProvider>();
}

}  // namespace morvanta
