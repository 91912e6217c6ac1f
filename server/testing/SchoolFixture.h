// The school database of exchange tests: testkit's "school" SQL set with
// the server's task-table preparation run once on its template, and helpers
// for the task rows, GEN and the procedures' call log.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "server/ServerDispatcherUnit.h"
#include "testkit/FirebirdFixture.h"

namespace morvanta {

// Options of a school database named `fileName` with siblings beside it,
// such as {"BLOB.FDB", "school-blob"}.
inline testkit::FirebirdOptions SchoolOptions(
    const std::string& fileName = "BASE.FDB",
    std::vector<std::pair<std::string, std::string>> siblings = {}) {
  testkit::FirebirdOptions options;
  options.sqlSet = "school";
  options.fileName = fileName;
  options.siblings = std::move(siblings);
  options.hookName = "task-table";
  options.hook = [](TZConnection& c) {
    TZReadOnlyQuery q;
    q.SetConnection(&c);
    EnsureTaskTableObjects(q);
    q.Close();
  };
  return options;
}

// Runs a statement (autocommit unless a transaction is open).
inline void SchoolExec(TZConnection& c, const std::string& sql) {
  TZQuery q;
  q.SetConnection(&c);
  q.SetSQL(sql);
  q.ExecSQL();
}

// Adds an enabled task row that never runs by its timing; returns its id.
inline int64_t AddTaskRow(TZConnection& c, const std::string& reference,
                          const std::string& params = "", const std::string& name = "") {
  TZQuery q;
  q.SetConnection(&c);
  q.SetSQL(
      "insert into DC_TASKS (TASK_NAME, TASK_REF, TASK_TIMING, TASK_ENABLED, TASK_METHOD, "
      "TASKPARAMS) values (:N, :R, '0 0 1 1 *', 1, 'get', :P) returning ID");
  q.ParamByName("N").SetAsString(name.empty() ? reference : name);
  q.ParamByName("R").SetAsString(reference);
  if (params.empty())
    q.ParamByName("P").Clear();
  else
    q.ParamByName("P").SetAsString(params);
  q.Open();
  return q.Fields(0).AsInt64();
}

// Sets the installation's GEN row (one row).
inline void SetGen(TZConnection& c, int64_t gen, int64_t multiplier = 1000000) {
  SchoolExec(c, "delete from GEN");
  TZQuery q;
  q.SetConnection(&c);
  q.SetSQL("insert into GEN (GEN, MULTIPLIER) values (:G, :M)");
  q.ParamByName("G").SetAsInt64(gen);
  q.ParamByName("M").SetAsInt64(multiplier);
  q.ExecSQL();
}

// Rows a (PATH, VALUE) procedure returns, fed from FX_ROWS in the given
// order: a null path and an empty value are written as NULL (a row with a
// NULL value opens a new element of its path).
inline void AddFxRows(TZConnection& c, const std::string& proc,
                      const std::vector<std::pair<const char*, std::string>>& rows) {
  TZQuery q;
  q.SetConnection(&c);
  q.SetSQL("insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values (:P, :S, :PATH, :V)");
  int seq = 0;
  for (auto& [path, value] : rows) {
    q.ParamByName("P").SetAsString(proc);
    q.ParamByName("S").SetAsInteger(++seq);
    q.ParamByName("PATH").SetAsString(path ? path : "");
    if (!path) q.ParamByName("PATH").Clear();
    q.ParamByName("V").SetAsString(value);
    if (value.empty()) q.ParamByName("V").Clear();
    q.ExecSQL();
  }
}

struct CallLogRow {
  std::string proc;
  std::string args;
  bool operator==(const CallLogRow& o) const { return proc == o.proc && args == o.args; }
};

// CALL_LOG in call order, of one procedure when `proc` is given.
inline std::vector<CallLogRow> CallLog(TZConnection& c, const std::string& proc = "") {
  TZQuery q;
  q.SetConnection(&c);
  q.SetSQL(proc.empty() ? "select PROC_NAME, ARGS from CALL_LOG order by ID"
                        : "select PROC_NAME, ARGS from CALL_LOG where PROC_NAME = :P order by ID");
  if (!proc.empty()) q.ParamByName("P").SetAsString(proc);
  q.Open();
  std::vector<CallLogRow> rows;
  for (; !q.Eof(); q.Next()) rows.push_back({q.Fields(0).AsString(), q.Fields(1).AsString()});
  return rows;
}

}  // namespace morvanta
