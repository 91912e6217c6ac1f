// The regional pupil register: the access rule of its handlers and the
// relays that look persons up, send corrections with their scans, fetch the
// enrolment queue and ask for a person's account number, each signed with
// the installation's key.
//
// A handler object serves one request on an HTTP worker thread with a
// borrowed connection; the file and preschool databases are connections of
// its own, made and closed within the request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TFileStream;
class TJSONWriter;
class TSerializeSource;
class TStream;
class TXmlDocument;
class TXmlCustomWriter;
class TZConnection;
class TStream;
class TZConnection;
class TZReadOnlyQuery;

// The task ids whose rights let a user use the register.
inline constexpr const char* kRksTaskRights =
    "16,28,34,36,150,151,140,141,153,154,143,144,219,220,224,366,367,370,448,467,468,493,494,501";

class TRksSecureProvider : public TContentProvider {
 public:
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return "TRksSecureProvider"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }

  // Returns when the signed-in user may use the register (the web
  // administrator always may); raises otherwise.
  void CheckAccess(TZReadOnlyQuery& query);

 protected:
  // The register update task's parameters, uri ending in "/".
  TStringList RegisterParams();
  // The relays' defaults: POST, 120 s to connect, 300 s to read.
  static void CompleteParams(TStringList& params);
  // Whether the request carries a body.
  bool HasBody() const;
  std::string BodyText() const;
};

class TRksFindRelayTask : public TRksSecureProvider {
 public:
  static constexpr const char* StaticClassName = "TRksFindRelayTask";
  using TRksSecureProvider::TRksSecureProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/rks/find_relay"; }
  void Execute() override;

  // BLOB ids met in the person data, first met first, each once.
  std::vector<std::string> FileIds;

 private:
  // The sign-in record check; raises "Ошибка авторизации".
  void CheckSignInRecord(int64_t logId);
};

class TRksFeedbackTask : public TRksSecureProvider {
 public:
  static constexpr const char* StaticClassName = "TRksFeedbackTask";
  using TRksSecureProvider::TRksSecureProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/rks/feedback_relay"; }
  void Execute() override;
};

class TRksQueueTask : public TRksSecureProvider {
 public:
  static constexpr const char* StaticClassName = "TRksQueueTask";
  using TRksSecureProvider::TRksSecureProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/rks/accept_queue"; }
  void Execute() override;
};

class TRksUlsTask : public TRksSecureProvider {
 public:
  static constexpr const char* StaticClassName = "TRksUlsTask";
  using TRksSecureProvider::TRksSecureProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/rks/find_uls"; }
  void Execute() override;
};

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

// The preschool database beside mainName: its last 8 characters replaced by
// "DOU.FDB" when it ends with "BASE.FDB" (any case), else "" (none).
std::string PreschoolDatabaseName(const std::string& mainName);

// Shared with the card workstation service.
//
// A sign-in record named by a client that is not signed in: open (no exit
// time) passes; a refused one counts against the connection's own peer
// address (never X-Forwarded-For), and an address over the limit is refused
// whatever it names ("Ошибка авторизации").
void CheckSignInRecord(TContentProvider& provider, int64_t logId);
// The account-number lookup's body: Envelope > at, Body > personsList >
// person > the rows of RKS_SERIALIZE(objId, 0).
void WriteFindUlsBody(TZConnection& connection, int64_t objId, TStream& stream);
// The account number of a find_uls answer (possibly empty); raises for an
// answer that is not XML or lacks one of its elements.
std::string FindUlsReplyNumber(const std::string& reply);
// Stores a person's account number (parameter 3482).
void AddPersonUls(TZConnection& connection, int64_t objId, const std::string& uls);

// Module initialisation: registers the handler classes.
void InitializeRksHandlerUnit();

}  // namespace morvanta
