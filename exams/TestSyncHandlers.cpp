// Exam synchronisation, regional side.
#include "exams/TestSyncHandlers.h"

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "exams/ExamLists.h"
#include "exams/TestImportHandlerUnit.h"
#include "exchanges/common/ServiceNamespace.h"
#include "foundation/NeoXml.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/zip/ZipArchive.h"
#include "server/ServiceQueues.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

// The application part of the queue address: the providers hand it to AddRequestToQueueIn and
// QueueBase builds it into the path the jobs read, so both sides must keep using this one
// constant.
constexpr const char* kApp = "app.test_plan";
constexpr int kTurnMs = 50;
constexpr const char* kLost = "Файл данных утрачен в процессе обработки";
constexpr const char* kDone = "Синхронизация завершена";

using K = TKind;
constexpr TPresence R = TPresence::Required;
constexpr TPresence E = TPresence::EmptyNull;

// Each row ties a child element to a statement parameter, its type and its presence rule. OU_ID
// has no row: it is named as the parent parameter and set by the job from its own institution id,
// so an element of the uploaded XML cannot supply it. A parameter added to the SQL needs a row
// here as well.
const TListSpec kMembers = {"member",
                            "select OBJ_ID from UT_TEST_SYNC_MEMBER(:EXAM_ID, :OU_ID, :OBJ_ID, "
                            ":DATE_ADD, :DATE_MODIFY, :DATE_DEL, :PERSON_ID, :LOCAL_ID, "
                            ":BLANKS_PRINTED, :LEVEL_ID)",
                            "OU_ID",
                            {{"exam_id", "EXAM_ID", K::Int64, R},
                             {"id", "OBJ_ID", K::Int64, R},
                             {"date_add", "DATE_ADD", K::LocalTime, R},
                             {"date_modify", "DATE_MODIFY", K::LocalTime, R},
                             {"date_del", "DATE_DEL", K::LocalTime, E},
                             {"person_id", "PERSON_ID", K::Int64, R},
                             {"local_id", "LOCAL_ID", K::Text, R},
                             {"blanks_printed", "BLANKS_PRINTED", K::Int, R},
                             {"level_id", "LEVEL_ID", K::Int, E}}};

// Built like kMembers, with OU_ID again coming from the job. The second set of dates (date_add2
// and the two after it) feeds separate parameters, so the two sets must not be merged.
const TListSpec kExperts = {
    "expert",
    "select OBJ_ID from UT_TEST_SYNC_EXPERT(:EXAM_ID, :OU_ID, :OBJ_ID, :DATE_ADD, :DATE_MODIFY, "
    ":DATE_DEL, :PERSON_ID, :ROLE_ID, :SECOND_CHECK, :TEACHER_ID, :ORG_ID, :USERNAME, :PASSWORD, "
    ":IS_ACTIVE, :NAME_LAST, :NAME_FIRST, :NAME_MID, :DATE_ADD2, :DATE_MODIFY2, :DATE_DEL2)",
    "OU_ID",
    {{"exam_id", "EXAM_ID", K::Int64, R},
     {"id", "OBJ_ID", K::Int64, R},
     {"date_add", "DATE_ADD", K::LocalTime, R},
     {"date_modify", "DATE_MODIFY", K::LocalTime, R},
     {"date_del", "DATE_DEL", K::LocalTime, E},
     {"person_id", "PERSON_ID", K::Int64, R},
     {"role_id", "ROLE_ID", K::Int, R},
     {"second_check", "SECOND_CHECK", K::Int, R},
     {"teacher_id", "TEACHER_ID", K::Int64, E},
     {"organization_id", "ORG_ID", K::Int64, E},
     {"username", "USERNAME", K::Text, E},
     {"password", "PASSWORD", K::Text, E},
     {"is_active", "IS_ACTIVE", K::Int, R},
     {"name_last", "NAME_LAST", K::Text, E},
     {"name_first", "NAME_FIRST", K::Text, E},
     {"name_mid", "NAME_MID", K::Text, E},
     {"date_add2", "DATE_ADD2", K::LocalTime, R},
     {"date_modify2", "DATE_MODIFY2", K::LocalTime, R},
     {"date_del2", "DATE_DEL2", K::LocalTime, E}}};

