// The city portal e-diary exchange: its task class and the portal's SOAP
// protocol (envelopes with the login header, the sender, the reply checks,
// the queue poll and the validation reader).
//
// A task object serves one run on its task thread; only StopPending is set
// from another thread. Every call that changes interface parameters (uri,
// headers) works on its own copy of Params.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TSerializeSource;
class TXmlCustomWriter;
class TXmlDocument;
class TXmlNode;
class TXmlWriter;
class TZConnection;
class TZReadOnlyQuery;

inline constexpr const char* kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// What the portal answered to the identification.
struct TPortalIdentity {
  std::string identityId;
  std::string organizationId;
  std::string institutionKind;
};

// One lesson file of a run's lesson-file step.
struct TPortalAttachmentFile {
  int64_t LessonId = 0;
  int64_t BlobId = 0;
  std::string FileName;
  int32_t FileType = 0;  // 1: class work; any other value: homework
};

class TDnevnik2018Task : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TDnevnik2018Task";
  using TContentProvider::TContentProvider;
  ~TDnevnik2018Task() override;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.dnevnik2018/portal"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }

  // 0 for the city portal, 1 for its COPP variant.
  virtual int PortalVariant() const { return 0; }
  // Names the queue folders ("<module id>/portal") and the task reference.
  virtual std::string ModuleId() const { return "velistra.dnevnik2018"; }

  void Execute() override;

  // Sends a command or queue-check envelope to uri + its path_suffix with
  // its action as SOAPAction; the control nodes (found at any depth) leave
  // the document, wsdl:login and wsdl:password get the parameters' login
  // and password. Returns the error text, empty on success; the reply body
  // goes to replyStream (rewound) when given, else to replyText. After 412
  // or 503 replyText is "412" or "503". Raises for a missing uri or a
  // document without the control or login nodes. Uses nothing of the task,
  // so other portal exchanges send through it too.
  static std::string PortalPost(const TStringList& params, TXmlDocument& doc,
                                std::string& replyText, TStream* replyStream = nullptr);

  // Identifies the institution with a document holding Header and the
  // identification body; raises with the portal's failure text.
  TPortalIdentity IdentifyOrganization(TXmlDocument& request);
  // The portal's reload status ("not_ready", "requested", ...).
  std::string GetReloadStatus();
  // Sends a reload command and returns its result text.
  std::string SendReloadCommand(const std::string& operation, const std::string& soapAction,
                                const std::string& outputName);
  // Commits a full reload, waiting for the portal's queue when it queues
  // the command. Returns what WaitPortalQueue returns, or "".
  std::string CompleteReload();

  // Polls the portal's queue for one item every intervalSeconds, at most 12
  // hours. Returns "" when the item is processed or a stop was asked; when
  // the portal breaks the sending off (412, 503) the task status it set
  // ("Отправка прервана ..."), with the queue folders and Packages emptied.
  // Raises for an error or cancel answer, a vanished package file, a reply
  // of the wrong shape and after the last attempt.
  std::string WaitPortalQueue(const std::string& queueId, const std::string& serviceUri,
                              const std::string& packageName, const std::string& packageFile,
                              std::string lastStatus, TDateTime dateFrom,
                              const std::string& checkPath, int intervalSeconds);

  // Journals the validation and message children of an output or queued
  // node; nothing for null.
  static void LogPortalValidation(const TXmlNode* node);

  // Writes the declaration, soapenv:Envelope, the header with Login and
  // Password, and opens soapenv:Body; the writer's Finish closes them.
  void WritePortalEnvelopeHeader(TXmlCustomWriter& writer) const;

  // The uri of the reload calls and of some packages: for the city portal
  // the first "/eduws/" reads "/ws/" (with a warning when there is none).
  std::string PortalServiceUri(const std::string& uri) const;

  // Forming, inside the caller's transaction of Connection (the run's
  // snapshot). Each adds the names of the files it writes to Packages; a
  // stop request raises EAbort, any other failure raises "Ошибка при
  // формировании <package>, <text>" (journalled).
  //
  // The social-network list request: always written, first.
  void FormSocialNetworkRequest();
  // The packages of the 22 tables, changed and deleted rows.
  void FormTablePackages();
  // The lesson files: the TASKS_DELETE package of an incremental export,
  // then the files read from the file database (TASKS, CONTENT_TASKS).
  void FormLessonFiles();

  // Forms the packages of TableName + Suffix from the rows of source (at
  // least one); returns the size of the last file written, 0 when the last
  // package was dropped.
  int64_t FormRows(TSerializeSource& source);
  // Closes the package being formed through writer and starts the next one
  // (the division hook of the table packages).
  void DividePackageFile(TXmlCustomWriter& writer);
  // Writes the package text to path: a zip with one entry for ".zip", the
  // text itself for ".xml"; the file is private (0600, folder 0700). Frees
  // the stream; returns the file's size.
  int64_t WritePackageFile(std::unique_ptr<TMemoryStream> stream, const std::string& path);
  // Sends one package file and waits for the portal's queue. Returns
  // quietly on a stop request; raises with the portal's or the run's text,
  // also when the portal broke the sending off during the queue wait.
  void SendPackageFile(const std::string& path, int globalIndex, int globalCount);
  // Brings the portal's social-network codes (a ResponseListOutput) into VALS.
  void SyncSocialNetworkCodes(const TXmlNode* output);
  // Moves a sent file to htdata-sent/<module id>/portal/, dropping sent
  // files older than 3 days there.
  void MoveToSent(const std::string& path);

  // The file database's name: the connection's database with "BASE."
  // read as "BLOB."; raises when the name has no "BASE.".
  std::string BlobDatabaseName() const;

  // Taken from the parameters at the start of a run.
  std::string Login;
  std::string Password;
  // Names of the package files still to send, in forming order.
  TStringList Packages;

  // The run's state, set before forming.
  std::string IdentityId;      // ID1 of the procedures
  std::string OrganizationId;  // ID2 of the procedures
  std::string AppVersion;      // X-App-Version
  TDateTime PeriodStart = 0;   // 0: a full export
  TDateTime RunTime = 0;       // the database's time: DATE_TO, file names, the new mark
  std::string OutgoingFolder;  // htdata-out/<module id>/portal/ under the program folder
  std::string PackageExtension = ".zip";
  // The package being formed.
  std::string TableName;
  std::string Suffix;  // "" or "_DELETE"
  int PackageNumber = 0;

 private:
  // A copy of the task's parameters (none when unset).
  TStringList OwnParams() const;
  // OwnParams with the uri of the reload calls (PortalServiceUri).
  TStringList ServiceParams() const;
  // The queue folders and the package list emptied after the portal gave up.
  void DropQueuedPackages();

  // The run of Execute; a stop raises EAbort.
  void Run();
  void StopPoint() const;
  // Identification done: whether the export is full (the portal's reload
  // status and the task's time mark decide; may ask for a full reload and
  // wait for the portal to prepare it).
  bool NegotiateFullExport(bool local, bool hasMark);

  // The file name of package `number` of `table` (with suffix).
  std::string PackageName(const std::string& table, int number, const std::string& ext) const;
  // A new package text with the envelope start, and a writer on it.
  void StartPackage(std::unique_ptr<TMemoryStream>& stream, std::unique_ptr<TXmlWriter>& writer);
  // Closes the package of `table`; drops it below 350 bytes, else writes it.
  // Returns the size written (0 when dropped).
  int64_t ClosePackage(TXmlWriter& writer, const std::string& table, const std::string& mark);
  void FormTablePackage(const std::string& table, const std::string& suffix);
  // A forward-only procedure call "...(:DATE_FROM, :DATE_TO[, ...]" closed
  // with the variant's last argument, the period set (DATE_FROM null when
  // the export is full).
  void PreparePeriodQuery(TZReadOnlyQuery& query, const std::string& call) const;
  void FormLessonFilesDeleted();
  void FormLessonFileContents(std::map<int64_t, TPortalAttachmentFile>& files);
  // What the forming writes into: the package being formed.
  std::unique_ptr<TMemoryStream> package_;
  std::string lastFormed_;  // the name of the package formed last, for errors
  // Numbers of the last table packages the lesson files continue.
  int lastTasks_ = -1;
  int lastTasksDeleted_ = -1;
  int lastContentTasks_ = -1;
};

