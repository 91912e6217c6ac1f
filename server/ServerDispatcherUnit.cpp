// Creation and upgrade of the scheduler's and the sign-in's database objects.
#include "server/ServerDispatcherUnit.h"

#include <exception>
#include <mutex>
#include <string_view>

#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/IniFiles.h"
#include "server/ServerResources.h"
#include "server/ServerSettings.h"
#include "server/ServerVersion.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

std::mutex InstallationLock;
std::string InstallationNameValue;     // guarded by InstallationLock
std::string InstallationVersionValue;  // guarded by InstallationLock

constexpr std::string_view kCreateError = "Ошибка при создании структур БД: ";

// Commits what is open and leaves a transaction open for the next step.
void CommitAndContinue(TZConnection& c) {
  if (c.InTransaction()) c.Commit();
  if (!c.InTransaction()) c.StartTransaction();
}

// After a failed statement or commit: drop what it left and go on in a new
// transaction. Every earlier step has committed, so nothing else is lost. A
// connection that is gone makes the next count query raise.
void RecoverAfterFailure(TZConnection& c, const std::exception& e) {
  LogMessage(std::string(kCreateError) + DatabaseErrorText(e));
  try {
    while (c.InTransaction()) c.Rollback();
    c.StartTransaction();
  } catch (const std::exception&) {
  }
}

// DDL can still fail at commit; that counts as the statement's failure.
void CommitStep(TZReadOnlyQuery& q) {
  try {
    CommitAndContinue(*q.Connection());
  } catch (const std::exception& e) {
    RecoverAfterFailure(*q.Connection(), e);
  }
}

int64_t Count(TZReadOnlyQuery& q, std::string_view sql) {
  q.Close();
  q.SetSQL(sql);
  q.Open();
  const int64_t n = q.Fields(0).AsInt64();
  q.Close();
  return n;
}

// Runs one statement; a failure is journalled and swallowed. Returns
// whether it ran.
bool RunStatement(TZReadOnlyQuery& q, std::string_view sql) {
  try {
    q.Close();
    q.SetSQL(sql);
    q.ExecSQL();
    q.Close();
    return true;
  } catch (const std::exception& e) {
    RecoverAfterFailure(*q.Connection(), e);
    return false;
  }
}

// The "create when missing" step: count, and when nothing is there,
// journal, run and commit.
void CreateWhenMissing(TZReadOnlyQuery& q, std::string_view countSql, std::string_view line,
                       std::string_view statement) {
  if (Count(q, countSql) != 0) return;
  LogMessage(line);
  if (RunStatement(q, statement)) CommitStep(q);
}

std::string TableCountSql(std::string_view table) {
  return "select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = '" + std::string(table) +
         "' and RDB$VIEW_BLR is null and (RDB$SYSTEM_FLAG is null or RDB$SYSTEM_FLAG = 0)";
}

std::string ColumnCountSql(std::string_view column) {
  return "SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$FIELD_NAME = '" + std::string(column) +
         "' AND RDB$RELATION_NAME = 'DC_TASKS'";
}

// The tables the sign-in procedures work on come with them, each created
// only when missing, so a database prepared for the demo keeps its users.
void EnsureSignInTables(TZReadOnlyQuery& q) {
  for (std::string_view table : {"DC_USERS", "DC_USER_MODULES", "DC_USER_TOKENS"}) {
    if (Count(q, TableCountSql(table)) != 0) continue;
    if (RunStatement(q, LoadServerResource(table))) CommitStep(q);
  }
}

// A sign-in procedure with its grant, when the database has none of its own.
void CreateSignInProcedure(TZReadOnlyQuery& q, std::string_view name, std::string_view line) {
  if (Count(q, "select count(*) from RDB$PROCEDURES where RDB$PROCEDURE_NAME = '" +
                   std::string(name) + "'") != 0)
    return;
  LogMessage(line);
  EnsureSignInTables(q);
  RunStatement(q, LoadServerResource(name));
  RunStatement(q, "GRANT EXECUTE ON PROCEDURE " + std::string(name) + " TO KELVARIN_ROLE");
  CommitStep(q);
}

