// The pupil-register export's attachment package: a 100 MB BLOB of the file
// database written as Base64 into its package, against the same BLOB read
// through the Firebird client's own interface alone and Base64-encoded
// (OpenSSL) into a file, the two taking turns (goal: at least 0.9x). Also
// the process's peak resident growth during the export (VmHWM, reset before
// it through clear_refs): the BLOB must never be held whole (under 32 MiB).
// For reference it prints the package's encoding path alone fed from a file,
// the base64 program on that file, and the BLOB's read through platform/db.
// Needs the test Firebird server.
// Usage: rks_attachment_bench [megabytes]   (100 by default)
#include <firebird/Interface.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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

// The yardstick: the BLOB read segment by segment through the Firebird
// client's interface, without our database layer, and each segment
// Base64-encoded into a file as it comes.
void ClientReadThenBase64(const std::string& database, const std::string& file) {
  namespace fb = Firebird;
  fb::IMaster* master = fb::fb_get_master_interface();
  fb::IStatus* status = master->getStatus();
  fb::ThrowStatusWrapper st(status);
  fb::IProvider* provider = master->getDispatcher();
  fb::IXpbBuilder* dpb = nullptr;
  fb::IAttachment* att = nullptr;
  fb::ITransaction* tra = nullptr;
  try {
    dpb = master->getUtilInterface()->getXpbBuilder(&st, fb::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, testkit::FirebirdFixture::User().c_str());
    dpb->insertString(&st, isc_dpb_password, testkit::FirebirdFixture::Password().c_str());
    const std::string target = testkit::FirebirdFixture::Host() + "/" +
                               std::to_string(testkit::FirebirdFixture::Port()) + ":" + database;
    att = provider->attachDatabase(&st, target.c_str(), dpb->getBufferLength(&st),
                                   dpb->getBuffer(&st));
    tra = att->startTransaction(&st, 0, nullptr);
    fb::IResultSet* rs = att->openCursor(&st, tra, 0, "select VAL from BLOBS where BLOB_ID = 1", 3,
                                         nullptr, nullptr, nullptr, nullptr, 0);
    fb::IMessageMetadata* meta = rs->getMetadata(&st);
    std::vector<unsigned char> row(meta->getMessageLength(&st));
    if (rs->fetchNext(&st, row.data()) != fb::IStatus::RESULT_OK)
      throw std::runtime_error("no BLOB row");
    ISC_QUAD id;
    std::memcpy(&id, row.data() + meta->getOffset(&st, 0), sizeof id);
    fb::IBlob* blob = att->openBlob(&st, tra, &id, 0, nullptr);
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot create " + file);
    std::vector<unsigned char> segment(65535 + 2), text(4 * (65535 + 2) / 3 + 4);
    size_t carried = 0;  // bytes short of a 3-byte group, kept for the next segment
    for (;;) {
      unsigned got = 0;
      const int rc = blob->getSegment(&st, 65535, segment.data() + carried, &got);
      if (rc != fb::IStatus::RESULT_OK && rc != fb::IStatus::RESULT_SEGMENT) break;
      const size_t have = carried + got;
      const size_t whole = have / 3 * 3;
      const int n = EVP_EncodeBlock(text.data(), segment.data(), int(whole));
      std::fwrite(text.data(), 1, size_t(n), out);
      carried = have - whole;
      std::memmove(segment.data(), segment.data() + whole, carried);
    }
    const int n = EVP_EncodeBlock(text.data(), segment.data(), int(carried));
    std::fwrite(text.data(), 1, size_t(n), out);
    std::fclose(out);
    blob->close(&st);
    rs->close(&st);
    meta->release();
    tra->commit(&st);
    tra = nullptr;
    att->detach(&st);
    att = nullptr;
  } catch (const fb::FbException& e) {
    char text[1024];
    master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    if (tra) tra->release();
    if (att) att->release();
    throw std::runtime_error(std::string("Firebird client: ") + text);
  }
  if (dpb) dpb->dispose();
  provider->release();
  status->dispose();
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
  const auto [ours, client] = bench::MedianSecondsInTurns(
      [&] {
        TRksUpdateTask task(&connection, false);
        task.StartTime = (startTime += 0.001);
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = bench::StatusKb("VmHWM:");
        const double seconds = bench::Timed([&] { task.Export(0, 1); });
        growthKb = std::max(growthKb, bench::StatusKb("VmHWM:") - before);
        return seconds;
      },
      [&] {
        return bench::Timed(
            [&] { ClientReadThenBase64(db.SiblingPath("BLOB.FDB"), dir.File("client.b64")); });
      },
      7);
  const std::string command =
      "/usr/bin/base64 -w0 '" + dir.File("scan.bin") + "' > '" + dir.File("scan.b64") + "'";
  const double program = bench::BestSeconds([&] {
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
  // The BLOB's read alone through platform/db, into a stream that drops it.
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
  if (ReadFileBytes(dir.File("client.b64")) != ReadFileBytes(dir.File("scan.b64")))
    throw std::runtime_error("the yardstick's Base64 differs from the base64 program's");
  const double mb = static_cast<double>(Megabytes);
  std::printf("medians of 7 rounds in turns; load %s\n", bench::LoadAverage().c_str());
  bench::PrintComparisons("package", "client+base64", {{"BLOB to package", mb, ours, client}}, 0.9);
  std::printf(
      "for reference: file to package %.1f MB/s, base64 -w0 %.1f MB/s, "
      "BLOB read alone through platform/db %.1f MB/s\n",
      mb / encoder, mb / program, mb / read);
  std::printf("peak resident growth during the export: %.1f MiB (goal under 32 MiB: %s)\n",
              growthKb / 1024.0, growthKb < 32 * 1024 ? "ok" : "above");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) Megabytes = std::atoll(argv[1]);
  return bench::Main("rks_attachment_bench", Run);
}
