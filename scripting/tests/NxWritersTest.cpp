// The writer class as scripts use it: events, the grid description from
// request parameters and a database query, the heartbeat, saving.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/script/ScriptEngine.h"
#include "scripting/NativeXmlLib.h"
#include "scripting/NativeXmlUnit.h"
#include "scripting/NxDatabase.h"
#include "scripting/NxObjects.h"
#include "server/DataTasks.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// A script body with the globals Writer (a memory writer over doc), Params
// and, when given, Db; what it printed or "error: " + the uncaught error.
struct WriterRun {
  // Each run owns its library object, document and writer, so grid state from one script cannot
  // leak into another run in the same test.
  TdwsNativeXmlLib lib;
  TXmlDocument doc;
  // The writer is given a pointer to doc, so doc has to be declared first; members are also
  // destroyed in reverse order, which ends the writer before its document.
  TXmlMemoryWriter2 writer{&doc};
  TStringList params;
  // When this stays null the global Db is still declared and bound, and the script sees nil.
  TZConnection* db = nullptr;

  // Bodies are bare statements and the entry point called is DoIt. Text returned with the prefix
  // "compile: " means that nothing ran. With other given, the script writes through that writer
  // and doc is not touched.
  std::string Run(std::string_view body, TXmlCustomWriter* other = nullptr) {
    ds::CompileOptions options;
    options.units = {NativeXmlUnit()};
    options.prologue =
        "var Writer: TXmlCustomWriter; var Params: TStringList; var Db: TZConnection; ";
    ds::CompileResult compiled = ds::compileScript(body, options);
    if (!compiled.ok()) return "compile: " + compiled.messages.at(0).text();
    std::string out;
    // The wrappers are declared ahead of the execution and bound as Borrowed: they must outlive
    // ex, which does not own them.
    NxWriter writerObject(other ? *other : writer);
    NxStrings paramsObject(params);
    std::unique_ptr<NxConnection> dbObject;
    if (db) dbObject = std::make_unique<NxConnection>(*db);
    // Output is appended as it is printed, so text printed before an uncaught error remains in
    // front of "error: ".
    ds::Execution ex(*compiled.program->code, [&](std::u16string_view s) { out += ds::toUtf8(s); });
    ex.setLibrary(*options.units[0], &lib);
    ex.setObject("Writer", &writerObject, ds::Ownership::Borrowed);
    ex.setObject("Params", &paramsObject, ds::Ownership::Borrowed);
    ex.setObject("Db", dbObject.get(), ds::Ownership::Borrowed);
    try {
      // Only script errors turn into text; any other C++ exception leaves Run and fails the test.
      ex.call("DoIt");
    } catch (const ds::ScriptError& e) {
      out += "error: " + std::string(e.what());
    }
    return out;
  }
};

constexpr const char* kColumns =
    "Writer.GridIdColumn('id', Params);\n"
    "Writer.GridGenericColumn('name', 'text', 'Имя', 'p.NAME', '', 120, True);\n"
    "Writer.GridGenericColumn('age', 'int', 'Возраст', '', '', 0, False, True);\n"
    "Writer.GridColumnAltName('age', 'p.AGE2');\n"
    "Writer.GridEndColumns;\n";

