// Address register lookups through the built server: requests and the JSON
// replies the web clients get, from the BIN.FDB beside the school database;
// and the database the handler chooses (fias_db, BIN.FDB, the same one).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exchanges/portals/FiasHandler.h"
#include "platform/db/ZConnection.h"
#include "platform/http/HttpClient.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"
#include "server/testing/BuiltServer.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/TestInstallation.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/PostgresCluster.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

// The cases share one running server and go through its real HTTP route. Each reply body is
// compared as a whole string, so key order, the spacing after colons and the row order are all
// part of what the web clients rely on.
TEST(FiasServer, LookupsAnswerTheAddressRegister) {
  // BIN.FDB is made from the school-bin data next to BASE.FDB. The fixture is declared before the
  // server, so it is destroyed after it and the databases outlast the process that reads them.
  testkit::FirebirdFixture db(SchoolOptions("BASE.FDB", {{"BIN.FDB", "school-bin"}}));
  SetGen(*db.Connect(), 4);
  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  // The portal pages are laid over the server's own htdocs before it starts. Without
  // overwrite_existing the copy would throw on the first file that both trees have.
  fs::copy(MORVANTA_PORTAL_HTDOCS, server.dir.File("htdocs"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_TRUE(server.Start(db));

  struct Case {
    // The part after "action=list&", already percent-encoded because it goes into the URL as it
    // stands: %D1%81%D0%B0%D0%B4 is "сад" and must find "Садовая" despite the capital, %27 is the
    // apostrophe and %25 the percent sign.
    std::string query;
    int status;
    // The exact reply. Rows come in text order: house 15 stands before house 3, and "(Восточный)
    // Садовая" leads the streets because a bracket sorts before the letters.
    std::string body;
  };
  // Object lists, the street list with and without the streets one level
  // down, lower-case Cyrillic, an apostrophe and "%" in the query (bound,
  // so only LIKE's own wildcard), an absent parent id (nothing matches),
  // house lists and single houses (liter and corpus upper-cased, an unknown
  // house giving empty codes), and a content type in another case.
  const std::vector<Case> cases = {
      {"contentType=region", 200,
       "[{\"name\": \"Московская\",\"abbrev\": \"Область\",\"id\": \"r-moscow\",\"title\": "
       "\"обл\"},{\"name\": \"Тверская\",\"abbrev\": \"Область\",\"id\": \"r-tver\",\"title\": "
       "\"обл\"}]"},
      {"contentType=region&query=%D1%82%D0%B2%D0%B5%D1%80", 200,
       "[{\"name\": \"Тверская\",\"abbrev\": \"Область\",\"id\": \"r-tver\",\"title\": \"обл\"}]"},
      {"contentType=area&regionId=r-moscow", 200,
       "[{\"name\": \"Истринский\",\"abbrev\": \"Район\",\"id\": \"a-istra\",\"title\": "
       "\"р-н\"},{\"name\": \"Одинцовский\",\"abbrev\": \"Район\",\"id\": \"a-odin\",\"title\": "
       "\"р-н\"}]"},
      {"contentType=area", 200, "[]"},
      {"contentType=city&areaId=a-odin", 200,
       "[{\"name\": \"Одинцово\",\"abbrev\": \"Город\",\"id\": \"c-odin\",\"title\": \"г\"}]"},
      {"contentType=settlement&regionId=r-moscow&areaId=a-odin", 200,
       "[{\"name\": \"Немчиновка\",\"abbrev\": \"Поселок\",\"id\": \"s-nem\",\"title\": \"п\"}]"},
      {"contentType=street&cityId=c-odin", 200,
       "[{\"name\": \"(Восточный) Садовая\",\"abbrev\": \"Улица\",\"id\": \"st-sad\",\"title\": "
       "\"ул\",\"code\": \"143005\"},{\"name\": \"Жуков\",\"abbrev\": \"Переулок\",\"id\": "
       "\"st-zhuk\",\"title\": \"пер\",\"code\": \"143003\"},{\"name\": \"Ленина\",\"abbrev\": "
       "\"Улица\",\"id\": \"st-lenin\",\"title\": \"ул\",\"code\": \"143000\"},{\"name\": "
       "\"Молодёжная\",\"abbrev\": \"Улица\",\"id\": \"st-molod\",\"title\": \"ул\",\"code\": "
       "\"143002\"},{\"name\": \"Ореховая д'Арк\",\"abbrev\": \"Улица\",\"id\": "
       "\"st-oreh\",\"title\": \"ул\",\"code\": \"143006\"}]"},
      {"contentType=street&cityId=c-odin&deep=0", 200,
       "[{\"name\": \"Жуков\",\"abbrev\": \"Переулок\",\"id\": \"st-zhuk\",\"title\": "
       "\"пер\",\"code\": \"143003\"},{\"name\": \"Ленина\",\"abbrev\": \"Улица\",\"id\": "
       "\"st-lenin\",\"title\": \"ул\",\"code\": \"143000\"},{\"name\": \"Молодёжная\",\"abbrev\": "
       "\"Улица\",\"id\": \"st-molod\",\"title\": \"ул\",\"code\": \"143002\"},{\"name\": "
       "\"Ореховая д'Арк\",\"abbrev\": \"Улица\",\"id\": \"st-oreh\",\"title\": \"ул\",\"code\": "
       "\"143006\"}]"},
      {"contentType=street&cityId=c-odin&query=%D1%81%D0%B0%D0%B4", 200,
       "[{\"name\": \"(Восточный) Садовая\",\"abbrev\": \"Улица\",\"id\": \"st-sad\",\"title\": "
       "\"ул\",\"code\": \"143005\"}]"},
      {"contentType=street&cityId=c-odin&query=%27", 200,
       "[{\"name\": \"Ореховая д'Арк\",\"abbrev\": \"Улица\",\"id\": \"st-oreh\",\"title\": "
       "\"ул\",\"code\": \"143006\"}]"},
      {"contentType=street&cityId=c-odin&query=%25", 200,
       "[{\"name\": \"(Восточный) Садовая\",\"abbrev\": \"Улица\",\"id\": \"st-sad\",\"title\": "
       "\"ул\",\"code\": \"143005\"},{\"name\": \"Жуков\",\"abbrev\": \"Переулок\",\"id\": "
       "\"st-zhuk\",\"title\": \"пер\",\"code\": \"143003\"},{\"name\": \"Ленина\",\"abbrev\": "
       "\"Улица\",\"id\": \"st-lenin\",\"title\": \"ул\",\"code\": \"143000\"},{\"name\": "
       "\"Молодёжная\",\"abbrev\": \"Улица\",\"id\": \"st-molod\",\"title\": \"ул\",\"code\": "
       "\"143002\"},{\"name\": \"Ореховая д'Арк\",\"abbrev\": \"Улица\",\"id\": "
       "\"st-oreh\",\"title\": \"ул\",\"code\": \"143006\"}]"},
      {"contentType=houselist&streetId=st-lenin", 200,
       "[{\"id\": \"h-1\",\"okatd\": \"46755000\",\"postcode\": \"143000\",\"housenum\": "
       "\"1\",\"liter\": \"\",\"corp\": \"\"},{\"id\": \"h-1k2\",\"okatd\": "
       "\"46755000\",\"postcode\": \"143000\",\"housenum\": \"1\",\"liter\": \"\",\"corp\": "
       "\"2\"},{\"id\": \"h-15\",\"okatd\": \"46755000\",\"postcode\": \"143001\",\"housenum\": "
       "\"15\",\"liter\": \"\",\"corp\": \"\"},{\"id\": \"h-3a\",\"okatd\": "
       "\"46755000\",\"postcode\": \"143001\",\"housenum\": \"3\",\"liter\": \"А\",\"corp\": "
       "\"\"}]"},
      {"contentType=houselist&streetId=st-lenin&query=1", 200,
       "[{\"id\": \"h-1\",\"okatd\": \"46755000\",\"postcode\": \"143000\",\"housenum\": "
       "\"1\",\"liter\": \"\",\"corp\": \"\"},{\"id\": \"h-1k2\",\"okatd\": "
       "\"46755000\",\"postcode\": \"143000\",\"housenum\": \"1\",\"liter\": \"\",\"corp\": "
       "\"2\"},{\"id\": \"h-15\",\"okatd\": \"46755000\",\"postcode\": \"143001\",\"housenum\": "
       "\"15\",\"liter\": \"\",\"corp\": \"\"}]"},
      {"contentType=house&houseId=h-3a", 200,
       "{\"code\": \"143001\",\"okatd\": \"46755000\",\"houseId\": \"h-3a\"}"},
      {"contentType=house&houseId=nothing", 200,
       "{\"code\": \"\",\"okatd\": \"\",\"houseId\": \"\"}"},
      {"contentType=house&streetId=st-lenin&house=3&liter=%D0%B0", 200,
       "{\"code\": \"143001\",\"okatd\": \"46755000\",\"houseId\": \"h-3a\"}"},
      {"contentType=house&streetId=st-lenin&house=1&corp=2", 200,
       "{\"code\": \"143000\",\"okatd\": \"46755000\",\"houseId\": \"h-1k2\"}"},
      {"contentType=Region", 500,
       "{\"errorno\":\"500\",\"text\":\"Неизвестный код уровня деления (Region)\"}"},
  };
  for (const Case& c : cases) {
    // Names the query in a failure message. The checks below are EXPECTs, so one wrong reply
    // doesn't hide the results of the cases after it.
    SCOPED_TRACE(c.query);
    const THttpResponse r =
        server.Ask("GET", "/webservice/app.address/execute?action=list&" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// The address database: fias_db when set, else BIN.FDB beside a BASE.FDB,
// else the handler's own database.
TEST(FiasServer, TheAddressDatabaseIsChosenByTheSettingAndTheMainName) {
  testing::TestInstallation inst;
  fs::copy(MORVANTA_PORTAL_HTDOCS, inst.dir.File("htdocs"), fs::copy_options::recursive);
  inst.Load();
  testkit::FirebirdFixture db(SchoolOptions("BASE.FDB", {{"BIN.FDB", "school-bin"}}));
  // The main file here is not called BASE.FDB and its neighbour is not BIN.FDB, so ADDR.FDB can be
  // reached only through the setting.
  testkit::FirebirdFixture other(SchoolOptions("MAIN.FDB", {{"ADDR.FDB", "school-bin"}}));
  // The setting outlives this test, so it is put back on the last line. Only EXPECT checks stand
  // in between; an ASSERT would return early and leave the changed value to later tests.
  const std::string saved = Settings().FiasDatabase;
  // Runs one region lookup directly on the handler, with no HTTP server. The main database and the
  // setting are changed first and a new runner is made for each call, so no runner is carried over
  // from the previous choice.
  auto lookup = [&](const testkit::FirebirdFixture& main, const std::string& fias) {
    UseFixtureDatabase(main);
    MutableSettings().FiasDatabase = fias;
    testing::HandlerRunner runner;
    return runner.RunRequest(
        {.cls = &ContentProviderClass<TFIASTask>(), .params = {"contentType=region"}});
  };
  const testing::RequestResult bin = lookup(db, "");
  EXPECT_EQ(bin.error, "");
  EXPECT_NE(bin.body.find("Тверская"), std::string::npos) << bin.body;
  EXPECT_NE(inst.Journal().find("База данных ФИАС: " + db.SiblingPath("BIN.FDB")),
            std::string::npos);
  const testing::RequestResult configured = lookup(other, other.SiblingPath("ADDR.FDB"));
  EXPECT_EQ(configured.error, "");
  EXPECT_NE(configured.body.find("Тверская"), std::string::npos);
  // With no setting and a main file other than BASE.FDB, the handler falls back to MAIN.FDB, which
  // has no address tables. The error naming GAR_OBJECTS is therefore the expected outcome and
  // proves the fallback.
  const testing::RequestResult same = lookup(other, "");
  EXPECT_NE(same.error.find("GAR_OBJECTS"), std::string::npos) << same.error;
  EXPECT_NE(inst.Journal().find("База данных ФИАС: " + other.DatabasePath()), std::string::npos);
  MutableSettings().FiasDatabase = saved;
}

// A street list with the streets one level down stops at 100 rows in all,
// the first 100 by name, not 100 of each part in no particular order.
TEST(FiasServer, DeepStreetListsAreTheFirstHundredOfTheWhole) {
  testing::TestInstallation inst;
  fs::copy(MORVANTA_PORTAL_HTDOCS, inst.dir.File("htdocs"), fs::copy_options::recursive);
  inst.Load();
  testkit::FirebirdFixture db(SchoolOptions("BASE.FDB", {{"BIN.FDB", "school-bin"}}));
  {
    auto fias = testkit::FirebirdFixture::Connect(db.SiblingPath("BIN.FDB"));
    // Parent 20 is the city c-odin and gets 110 streets; parent 31 is the district one level down
    // and gets 30. The numbers are padded to three digits so that text order equals number order:
    // "Новая 007" comes before "Новая 010".
    fias->ExecuteDirect(
        "execute block as declare i integer = 0; begin\n"
        "  while (i < 110) do begin\n"
        "    insert into GAR_OBJECTS values (1000 + :i, 20, 'st-n' || :i,\n"
        "      'Новая ' || lpad(:i, 3, '0'), 'ул', 7, '143100');\n"
        "    if (i < 30) then insert into GAR_OBJECTS values (2000 + :i, 31, 'st-d' || :i,\n"
        "      'Дальняя ' || lpad(:i, 3, '0'), 'ул', 7, '143200');\n"
        "    i = i + 1;\n"
        "  end\n"
        "end");
  }
  // 31 streets of the district sort first, then Жуков, Ленина and
  // Молодёжная, then 66 of the 110 new ones; Ореховая is past the cap.
  auto numbered = [](const std::string& name, int i) {
    const std::string digits = std::to_string(i);
    return name + std::string(3 - digits.size(), '0') + digits;
  };
  std::vector<std::string> expected;
  // The district's streets are stored without the bracketed prefix; the reply adds it, and the
  // sorting must take it into account.
  for (int i = 0; i < 30; ++i) expected.push_back(numbered("(Восточный) Дальняя ", i));
  expected.insert(expected.end(), {"(Восточный) Садовая", "Жуков", "Ленина", "Молодёжная"});
  // The 30 district streets and the four before this line leave 100 - 34 = 66 places, so the last
  // name expected is "Новая 065".
  for (int i = 0; i < 66; ++i) expected.push_back(numbered("Новая ", i));

  UseFixtureDatabase(db);
  const std::string saved = Settings().FiasDatabase;
  // An empty setting makes the handler take the BIN.FDB beside BASE.FDB, the file just filled.
  MutableSettings().FiasDatabase = "";
  testing::HandlerRunner runner;
  // No "deep" parameter is given, so the streets one level down are included.
  const testing::RequestResult streets =
      runner.RunRequest({.cls = &ContentProviderClass<TFIASTask>(),
                         .params = {"contentType=street", "cityId=c-odin"}});
  // Put back before the ASSERT below, which would leave the test at once if the lookup had failed.
  MutableSettings().FiasDatabase = saved;
  ASSERT_EQ(streets.error, "");
  std::vector<std::string> names;
  // Must match the reply's spacing exactly, with one space after the colon; otherwise no names are
  // found.
  const std::string key = "\"name\": \"";
  for (size_t at = streets.body.find(key); at != std::string::npos;
       at = streets.body.find(key, at + 1)) {
    // The name runs from just after the key to the next quote, so this works only for names
    // without an escaped quote, as all the names here are.
    const size_t from = at + key.size();
    names.push_back(streets.body.substr(from, streets.body.find('"', from) - from));
  }
  // Comparing the vectors checks the number of rows, their order and the names at once.
  EXPECT_EQ(names, expected);
}

// On another database server the addresses come from its database "fias",
// and every object list, the regions too, stops at 100 rows.
TEST(FiasServer, OtherServersReadTheFiasDatabaseAtMostAHundredRows) {
  testkit::PostgresCluster* cluster = testkit::PostgresCluster::Get();
  if (!cluster) GTEST_SKIP() << "PostgreSQL 15 is not installed or cannot run here";
  // The database has to exist before the connection below can open it. PostgreSQL refuses this
  // command when the name is already taken.
  cluster->Connect()->ExecuteDirect("create database fias");
  {
    TZConnection fias;
    cluster->Configure(fias);
    // Set after Configure and before Connect, so that this connection opens the new database
    // whatever name Configure left there.
    fias.Database = "fias";
    fias.Connect();
    std::string sql = testkit::ReadFile(MORVANTA_GAR_SQL);
    // Splits the script at each semicolon that ends a line and runs the pieces one by one. A
    // semicolon inside a line doesn't split, and text after the last separator is not run. Moving
    // on by 2 skips the semicolon and the line break.
    for (size_t from = 0, end; (end = sql.find(";\n", from)) != std::string::npos; from = end + 2) {
      std::string statement = sql.substr(from, end - from);
      if (statement.find_first_not_of(" \n") == std::string::npos) continue;
      // A piece can carry line breaks or other text ahead of its last word, so the end is tested
      // rather than the whole. The test is case-sensitive.
      if (statement.ends_with("commit")) continue;
      fias.ExecuteDirect(statement);
    }
    // 120 streets directly in the city c-odin, enough to pass the cap without the level below.
    fias.ExecuteDirect(
        "insert into GAR_OBJECTS select 1000 + i, 20, 'st-' || i, 'Новая ' || i, 'ул', 7, "
        "'143100' from generate_series(1, 120) i");
    // 110 regions, with no parent and level 1. Their ids start at 2000, clear of the streets' 1001
    // to 1120.
    for (int i = 0; i < 110; ++i) {
      fias.ExecuteDirect("insert into GAR_OBJECTS values (" + std::to_string(2000 + i) +
                         ", null, 'r-" + std::to_string(i) + "', 'Регион " + std::to_string(i) +
                         "', 'обл', 1, null)");
    }
  }
  testing::TestInstallation inst;
  fs::copy(MORVANTA_PORTAL_HTDOCS, inst.dir.File("htdocs"), fs::copy_options::recursive);
  inst.Load();
  // A full copy, since several connection fields change below; s refers to the live settings, not
  // to this copy.
  const TServerSettings saved = Settings();
  TServerSettings& s = MutableSettings();
  s.DatabaseDriver = "postgresql";
  s.DatabaseHost = "127.0.0.1";
  s.DatabasePort = cluster->Port();
  s.DatabaseUser = "postgres";
  s.DatabasePassword.clear();
  s.DatabaseName = "postgres";
  // Comes after the fields are set, so that the handler's connections are opened with them and not
  // kept from an earlier test.
  TEST_ResetDatabasePool();
  // Counts rows by their "id" key, quotes included, so that a key such as "houseId" would not
  // match.
  auto count = [](const std::string& body) {
    size_t n = 0;
    for (size_t at = body.find("\"id\""); at != std::string::npos; at = body.find("\"id\"", at + 1))
      ++n;
    return n;
  };
  testing::HandlerRunner runner;
  auto lookup = [&](std::vector<std::string> params) {
    return runner.RunRequest(
        {.cls = &ContentProviderClass<TFIASTask>(), .params = std::move(params)});
  };
  const testing::RequestResult regions = lookup({"contentType=region"});
  const testing::RequestResult streets = lookup({"contentType=street", "cityId=c-odin", "deep=0"});
  // The query is plain text, not percent-encoded, as it doesn't pass through a URL. Its lower-case
  // "ленин" must find "Ленина", so Cyrillic case is ignored on this server too.
  const testing::RequestResult found =
      lookup({"contentType=street", "cityId=c-odin", "query=ленин"});
  // Settings and pool are restored before any check, so that later tests don't go on using this
  // cluster.
  MutableSettings() = saved;
  TEST_ResetDatabasePool();
  EXPECT_EQ(regions.error, "");
  EXPECT_EQ(count(regions.body), 100u);
  EXPECT_EQ(streets.error, "");
  EXPECT_EQ(count(streets.body), 100u);
  EXPECT_NE(found.body.find("\"Ленина\""), std::string::npos) << found.body << found.error;
  // Here the journal gives the bare database name, where the Firebird tests find a file path.
  EXPECT_NE(inst.Journal().find("База данных ФИАС: fias"), std::string::npos);
}

}  // namespace
}  // namespace morvanta