// The password change of the users in the server's own user table; a
// database without that table has its own users and procedures.
void CreatePasswordChangeProcedure(TZReadOnlyQuery& q) {
  if (Count(q, TableCountSql("DC_USERS")) == 0 ||
      Count(q,
            "select count(*) from RDB$PROCEDURES where RDB$PROCEDURE_NAME = "
            "'USER_CHANGE_PASS'") != 0)
    return;
  RunStatement(q, LoadServerResource("USER_CHANGE_PASS"));
  RunStatement(q, "GRANT EXECUTE ON PROCEDURE USER_CHANGE_PASS TO KELVARIN_ROLE");
  CommitStep(q);
}

void AddRegisterTask(TZReadOnlyQuery& q) {
  if (Count(q, "select count(*) from DC_TASKS where TASK_REF = 'velistra.rks:update'") != 0 ||
      Count(q, "select count(*) from KEYS where KEY_CODE = 'LEVEL' and KEY_VAL='1'") <= 0 ||
      Count(q, "select count(*) from KEYS where KEY_CODE = 'TYPE' and KEY_VAL in ('1', '2')") <= 0)
    return;
  LogMessage("Создаем задачу синхронизации РК...");
  q.SetSQL(
      "insert into DC_TASKS (TASK_NAME, TASK_REF, TASK_TIMING, TASK_ENABLED, TASK_METHOD, "
      "RESTORE_MISSED, MISS_METHOD, TASKPARAMS) values (:TASK_NAME, :TASK_REF, :TASK_TIMING, 0, "
      "'@', 0, 0, :TASKPARAMS)");
  q.ParamByName("TASK_NAME").SetAsString("Синхронизация Ostrevan");
  q.ParamByName("TASK_REF").SetAsString("velistra.rks:update");
  q.ParamByName("TASK_TIMING").SetAsString("КАЖДЫЕ СУТКИ");
  q.ParamByName("TASKPARAMS").SetAsString("uri=" + RegisterServiceUri());
  q.ExecSQL();
  q.Close();
  CommitAndContinue(*q.Connection());
}

// Tasks of the replaced messenger service move to its successor; only the
// one with the lowest id is kept.
void MoveReplacedReference(TZReadOnlyQuery& q) {
  constexpr std::string_view kMax = "velistra.dnevnik2018:max";
  q.SetSQL("UPDATE DC_TASKS SET TASK_REF = :MAX WHERE TASK_REF = :SFERUM");
  q.ParamByName("MAX").SetAsString(std::string(kMax));
  q.ParamByName("SFERUM").SetAsString("velistra.dnevnik2018:sferum");
  q.ExecSQL();
  q.Close();
  q.SetSQL("select min(ID) from DC_TASKS where TASK_REF = :MAX");
  q.ParamByName("MAX").SetAsString(std::string(kMax));
  q.Open();
  const bool found = !q.Fields(0).IsNull();
  const int64_t lowest = found ? q.Fields(0).AsInt64() : 0;
  q.Close();
  if (!found) return;
  q.SetSQL("DELETE FROM DC_TASKS WHERE TASK_REF = :MAX AND ID > " + std::to_string(lowest));
  q.ParamByName("MAX").SetAsString(std::string(kMax));
  q.ExecSQL();
  q.Close();
}

void ReadInstallation(TZReadOnlyQuery& q) {
  q.SetSQL("select * from DC_REPORT_VERSION(:V)");
  q.ParamByName("V").SetAsString(ServerVersion());
  q.Open();
  std::string name = q.FieldByName("INST_NAME").AsString();
  std::string version = q.FieldByName("INST_VERSION").AsString();
  q.Close();
  {
    std::lock_guard<std::mutex> guard(InstallationLock);
    InstallationNameValue = std::move(name);
    InstallationVersionValue = std::move(version);
  }
  CommitAndContinue(*q.Connection());
}

}  // namespace

std::string InstallationName() {
  std::lock_guard<std::mutex> guard(InstallationLock);
  return InstallationNameValue;
}

std::string InstallationVersion() {
  std::lock_guard<std::mutex> guard(InstallationLock);
  return InstallationVersionValue;
}

std::string RegisterServiceUri() {
  TIniFile ini(GetSettingsFileName());
  return ini.ReadString("System", "RegisterServiceUri", "");
}

