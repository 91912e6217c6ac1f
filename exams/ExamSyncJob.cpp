// Exam synchronisation, institution side.
#include "exams/ExamSyncJob.h"

#include <utility>

#include "exams/TestExportHandlerUnit.h"
#include "exams/TestImportHandlerUnit.h"
#include "exams/TestSyncHandlers.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/SoapClientHandler.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

constexpr const char* kExecutePath = "/webservice/app.test_plan/execute";
constexpr const char* kJobName = "exams";
// In days, as TDateTime differences are: 0.0417 * 24 is about one hour.
constexpr double kRemoteWaitDays = 0.0417;
// 60 pauses of 250 ms make 15 seconds between two status requests.
constexpr int kPollPauses = 60;
constexpr int kPollPauseMs = 250;

// The interface parameters of every call to the regional server; an unset
// server leaves uri empty, which the clients refuse before sending.
TStringList CallParams(const std::string& path, const char* method, const char* soapAction) {
  const std::string base = RegionalServerBase();
  TStringList params;
  params.Add("uri=" + (base.empty() ? std::string() : base + path));
  params.Add(std::string("method=") + method);
  if (soapAction) params.Add(std::string("SOAPAction=") + soapAction);
  params.Add("connect_timeout=120");
  params.Add("read_timeout=300");
  return params;
}

// examId is a decimal id or "all", which asks for the whole list. The login and password elements
// are sent empty.
void BuildSyncRequest(TXmlDocument& doc, const std::string& examId, const std::string& ouId) {
  TXmlNode* body = NewSyncEnvelope(doc);
  TXmlNode* header = LastChildEndingIn(doc.Root(), "Header");
  header->AddChild("login");
  header->AddChild("password");
  TXmlNode* request = body->AddChild("wsdl:syncRequest");
  request->AddChild("exam_id")->SetValue(examId);
  request->AddChild("ou_id")->SetValue(ouId);
}

// A SOAP call; its failure (an error text or a refused call) raises
// EInOutError prefix + the text.
void SoapCall(const TStringList& params, TXmlDocument* doc, std::string& reply,
              TStream* replyStream, const std::string& prefix) {
  // The client can fail in two ways, by throwing or by filling error. Both become the same
  // exception type here, so callers handle one kind of failure.
  std::string error;
  try {
    TSoapClientInterfaceHandler::Request(error, params, doc, reply, replyStream);
  } catch (const std::exception& e) {
    throw EInOutError(prefix + e.what());
  }
  if (!error.empty()) throw EInOutError(prefix + error);
}

// A reply that must be an XML document with a root.
void ParseReply(const std::string& text, const std::string& notXml, TXmlDocument& doc) {
  // The text must begin with the declaration itself: even a leading space or a byte order mark
  // makes it count as not XML.
  if (text.rfind("<?xml", 0) != 0) throw Exception(notXml);
  try {
    doc.LoadFromString(text);
  } catch (const EXmlException&) {
    // A parse error is passed on only when the root had already been read. Text that breaks before
    // its root falls through to the missing root message below.
    if (!doc.Root()->Name().empty()) throw;
  }
  if (doc.Root()->Name().empty()) throw Exception("Не найден элемент SOAP > Root");
}

int32_t InstitutionOf(TZConnection* connection) {
  TZReadOnlyQuery query;
  query.SetConnection(connection);
  query.SetSQL("select GEN from GEN");
  RunQueryWithReconnect(query, true);
  // An empty GEN table gives an empty string, and InstitutionIdOf decides what that means.
  const std::string gen = query.Eof() ? std::string() : query.Fields(0).AsString();
  query.Close();
  return InstitutionIdOf(gen);
}

void RollbackQuietly(TZConnection* connection) {
  try {
    if (connection->InTransaction()) connection->Rollback();
  } catch (...) {
    // The failure that brought us here is the one to report.
  }
}

