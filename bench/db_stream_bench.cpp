// The database layer's row and BLOB paths on the Firebird server the tests use:
// - 10,000, 100,000 and 1,000,000 rows of five columns (bigint, varchar,
//   timestamp, numeric, double) walked forward-only and whole-load, each
//   column to text, against the plain Firebird client (bench/PlainFirebird.h:
//   the OO API, the statement's own message, each column to text) walking the
//   same query; each walk in a process of its own, timed inside it from the
//   statement to the last row, its peak growth read from VmHWM, the walks
//   taking turns round after round (ours, theirs, theirs, ours); medians
//   (goals: forward-only at least 0.9x the plain client's rows/s and under
//   32 MiB; whole-load at least 0.8x); and the rows through SerializeQuery
//   into a JSON file (under 32 MiB);
// - a 100 MB BLOB written from a file stream and read back into a file,
//   against the whole path (SetAsBlob/AsString) (under 16 MiB, at least 0.9x);
// - 100,000 UPDATE OR INSERT in one transaction, prepared against unprepared,
//   with isql-fb running the same statements from a script as the yardstick
//   (prepared at least 1.5x the unprepared path).
// Usage: db_stream_bench [rows [walk|blob|upsert]]   (1,000,000 rows, every part by default)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "bench/PlainFirebird.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Streams.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace {

using namespace morvanta;

// The first n rows, as both sides run it.
std::string SelectRows(int64_t n) {
  return "select ID, NAME, D, AMOUNT, SCORE from R where ID < " + std::to_string(n);
}
constexpr int64_t kBlobBytes = 100LL << 20;
constexpr int kUpserts = 100000;

std::unique_ptr<TZConnection> ConnectTo(const std::string& database) {
  auto c = std::make_unique<TZConnection>();
  c->HostName = testkit::FirebirdFixture::Host();
  c->Port = testkit::FirebirdFixture::Port();
  c->Database = database;
  c->User = testkit::FirebirdFixture::User();
  c->Password = testkit::FirebirdFixture::Password();
  c->Connect();
  return c;
}

// One measured walk, in the child process: prints "seconds growth-kB count".
int Child(const std::string& mode, const std::string& database, int64_t n,
          const std::string& file) {
  if (mode == "plain") {
    bench::PlainFirebird client(
        testkit::FirebirdFixture::Host() + "/" + std::to_string(testkit::FirebirdFixture::Port()) +
            ":" + database,
        testkit::FirebirdFixture::User(), testkit::FirebirdFixture::Password());
    client.Each("select count(*) from R", [](const unsigned char*, const auto&) {});
    const long before = bench::StatusKb("VmRSS:");
    long long count = 0;
    size_t bytes = 0;
    std::string scratch;
    const double seconds = bench::Timed([&] {
      count = client.Each(SelectRows(n), [&](const unsigned char* message, const auto& columns) {
        for (const auto& c : columns) bytes += client.ColumnText(message, c, scratch).size();
      });
    });
    const long growth = bench::StatusKb("VmHWM:") - before;
    std::printf("%.6f %ld %lld\n", seconds, growth, count + (bytes == 0 ? 1 : 0));
    return 0;
  }
  auto conn = ConnectTo(database);
  TZReadOnlyQuery q;
  q.SetConnection(conn.get());
  // Warm the server's cache and our code paths before the baseline.
  q.SetSQL("select count(*) from R");
  q.Open();
  q.Close();
  const long before = bench::StatusKb("VmRSS:");
  int64_t count = 0;
  const double seconds = bench::Timed([&] {
    if (mode == "fwd" || mode == "whole" || mode == "json") {
      q.SetSQL(mode == "json"
                   ? "select 'rows:row:name', NAME from R where ID < " + std::to_string(n)
                   : SelectRows(n));
      q.SetForwardOnly(mode != "whole");
      q.Open();
      if (mode == "json") {
        TFileStream out(file, fmCreate);
        TJSONWriter writer(&out);
        SerializeQuery(q, writer, [&](TSerializeSource&, int c) { count = c; });
        writer.Finish();
        return;
      }
      // Each column to text, as the plain client makes it.
      size_t bytes = 0;
      std::string scratch;
      const int columns = q.FieldCount();
      for (; !q.Eof(); q.Next(), ++count)
        for (int i = 0; i < columns; ++i) bytes += q.Fields(i).AsText(scratch).size();
      if (bytes == 0) ++count;  // never: keeps the texts from being optimised away
    } else if (mode == "blob-write" || mode == "blob-write-whole") {
      TZReadOnlyQuery ins;
      ins.SetConnection(conn.get());
      ins.SetSQL("update or insert into BL (ID, B) values (1, :B) matching (ID)");
      TFileStream source(file, fmOpenRead);
      if (mode == "blob-write")
        ins.ParamByName("B").SetBlobStream(source);
      else
        ins.ParamByName("B").SetAsBlob(source.ReadRest());
      ins.ExecSQL();
      count = kBlobBytes;
    } else {  // blob-read, blob-read-whole
      q.SetSQL("select B from BL where ID = 1");
      q.SetForwardOnly(mode == "blob-read");
      q.Open();
      TFileStream out(file, fmCreate);
      if (mode == "blob-read")
        q.Fields(0).WriteBlobTo(out);
      else
        out.WriteString(q.Fields(0).AsString());
      count = out.Size();
    }
  });
  const long growth = bench::StatusKb("VmHWM:") - before;
  std::printf("%.6f %ld %lld\n", seconds, growth, static_cast<long long>(count));
  return 0;
}