// The procedure name of a table with its suffix: long deleted-rows names
// are shortened to fit.
std::string ShortDeleteName(const std::string& tableWithSuffix);

// The value hook of the table packages: a value under a path holding
// "hash_gost2012" becomes its GOST R 34.11-2012 512-bit hash in lower-case
// hex.
void HashGostPathValue(TSerializeSource& source, std::string_view path, int rowIndex,
                       std::string& value);

// The COPP variant of the same portal service: its procedures get a fifth
// argument 1, and its uri takes no "/eduws/" rule.
class TDnevnikCoppTask : public TDnevnik2018Task {
 public:
  static constexpr const char* StaticClassName = "TDnevnikCoppTask";
  using TDnevnik2018Task::TDnevnik2018Task;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.copp/portal"; }
  int PortalVariant() const override { return 1; }
  std::string ModuleId() const override { return "velistra.copp"; }
};

// The proxy port of the parameters: proxy_port, 8080 when it is not a port
// number, 3128 when absent.
int PortalProxyPort(const TStringList& params);

// The declaration, soapenv:Envelope with the two namespaces, the header with
// login and password, and soapenv:Body left open (package envelopes).
void WritePortalEnvelopeStart(TXmlCustomWriter& writer, const std::string& login,
                              const std::string& password);

// Makes doc a command envelope: Envelope with the two namespaces, Header
// with empty wsdl:login and wsdl:password, and an empty Body, returned.
TXmlNode* NewCommandEnvelope(TXmlDocument& doc);

// Module initialisation: registers the task class.
void InitializeTavrinolPortalDnevnik2018HandlerUnit();

}  // namespace morvanta