// The lines of a text, CR LF or LF between them.
std::vector<std::string> LinesOf(const std::string& text) {
  // Empty lines inside the text are kept, but a final line break adds none: "\r\n41=x" gives ""
  // and "41=x", while "a\n" gives just "a". The job's parameters rely on this, since their first
  // line is empty when no single exam was requested.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (end < text.size() || !line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string RegionalServerBase() {
  // The paths appended to the base start with a slash, so trailing ones are cut to avoid a double
  // slash; a setting made only of slashes counts as unset.
  std::string base = Settings().TestSyncRegServerPath;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Asks the regional server which exams there are and, if it lists some, hands them to a background
// job. The caller gets the count and the job's id at once; the downloads and uploads happen later
// in that job.
void TTestSyncExportProvider::Execute() {
  const std::string id = Params ? Params->Values("id") : "";
  // The id goes through a number and back, so the request carries plain decimal digits or "all",
  // never the caller's raw text.
  const std::string examId = id.empty() ? "all" : std::to_string(ExamIdOf(id));
  EnsureConnected(this, Connection);
  const std::string ouId = std::to_string(InstitutionOf(Connection));
  // Not held open across the call to the regional server, which may take
  // minutes.
  if (Connection->InTransaction()) Connection->Commit();

  TXmlDocument request;
  BuildSyncRequest(request, examId, ouId);
  std::string replyText;
  SoapCall(CallParams(kExecutePath, "POST", "sync_list"), &request, replyText, nullptr,
           "Ошибка выполнения запроса списка тестирований: ");
  TXmlDocument reply;
  ParseReply(replyText, "Ответ сервера на запрос списка тестирований не соответствует формату XML",
             reply);
  // Nothing is read from the header, but a reply without one is refused as malformed.
  if (!LastChildEndingIn(reply.Root(), "Header")) {
    throw Exception("Не найден элемент SOAP > Header");
  }
  const TXmlNode* body = LastChildEndingIn(reply.Root(), "Body");
  if (!body) throw Exception("Не найден элемент SOAP > Body");
  const TXmlNode* list = body->FindNode("wsdl:Reply");
  if (!list) throw Exception("Не найден элемент SOAP > Body > wsdl:Reply");

  std::vector<std::string> lines;
  if (const TXmlNode* exam = list->FindNode("exam")) {
    // The walk takes every sibling after the first exam without looking at its name, so each of
    // them must carry id and date_modify.
    for (; exam != nullptr; exam = exam->NextSibling()) {
      const TXmlNode* examIdNode = exam->FindNode("id");
      if (!examIdNode) throw Exception("Не найден элемент SOAP > Body > wsdl:Reply[] > id");
      const TXmlNode* modified = exam->FindNode("date_modify");
      if (!modified) {
        throw Exception("Не найден элемент SOAP > Body > wsdl:Reply[] > date_modify");
      }
      const std::string listed(examIdNode->Value());
      lines.push_back(listed + "=" + std::string(modified->Value()));
      LogMessage("Reply: exam " + listed + " at " + std::string(modified->Value()));
    }
  }

  // The object is left open for process_id. With an empty list no job is started and the answer
  // holds only n_exams, 0.
  std::string answer = "{\"n_exams\":" + std::to_string(lines.size());
  if (!lines.empty()) {
    if (IsProcessRunning(kJobName)) throw Exception("Процесс синхронизации уже выполняется");
    // Line one is the id as it was requested, possibly empty, followed by one "id=modified" line
    // per exam. The job's constructor reads this same layout, so the two must change together.
    std::string params = id;
    for (const std::string& line : lines) params += "\r\n" + line;
    const std::string processId = StartBackgroundProcess(
        BackgroundProcessClass<TExamSyncBackgroundProcess>(), kJobName, params);
    LogMessage("Запущен обработчик TExamSyncBackgroundProcess " + processId);
    answer += ",\r\n\"process_id\":\"" + processId + "\"";
  }
  answer += "\r\n}";
  ContentType = "application/json";
  if (!ContentData) ContentData = std::make_unique<TMemoryStream>();
  ContentData->WriteString(answer);
}

// Unlike id and name, params is copied to the base rather than moved, because the body still has
// to parse it.
TExamSyncBackgroundProcess::TExamSyncBackgroundProcess(std::string id, std::string name,
                                                       std::string params)
    : TBackgroundProcess(std::move(id), std::move(name), params) {
  std::vector<std::string> lines = LinesOf(params);
  if (!lines.empty()) requestedId_ = lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t eq = lines[i].find('=');
    TExamRecord record;
    // For "41=2026-03-01T10:00:00" the id is 41 and the rest is the time. Without "=", eq is npos
    // and substr takes the whole line as the id.
    record.examId = ExamIdOf(lines[i].substr(0, eq));
    // A test the region lists without a modification time has none here.
    if (eq != std::string::npos && eq + 1 < lines[i].size())
      record.modified = ISO8601ToDate(lines[i].substr(eq + 1));
    exams_.push_back(record);
  }
}