// Parameters are never looked for in the DDL and PSQL texts below: the
// database layer sends those untouched.
void EnsureTaskTableObjects(TZReadOnlyQuery& q) {
  TZConnection& c = *q.Connection();
  if (c.Protocol.substr(0, 8) != "firebird") {
    throw Exception("Заданный тип базы данных \"" + c.Protocol + "\" не поддерживается");
  }
  CreateWhenMissing(
      q, TableCountSql("DC_TASKS"), "Создаем таблицу DC_TASKS...",
      "CREATE TABLE DC_TASKS (ID BIGINT NOT NULL PRIMARY KEY, TASK_NAME VARCHAR(100) NOT NULL, "
      "TASK_REF VARCHAR(100), LAST_EXPORT TIMESTAMP, LAST_TIMEMARK TIMESTAMP, TASK_TIMING "
      "VARCHAR(250) NOT NULL, TASK_ENABLED SMALLINT DEFAULT 0 NOT NULL, RESTORE_MISSED SMALLINT "
      "DEFAULT 0 NOT NULL, MISS_METHOD SMALLINT DEFAULT 0 NOT NULL, TASK_METHOD VARCHAR(100) NOT "
      "NULL, FMT_DATA BLOB SUB_TYPE 1 SEGMENT SIZE 80, FMT_FILENAME VARCHAR(200), IS_PRIVATE "
      "SMALLINT DEFAULT 0 NOT NULL, TASKPARAMS VARCHAR(4000))");
  constexpr std::string_view kAddColumns = "Добавляем поля в таблицу DC_TASKS...";
  CreateWhenMissing(q, ColumnCountSql("LAST_TIMEMARK"), kAddColumns,
                    "ALTER TABLE DC_TASKS ADD LAST_TIMEMARK TIMESTAMP");
  CreateWhenMissing(q, ColumnCountSql("IS_PRIVATE"), kAddColumns,
                    "ALTER TABLE DC_TASKS ADD IS_PRIVATE SMALLINT DEFAULT 0 NOT NULL");
  CreateWhenMissing(q, ColumnCountSql("TASKPARAMS"), kAddColumns,
                    "ALTER TABLE DC_TASKS ADD TASKPARAMS VARCHAR(4000)");
  CreateWhenMissing(q, TableCountSql("GEN"), "Создаем таблицу GEN...",
                    "CREATE TABLE GEN (GEN BIGINT NOT NULL, MULTIPLIER BIGINT NOT NULL)");
  CreateWhenMissing(q, "select count(*) from RDB$GENERATORS where RDB$GENERATOR_NAME = 'GEN_DC'",
                    "Создаем генератор GEN_DC...", "CREATE GENERATOR GEN_DC");
  // Held as written for the database layer, which sends "::G" as ":G".
  CreateWhenMissing(
      q, "select count(*) from RDB$TRIGGERS where RDB$TRIGGER_NAME = 'DC_TASKS_BI0'",
      "Создаем триггеры...",
      "CREATE OR ALTER TRIGGER DC_TASKS_BI0 FOR DC_TASKS ACTIVE BEFORE INSERT POSITION 0 AS "
      "DECLARE VARIABLE G BIGINT; BEGIN SELECT GEN * MULTIPLIER FROM GEN INTO ::G; IF(G IS NULL) "
      "THEN G = 0; IF (NEW.ID IS NULL) THEN NEW.ID = GEN_ID(GEN_DC, 1) + ::G; END");
  CreateSignInProcedure(q, "VERIFY_ADMIN2", "Создаем процедуры авторизации...");
  CreateSignInProcedure(q, "VERIFY_USER2", "Создаем процедуры авторизации (2)...");
  CreatePasswordChangeProcedure(q);
  AddRegisterTask(q);
  MoveReplacedReference(q);
  ReadInstallation(q);
  q.SetSQL("select * from DC_TASKS order by ID");
  q.Open();
}

void PrepareTaskTable() {
  std::unique_ptr<TZConnection> c;
  try {
    c = CreateDatabaseConnection();
  } catch (const std::exception&) {
    return;  // journalled by the connection factory
  }
  TZReadOnlyQuery q;
  q.SetConnection(c.get());
  try {
    c->Connect();
    if (!c->InTransaction()) c->StartTransaction();
    EnsureTaskTableObjects(q);
    q.Close();
    c->Commit();
  } catch (const std::exception& e) {
    LogMessage("Ошибка при синхронизации задач: " + DatabaseErrorText(e));
  }
  q.Close();
  c->Disconnect();
}

}  // namespace morvanta