// Both texts as the caller sent them, not yet converted: the list service accepts the word "all"
// as examId, so a numeric check cannot be made while reading.
struct TSyncRequest {
  std::string ouId;
  std::string examId;
};

// The checks the list and container requests share, in their order.
TSyncRequest ReadSyncRequest(TStream* body) {
  if (body == nullptr || body->Size() == 0) throw Exception("Нет данных в теле запроса");
  // The stream may have been read before, so parsing starts from its first byte whatever the
  // current position.
  body->Seek(0, TSeekOrigin::soBeginning);
  TXmlDocument doc;
  try {
    doc.LoadFromString(body->ReadRest());
  } catch (const EXmlException&) {
    // A parse that fails before the root element has a name falls through to the "(root)" error
    // below; one that fails later keeps the parser's own error.
    if (!doc.Root()->Name().empty()) throw;
  }
  const TXmlNode* root = doc.Root();
  if (root->Name().empty()) throw Exception("Нет данных в теле запроса (root)");
  // Nothing is read from the header, yet an envelope without one is refused. Header and Body are
  // matched by the end of their names, so the sender may choose the SOAP prefix.
  if (!LastChildEndingIn(root, "Header")) throw Exception("Не найден элемент SOAP > Header");
  const TXmlNode* body_ = LastChildEndingIn(root, "Body");
  if (!body_) throw Exception("Не найден элемент SOAP > Body");
  // Unlike the envelope parts, this name is matched whole, so the request has to use the prefix
  // "wsdl" literally.
  const TXmlNode* request = body_->FindNode("wsdl:syncRequest");
  if (!request) throw Exception("Не найден элемент SOAP > Body > wsdl:syncRequest");
  const TXmlNode* ouId = request->FindNode("ou_id");
  if (!ouId) throw Exception("Не найден элемент SOAP > Body > wsdl:syncRequest > ou_id");
  const TXmlNode* examId = request->FindNode("exam_id");
  if (!examId) throw Exception("Не найден элемент SOAP > Body > wsdl:syncRequest > exam_id");
  // The values are copied into strings because doc, which holds the nodes, ends with this
  // function.
  return {std::string(ouId->Value()), std::string(examId->Value())};
}

// Writes the document as the provider's answer, creating ContentData only when the provider has
// none yet.
void AnswerSoap(TContentProvider& provider, const TXmlDocument& doc) {
  provider.ContentType = "application/soap+xml";
  if (!provider.ContentData) provider.ContentData = std::make_unique<TMemoryStream>();
  provider.ContentData->WriteString(doc.SaveToString(false));
}

// Answers an upload at once, before its job has imported anything: the caller gets the id of the
// queued file and that of the process working on it.
void AnswerQueued(TContentProvider& provider, const std::string& fileId,
                  const std::string& processId) {
  TXmlDocument doc;
  TXmlNode* reply = NewSyncEnvelope(doc)->AddChild("wsdl:Reply");
  reply->AddChild("file_id")->SetValue(fileId);
  reply->AddChild("process_id")->SetValue(processId);
  AnswerSoap(provider, doc);
}

// A request without any parameter list reads as if each value were empty, so an absent ou_id ends
// in the conversion error of InstitutionIdOf and not in a null access.
std::string Param(const TContentProvider& provider, const char* name) {
  return provider.Params ? provider.Params->Values(name) : std::string();
}

// The queue files of an upload, without their extension.
std::string QueueBase(const char* service, const std::string& fileId) {
  return WorkingPath() + "htdata-in/" + kApp + "/" + service + "/" + fileId;
}