TEST(NxWriters, GridFromRequestParametersByteForByte) {
  WriterRun run;
  // The name value is percent-encoded and contains a quote, which shows up neither in the SQL text
  // nor in the filter attribute. No cls column is declared, so the cls entry leaves no trace in
  // the results.
  run.params.Add("filter=name:%D0%B8%D0%B2'a,age:>=18,cls:*");
  run.params.Add("sorted=age:DESC");
  // Passing True puts "and " in front, for appending to an existing condition. Text columns
  // compare in upper case with like, while age keeps the operator from the request: ">=18" becomes
  // "age >= 18". Assigning '' to the name filter removes just that condition.
  EXPECT_EQ(run.Run(std::string(kColumns) +
                    "Print(Writer.GridFilterText + ' | ' + Writer.GridFilterText(True) + ' | ' + "
                    "Writer.GridSortOrder + ' | ' + Writer.GridFilterValue['name']);\n"
                    "Writer.GridFilterValue['name'] := '';\n"
                    "Print(' | ' + Writer.GridFilterText);"),
            "UPPER(p.NAME) like '%ИВA%' and (age >= 18 or p.AGE2 >= 18) | and UPPER(p.NAME) "
            "like '%ИВA%' and (age >= 18 or p.AGE2 >= 18) | age desc | ивa | (age >= 18 or "
            "p.AGE2 >= 18)");
  // The name column still carries its filter although the script cleared it, because the element
  // was written before the assignment ran. Width 120 is written as "120.00" and width 0 as an
  // empty attribute; the last True of the age column gives ftype "none".
  EXPECT_EQ(run.doc.SaveToString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<columns json:array=\"1\"><column field=\"id\" caption=\"\" key=\"1\"/>"
            "<column field=\"name\" caption=\"Имя\" type=\"text\" key=\"0\" main=\"1\" "
            "width=\"120.00\" filter=\"ивa\"/>"
            "<column field=\"age\" caption=\"Возраст\" type=\"int\" key=\"0\" ftype=\"none\" "
            "width=\"\" filter=\"&gt;=18\" sorted=\"desc\"/></columns>");

  // Out of order and twice: the Part's refusals, caught by the script.
  WriterRun bad;
  // Nil parameters are accepted and mean no filter at all, for which the filter text is the
  // neutral "1 = 1", so a query built around it stays valid.
  EXPECT_EQ(bad.Run("try Writer.GridSortOrder except on E: Exception do Print(E.Message) end;\n"
                    "Writer.GridIdColumn('id', nil);\n"
                    "try Writer.GridIdColumn('id', nil) except on E: Exception do "
                    "Print('|twice') end;\n"
                    "try Writer.GridFilterValue['x'] := '1' except on E: Exception do "
                    "Print('|' + E.Message) end;\n"
                    "Print('|' + Writer.GridFilterText);"),
            "Не объявлена структура столбцов таблицы|twice|Недекларированное поле x|1 = 1");
}

TEST(NxWriters, DropDownValuesComeFromTheQuery) {
  testkit::FirebirdFixture fb;
  auto db = fb.Connect();
  WriterRun run;
  run.db = db.get();
  run.params.Add("filter=cls:2");
  // The condition uses c.ID, the fifth argument, rather than the display expression c.NAME, since
  // the request carries the id of the chosen list row. Quotes inside the SQL are doubled because
  // the query is itself a script string literal.
  EXPECT_EQ(run.Run("Writer.GridIdColumn('id', Params);\n"
                    "Writer.GridDropDownColumn('cls', 'dropdown', 'Класс', 'c.NAME', 'c.ID', Db, "
                    "'select 1, ''1А'' from rdb$database union all select 2, ''<2Б>'' from "
                    "rdb$database', 80);\n"
                    "Writer.GridEndColumns; Print(Writer.GridFilterText);"),
            "c.ID = 2");
  // The first query column becomes id and the second value, with markup characters escaped. The
  // request names no sorting, yet cls comes out as "asc".
  EXPECT_EQ(run.doc.SaveToString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<columns json:array=\"1\"><column field=\"id\" caption=\"\" key=\"1\"/>"
            "<column field=\"cls\" caption=\"Класс\" type=\"dropdown\" ftype=\"dropdown\" "
            "key=\"0\" width=\"80.00\" filter=\"2\" sorted=\"asc\"><list json:array=\"1\">"
            "<r><id>1</id><value>1А</value></r><r><id>2</id><value>&lt;2Б&gt;</value></r>"
            "</list></column></columns>");

  // A connection lost since its last use is restored once, as for every script query.
  fb.KillAttachment(*db);
  // A new run is needed because a second GridIdColumn on a grid already begun is refused.
  WriterRun again;
  again.db = db.get();
  EXPECT_EQ(again.Run("Writer.GridIdColumn('id', nil);\n"
                      "Writer.GridDropDownColumn('cls', 'dropdown', '', '', '', Db, 'select 7, "
                      "''7В'' from rdb$database', 0);"),
            "");
  // The script leaves the columns open, so only the fetched row is looked for, not the whole
  // document.
  EXPECT_NE(again.doc.SaveToString().find("<r><id>7</id><value>7В</value></r>"), std::string::npos)
      << again.doc.SaveToString();

  // A failing query and a missing connection reach the script as errors.
  WriterRun failing;
  failing.db = db.get();
  // The database's own message is not compared, only that the script could catch it. The nil
  // connection is then refused by parameter name, in the same grid that has just seen a failed
  // query.
  EXPECT_EQ(failing.Run("Writer.GridIdColumn('id', nil);\n"
                        "try Writer.GridDropDownColumn('x', 'dropdown', '', '', '', Db, 'select * "
                        "from NO_SUCH_TABLE', 0) except on E: Exception do Print('failed') end;\n"
                        "try Writer.GridDropDownColumn('y', 'dropdown', '', '', '', nil, 'select "
                        "1, 2 from rdb$database', 0) except on E: Exception do Print('|' + "
                        "E.Message) end;"),
            "failed|Не назначен параметр AConnection: TZConnection");
}

