// The pupil-register export's attachment package: a 100 MB BLOB of the file
// database written as Base64 into its package, against the base64 program
// (-w0) encoding the same bytes from a file into a file. Also the process's
// peak resident growth during the export (VmHWM, reset before it through
// clear_refs): the BLOB must never be held whole (goal: under 32 MiB, at
// least 0.5x the base64 program's MB/s). A second row times the package's
// encoding path alone, fed from the same file, and a third the BLOB's read
// alone, which bounds the first. Needs the test Firebird server.
// Usage: rks_attachment_bench [megabytes]   (100 by default)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench/BenchUtil.h"
#include "exchanges/register/RksHandlerUnit.h"
#include "exchanges/register/RksUpdateRun.h"
#include "foundation/ServerUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Streams.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace {

using namespace morvanta;

int64_t Megabytes = 100;

// n bytes of a repeating pattern, made as they are read.
class PatternStream : public TStream {
 public:
  explicit PatternStream(int64_t size) : size_(size) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min(count, size_ - pos_);
    auto* out = static_cast<unsigned char*>(buffer);
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((pos_ + i) * 7 % 251);
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    pos_ = origin == TSeekOrigin::soBeginning ? offset
           : origin == TSeekOrigin::soCurrent ? pos_ + offset
                                              : size_ + offset;
    return pos_;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

// Takes every byte and keeps none.
class NullStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override { return count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return 0;
}

int Run() {
  const int64_t bytes = Megabytes << 20;
  testkit::TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  testkit::FirebirdFixture db(SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}}));
  TZConnection connection;
  db.Configure(connection);
  connection.Connect();
  SchoolExec(connection,
             "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('RKS_SERIALIZE_ALL', 1, "
             "'scan:file_id', '1')");
  auto blobs = testkit::FirebirdFixture::Connect(db.SiblingPath("BLOB.FDB"));
  {
    PatternStream data(bytes);
    TZQuery q;
    q.SetConnection(blobs.get());
    q.SetSQL("insert into BLOBS values (1, :VAL)");
    q.ParamByName("VAL").SetBlobStream(data, TFieldType::ftBlob);
    q.ExecSQL();
  }
  {
    PatternStream data(bytes);
    TFileStream file(dir.File("scan.bin"), fmCreate);
    file.CopyFrom(data, bytes);
  }

  long growthKb = 0;
  double startTime = 46000;
  const double ours = bench::BestSeconds([&] {
    TRksUpdateTask task(&connection, false);
    task.StartTime = (startTime += 0.001);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmHWM:");
    const double seconds = bench::Timed([&] { task.Export(0, 1); });
    growthKb = std::max(growthKb, StatusKb("VmHWM:") - before);
    return seconds;
  });
  const std::string command =
      "/usr/bin/base64 -w0 '" + dir.File("scan.bin") + "' > '" + dir.File("scan.b64") + "'";
  const double theirs = bench::BestSeconds([&] {
    return bench::Timed([&] {
      if (testkit::RunProgram("/bin/sh", {"-c", command}).exitCode != 0)
        throw std::runtime_error("base64 failed");
    });
  });
  // The package's own encoding path (768-byte blocks straight into the file)
  // fed from the same file: what the export adds to the database's read.
  const double encoder = bench::BestSeconds([&] {
    return bench::Timed([&] {
      TFileStream in(dir.File("scan.bin"), fmOpenRead);
      TFileStream out(dir.File("scan.pkg"), fmCreate, 0600);
      TBase64EncodeStream base64(out, 0);
      base64.CopyFrom(in, 0);
      base64.Finish();
    });
  });
  // The BLOB's read alone, into a stream that drops it: the bound of the first row.
  const double read = bench::BestSeconds([&] {
    return bench::Timed([&] {
      TZReadOnlyQuery q;
      q.SetConnection(blobs.get());
      q.SetForwardOnly(true);
      q.SetSQL("select VAL from BLOBS where BLOB_ID = 1");
      q.Open();
      NullStream none;
      q.Fields(0).WriteBlobTo(none);
    });
  });
  const double mb = static_cast<double>(Megabytes);
  bench::PrintComparisons(
      "package", "base64 -w0",
      {{"BLOB to package", mb, ours, theirs}, {"file to package", mb, encoder, theirs}}, 0.5);
  std::printf("BLOB read alone (the first row's bound): %.1f MB/s\n", mb / read);
  std::printf("peak resident growth during the export: %.1f MiB (goal under 32 MiB: %s)\n",
              growthKb / 1024.0, growthKb < 32 * 1024 ? "ok" : "above");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) Megabytes = std::atoll(argv[1]);
  return bench::Main("rks_attachment_bench", Run);
}