// The error_code form does not throw: a path that cannot be examined counts as missing, and the
// job then reports the file as lost.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Errors are dropped on purpose of the error_code overloads: a file that is already gone or cannot
// be removed does not turn a completed import into a failed one.
void RemoveQueueFiles(const std::string& base) {
  std::error_code ec;
  std::filesystem::remove(base + ".pst", ec);
  std::filesystem::remove(base + ".req", ec);
}

// Waits, 50 ms at a time, while an unfinished job of the same class and name
// stands before job; false when the job was told to terminate meanwhile.
bool WaitForTurn(TBackgroundProcess& job, const TBackgroundProcessClass& cls) {
  while (!CanStartProcess(cls, &job, job.Name)) {
    if (job.Terminated()) return false;
    SleepMs(kTurnMs);
  }
  // The job may have been told to stop just as its turn came, so the flag is tested once more
  // before work starts.
  return !job.Terminated();
}

// Splits "a,b[,c]"; the parts beyond the text are empty.
std::vector<std::string> SplitParams(const std::string& params, size_t count) {
  // With count 2, "f1,7" gives "f1" (comma at 2, next start 3) and then "7". "f1" alone sets start
  // to 3, past its size of 2, so the second part is empty. The last part takes all the remaining
  // text, commas included: "f1,7,9" gives "f1" and "7,9".
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t comma = i + 1 < count ? params.find(',', start) : std::string::npos;
    parts.push_back(start <= params.size() ? params.substr(start, comma - start) : "");
    // One past the end marks the text as used up; a start equal to the size is still valid and
    // stands for an empty part after a trailing comma.
    start = comma == std::string::npos ? params.size() + 1 : comma + 1;
  }
  return parts;
}

// Runs the body of an import job. Its completion lines (unless the body
// answers false) come before a failure's line, and the finished state after
// both, so that a poller never sees a finished job without its last line;
// the failure then ends the job.
void RunQueueJob(TBackgroundProcess& job, const std::string& title,
                 const std::function<bool()>& body) {
  job.State = bpsProcessing;
  auto complete = [&] {
    LogMessage(title + " завершена");
    AppendProcessLog(&job, kDone);
  };
  auto finished = [&] {
    // The time is filled in before the state changes, so the finished state is the last thing this
    // function sets.
    job.FinishTime = Now();
    job.State = bpsFinished;
  };
  try {
    // A false answer leaves out only the completion lines; the job is still marked finished. An
    // exception takes the other path, where the completion lines, the error line and the finished
    // state follow in that order.
    if (body()) complete();
    finished();
  } catch (const std::exception& e) {
    complete();
    const std::string line = "Ошибка: " + DatabaseErrorText(e);
    LogMessage(line);
    AppendProcessLog(&job, line);
    finished();
    throw;
  }
}

}  // namespace

// The prefix "wsdl" is bound here on the root, which is why callers can add children such as
// "wsdl:Reply" to the returned body without declaring a namespace themselves.
TXmlNode* NewSyncEnvelope(TXmlDocument& doc) {
  TXmlNode* root = doc.Root();
  root->SetName("soap:Envelope");
  root->SetAttribute("xmlns:soap", kSoap11Namespace);
  root->SetAttribute("xmlns:wsdl", kServiceNamespace);
  root->AddChild("soap:Header");
  return root->AddChild("soap:Body");
}

// There is no early exit, so with several matches the last one wins; null when none matches. Only
// the ending counts: "soap:Body", "env:Body" and plain "Body" all match "Body".
TXmlNode* LastChildEndingIn(const TXmlNode* root, std::string_view suffix) {
  TXmlNode* found = nullptr;
  for (TXmlNode* child : root->Children()) {
    if (child->Name().ends_with(suffix)) found = child;
  }
  return found;
}

int32_t InstitutionIdOf(std::string_view text) {
  // The bounds passed to DecimalInRange are those of int32_t, so the narrowing cast cannot change
  // the value.
  return int32_t(DecimalInRange(text, INT32_MIN, INT32_MAX));
}