TEST(NxWriters, EventsHeartbeatAndSaving) {
  // Tasks and modules are process-wide, so they are reset before the test and again once the
  // heartbeat has been checked.
  TEST_ResetTasks();
  {
    // The block limits the lock to filling the lists; it is released before the script runs.
    std::lock_guard<TCriticalSection> lock(TaskListLock());
    // The part after "=" is split at commas into the name, version and size of the module element;
    // the key 0 is not written.
    InstalledModules().Add("0=Morvanta,1.2.3.4,100");
    TMorvantaTask& task = TaskList().Add();
    task.ID = 9;
    task.Name = "Выгрузка";
    task.TaskRef = "app.x:svc";
  }
  testkit::TempDir dir;
  WriterRun run;
  // WriteHeartBeatData leaves the connection element open. That lets the script add its own extra
  // element, and obliges it to close connection before saving.
  EXPECT_EQ(run.Run("Writer.WriteHeartBeatData; Writer.OpenTag('extra'); "
                    "Writer.WriteAttribute('a', '<&>'); Writer.WriteValue('v\"'); "
                    "Writer.CloseTag('extra'); Writer.CloseTag('connection'); "
                    "Writer.SaveToFile('" +
                    dir.File("saved.xml") + "');"),
            "");
  // Fields the task was not given appear with their defaults; a zero date is written as
  // 1899-12-30, the origin of the date type.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<connection><apps><module name=\"Morvanta\" version=\"1.2.3.4\" size=\"100\"/></apps>"
      "<tasks><task id=\"9\" name=\"Выгрузка\" service=\"app.x:svc\" enabled=\"0\" status=\"\" "
      "state=\"0\" lastaction=\"1899-12-30T00:00:00\" lasttm=\"1899-12-30T00:00:00\"/></tasks>"
      "<extra a=\"&lt;&amp;&gt;\">v&quot;</extra></connection>";
  EXPECT_EQ(run.doc.SaveToString(), expected);
  EXPECT_EQ(dir.Read("saved.xml"), expected);
  TEST_ResetTasks();

  // Another writer saves nothing; a state error of the writer reaches the script.
  TMemoryStream stream;
  TXmlWriter text(&stream);
  WriterRun other;
  // SaveToFile on this writer returns without an error and creates no file. WriteAttribute fails
  // as no tag is open; only the first five characters of its message are compared.
  EXPECT_EQ(other.Run("Writer.SaveToFile('" + dir.File("none.xml") +
                          "'); try Writer.WriteAttribute('a', 'b') except on E: Exception do "
                          "Print(Copy(E.Message, 1, 5)) end;",
                      &text),
            "XML: ");
  EXPECT_FALSE(dir.Exists("none.xml"));
}

}  // namespace
}  // namespace morvanta
