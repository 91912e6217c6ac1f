// The city e-diary exchange: the class journal's blocks serialised by stored
// procedures into JSON package files, the lesson materials' files from the
// file database, every file uploaded in order and the time mark submitted.
//
// A task object serves one run on its task thread; only StopPending is set
// from another thread.
#pragma once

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
class TXmlCustomWriter;
class TZConnection;

class TDnevnikUpdateTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TDnevnikUpdateTask";
  using TContentProvider::TContentProvider;
  ~TDnevnikUpdateTask() override;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.dnevnik/default"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }

  void Execute() override;

  // The server's time mark for the institution (0 for an empty one).
  TDateTime DnevnikIdentify(int64_t institutionId);
  // Posts the file (a package, or an attachment named "file<id>") as entry
  // `sequence` of `count`.
  void DnevnikUploadFile(TStream& file, const std::string& entry, int sequence, int count);
  void DnevnikSubmit();
  // SerializeDataset's hooks: attachment entries from the FILES rows, and
  // the next package file at a division row.
  void CollectAttachmentIds(TSerializeSource& source);
  void StartNextDnevnikFile(TXmlCustomWriter& writer);

  TDateTime StartTime = 0;
  std::vector<std::string> PackageFiles;  // names in the outgoing folder, in upload order
  std::string CurrentFileId;
  TDateTime TimeMark = 0;
  std::string BlockName;
  int PartNumber = 0;

 private:
  bool Stopped() const { return StopPending.load(); }
  void Progress(std::string_view text, int percent);
  TStringList Parameters() const;  // the task's, uri ending in "/"
  void SerializeBlock(const std::string& block, int index, int count);
  void OpenPackageFile();
  // Finishes the current file: deleted (and unlisted) under 30 bytes.
  void ClosePackageFile(TJSONWriter& writer);
  void ExportAttachments(TZConnection& blobs);
  void UploadAll();
  void MoveDnevnikFileToSent(const std::string& name);

  std::string folder_;
  std::unique_ptr<TFileStream> file_;
};

// Module initialisation: registers the e-diary export.
void InitializeVelistraDnevnikHandlerUnit();

}  // namespace morvanta