struct Walk {
  double seconds = 0;
  double growthMb = 0;
  int64_t count = 0;
};

// Runs one child mode; the best of `runs` times, the highest peak.
Walk RunChild(const std::string& self, const std::string& mode, const std::string& database,
              int64_t n, const std::string& file, int runs = 3) {
  Walk best;
  best.seconds = 1e99;
  for (int r = 0; r < runs; ++r) {
    const std::string cmd = "'" + self + "' --child " + mode + " '" + database + "' " +
                            std::to_string(n) + " '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot start " + cmd);
    double seconds = 0;
    long growth = 0;
    long long count = 0;
    const int got = std::fscanf(p, "%lf %ld %lld", &seconds, &growth, &count);
    if (pclose(p) != 0 || got != 3) throw std::runtime_error("child failed: " + cmd);
    best.seconds = std::min(best.seconds, seconds);
    best.growthMb = std::max(best.growthMb, growth / 1024.0);
    best.count = count;
  }
  return best;
}

double Upserts(TZConnection& conn, bool prepared) {
  conn.ExecuteDirect("delete from U");
  TZReadOnlyQuery q;
  q.SetConnection(&conn);
  q.SetSQL(
      "update or insert into U (ID, NAME, D, AMOUNT, SCORE) values (:ID, :NAME, :D, :AMOUNT, "
      ":SCORE) matching (ID)");
  if (prepared) q.Prepare();
  return bench::Timed([&] {
    conn.StartTransaction();
    for (int i = 0; i < kUpserts; ++i) {
      q.ParamByName("ID").SetAsInteger(i % 50000);
      q.ParamByName("NAME").SetAsString("name " + std::to_string(i));
      q.ParamByName("D").SetAsDateTime(45000.5 + i);
      q.ParamByName("AMOUNT").SetAsString(std::to_string(i) + ".25");
      q.ParamByName("SCORE").SetAsFloat(i / 3.0);
      q.ExecSQL();
    }
    conn.Commit();
  });
}

double IsqlUpserts(TZConnection& conn, const std::string& database, const std::string& script) {
  conn.ExecuteDirect("delete from U");
  {
    std::ofstream out(script);
    out << "set autoddl off;\nset transaction;\n";
    for (int i = 0; i < kUpserts; ++i)
      out << "update or insert into U (ID, NAME, D, AMOUNT, SCORE) values (" << i % 50000
          << ", 'name " << i << "', dateadd(" << i << " day to timestamp '2023-03-15 12:00:00'), "
          << i << ".25, " << i / 3.0 << ") matching (ID);\n";
    out << "commit;\n";
  }
  const std::string target = testkit::FirebirdFixture::Host() + "/" +
                             std::to_string(testkit::FirebirdFixture::Port()) + ":" + database;
  const std::string cmd = "isql-fb -q -bail -user " + testkit::FirebirdFixture::User() +
                          " -password '" + testkit::FirebirdFixture::Password() + "' -i '" +
                          script + "' '" + target + "' > /dev/null 2>&1";
  double seconds = 0;
  seconds = bench::Timed([&] {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("isql-fb failed");
  });
  return seconds;
}