// The wait belongs in this destructor, not the base's: connection_ and the other members here are
// destroyed before the base destructor runs.
TExamSyncBackgroundProcess::~TExamSyncBackgroundProcess() {
  // The thread may still use the connection until it has ended.
  TerminateAndWait();
}

void TExamSyncBackgroundProcess::Report(const std::string& line) {
  LogMessage(line);
  AppendProcessLog(this, line);
}

// Exams come down first, then local assignments go up, then blanks. One try block covers all the
// steps, so a failure in one exam skips the remaining exams and both uploads. The job still ends
// as bpsFinished, with the error showing only in the logs.
void TExamSyncBackgroundProcess::Execute() {
  State = bpsProcessing;
  try {
    LogMessage("Записей для синхронизации вниз: " + std::to_string(exams_.size()));
    // The job works on a connection of its own, since the request that started it may be over long
    // before the job is.
    connection_ = CreateDatabaseConnection();
    connection_->Connect();
    institutionId_ = InstitutionOf(connection_.get());
    for (const TExamRecord& exam : exams_) {
      if (Terminated()) break;
      DownloadExam(exam.examId);
    }
    if (!Terminated()) UploadLocalAssignments();
    // Blanks are sent only when a single exam was requested; an empty requestedId_ stands for a
    // run over the whole list.
    if (!Terminated() && !requestedId_.empty()) UploadBlanks();
    LogMessage("Синхронизация тестирований завершена");
    AppendProcessLog(this, "Синхронизация завершена");
  } catch (const std::exception& e) {
    Report("Ошибка: " + DatabaseErrorText(e));
  }
  // A job told to stop is left to the job list.
  if (!Terminated()) {
    FinishTime = Now();
    State = bpsFinished;
  }
}

// Fetches one exam's container and imports it in a transaction of its own, so exams imported
// earlier in the run stay committed when a later one fails.
void TExamSyncBackgroundProcess::DownloadExam(int64_t examId) {
  const std::string id = std::to_string(examId);
  Report("Запрашиваем данные по тестированию " + id);
  TXmlDocument request;
  BuildSyncRequest(request, id, std::to_string(institutionId_));
  std::string unused;
  // The container is bytes: taken through the reply stream, never as text.
  TMemoryStream container;
  SoapCall(CallParams(kExecutePath, "POST", "sync_get"), &request, unused, &container,
           "Ошибка выполнения запроса данных тестирования: ");
  LogMessage("Получен файл тестирования " + id + ", размер " + std::to_string(container.Size()));
  try {
    TZReadOnlyQuery query;
    query.SetConnection(connection_.get());
    TStringList importLog;
    ReadTestContainer(container, query, "1", id, 1, importLog, ImportTestContent);
    // The log lines are copied to the job only after the commit, so an import that was rolled back
    // leaves none of them there.
    if (connection_->InTransaction()) connection_->Commit();
    for (const std::string& line : importLog.Items()) AppendProcessLog(this, line);
  } catch (...) {
    // The query is already destroyed here, as it lives inside the try block. A failing rollback is
    // swallowed, so the exception rethrown is the import's own.
    RollbackQuietly(connection_.get());
    throw;
  }
  // After the commit this ends a transaction only if one has been opened since, so the next exam
  // starts without one.
  RollbackQuietly(connection_.get());
}

