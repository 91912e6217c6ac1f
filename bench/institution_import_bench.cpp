// The institution import job reading a package of 1,000,000 VALI rows into
// an empty table (one prepared upsert per row, one transaction), against
// isql-fb running the same UPDATE OR INSERT statements from a script in one
// transaction. Needs the tests' Firebird server: export
// MORVANTA_FB_PASSWORD="$(scripts/firebird.sh password)" first.
//   institution_import_bench [rows]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "BenchUtil.h"
#include "exams/ExportOuHandlerUnit.h"
#include "foundation/ServerUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Streams.h"
#include "server/BackgroundProcessManagerUnit.h"
#include "server/ContentProviderUnit.h"
#include "server/ServerSettings.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace {

using namespace morvanta;

// Runs one statement through a query object that lives only for this call, so nothing carries over
// between the setup statements.
void Exec(TZConnection& c, const std::string& sql) {
  TZQuery q;
  q.SetConnection(&c);
  q.SetSQL(sql);
  q.ExecSQL();
}

// Switches the process-wide settings to the given database. RunJob passes no database to a job, so
// Run calls this before the export and again before the imports.
void UseDatabase(const testkit::FirebirdFixture& db) {
  TServerSettings& s = MutableSettings();
  s.DatabaseHost = testkit::FirebirdFixture::Host();
  s.DatabasePort = testkit::FirebirdFixture::Port();
  s.DatabaseUser = testkit::FirebirdFixture::User();
  s.DatabasePassword = testkit::FirebirdFixture::Password();
  s.DatabaseName = db.DatabasePath();
}

// Runs a job to its end; its last message.
std::string RunJob(const TBackgroundProcessClass& cls, const char* name,
                   const std::string& params) {
  // Starting gives back only an id; the message is looked up by that id once the wait is over.
  const std::string id = StartBackgroundProcess(cls, name, params);
  TEST_WaitForBackgroundProcess(id);
  // Held while the list is searched and until the message has been copied into the return value.
  TLockGuard lock(BackgroundProcessListLock());
  for (const auto& job : BackgroundProcessList())
    if (job->Id == id) return job->Message();
  // A job no longer in the list gives an empty text, which Run treats as a failure because it
  // lacks "done" in quotes.
  return "";
}

int Run(int argc, char** argv) {
  // Text that isn't a number, zero and negative counts all fall back to 1,000,000.
  const int64_t rows = argc > 1 && std::atoll(argv[1]) > 0 ? std::atoll(argv[1]) : 1000000;
  testkit::TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  InitializeContentProviderUnit();
  InitializeBackgroundProcessManagerUnit();
  MutableSettings().InstitutionPackagePassword = "bench-password";

  testkit::FirebirdOptions options;
  options.sqlSet = "school-ou";
  testkit::FirebirdFixture source(options);
  // The source was created with the default file name; only the target gets this one, which keeps
  // the two databases apart.
  options.fileName = "TARGET.FDB";
  testkit::FirebirdFixture target(options);
  auto src = source.Connect();
  auto dst = target.Connect();
  Exec(*src, "insert into KEYS values ('LEVEL', '3')");
  Exec(*src, "delete from VALI");
  // The server generates the rows itself, 100 parameters to an object: i = 250 gives OBJ_ID 1002,
  // PARAM_ID 50 and VAL 250. No pair of ids repeats.
  Exec(*src, "execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
                 ") do begin insert into VALI (OBJ_ID, PARAM_ID, VAL, IS_DEL) values "
                 "(1000 + :i / 100, mod(:i, 100), :i, 0); i = i + 1; end end");
  // The region's root is an object of its own: the school's root is attached below it.
  Exec(*dst, "update LINKS set OBJ_ID = 9000, OBJ_TYPE_ID = 111 where PARENT_ID is null");

  UseDatabase(source);
  const std::string exported =
      RunJob(BackgroundProcessClass<TExportBackgroundProcess>(), "gexport", ",," + GetWebAdminId());
  if (exported.find("\"done\"") == std::string::npos) throw std::runtime_error(exported);
  // Kept in memory so that each round can put the same package into the import folder.
  const std::string package = ReadFileBytes(ExportFolder() + "package.exp");

  UseDatabase(target);
  // Larger than any real timing, so the first round always replaces it.
  double ours = 1e99, isql = 1e99;
  const std::string script = dir.File("upserts.sql");
  {
    // The enclosing block closes the stream, which flushes the whole script to disk before isql-fb
    // reads it.
    std::ofstream out(script);
    out << "set autoddl off;\nset transaction;\n";
    // Must follow the same formulas as the block that filled the source, or the two sides would
    // load different rows.
    for (int64_t i = 0; i < rows; ++i)
      out << "update or insert into VALI (OBJ_ID, PARAM_ID, VAL, IS_DEL) values (" << 1000 + i / 100
          << ", " << i % 100 << ", " << i << ", 0);\n";
    out << "commit;\n";
  }
  // Output is discarded, so the exit status is the only sign of failure; -bail makes isql-fb stop
  // at the first error instead of carrying on.
  const std::string cmd = "isql-fb -q -bail -user " + testkit::FirebirdFixture::User() +
                          " -password '" + testkit::FirebirdFixture::Password() + "' -i '" +
                          script + "' '" + testkit::FirebirdFixture::Host() + "/" +
                          std::to_string(testkit::FirebirdFixture::Port()) + ":" +
                          target.DatabasePath() + "' > /dev/null 2>&1";
  std::string done;
  for (int r = 0; r < 2; ++r) {
    Exec(*dst, "delete from VALI");
    // Spares the root that was renumbered to 9000, so each import finds the same starting point.
    Exec(*dst, "delete from LINKS where OBJ_ID <> 9000");
    ForceDirectories(ImportFolder(), 0700);
    WriteFileBytes(ImportFolder() + "package.exp", package, 0600);
    // Only the job is timed, from its start to reading its message; emptying the tables and
    // placing the package stay outside.
    ours = std::min(ours, bench::Timed([&] {
                      done = RunJob(BackgroundProcessClass<TImportBackgroundProcess>(), "gimport",
                                    GetWebAdminId());
                    }));
    if (done.find("\"done\"") == std::string::npos) throw std::runtime_error(done);
    // The script must also start from an empty table, or it would update the rows just imported
    // instead of inserting them.
    Exec(*dst, "delete from VALI");
    isql = std::min(isql, bench::Timed([&] {
                      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("isql-fb failed");
                    }));
  }
  StopBackgroundProcesses();
  std::printf("import: %s\n", done.c_str());
  std::printf("%-30s %10s %12s %8s %6s\n", "work", "rows", "rows/s", "ratio", "goal");
  std::printf("%-30s %10lld %12.0f %7.2fx %6s\n", "isql-fb script (yardstick)", (long long)rows,
              rows / isql, 1.0, "");
  // The ratio is isql-fb's time over ours, so higher is better: 10 s against 8 s prints 1.25x and
  // "ok". Missing the goal doesn't change the exit status.
  std::printf("%-30s %10lld %12.0f %7.2fx %6s\n", "import job (package.exp)", (long long)rows,
              rows / ours, isql / ours, isql / ours >= 1.0 ? "ok" : "below");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "institution_import_bench: %s\n", e.what());
    return 1;
  }
}