const char* Verdict(bool ok) {
  return ok ? "ok" : "below";
}

int Run(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const std::string only = argc > 2 ? argv[2] : "";
  auto part = [&](const char* name) { return only.empty() || only == name; };
  char selfPath[4096] = {};
  if (readlink("/proc/self/exe", selfPath, sizeof selfPath - 1) <= 0)
    throw std::runtime_error("cannot find this program");
  const std::string self = selfPath;

  testkit::FirebirdFixture fb;
  auto conn = fb.Connect();
  std::printf("filling %lld rows...\n", static_cast<long long>(rows));
  std::fflush(stdout);
  conn->ExecuteDirect(
      "create table R (ID bigint primary key, NAME varchar(100), D timestamp, AMOUNT "
      "numeric(15,2), SCORE double precision)");
  conn->ExecuteDirect("create table BL (ID integer primary key, B blob sub_type 0)");
  conn->ExecuteDirect(
      "create table U (ID integer primary key, NAME varchar(100), D timestamp, AMOUNT "
      "numeric(15,2), SCORE double precision)");
  conn->ExecuteDirect("execute block as declare i bigint = 0; begin while (i < " +
                      std::to_string(rows) +
                      ") do begin insert into R values (:i, 'Фамилия Имя Отчество ' || :i, "
                      "dateadd(:i second to timestamp '2024-01-01 08:00:00'), :i / 100.0, :i / "
                      "7.0); i = i + 1; end end");

  testkit::TempDir dir;
  const std::string json = dir.File("rows.json");
  if (part("walk")) {
    // Rounds in turns, each walk in a process of its own: the medians of the
    // times, the highest peak. Ours and theirs swap places every round.
    constexpr int kRounds = 5;
    struct Series {
      std::vector<double> seconds;
      double growthMb = 0;
      int64_t count = 0;
      void Add(const Walk& w) {
        seconds.push_back(w.seconds);
        growthMb = std::max(growthMb, w.growthMb);
        count = w.count;
      }
      double Rate() const { return double(count) / bench::Median(seconds); }
    };
    struct Size {
      int64_t rows;
      Series plain, fwd, whole;
    };
    std::vector<Size> sizes;
    for (int64_t n : {rows / 100, rows / 10, rows})
      if (n > 0) sizes.push_back({n, {}, {}, {}});
    Series toJson;
    for (int r = 0; r < kRounds; ++r) {
      for (Size& size : sizes) {
        auto run = [&](const char* mode, Series& series) {
          series.Add(RunChild(self, mode, fb.DatabasePath(), size.rows, json, 1));
        };
        if (r % 2 == 0) {
          run("fwd", size.fwd);
          run("plain", size.plain);
          run("whole", size.whole);
        } else {
          run("whole", size.whole);
          run("plain", size.plain);
          run("fwd", size.fwd);
        }
      }
      toJson.Add(RunChild(self, "json", fb.DatabasePath(), rows, json, 1));
    }

    std::printf("\n%-30s %10s %12s %10s %8s %7s %6s\n", "work", "rows", "rows/s", "peak MiB",
                "ratio", "goal", "met");
    for (const Size& size : sizes) {
      const double plainRate = size.plain.Rate();
      auto rowLine = [&](const char* work, const Series& w) {
        std::printf("%-30s %10lld %12.0f %10.1f %7.2fx", work, static_cast<long long>(w.count),
                    w.Rate(), w.growthMb, w.Rate() / plainRate);
      };
      rowLine("plain client (yardstick)", size.plain);
      std::printf("\n");
      // Flat memory: under 32 MiB of growth whatever the number of rows.
      rowLine("forward-only", size.fwd);
      bench::PrintGoal(0.9, size.fwd.Rate() >= 0.9 * plainRate && size.fwd.growthMb < 32);
      std::printf(" (and under 32 MiB)\n");
      rowLine("whole-load", size.whole);
      bench::PrintGoal(0.8, size.whole.Rate() >= 0.8 * plainRate);
      std::printf("\n");
    }
    std::printf("%-30s %10lld %12.0f %10.1f %8s %7s %6s (under 32 MiB)\n",
                "SerializeQuery to JSON file", static_cast<long long>(toJson.count), toJson.Rate(),
                toJson.growthMb, "", "", Verdict(toJson.growthMb < 32));
    std::printf("(each column to text on both sides; medians of %d rounds in turns; load %s)\n",
                kRounds, bench::LoadAverage().c_str());
  }

  // The BLOB: a 100 MB file written and read back both ways.
  if (part("blob")) {
    const std::string blobIn = dir.File("blob.in");
    const std::string blobOut = dir.File("blob.out");
    {
      std::ofstream out(blobIn, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (int64_t at = 0; at < kBlobBytes; at += int64_t(chunk.size())) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((at + int64_t(i)) * 31 / 7);
        out.write(chunk.data(), std::streamsize(chunk.size()));
      }
    }
    const Walk writeWhole = RunChild(self, "blob-write-whole", fb.DatabasePath(), 0, blobIn, 2);
    const Walk writeStream = RunChild(self, "blob-write", fb.DatabasePath(), 0, blobIn, 2);
    const Walk readWhole = RunChild(self, "blob-read-whole", fb.DatabasePath(), 0, blobOut, 2);
    const Walk readStream = RunChild(self, "blob-read", fb.DatabasePath(), 0, blobOut, 2);
    std::printf("\n%-28s %10s %12s %10s %8s %6s\n", "work", "MB", "MB/s", "peak MiB", "ratio",
                "goal");
    auto blobLine = [&](const char* work, const Walk& w, const Walk& yard, bool yardstick) {
      const double mb = kBlobBytes / 1048576.0;
      const double ratio = yard.seconds / w.seconds;
      std::printf("%-28s %10.0f %12.1f %10.1f %7.2fx %6s\n", work, mb, mb / w.seconds, w.growthMb,
                  ratio, Verdict(yardstick || (ratio >= 0.9 && w.growthMb < 16)));
    };
    blobLine("BLOB write, whole (yardstick)", writeWhole, writeWhole, true);
    blobLine("BLOB write, SetBlobStream", writeStream, writeWhole, false);
    blobLine("BLOB read, whole (yardstick)", readWhole, readWhole, true);
    blobLine("BLOB read, WriteBlobTo", readStream, readWhole, false);
  }

  // 100,000 upserts in one transaction.
  if (!part("upsert")) return 0;
  const std::string script = dir.File("upserts.sql");
  double unprepared = 1e99, prepared = 1e99, isql = 1e99;
  for (int r = 0; r < 2; ++r) {
    unprepared = std::min(unprepared, Upserts(*conn, false));
    prepared = std::min(prepared, Upserts(*conn, true));
    isql = std::min(isql, IsqlUpserts(*conn, fb.DatabasePath(), script));
  }
  std::printf("\n%-28s %10s %12s %8s %6s\n", "work", "statements", "per second", "ratio", "goal");
  std::printf("%-28s %10d %12.0f %7.2fx %6s\n", "isql-fb script (yardstick)", kUpserts,
              kUpserts / isql, 1.0, "");
  std::printf("%-28s %10d %12.0f %7.2fx %6s\n", "unprepared", kUpserts, kUpserts / unprepared,
              isql / unprepared, "");
  std::printf("%-28s %10d %12.0f %7.2fx %6s\n", "prepared", kUpserts, kUpserts / prepared,
              isql / prepared, Verdict(unprepared / prepared >= 1.5));
  std::printf("%-28s %10s %12s %7.2fx %6s\n", "prepared against unprepared", "", "",
              unprepared / prepared, Verdict(unprepared / prepared >= 1.5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    try {
      return Child(argv[2], argv[3], std::atoll(argv[4]), argv[5]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "db_stream_bench child: %s\n", e.what());
      return 1;
    }
  }
  return bench::Main("db_stream_bench", [&] { return Run(argc, argv); });
}