// Answers with one "exam" element per row of UT_EXAMS_LIST_REG. The request is read and checked
// before the connection is needed, so a malformed one costs no query.
void TTestSyncListProvider::Execute() {
  const TSyncRequest request = ReadSyncRequest(PostData);
  LogMessage("Запрос синхронизации тестирований (запрос списка), от ОУ " + request.ouId +
             ", тестирование " + request.examId);
  EnsureConnected(this, Connection);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  query.SetSQL("select EXAM_ID, DATE_MODIFY from UT_EXAMS_LIST_REG(:OU_ID, :EXAM_ID)");
  query.ParamByName("OU_ID").SetAsInteger(InstitutionIdOf(request.ouId));
  // The word "all" is sent to the procedure as a null EXAM_ID; other texts must convert through
  // ExamIdOf.
  if (request.examId == "all")
    query.ParamByName("EXAM_ID").Clear();
  else
    query.ParamByName("EXAM_ID").SetAsInt64(ExamIdOf(request.examId));
  RunQueryWithReconnect(query, true);
  TXmlDocument doc;
  TXmlNode* reply = NewSyncEnvelope(doc)->AddChild("wsdl:Reply");
  int count = 0;
  for (; !query.Eof(); query.Next(), ++count) {
    TXmlNode* exam = reply->AddChild("exam");
    exam->AddChild("id")->SetValue(query.Fields(0).AsString());
    // A test without a modification time gets the element empty.
    const TField& modified = query.Fields(1);
    // In this format "nn" stands for minutes, as "mm" is the month, and the quoted T is copied
    // literally.
    exam->AddChild("date_modify")
        ->SetValue(modified.IsNull()
                       ? std::string()
                       : FormatDateTime("yyyy-mm-dd\"T\"hh:nn:ss", modified.AsDateTime()));
  }
  query.Close();
  LogMessage("Запрос синхронизации тестирований (запрос списка), от ОУ " + request.ouId +
             ", ответ: " + std::to_string(count) + " тестирований");
  AnswerSoap(*this, doc);
}

void TTestSyncFileGetProvider::Execute() {
  // One transaction for every read of the container; the pool ends it.
  EnsureConnected(this, Connection);
  // A transaction still open on the connection is ended first, so that the reads below share one
  // that begins here.
  if (Connection->InTransaction()) Connection->Commit();
  Connection->StartTransaction();
  const TSyncRequest request = ReadSyncRequest(PostData);
  LogMessage("Запрос синхронизации тестирований (контент), от ОУ " + request.ouId +
             ", тестирование " + request.examId);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  ExportTestContainer(*this, query, request.examId, "0");
}

// Accepts an upload without importing it: the checks run first, then the body goes to the queue
// and a background job is started for it.
void TTestSyncFilePostProvider::Execute() {
  const std::string ouId = Param(*this, "ou_id");
  LogMessage("Запрос синхронизации тестирований (назначения), от ОУ " + ouId);
  if (PostData == nullptr || PostData->Size() == 0) {
    throw Exception("Поступивший запрос с назначениями на тестирования не содержит данных");
  }
  // Checked before queueing: a refused upload leaves nothing behind. The
  // container password is the only credential of this service.
  InstitutionIdOf(ouId);
  // Runs before AddRequestToQueueIn, so an upload it refuses by an exception never reaches the
  // queue or starts a job.
  CheckPackedPartPassword(*PostData);
  TStringList params;
  params.Add(ParamItem("ou_id", ouId));
  // The password check has already worked on this stream, so it is rewound for the queue to
  // receive the container from its first byte.
  PostData->Seek(0, TSeekOrigin::soBeginning);
  const std::string fileId = AddRequestToQueueIn(kApp, "sync_post", params, PostData, "");
  // The job gets "file id,institution id", the order its constructor splits. The fixed name
  // "exams_sync_post" is shared by all institutions, and since WaitForTurn compares class and
  // name, their uploads are imported one after another.
  const std::string processId =
      StartBackgroundProcess(BackgroundProcessClass<TExamSyncPostBackgroundProcess>(),
                             "exams_sync_post", fileId + "," + ouId);
  LogMessage("Запущен/продолжен обработчик TExamSyncPostBackgroundProcess " + processId);
  LogMessage("Запрос синхронизации тестирований (назначения), от ОУ " + ouId + ", файл " + fileId +
             ", процесс " + processId);
  AnswerQueued(*this, fileId, processId);
}

