// What the messenger chat tests share: a school database with the chat
// settings, rows for the DC_SFERUM_* / DC_MAX_* procedures, a journal in a
// folder of the test's own and the decoding of what the relays received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ContentProviderUnit.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/TestInstallation.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/HttpPeer.h"
#include "testkit/TempDir.h"

namespace morvanta::chattest {

inline constexpr const char* kToken = "vk1.a.SeCrEt-t0ken";

// "a=1&b=%20" as a map, percent-decoded ("+" stays).
inline std::map<std::string, std::string> DecodeForm(const std::string& text) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 &&
          HexDigitValue(s[i + 2]) >= 0) {
        r += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
        i += 2;
      } else {
        r += s[i];
      }
    }
    return r;
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string_view pair(text.data() + start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out[decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return out;
}

// A column value of a fixture row; nullopt is NULL.
using Cells = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct RunResult {
  std::string error;  // the task's error text; "" when the run succeeded
  TDateTime timemark = 0;
};

// A school database with the chat settings, an installation whose
// registry knows velistra.dnevnik2018 (sferum and max) and one task row of
// each service; runs go through the handler runner.
class ChatDatabase {
 public:
  ChatDatabase() : db_(SchoolOptions()), connection_(db_.Connect()) {
    inst_.dir.Write("htdocs/webservice/velistra.dnevnik2018/app.xml",
                    "<app><name>Дневник</name><services>"
                    "<service name=\"sferum\" type=\"offline\" method=\"send\" "
                    "outputformat=\"json\"/>"
                    "<service name=\"max\" type=\"offline\" method=\"send\" "
                    "outputformat=\"json\"/>"
                    "</services></app>");
    inst_.Load();
    UseFixtureDatabase(db_);
    Exec("insert into VALS (OBJ_ID, PARAM_ID, VAL) values (1, 3366, '777')");
    Exec("insert into VALS (OBJ_ID, PARAM_ID, SVAL) values (1, 9, '1027700000001')");
    Exec(std::string("insert into VALS (OBJ_ID, PARAM_ID, VAL) values (1, 3351, '") + kToken +
         "')");
    Exec("insert into LISTVALS (LISTVAL_ID, VAL) values (5, '2025-2026')");
    Exec("insert into VALL (OBJ_ID, PARAM_ID, LISTVAL_ID) values (1, 1236, 5)");
  }

  // Runs the task of reference ("velistra.dnevnik2018:sferum") as the task
  // process runs it, with its own task row, on the test's connection (a new
  // one per run costs a tenth of a second).
  RunResult Run(const TContentProviderClass& cls, const std::string& reference,
                const std::string& params, TDateTime timemark, bool runOnce) {
    int64_t& id = taskIds_[reference];
    if (id == 0) id = AddTaskRow(*connection_, reference);
    std::vector<std::string> lines;
    TStringList list;
    list.SetText(params);
    for (const std::string& line : list.Items()) lines.push_back(line);
    testing::HandlerRunner runner;
    const testing::TaskResult r = runner.RunTask({.taskRef = reference,
                                                  .cls = &cls,
                                                  .params = lines,
                                                  .taskId = id,
                                                  .lastTimemark = timemark,
                                                  .runOnce = runOnce,
                                                  .connection = connection_.get()});
    return {r.failed ? r.resultText : "", r.lastTimemark};
  }
  // LAST_TIMEMARK of the task row of reference (0 when NULL or none).
  TDateTime RowTimemark(const std::string& reference) {
    const std::string text = Value(
        "select cast(LAST_TIMEMARK as varchar(30)) from DC_TASKS "
        "where ID = " +
        std::to_string(taskIds_[reference]));
    return text.starts_with("<") ? 0
                                 : Time("select LAST_TIMEMARK from DC_TASKS where ID = " +
                                        std::to_string(taskIds_[reference]));
  }

  TZConnection& Connection() { return *connection_; }
  const testkit::FirebirdFixture& Database() const { return db_; }

  void Exec(const std::string& sql) { SchoolExec(*connection_, sql); }

  // One row of a reading procedure, after the ones added before.
  void Row(const std::string& proc, const Cells& cells) {
    std::string names = "PROC_NAME, SEQ", values = ":PROC_NAME, :SEQ";
    for (auto& [name, value] : cells) {
      names += ", " + name;
      values += ", :" + name;
    }
    TZQuery q;
    q.SetConnection(connection_.get());
    q.SetSQL("insert into FX_CHAT_ROWS (" + names + ") values (" + values + ")");
    q.ParamByName("PROC_NAME").SetAsString(proc);
    q.ParamByName("SEQ").SetAsInteger(++seq_);
    for (auto& [name, value] : cells) {
      if (value)
        q.ParamByName(name).SetAsString(*value);
      else
        q.ParamByName(name).Clear();
    }
    q.ExecSQL();
  }

  // The first value of a query, "<null>" for NULL, "<none>" without a row.
  std::string Value(const std::string& sql) {
    TZReadOnlyQuery q;
    q.SetConnection(connection_.get());
    q.SetSQL(sql);
    q.Open();
    if (q.Eof()) return "<none>";
    return q.Fields(0).IsNull() ? "<null>" : q.Fields(0).AsString();
  }
  TDateTime Time(const std::string& sql) {
    TZReadOnlyQuery q;
    q.SetConnection(connection_.get());
    q.SetSQL(sql);
    q.Open();
    return q.Fields(0).AsDateTime();
  }
  // The live value of a parameter of an object.
  std::string Param(int paramId, int64_t objId) {
    return Value("select VAL from VALS where IS_DEL = 0 and PARAM_ID = " + std::to_string(paramId) +
                 " and OBJ_ID = " + std::to_string(objId));
  }
  // VAL_ADD calls as "param;object;value".
  std::vector<std::string> ValAdds() {
    std::vector<std::string> out;
    for (auto& row : CallLog(*connection_, "VAL_ADD")) out.push_back(row.args);
    return out;
  }

  std::string Journal() const { return inst_.Journal(); }
  bool Logged(const std::string& line) const {
    return Journal().find("] " + line + "\r\n") != std::string::npos;
  }
  // Starts a new journal file.
  void ResetJournal() {
    TEST_ResetLog(inst_.dir.Path() + "/");
    LogMessage("--");
  }

 private:
  testing::TestInstallation inst_;  // first: it takes the journal
  testkit::FirebirdFixture db_;
  std::unique_ptr<TZConnection> connection_;
  std::map<std::string, int64_t> taskIds_;
  int seq_ = 0;
};

// The requests a peer received at one path.
inline std::vector<testkit::HttpRequest> RequestsTo(const testkit::HttpPeer& peer,
                                                    const std::string& path) {
  std::vector<testkit::HttpRequest> out;
  for (auto& r : peer.Requests())
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace morvanta::chattest