namespace {

// Posts a package to the regional server and checks its answer; the remote
// job id, or "" when the server processed it at once.
std::string PostPackage(const std::string& path, const char* soapAction, const std::string& data,
                        const std::string& failure, const std::string& notXml) {
  TStringList params = CallParams(path, "POST", soapAction);
  std::string replyText;
  try {
    TBaseHttpIO sender("application/json");
    TStringStream body(data);
    // Thrown inside the try on purpose: a status such as 500 then gets the same failure prefix and
    // exception type as a broken connection.
    if (sender.Post(params, &body, replyText, soapAction) != 200) {
      throw Exception("Ошибка отправки запроса");
    }
  } catch (const std::exception& e) {
    throw EInOutError(failure + e.what());
  }
  TXmlDocument reply;
  // Outside the try, so a reply that arrived but can't be used is reported in its own words,
  // without the sending prefix.
  ParseReply(replyText, notXml, reply);
  const TXmlNode* body = LastChildEndingIn(reply.Root(), "Body");
  if (!body) throw Exception("Не найден элемент SOAP > Body");
  const TXmlNode* answer = body->FindNode("wsdl:Reply");
  if (!answer) throw Exception("Не найден элемент SOAP > Body > Reply");
  const TXmlNode* process = answer->FindNode("process_id");
  // An empty process_id element reads the same as a missing one: callers take both as processed
  // and don't wait.
  return process ? std::string(process->Value()) : std::string();
}

}  // namespace

// Exports members and experts as one XML document, packs it, posts it and, if the server queued
// it, waits for the remote job. The XML and its packed copy are both held whole in memory.
void TExamSyncBackgroundProcess::UploadLocalAssignments() {
  Report("Формируем пакет с локальными данными по тестированиям");
  TZReadOnlyQuery query;
  query.SetConnection(connection_.get());
  query.SetForwardOnly(true);
  query.SetSQL("select * from UT_TEST_EXPORT_LOCAL(:EXAM_ID)");
  // NULL is bound when no single exam was requested, so the procedure gets no exam to narrow the
  // export to.
  if (requestedId_.empty())
    query.ParamByName("EXAM_ID").Clear();
  else
    query.ParamByName("EXAM_ID").SetAsInt64(ExamIdOf(requestedId_));
  RunQueryWithReconnect(query, true);
  LogMessage("Выгружаем в регион участников и экспертов для тестирования `" + requestedId_ + "`");
  TStringStream text;
  {
    TXmlWriter writer(&text);
    writer.SetFormatted(false);
    writer.StartXml();
    writer.OpenTag("package");
    SerializeQuery(query, writer);
    writer.CloseTag("package");
    // The document is finished and flushed, and the writer gone, before text is read below;
    // otherwise the end of the XML could still be in the writer.
    writer.Finish();
    writer.Flush();
  }
  query.Close();
  const std::string xml = text.DataString();
  LogMessage("Размер несжатого файла " + std::to_string(xml.size()));
  AppendProcessLog(this, "> Размер несжатого файла " + std::to_string(xml.size()));
  const std::string zip = PackContainerPart("content.xml", xml);
  LogMessage("Размер сжатого файла " + std::to_string(zip.size()));

  const std::string remote = PostPackage(
      std::string(kExecutePath) + "?ou_id=" + std::to_string(institutionId_), "sync_post", zip,
      "Ошибка выполнения запроса с данными назначений на тестирования: ",
      "Ответ сервера на запрос с данными назначений на тестирования не соответствует формату XML");
  if (remote.empty()) {
    LogMessage("Пакет получен сервером, обработка завершена");
    AppendProcessLog(this, "> Пакет получен сервером, обработка завершена");
    return;
  }
  LogMessage("Пакет получен сервером, id процесса " + remote);
  AppendProcessLog(this, "> Пакет получен сервером, ждем подтверждения");
  WaitForRemoteJob(remote);
}

