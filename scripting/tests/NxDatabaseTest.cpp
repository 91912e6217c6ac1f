// The database classes as scripts use them, against a real Firebird database: the script's
// global Connection is a connection the test lends, as the runner lends the request's.
#include "scripting/NxDatabase.h"

#include <gtest/gtest.h>

#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/script/ScriptEngine.h"
#include "scripting/NativeXmlLib.h"
#include "scripting/NativeXmlUnit.h"
#include "scripting/NxObjects.h"
#include "testkit/DbQueries.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// SetSQL(Query, Text): the query's whole text, as scripts set it through its SQL list.
std::shared_ptr<const ds::UnitModel> TestUnit() {
  static const auto unit = [] {
    ds::UnitBuilder u("DbTest");
    u.function("SetSQL")
        .objectParam("Q", "TObject")
        .param("Text", ds::BaseType::String)
        .handler([](ds::CallInfo& ci) {
          auto* q = ci.object<NxQuery>(0);
          if (!q) throw Exception("no query");
          q->query().SetSQL(ci.str(1));
        });
    return std::move(u).build();
  }();
  return unit;
}

class NxDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    conn_ = db_.Connect();
    conn_->ExecuteDirect(
        "create table T (ID integer not null primary key, SI smallint, BI bigint, "
        "DP double precision, NM numeric(15,2), D date, TM time, TS timestamp, B boolean, "
        "VC varchar(40), MEMO blob sub_type text, BIN blob sub_type binary)");
  }
  // The journal must not outlive the folder (it would make it again).
  void TearDown() override { TEST_ResetLog(""); }

  // Runs a script body; returns what it printed, then the message of an error that ended it.
  std::string Run(const std::string& body) {
    ds::CompileOptions opt;
    opt.units = {NativeXmlUnit(), TestUnit()};
    opt.prologue = "var Connection: TZConnection;";
    auto c = ds::compileScript(body, opt);
    if (!c.ok()) return "compile: " + c.messages[0].text();
    std::string out;
    ds::Execution ex(*c.program->code, [&](std::u16string_view s) { out += ds::toUtf8(s); });
    ex.setLibrary(*opt.units[0], &lib_);
    NxConnection lent(*conn_);
    ex.setObject("Connection", &lent, ds::Ownership::Borrowed);
    try {
      ex.call("DoIt");
    } catch (const ds::ScriptError& e) {
      return out + "error: " + e.message();
    }
    return out;
  }
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_;
  std::unique_ptr<TZConnection> conn_;
  TdwsNativeXmlLib lib_;
};

// Every column type written through parameters and read back through fields, with the class
// names and type codes scripts see, and a row of NULLs.
TEST_F(NxDatabaseTest, EachTypeRoundTripsThroughParametersAndFields) {
  const std::string out = Run(R"(
    var q := TZQuery.Create;
    q.Connection := Connection;
    SetSQL(q, 'insert into T values (:ID, :SI, :BI, :DP, :NM, :D, :TM, :TS, :B, :VC, :MEMO, :BIN)');
    q.ParamByName('id').AsInteger := 1;
    q.Params[1].AsInteger := -7;
    q.ParamByName('BI').AsLargeInt := 9007199254740993;
    q.ParamByName('DP').AsFloat := 2.5;
    q.ParamByName('NM').AsString := '12.34';
    var moment := EncodeDateTime(2024, 5, 10, 14, 30, 15, 0);
    q.ParamByName('D').AsDate := moment;
    q.ParamByName('TM').AsTime := moment;
    q.ParamByName('TS').AsDateTime := moment;
    q.ParamByName('B').AsBoolean := True;
    q.ParamByName('VC').AsString := 'Ученик';
    q.ParamByName('MEMO').AsMemo := 'строка';
    var s := TMemoryStream.Create;
    s.Write('bytes');
    q.ParamByName('BIN').LoadFromStream(s);
    s.Free;
    var i: Integer;
    for i := 0 to q.ParamCount - 1 do Print(IntToStr(q.Params[i].DataType) + ' ');
    PrintLn(q.Params[0].ClassName + ' ' + q.ParamByName('TM').Name);
    PrintLn(FormatDateTime('dd.mm.yyyy hh:nn:ss', q.ParamByName('D').AsDate) + ' ' +
            FormatDateTime('hh:nn:ss', q.ParamByName('TM').AsTime));
    q.ExecSQL;
    SetSQL(q, 'insert into T (ID) values (:ID)');
    q.ParamByName('ID').AsInteger := 2;
    q.ExecSQL;

    var r := TZReadOnlyQuery.Create;
    r.Connection := Connection;
    SetSQL(r, 'select * from T order by ID');
    r.Open;
    while not r.EOF do begin
      for i := 0 to r.FieldCount - 1 do begin
        var f := r.Fields[i];
        if f.IsNull then Print(f.FieldName + '=null ')
        else PrintLn(f.FieldName + ' ' + f.ClassName + ' ' + IntToStr(f.DataType) + ' ' + f.AsString);
      end;
      r.Next;
    end;
    PrintLn('');
    try r.First; except on E: Exception do PrintLn(E.ClassName + ': ' + E.Message); end;
    PrintLn(IntToStr(r.Fields[0].AsInteger) + ' ' + BoolToStr(r.FieldByName('SI').AsBoolean));
    r.Free;
    SetSQL(q, 'select BI, NM, TS, B, VC from T where ID = 1');
    q.Open;
    PrintLn(IntToStr(q.Fields[0].AsInteger) + ' ' + FloatToStr(q.Fields[1].AsFloat) + ' ' +
            FormatDateTime('yyyy-mm-dd hh:nn', q.Fields[2].AsDateTime) + ' ' +
            BoolToStr(q.Fields[3].AsBoolean) + ' ' + IntToStr(q.Fields[0].AsLargeInt));
    q.Fields[4].AsInteger;
  )");
  EXPECT_EQ(out,
            "3 3 25 6 24 9 10 11 5 24 39 15 TZParam TM\n"
            "10.05.2024 00:00:00 14:30:15\n"
            "ID TZIntegerField 3 1\n"
            "SI TZSmallIntField 2 -7\n"
            "BI TZInt64Field 25 9007199254740993\n"
            "DP TZDoubleField 6 2.5\n"
            "NM TZBCDField 8 12.34\n"
            "D TZDateField 9 10.05.2024\n"
            "TM TZTimeField 10 14:30:15\n"
            "TS TZDateTimeField 11 10.05.2024 14:30:15\n"
            "B TZBooleanField 5 True\n"
            "VC TZUnicodeStringField 24 Ученик\n"
            "MEMO TZUnicodeCLobField 39 строка\n"
            "BIN TZBlobField 15 bytes\n"
            "ID TZIntegerField 3 2\n"
            "SI=null BI=null DP=null NM=null D=null TM=null TS=null B=null VC=null MEMO=null "
            "BIN=null \n"
            "Exception: Operation not allowed on a unidirectional dataset\n"
            "2 False\n"
            "1 12.34 2024-05-10 14:30 True 9007199254740993\n"
            "error: 'Ученик' is not a valid integer value");
}

}  // namespace
}  // namespace morvanta
