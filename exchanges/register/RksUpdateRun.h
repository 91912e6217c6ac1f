// The scheduled exchange with the regional pupil register.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/register/RksHandlerUnit.h"
#include "platform/rtl/DateUtils.h"

namespace morvanta {

class TFileStream;
class TJSONWriter;
class TSerializeSource;
class TStream;
class TXmlDocument;
class TXmlCustomWriter;
class TZConnection;
class TZReadOnlyQuery;

// The scheduled exchange with the register. This part builds its export:
// the institution's data as JSON package files and the scans they name as
// attachment packages, in htdata-out/velistra.rks/update/.
class TRksUpdateTask : public TRksSecureProvider {
 public:
  static constexpr const char* StaticClassName = "TRksUpdateTask";
  using TRksSecureProvider::TRksSecureProvider;
  ~TRksUpdateTask() override;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.rks/update"; }
  void Execute() override;

  // The register's messages on the task's parameters (unsigned).
  struct TIdentity {
    std::string name;
    TDateTime timemark = 0;
    bool queueEmpty = false;
    bool allowAccept2 = false;
  };
  TIdentity RksIdentify(int64_t orgId, const std::string& databaseVersion);
  // Posts file from its start; returns the queue id.
  std::string RksUploadPackage(TStream& file, const std::string& databaseVersion, int sequence,
                               bool last);
  // The status text ("*" after a read time-out); answer receives the reply.
  std::string RksProcessStatus(const std::string& queueId, TXmlDocument& answer);
  void RksCommitSession(const std::string& queueId, bool last);

  // Applies a processed package's answer (the time mark with the last one)
  // in the open transaction; raises for a missing element.
  void ApplyAnswer(const TXmlDocument& answer, bool last);
  // Clears the warnings the register no longer reports, each list in a
  // transaction of its own.
  void CleanupWarnings();

  // Time-outs of the status poll in a row that end the run.
  int MaxTimeoutsInARow = 60;
  // The clean-up lists: active persons, persons with an enrolment warning.
  std::vector<int64_t> WarningIds;
  std::vector<int64_t> EnrolmentWarningIds;

  // Writes every package file of the run into PackageFiles: data packages
  // first, then attachment packages. dt: the register's time mark (0: all);
  // orgId: the institution. A stop during a division raises EAbort.
  void Export(TDateTime dt, int64_t orgId);
  // Writes one attachment package; true when ids remain for another.
  bool WriteAttachmentPackage();

  // The callbacks of the serialisation.
  void CollectFileIds(TSerializeSource& source, int count);
  void StartNextPackageFile(TXmlCustomWriter& writer);
  void MarkLostBlob(TSerializeSource& source, std::string_view path, int row, std::string& value);

  // The package's identification members: the first file's text after its
  // "{" up to the bracket that closes its first nested member (whole
  // members only, brackets inside strings aside), without CR, LF and TAB.
  std::string Header;
  TDateTime StartTime = 0;
  int PartNumber = 0;
  std::vector<std::string> AttachmentIds;
  std::vector<std::string> PackageFiles;  // full paths, in upload order
  // "select VAL ... from BLOBS where BLOB_ID = :BLOB_ID" on the file
  // database, prepared once for the run.
  std::unique_ptr<TZReadOnlyQuery> BlobQuery;

 private:
  std::string NewPackageFile();
  void CaptureHeader();
  void WriteTasks(TXmlCustomWriter& writer);
  void WriteRatings(TXmlCustomWriter& writer, int64_t orgId);
  // Opens BlobQuery on id unless it is open on it already; false when the
  // file database has no such BLOB.
  bool OpenBlob(const std::string& id);

  std::unique_ptr<TZConnection> blobs_;
  std::string blobQueryId_;  // the id BlobQuery is open on
  std::unique_ptr<TFileStream> file_;
  std::unique_ptr<TJSONWriter> writer_;
};

}  // namespace morvanta