void TExamSyncBackgroundProcess::UploadBlanks() {
  Report("Формируем пакет с данными сканирования по тестированию");
  LogMessage("Выгружаем в регион данные сканирования по тестированию №" + requestedId_);
  TMemoryStream package;
  {
    // The inner scope destroys the query before the upload starts, so it isn't kept through a long
    // network call.
    TZReadOnlyQuery query;
    query.SetConnection(connection_.get());
    WriteBlanksContainer(query, requestedId_, "1", package);
  }
  // The id is converted to a number again for the address, so it needs no percent encoding, unlike
  // the remote job id in WaitForRemoteJob.
  const std::string remote = PostPackage(
      std::string(kExecutePath) + "?ou_id=" + std::to_string(institutionId_) +
          "&exam_id=" + std::to_string(ExamIdOf(requestedId_)),
      "sync_blanks", std::string(package.View()),
      "Ошибка выполнения запроса с данными сканирования по тестированию: ",
      "Ответ сервера на запрос с данными сканирования по тестированию не соответствует формату "
      "XML");
  if (remote.empty()) {
    LogMessage("Пакет бланков тестирования получен сервером, обработка завершена");
    AppendProcessLog(this, "> Пакет бланков тестирования получен сервером, обработка завершена");
    return;
  }
  LogMessage("Пакет бланков тестирования получен сервером, id процесса " + remote);
  AppendProcessLog(this, "> Пакет бланков тестирования получен сервером, ждем подтверждения");
  WaitForRemoteJob(remote);
}

// Polls until the remote job is done, the time limit passes or this job is told to stop. All three
// return normally, so after a timeout the caller goes on to its next step; only a failed request
// or a malformed reply throws.
void TExamSyncBackgroundProcess::WaitForRemoteJob(const std::string& remoteId) {
  const TDateTime start = Now();
  while (true) {
    const TDateTime now = Now();
    // A clock set back would stretch the wait, so it ends the wait as well. The limit is tested
    // once per round, so the real wait can exceed it by one 15 second pause and one request.
    if (now < start || now - start > kRemoteWaitDays) {
      LogMessage("Пакет " + remoteId + ", ожидание прервано из-за превышения лимита времени");
      AppendProcessLog(this,
                       "Ожидание обработки сервером прервано из-за превышения лимита времени");
      return;
    }
    // The pause comes before the request, giving the server time before the first question.
    // Sleeping in short slices lets a stop be noticed within about 250 ms instead of 15 seconds.
    for (int i = 0; i < kPollPauses; ++i) {
      if (Terminated()) return;
      SleepMs(kPollPauseMs);
    }
    // The loop tests before each sleep, so a stop during the last slice is caught only here,
    // before another request goes out.
    if (Terminated()) return;
    std::string replyText;
    // The prefix is empty, so an error text goes up unchanged. It isn't retried: one failed status
    // request ends the wait and, through Execute, the rest of the job.
    SoapCall(
        CallParams("/webservice/heartbeat/execute?soapaction=process&id=" + PercentEncode(remoteId),
                   "GET", nullptr),
        nullptr, replyText, nullptr, "");
    TXmlDocument reply;
    ParseReply(replyText, "Ответ сервера на запрос статуса файла не соответствует формату XML",
               reply);
    // This reply is no SOAP envelope: state_id and message are looked for directly under the root.
    const TXmlNode* state = reply.Root()->FindNode("state_id");
    if (!state) throw Exception("Не найден элемент SOAP > Root > state_id");
    // Just "2" ends the wait. Any other state is logged and asked about again until the time
    // limit.
    if (state->Value() != "2") {
      LogMessage("Пакет " + remoteId + ", статус обработки " + std::string(state->Value()));
      continue;
    }
    const TXmlNode* messageNode = reply.Root()->FindNode("message");
    const std::string message = messageNode ? std::string(messageNode->Value()) : "";
    LogMessage("Пакет " + remoteId + ", завершено, результат: " + message);
    std::vector<std::string> lines = LinesOf(message);
    // The job's log gets the last two lines of the message: with five lines i starts at 3. For two
    // or fewer it starts at 0, as the unsigned subtraction would wrap for an empty or one-line
    // message.
    for (size_t i = lines.size() > 2 ? lines.size() - 2 : 0; i < lines.size(); ++i) {
      AppendProcessLog(this, lines[i]);
    }
    return;
  }
}

}  // namespace morvanta