// Takes the same path as the upload of participants, with the test id as an additional parameter
// for the job.
void TTestSyncBlanksProvider::Execute() {
  const std::string ouId = Param(*this, "ou_id");
  const std::string examId = Param(*this, "exam_id");
  LogMessage("Запрос синхронизации бланков тестирования от ОУ " + ouId + " , тестирование " +
             examId);
  if (PostData == nullptr || PostData->Size() == 0) {
    throw Exception("Поступивший запрос с бланками тестирования не содержит данных");
  }
  // The converted numbers are not used; both calls stand here for the exception they raise, before
  // anything is queued.
  InstitutionIdOf(ouId);
  ExamIdOf(examId);
  CheckBlanksContainerPassword(*PostData);
  TStringList params;
  params.Add(ParamItem("ou_id", ouId));
  params.Add(ParamItem("exam_id", examId));
  // Rewound after the password check, for the same reason as in the other upload.
  PostData->Seek(0, TSeekOrigin::soBeginning);
  const std::string fileId = AddRequestToQueueIn(kApp, "sync_blanks", params, PostData, "");
  // Three parts in the order the job's constructor expects: file id, institution id, test id. The
  // separate job name keeps blank packages and participant uploads from waiting for one another.
  const std::string processId =
      StartBackgroundProcess(BackgroundProcessClass<TExamSyncBlanksBackgroundProcess>(),
                             "exams_sync_blanks", fileId + "," + ouId + "," + examId);
  LogMessage("Запущен/продолжен обработчик TExamSyncBlanksBackgroundProcess " + processId);
  LogMessage("Запрос синхронизации бланков тестирований от ОУ " + ouId + ", файл " + fileId +
             ", процесс " + processId);
  AnswerQueued(*this, fileId, processId);
}

// params is copied to the base and not moved, since it is split again below. An institution id
// that does not convert makes the constructor throw, so no such job comes to exist.
TExamSyncPostBackgroundProcess::TExamSyncPostBackgroundProcess(std::string id, std::string name,
                                                               std::string params)
    : TBackgroundProcess(std::move(id), std::move(name), params) {
  std::vector<std::string> parts = SplitParams(params, 2);
  fileId_ = parts[0];
  institutionId_ = InstitutionIdOf(parts[1]);
}

