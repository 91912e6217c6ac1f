/*
 * Loads statistics definitions from a remote service, computes their values over a second,
 * read-only connection, stores them, and writes the figures for a week as tagged output.
 * Definitions travel from the JSON reply into STAT_QUERIES and STAT_FIELDS, are read back, checked
 * and built into SELECT statements, whose rows go to STAT_UPDATE_FIELD. The update task does this
 * after refreshing user access and ratings; the response task does it on request before reading
 * its output. New definitions have to be committed before the computation, because the reader is a
 * different connection and cannot see uncommitted rows.
 */
#include "exchanges/regional/StatisticsHandlerUnit.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/regional/StatisticsSql.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/NotificationMail.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServerSettings.h"

namespace morvanta {

namespace {

const char kRegisterTask[] = "velistra.rks:update";
// The parameter names double as the lower-case member names looked up in the reply, so renaming
// one changes what is read from the service. Writing NULL to DATE_DEL revives a row that was
// marked deleted earlier and has now come back under the same ID.
const char kQueryStore[] =
    "update or insert into STAT_QUERIES (ID, DATE_DEL, QUERY_TYPE, QUERY_PATH, QUERY_FILTER, "
    "POST_FILTER, QUERY_DETAILS, UPDATE_PERIOD, QUERY_NAME) values (:ID, NULL, :QUERY_TYPE, "
    ":QUERY_PATH, :QUERY_FILTER, :POST_FILTER, :QUERY_DETAILS, :UPDATE_PERIOD, :QUERY_NAME) "
    "matching (ID)";
// The title is bound as :TITLE although the column is FIELD_TITLE, because the value is taken from
// the member "title".
const char kFieldStore[] =
    "update or insert into STAT_FIELDS (ID, DATE_DEL, QUERY_ID, FIELD_NAME, FUNC_ID, SUBFUNC_ID, "
    "FIELD_FILTER, FIELD_TITLE, FIELD_DIR, IS_REGMON, LIMIT_W, LIMIT_A, MASTER_SCALE, "
    "MASTER_PARAM_ID, BOTTOM_PARAM_ID) values (:ID, NULL, :QUERY_ID, :FIELD_NAME, :FUNC_ID, "
    ":SUBFUNC_ID, :FIELD_FILTER, :TITLE, :FIELD_DIR, :IS_REGMON, :LIMIT_W, :LIMIT_A, "
    ":MASTER_SCALE, :MASTER_PARAM_ID, :BOTTOM_PARAM_ID) matching (ID)";
const char kPasswordMessage[] =
    "Срок действия пароля подходит к концу. Вам необходимо войти в АИСУ Велистра для смены "
    "пароля в ближайшее время";

// Replaces the SQL of the query passed in, so it has to run before that query is given a statement
// meant to stay in place.
std::set<int64_t> LiveIds(TZQuery& query, const std::string& sql) {
  std::set<int64_t> ids;
  query.SetSQL(sql);
  query.Open();
  for (; !query.Eof(); query.Next()) ids.insert(query.Fields(0).AsInt64());
  query.Close();
  return ids;
}

// Every parameter from the member of its lower-case name: ids as 64-bit
// integers (a value out of range is a conversion error), the rest as text,
// missing or empty as NULL.
void FillFromMembers(TZQuery& query, const TXmlNode& item, const std::set<std::string>& textIds) {
  // Each parameter is either set or cleared on every call, so nothing carries over from the
  // previous item. For example FUNC_ID looks up "func_id" and, finding "12", binds the number 12;
  // QUERY_NAME has no "id" in it and is bound as text. The names in textIds are compared in the
  // case used in the SQL, not in lower case.
  for (int i = 0; i < query.ParamCount(); ++i) {
    TZParam& p = query.Params(i);
    const std::string lower = LowerAscii(p.Name());
    const TXmlNode* member = item.FindNode(lower);
    const std::string value = member ? std::string(member->Value()) : "";
    if (value.empty()) {
      p.Clear();
    } else if (lower.find("id") != std::string::npos && !textIds.count(p.Name())) {
      int64_t number = 0;
      if (!TryStrToInt(value, number))
        throw EConvertError("'" + value + "' is not a valid integer value");
      p.SetAsInt64(number);
    } else {
      p.SetAsString(value);
    }
  }
}

// Reads the id back from the bound parameter, so the caller works with the same number that the
// statement stores.
int64_t IdOf(TZQuery& query) {
  return query.ParamByName("ID").AsInt64();
}

// The names a definition may not use because reading them can change
// state, which a read-only transaction does not stop for sequences, context
// variables or what a routine does outside it: routines whose body can
// change anything, external routines and packages, and every routine, view
// or table (through a computed column) that reaches one of them or a
// sequence.
std::set<std::string> StateChangingObjects(TZReadOnlyQuery& query) {
  // Works in two stages: the catalog scans collect the names that count as state-changing in
  // themselves, then the dependency edges spread that mark to whatever uses them.
  std::set<std::string> names;
  // Catalog names are blank-padded, so they are trimmed to compare equal between the different
  // system tables; NULL becomes an empty string, which the routine test below treats as "not set".
  auto text = [&](int i) {
    return query.Fields(i).IsNull() ? std::string()
                                    : std::string(TrimBlank(query.Fields(i).AsString()));
  };
  auto scan = [&](const std::string& sql, const std::function<void()>& row) {
    query.SetSQL(sql);
    query.Open();
    for (; !query.Eof(); query.Next()) row();
    query.Close();
  };
  // Name, body, external engine or module, package.
  const auto routine = [&] {
    // A routine inside a package is represented by its package name. One outside any package is
    // judged by its engine or module, and otherwise by its source text.
    const std::string name = text(0), package = text(3);
    if (!package.empty())
      names.insert(package);
    else if (!text(2).empty() || PsqlChangesState(text(1)))
      names.insert(name);
  };
  scan(
      "select RDB$PROCEDURE_NAME, RDB$PROCEDURE_SOURCE, RDB$ENGINE_NAME, RDB$PACKAGE_NAME "
      "from RDB$PROCEDURES",
      routine);
  scan(
      "select RDB$FUNCTION_NAME, RDB$FUNCTION_SOURCE, coalesce(RDB$ENGINE_NAME, "
      "RDB$MODULE_NAME), RDB$PACKAGE_NAME from RDB$FUNCTIONS",
      routine);
  scan("select RDB$PACKAGE_NAME from RDB$PACKAGES", [&] { names.insert(text(0)); });
  struct Edge {
    std::string from, to;
    bool sequence;
  };
  std::vector<Edge> edges;
  // Routines and views by what they use; tables by their computed columns.
  scan(
      "select RDB$DEPENDENT_NAME, RDB$DEPENDED_ON_NAME, RDB$DEPENDED_ON_TYPE from "
      "RDB$DEPENDENCIES where RDB$DEPENDENT_TYPE in (1, 5, 15) union all select "
      "F.RDB$RELATION_NAME, D.RDB$DEPENDED_ON_NAME, D.RDB$DEPENDED_ON_TYPE from "
      "RDB$DEPENDENCIES D join RDB$RELATION_FIELDS F on F.RDB$FIELD_SOURCE = "
      "D.RDB$DEPENDENT_NAME where D.RDB$DEPENDENT_TYPE = 3",
      [&] {
        // Type 14 is a sequence. It is kept as a flag on the edge because a sequence is not itself
        // in the set of names, yet using one is enough to mark the dependent object.
        edges.push_back({text(0), text(1), query.Fields(2).AsInt64() == 14});
      });
  // Repeats until a pass adds no name, since the edges come in no useful order. If A uses B and B
  // uses a sequence, with A's edge first, pass one adds B, pass two adds A and pass three ends the
  // loop. Objects that refer to each other are no problem, as each name can be inserted just once.
  for (bool grown = true; grown;) {
    grown = false;
    for (const Edge& e : edges)
      if ((e.sequence || names.count(e.to)) && names.insert(e.from).second) grown = true;
  }
  return names;
}

}  // namespace

// The time limit is copied as well, so statements on the second connection run under the same
// limit as those on the main one. The caller owns the connection and must keep it alive longer
// than the queries attached to it.
std::unique_ptr<TZConnection> ConnectReadOnlyLike(const TZConnection& main) {
  std::unique_ptr<TZConnection> c = ConnectLike(main, main.Database);
  c->ReadOnly = true;
  c->CallTimeoutSeconds = main.CallTimeoutSeconds;
  return c;
}

// Brings the two definition tables in line with the service: what the reply holds is inserted or
// updated, and live rows it does not mention get a deletion time. It neither starts nor commits a
// transaction; the caller does both. Without a DC_TASKS row for the register task it returns with
// the tables untouched.
void LoadStatQueries(TZQuery& query) {
  TZConnection& connection = *query.Connection();
  query.SetSQL("select first 1 * from DC_TASKS where TASK_REF = :REF");
  query.ParamByName("REF").SetAsString(kRegisterTask);
  query.Open();
  if (query.Eof()) {
    query.Close();
    return;
  }
  TStringList params;
  params.SetText(
      query.FieldByName("TASKPARAMS").IsNull() ? "" : query.FieldByName("TASKPARAMS").AsString());
  query.Close();
  const int64_t orgId = InstitutionObjectId(connection, "База данных не сконфигурирована");

  std::string uri = params.Values("uri");
  const std::string configured = uri;
  if (uri.empty() || uri.back() != '/') uri += "/";
  params.SetValues("method", "POST");
  params.SetValues("uri", uri + "api/ou_stat/queries");
  const std::string body = "{\"org_id\":\"" + std::to_string(orgId) + "\"}";
  std::string reply;
  TJsonClientInterfaceHandler client;
  TStringStream first(body);
  if (!client.SendPackage(params, &first, reply)) {
    // A second attempt is made just for configured addresses containing this text; for others the
    // first failure is final.
    if (configured.find("10.") == std::string::npos)
      throw EInOutError("Ошибка запроса настроек статистики с сервера РК");
    const std::string fallback = Settings().StatFallbackUri;
    // The second attempt gets a stream of its own, because the failed one may already have read
    // the first to its end.
    TStringStream second(body);
    if (fallback.empty())
      throw EInOutError("Ошибка запроса настроек статистики с сервера РК (запасной маршрут)");
    // The fallback setting replaces the whole address, so it has to include the request path that
    // was appended to the configured one.
    params.SetValues("uri", fallback);
    if (!client.SendPackage(params, &second, reply))
      throw EInOutError("Ошибка запроса настроек статистики с сервера РК (запасной маршрут)");
  }

  TXmlDocument document;
  DecodeJson(reply, document.Root());
  // Taken after the reply has been received and decoded, so a failure up to here raises before a
  // definition row is changed. Ids are struck off these sets as they turn up in the reply; those
  // left at the end are the ones to mark deleted.
  std::set<int64_t> liveQueries =
      LiveIds(query, "select ID from STAT_QUERIES where DATE_DEL is null order by 1");
  std::set<int64_t> liveFields =
      LiveIds(query, "select ID from STAT_FIELDS where DATE_DEL is null order by 1");

  // A second query object lets both store statements stay in place while fields are written inside
  // the loop over queries.
  TZQuery fields;
  fields.SetConnection(&connection);
  fields.SetSQL(kFieldStore);
  query.SetSQL(kQueryStore);
  if (const TXmlNode* queries = document.Root()->FindNode("queries")) {
    for (const TXmlNode* item : queries->Children()) {
      FillFromMembers(query, *item, {});
      const int64_t id = IdOf(query);
      LogMessage("Обновляем данные запроса " + std::to_string(id));
      query.ExecSQL();
      liveQueries.erase(id);
      const TXmlNode* list = item->FindNode("fields");
      if (!list) continue;
      for (const TXmlNode* field : list->Children()) {
        // QUERY_ID is listed as text so that whatever the member holds cannot raise a conversion
        // error; the next step overwrites it with the id of the enclosing query. SUBFUNC_ID stays
        // text because it is stored and later read as a string.
        FillFromMembers(fields, *field, {"QUERY_ID", "SUBFUNC_ID"});
        fields.ParamByName("QUERY_ID").SetAsInt64(id);
        const TXmlNode* sub = field->FindNode("subfunc_id");
        if (!sub || sub->Value().empty()) fields.ParamByName("SUBFUNC_ID").Clear();
        fields.ExecSQL();
        liveFields.erase(IdOf(fields));
      }
    }
  }
  // A query that has dropped out of the reply takes its fields with it, since their ids were not
  // struck off either. The DATE_DEL condition keeps the first deletion time if a row is already
  // marked.
  query.SetSQL(
      "update STAT_QUERIES set DATE_DEL = CURRENT_TIMESTAMP where ID = :ID and DATE_DEL is null");
  for (int64_t id : liveQueries) {
    query.ParamByName("ID").SetAsInt64(id);
    query.ExecSQL();
  }
  query.SetSQL(
      "update STAT_FIELDS set DATE_DEL = CURRENT_TIMESTAMP where ID = :ID and DATE_DEL is null");
  for (int64_t id : liveFields) {
    query.ParamByName("ID").SetAsInt64(id);
    query.ExecSQL();
  }
}

// Runs in two phases. The first reads and checks the definitions in one reader transaction; the
// second takes the queries in ID order, each with its own reader and writer transactions. A stop
// request or an exception can leave a transaction or the read query open, so the caller has to
// clean up after both.
void ComputeStatistics(TContentProvider& handler, TZReadOnlyQuery& readQuery, TZQuery& writeQuery,
                       TDateTime date) {
  TZConnection& reader = *readQuery.Connection();
  TZConnection& writer = *writeQuery.Connection();
  if (!reader.InTransaction()) reader.StartTransaction();
  std::map<int64_t, TStatQuery> queries;
  readQuery.SetSQL("select * from STAT_QUERIES where DATE_DEL is null order by ID");
  readQuery.Open();
  for (; !readQuery.Eof(); readQuery.Next()) {
    if (handler.StopPending) return;
    TStatQuery q;
    auto text = [&](const char* name) {
      const TField& f = readQuery.FieldByName(name);
      return f.IsNull() ? std::string() : f.AsString();
    };
    q.Id = readQuery.FieldByName("ID").AsInt64();
    q.QueryType = StatQueryTypeOf(readQuery.FieldByName("QUERY_TYPE").AsInt64());
    const int64_t period = readQuery.FieldByName("UPDATE_PERIOD").AsInt64();
    // The column is read as 64 bits but passed on as 32, so a value outside that range is refused
    // here instead of being cut down by the cast.
    if (period < INT32_MIN || period > INT32_MAX)
      throw EConvertError("'" + std::to_string(period) + "' is not a valid integer value");
    q.UpdatePeriod = static_cast<int32_t>(period);
    q.QueryName = text("QUERY_NAME");
    q.QueryPath = CheckSqlFragment(text("QUERY_PATH"));
    q.QueryFilter = CheckSqlFragment(text("QUERY_FILTER"));
    q.PostFilter = CheckSqlFragment(text("POST_FILTER"));
    q.QueryDetails = CheckSqlFragment(text("QUERY_DETAILS"));
    queries.emplace(q.Id, std::move(q));
  }
  readQuery.Close();
  readQuery.SetSQL(
      "select * from STAT_FIELDS where DATE_DEL is null and MASTER_PARAM_ID is null and "
      "BOTTOM_PARAM_ID is null order by ID");
  readQuery.Open();
  for (; !readQuery.Eof(); readQuery.Next()) {
    if (handler.StopPending) return;
    auto found = queries.find(readQuery.FieldByName("QUERY_ID").AsInt64());
    // The field itself may be live while its query is marked deleted; such a field has nowhere to
    // go and is passed over.
    if (found == queries.end()) continue;
    auto text = [&](const char* name) {
      const TField& f = readQuery.FieldByName(name);
      return f.IsNull() ? std::string() : f.AsString();
    };
    TStatField f;
    f.Id = readQuery.FieldByName("ID").AsInt64();
    f.FieldName = CheckSqlFragment(text("FIELD_NAME"));
    f.FuncId = StatFieldFunctionOf(readQuery.FieldByName("FUNC_ID").AsInt64());
    f.SubFuncId = text("SUBFUNC_ID");
    f.FieldFilter = CheckSqlFragment(text("FIELD_FILTER"));
    found->second.Fields.push_back(std::move(f));
  }
  readQuery.Close();
  // Read through the same query object, which is why the field cursor is closed first. The check
  // covers all loaded definitions before the first statistics statement is run.
  const std::set<std::string> stateChanging = StateChangingObjects(readQuery);
  for (const auto& [id, q] : queries) {
    for (const std::string* text : {&q.QueryFilter, &q.PostFilter, &q.QueryDetails})
      CheckReadOnlyFragment(*text, stateChanging);
    for (const TStatField& f : q.Fields) {
      CheckReadOnlyFragment(f.FieldName, stateChanging);
      CheckReadOnlyFragment(f.FieldFilter, stateChanging);
    }
  }
  reader.Commit();
  // Comes after the last field has been attached and before BuildStatSql uses the query.
  for (auto& [id, q] : queries) MarkSharedFields(q);

  writeQuery.SetSQL(
      "execute procedure STAT_UPDATE_FIELD(:FIELD_ID, :GROUPING_ID, :PERIOD, :VALUE)");
  const size_t total = queries.size();
  size_t counter = 0;
  for (auto& [id, q] : queries) {
    // Counted before queries without fields are skipped, so progress follows the position in the
    // whole list: with three queries the steps are 33, 66 and 100 percent, each shown as the query
    // begins.
    ++counter;
    if (handler.StopPending) return;
    if (q.Fields.empty()) continue;
    const std::string title = "Формируем выборку " + q.QueryName;
    SetTaskProgress(&handler, handler.Context.TaskID, title,
                    static_cast<int>(counter * 100 / total));
    LogMessage(title);
    if (!reader.InTransaction()) reader.StartTransaction();
    LogMessage("Выполняем расчет статистики, запрос " + std::to_string(id));
    const std::string sql = BuildStatSql(q, date);
    readQuery.SetSQL(sql);
    // The built statement may have no DATE parameter, hence the lookup that can come back empty.
    if (TZParam* p = readQuery.FindParam("DATE")) p->SetAsDateTime(date);
    try {
      readQuery.Open();
    } catch (...) {
      LogMessage("Текст запроса: " + sql);
      throw;
    }
    if (!writer.InTransaction()) writer.StartTransaction();
    writeQuery.ParamByName("PERIOD").SetAsInteger(q.UpdatePeriod);
    for (; !readQuery.Eof(); readQuery.Next()) {
      // Leaves the row loop but not the function, so the cursor is closed and both transactions
      // end below. Values written before the stop are therefore committed, and the check after the
      // commit then returns.
      if (handler.StopPending) break;
      // Columns are taken by position: the grouping id first, if the query has details, then one
      // per field in the order of q.Fields. With details and fields A, B and C they are columns 0,
      // 1, 2 and 3.
      int column = 0;
      if (q.QueryDetails.empty())
        writeQuery.ParamByName("GROUPING_ID").Clear();
      else
        writeQuery.ParamByName("GROUPING_ID").SetAsInt64(readQuery.Fields(column++).AsInt64());
      for (const TStatField& f : q.Fields) {
        // The column is consumed before the function is tested, because a field with sffNone still
        // occupies its place. Skipping it earlier would shift the values of the fields after it.
        const TField& value = readQuery.Fields(column++);
        if (f.FuncId == TStatFieldFunction::sffNone) continue;
        writeQuery.ParamByName("FIELD_ID").SetAsInt64(f.Id);
        // A NULL result is passed on as NULL, which keeps "no value" distinct from a computed
        // zero.
        if (value.IsNull())
          writeQuery.ParamByName("VALUE").Clear();
        else
          writeQuery.ParamByName("VALUE").SetAsFloat(value.AsFloat());
        writeQuery.ExecSQL();
      }
    }
    readQuery.Close();
    reader.Commit();
    // The values of each query are kept as the query is done.
    writer.Commit();
    if (handler.StopPending) return;
  }
}

// Goes through the rows returned by USERS_SEC_UPDATE, logging states 0, 1 and 2 and mailing a
// notice for state 1 alone. The day limits come from the settings file and are 0 when absent. The
// caller commits.
void TStatisticsUpdateTask::UpdateUserAccess() {
  LogMessage("Обновляем доступы пользователей");
  TIniFile ini(GetSettingsFileName());
  TZReadOnlyQuery users;
  users.SetConnection(Connection);
  users.SetSQL("select * from USERS_SEC_UPDATE(:BLOCK_DAYS, :EXPIRE_DAYS)");
  users.ParamByName("BLOCK_DAYS").SetAsInt64(ini.ReadInteger("SecPol", "UserBlockDays", 0));
  users.ParamByName("EXPIRE_DAYS").SetAsInt64(ini.ReadInteger("SecPol", "PwdExpireDays", 0));
  users.Open();
  const TSmtpSettings smtp = SmtpSettings();
  std::unique_ptr<TMailConnection> mail;  // connects for the first notice, then stays
  for (; !users.Eof(); users.Next()) {
    const std::string name = users.FieldByName("USER_NAME").AsString();
    switch (users.FieldByName("STATE_ID").AsInteger()) {
      case 0:
        LogMessage("Пользователь " + name + ", блокировка из-за неактивности");
        break;
      case 2:
        LogMessage("Пользователь " + name + ", блокировка по старому паролю");
        break;
      case 1: {
        LogMessage("Пользователь " + name + ", требуется смена пароля");
        const TField& emailField = users.FieldByName("USER_EMAIL");
        const std::string email = emailField.IsNull() ? "" : emailField.AsString();
        // Ends the switch, not the loop: a user without an address is logged but gets no letter.
        if (email.empty()) break;
        // A failed letter is logged and the loop goes on, so one bad address does not hold up the
        // remaining users. If the connection itself could not be made, mail is still empty and the
        // next user's notice tries again.
        try {
          const std::string letter = BuildNotificationLetter(kPasswordMessage, email, "", "", "");
          const std::string message =
              BuildHtmlMail(smtp.defaultSender, email, "Уведомление о необходимости смены пароля",
                            letter, "Morvanta/" + smtp.programVersion);
          if (!mail) mail = std::make_unique<TMailConnection>(smtp.server);
          mail->Send(smtp.defaultSender, {email}, message);
        } catch (const std::exception& e) {
          LogMessage(std::string("Ошибка отправки уведомления") + e.what());
        }
        break;
      }
      default:
        break;
    }
  }
  users.Close();
  LogMessage("Обновляем доступы пользователей - готово");
}

// Each stage is committed before the next begins, so a failure in the statistics does not undo the
// access or rating updates.
void TStatisticsUpdateTask::Execute() {
  EnsureConnected(this, Connection);
  try {
    if (!Connection->InTransaction()) Connection->StartTransaction();
    SetTaskProgress(this, Context.TaskID,
                    "Выполняется перерасчет, эта задача может выполняться более 10 минут", 0);
    LogMessage("Пересчет данных статистики...");
    UpdateUserAccess();
    Connection->Commit();
    TZQuery query;
    query.SetConnection(Connection);
    if (!Connection->InTransaction()) Connection->StartTransaction();
    query.SetSQL("execute procedure CJ2_UPDATE_RATING(CURRENT_DATE)");
    query.ExecSQL();
    Connection->Commit();
    if (StopPending) return;
    if (!Connection->InTransaction()) Connection->StartTransaction();
    LoadStatQueries(query);
    // The definitions are kept before any statement built from them runs.
    Connection->Commit();
    // Declared before readQuery, so it is destroyed after it and the query never outlives its
    // connection.
    std::unique_ptr<TZConnection> reader = ConnectReadOnlyLike(*Connection);
    TZReadOnlyQuery readQuery;
    readQuery.SetConnection(reader.get());
    try {
      ComputeStatistics(*this, readQuery, query, Now());
    } catch (...) {
      readQuery.Close();
      RollbackOpenTransaction(*reader);
      throw;
    }
    // ComputeStatistics returns normally on a stop, so the flag is tested again here. A stopped
    // run reports no completion and leaves LastTimemark as it was.
    if (StopPending) {
      RollbackOpenTransaction(*reader);
      RollbackOpenTransaction(*Connection);
      return;
    }
    SetTaskProgress(this, Context.TaskID, "Успешно завершено", 100);
    LogMessage("Пересчет данных статистики - завершен");
    LastTimemark = Now();
  } catch (...) {
    RollbackOpenTransaction(*Connection);
    throw;
  }
  RollbackOpenTransaction(*Connection);
}

// The switches "update", "recalc" and "force" count as set when they hold any text, so "0" turns
// them on too. "update" reloads the definitions, "recalc" recomputes the values for the week, and
// "force" is handed to the output procedure.
void TStatisticsResponseTask::Execute() {
  EnsureConnected(this, Connection);
  const std::string dateText = Params ? Params->Values("date") : "";
  LogMessage("Запрос недельной статистики за дату: " + dateText);
  BeginSnapshot(*Connection);
  try {
    TDateTime date = dateText.empty() ? Now() : ISO8601ToDate(dateText);
    // Back to the Monday of its week (ISO weekday; day 0 was a Saturday).
    const int64_t day = static_cast<int64_t>(std::floor(date));
    // Subtracts whole days and keeps the time of day. Day 45000 is a Wednesday: 45000 % 7 is 4, (4
    // + 7 + 5) % 7 is 2, giving Monday 44998. The added 7 keeps the remainder positive for days
    // before day 0.
    date -= static_cast<double>(((day % 7 + 7 + 5) % 7));
    TZQuery query;
    query.SetConnection(Connection);
    if (Params && !Params->Values("update").empty()) {
      LoadStatQueries(query);
      // Makes the new definitions visible to the separate reader connection used by a
      // recalculation, then opens a fresh transaction for the rest of the request.
      Connection->Commit();
      Connection->StartTransaction();
    }
    if (Params && !Params->Values("recalc").empty()) {
      std::unique_ptr<TZConnection> reader = ConnectReadOnlyLike(*Connection);
      TZReadOnlyQuery readQuery;
      readQuery.SetConnection(reader.get());
      try {
        ComputeStatistics(*this, readQuery, query, date);
      } catch (...) {
        readQuery.Close();
        RollbackOpenTransaction(*reader);
        throw;
      }
    }
    // A recalculation commits this connection after each query it runs, so there may be no open
    // transaction left at this point.
    if (!Connection->InTransaction()) Connection->StartTransaction();
    TZReadOnlyQuery data;
    data.SetConnection(Connection);
    data.SetForwardOnly(true);
    data.SetSQL("select * from OU_EDU_STAT_OUTDATA(:DATE, :FORCE)");
    data.ParamByName("DATE").SetAsDateTime(date);
    data.ParamByName("FORCE").SetAsInteger(Params && !Params->Values("force").empty() ? 1 : 0);
    data.Open();
    Writer->OpenTag("data");
    TQuerySource source(data);
    SerializeDataset(source, *Writer);
    Writer->CloseTag("data");
    data.Close();
    EndSnapshot(*Connection, true);
  } catch (...) {
    AbandonSnapshot(*Connection);
    throw;
  }
  LogMessage("Запрос недельной статистики - завершен");
}

void InitializeStatisticsHandlerUnit() {
  RegisterContentProvider<TStatisticsUpdateTask>();
  RegisterContentProvider<TStatisticsResponseTask>();
}

}  // namespace morvanta
