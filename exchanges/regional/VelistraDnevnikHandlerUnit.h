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

// ---------------------------------------------------------------------------
// Video-conference rooms. Every request to the video service carries its
// JSON payload AES-CBC encrypted inside {"id":<bridge>,"data":"<Base64>"}.

// Pads the stream (appended at its end) to a multiple of blockBits / 8
// bytes: 0 zeros (only when not aligned), 1 zeros then the pad length,
// 2 random bytes then the pad length, 3 0x80 then zeros, 4 PKCS #7,
// 5 random bytes (only when not aligned). Kinds 1, 2 and 4 leave the stream
// unchanged when the pad would be longer than 255 bytes.
void PadStream(TStream& stream, int blockBits, int kind);

struct TPelikanEnvelope {
  std::string Envelope;  // the JSON text posted
  std::string Data;      // the Base64 cipher text alone
};
// EInOutError "Недопустимая длина ключа шифрования ВКС" for a key text of
// another length than 16, 24 or 32 bytes.
TPelikanEnvelope EncryptPayload(std::string_view payload, std::string_view bridge,
                                std::string_view key, std::string_view iv);

struct TPelikanCamera {
  std::string Name;
  std::string Protocol;
  std::string Url;
};
// One line "name|[udp@|tcp@]address".
TPelikanCamera ParsePelikanCamera(std::string_view line);
// Seconds from 1970-01-01 00:00 to the wall-clock value, no zone shift.
int64_t PelikanUnixSeconds(TDateTime value);

class TPelikanUpdateTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TPelikanUpdateTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.dnevnik/pelikan"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }

  void Execute() override;
  // One row of CJ2_PELIKAN_RSV or CJ2_PELIKAN_UNDO by column name.
  void RegisterRoom(const TStringList& row);
  void CancelRoom(const TStringList& row);

 private:
  TStringList ServiceParams() const;
};

class TPelikanRoomTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TPelikanRoomTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.dnevnik/vc_room"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }

  void Execute() override;
  // The status number, -1 after a service error.
  int GetRoomStatus(const std::string& roomId);
  std::string BuildRoomLink(const std::string& command, const std::string& roomId,
                            const std::string& alias, int role, const std::string& backLink);

  int64_t LessonId = 0;
  int64_t PersonId = 0;

 private:
  // The video task's parameters; Params is the request's and borrowed.
  TStringList serviceParams_;
};

// Module initialisation: registers the e-diary export and the video rooms.
void InitializeVelistraDnevnikHandlerUnit();

}  // namespace morvanta