// Imports the "member" and "expert" elements of one queued container. The queue files are removed
// only at the end, so an exception on the way leaves them in place.
void TExamSyncPostBackgroundProcess::Execute() {
  const std::string title = "Синхронизация назначений (" + std::to_string(institutionId_) + ")";
  RunQueueJob(*this, title, [&] {
    LogMessage(title + " запрос в очереди");
    // A job told to stop while waiting keeps its queue files.
    if (!WaitForTurn(*this, BackgroundProcessClass<TExamSyncPostBackgroundProcess>())) return true;
    LogMessage(title + " обработка начата");
    const std::string base = QueueBase("sync_post", fileId_);
    if (!FileExists(base + ".pst")) {
      LogMessage(title + " файл " + fileId_ + " утрачен");
      AppendProcessLog(this, kLost);
      // True here means that the completion lines still follow the line about the lost file.
      return true;
    }
    // The part is unpacked wholly into memory, with kMaxZipInflatedSize passed as the limit on its
    // unpacked size.
    const std::string xml =
        UnpackContainerPart(ReadFileBytes(base + ".pst"), "content.xml", kMaxZipInflatedSize);
    LogMessage("Файл " + fileId_ + " извлечен, размер " + std::to_string(xml.size()));
    TXmlDocument doc;
    doc.LoadFromString(xml);
    // A root without children needs no database, so no connection is made; the queue files are
    // still removed below.
    if (doc.Root()->ChildCount() > 0) {
      std::unique_ptr<TZConnection> connection = CreateDatabaseConnection();
      connection->Connect();
      TListRunner runner(connection.get(), "", 0);
      const std::string institution = std::to_string(institutionId_);
      // The parent value is set once per specification before the loop and serves each item; it
      // comes from the job's parameters, not from the XML.
      runner.SetParent(kMembers, institution);
      runner.SetParent(kExperts, institution);
      for (const TXmlNode* item : doc.Root()->Children()) {
        const bool member = item->Name() == "member";
        // Elements with other names are passed over without a log line.
        if (!member && item->Name() != "expert") continue;
        // The result only chooses the wording of the log line: an item that was not added does not
        // stop the ones after it.
        const bool added = runner.Run(member ? kMembers : kExperts, item);
        // Looked up for the log alone, so a missing element gives an empty text here instead of an
        // error.
        const TXmlNode* id = item->FindNode("id");
        const TXmlNode* person = item->FindNode("person_id");
        LogMessage(std::string(member ? "Участник " : "Эксперт ") +
                   std::string(id ? id->Value() : "") + ":" +
                   std::string(person ? person->Value() : "") +
                   (added ? " был добавлен" : " не был добавлен"));
      }
    }
    LogMessage("Файл " + fileId_ + " обработан, удаляем из очереди");
    RemoveQueueFiles(base);
    return true;
  });
}

// The test id stays text, as ReadBlanksContainer takes it in that form; the institution id is used
// for the titles of the log lines.
TExamSyncBlanksBackgroundProcess::TExamSyncBlanksBackgroundProcess(std::string id, std::string name,
                                                                   std::string params)
    : TBackgroundProcess(std::move(id), std::move(name), params) {
  std::vector<std::string> parts = SplitParams(params, 3);
  fileId_ = parts[0];
  institutionId_ = InstitutionIdOf(parts[1]);
  testId_ = parts[2];
}

void TExamSyncBlanksBackgroundProcess::Execute() {
  const std::string title =
      "Синхронизация бланков тестирования (" + std::to_string(institutionId_) + ")";
  RunQueueJob(*this, title, [&] {
    // The connection is made before the wait, so an unreachable database fails the job straight
    // away; the connection is then held until the turn comes.
    std::unique_ptr<TZConnection> connection = CreateDatabaseConnection();
    connection->Connect();
    LogMessage(title + " запрос в очереди");
    if (!WaitForTurn(*this, BackgroundProcessClass<TExamSyncBlanksBackgroundProcess>())) {
      return true;
    }
    LogMessage(title + " обработка начата");
    const std::string base = QueueBase("sync_blanks", fileId_);
    if (!FileExists(base + ".pst")) {
      LogMessage(title + " файл " + fileId_ + " утрачен");
      AppendProcessLog(this, kLost);
      // False keeps the completion lines out, so the line about the lost file stays the last one
      // in the process log.
      return false;
    }
    TMemoryStream stream;
    stream.LoadFromFile(base + ".pst");
    TZReadOnlyQuery query;
    query.SetConnection(connection.get());
    TStringList importLog;
    // The expected test refuses a package of another one.
    ReadBlanksContainer(stream, query, "1", testId_, importLog, ImportTestBlanks);
    // The collected lines reach the server log only once the whole package has been read; if
    // ReadBlanksContainer throws, they are gone with importLog.
    for (const std::string& line : importLog.Items()) LogMessage(line);
    LogMessage("Файл " + fileId_ + " обработан, удаляем из очереди");
    // Reached only when the import has not thrown, so a refused or failed package stays in the
    // queue folder.
    RemoveQueueFiles(base);
    return true;
  });
}

}  // namespace morvanta
