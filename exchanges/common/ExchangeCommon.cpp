/*
 * Supports the exchange handlers at each stage of a run: deciding whether it may start, reading
 * single facts from the database, holding a consistent snapshot, storing package files and
 * building SOAP messages. The database helpers work on a connection the caller owns, while
 * ConnectLike and ConnectSibling hand back a new one. The only state kept between calls is the
 * table of last starts, changed under its mutex. BeginSnapshot has to be paired with EndSnapshot,
 * or with AbandonSnapshot on a failing path, because the connection's isolation level stays
 * changed until then. Failures are raised as exceptions except in the two noexcept clean-up
 * helpers.
 */
#include "exchanges/common/ExchangeCommon.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>

#include "exchanges/common/ServiceNamespace.h"
#include "foundation/NeoXml.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/ContentProviderUnit.h"
#include "server/ServerSettings.h"
#include "server/ServiceQueues.h"

namespace morvanta {
namespace {

std::mutex WindowLock;
std::map<std::string, TDateTime> LastStarts;  // guarded by WindowLock

}  // namespace

void PassAccessWindow(const std::string& window, int minutes, bool runOnce,
                      const std::string& target) {
  // Held until return, so the lookup, the comparison and the new entry are one step for concurrent
  // runs.
  std::lock_guard<std::mutex> guard(WindowLock);
  // Read under the lock: a reading taken before it may be older than the
  // start another run recorded meanwhile, which would let both pass.
  const TDateTime now = Now();
  auto it = LastStarts.find(window);
  // The difference is in days as a floating-point number, so it is rounded to whole milliseconds
  // before comparing. With minutes = 10 the limit is 600000: a start 9 minutes ago gives 540000
  // and is refused, one exactly 10 minutes ago gives 600000 and passes. The int64_t widens the
  // product before it can overflow an int.
  if (!runOnce && it != LastStarts.end() && it->second <= now &&
      std::llround((now - it->second) * kMsPerDay) < int64_t{minutes} * 60 * 1000) {
    throw Exception("Выгрузка Велистра -> " + target +
                    " уже выполнялась, откладываем до следующего цикла доступа");
  }
  // Reached only by runs that pass. A refused run leaves the old start in place, so repeated
  // attempts do not push the end of the window further away.
  LastStarts[window] = now;
}

void TEST_ResetAccessWindows() {
  std::lock_guard<std::mutex> guard(WindowLock);
  LastStarts.clear();
}

int64_t InstitutionObjectId(TZConnection& connection, const std::string& missingMessage) {
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL(
      "select first 1 OBJ_ID from LINKS where PARENT_ID is null and OBJ_TYPE_ID = 2 and "
      "DATE_DEL is null");
  q.Open();
  // A row whose OBJ_ID is NULL counts as missing too, so callers never get a made-up id.
  if (q.Eof() || q.Fields(0).IsNull()) throw Exception(missingMessage);
  return q.Fields(0).AsInt64();
}

std::string DatabaseVersion(TZConnection& connection) {
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL("select first 1 VER_MAJOR, VER_MINOR, VER_RELEASE, VER_BUILD from VER");
  q.Open();
  if (q.Eof()) return "";
  return q.Fields(0).AsString() + "." + q.Fields(1).AsString() + "." + q.Fields(2).AsString() +
         "." + q.Fields(3).AsString();
}

std::string InstitutionStatus(TZConnection& connection) {
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL("select first 1 STATUS from OU_LICENCE_TYPE");
  q.Open();
  return q.Eof() ? "" : q.Fields(0).AsString();
}

TInstitutionKind InstitutionKindOf(std::string_view status) {
  if (status == "D") return TInstitutionKind::Preschool;
  if (status == "C") return TInstitutionKind::College;
  // Any other status, including the empty text InstitutionStatus gives without a row, counts as a
  // school.
  return TInstitutionKind::School;
}

std::string OtherTaskParams(TZConnection& connection, const std::string& reference,
                            const std::string& missingMessage) {
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL("select first 1 TASKPARAMS from DC_TASKS where TASK_REF = :REF");
  q.ParamByName("REF").SetAsString(reference);
  q.Open();
  if (q.Eof()) throw Exception(missingMessage);
  // An existing task without parameters is not an error; only a missing row raises.
  return q.Fields(0).IsNull() ? "" : q.Fields(0).AsString();
}

std::string RegisterTaskParams(TZConnection& connection) {
  return OtherTaskParams(connection, "velistra.rks:update",
                         "Не найдена задача Ostrevan, невозможно определить реквизиты для запроса");
}

std::string SiblingDatabaseName(std::string_view mainName, std::string_view prefix) {
  const std::string upper = UpperAscii(mainName);
  // The search runs on an upper-cased copy, but the position is used on the original. That works
  // because ASCII upper-casing keeps every byte in its place, so the rest of the name keeps its
  // letter case.
  const size_t at = upper.find("BASE.");
  std::string name(mainName);
  if (at != std::string::npos) name.replace(at, 5, prefix);
  return name;
}

std::unique_ptr<TZConnection> ConnectLike(const TZConnection& main, std::string database) {
  // Owned from the start, so the object is freed if Connect throws. The isolation level is not
  // among the copied settings.
  auto c = std::make_unique<TZConnection>();
  c->Protocol = main.Protocol;
  c->HostName = main.HostName;
  c->Port = main.Port;
  c->User = main.User;
  c->Password = main.Password;
  c->ClientCodepage = main.ClientCodepage;
  // A second database that hangs must cost the run no more than the first.
  c->ConnectTimeoutSeconds = main.ConnectTimeoutSeconds;
  c->CallTimeoutSeconds = main.CallTimeoutSeconds;
  c->Database = std::move(database);
  c->Connect();
  return c;
}

std::unique_ptr<TZConnection> ConnectSibling(const TZConnection& main, std::string_view prefix) {
  return ConnectLike(main, SiblingDatabaseName(main.Database, prefix));
}

void BeginSnapshot(TZConnection& connection) {
  while (connection.InTransaction()) connection.Commit();
  // The level is set between the commit and the start because it applies to the transaction begun
  // next. Work the caller had open is already committed here and can no longer be rolled back.
  connection.TransactIsolationLevel = TZTransactIsolationLevel::tiRepeatableRead;
  connection.StartTransaction();
}

void EndSnapshot(TZConnection& connection, bool commit) {
  try {
    // Without an open transaction nothing is committed or rolled back, but the isolation level is
    // still put back below.
    if (connection.InTransaction()) commit ? connection.Commit() : connection.Rollback();
  } catch (...) {
    // Restored on failure as well, otherwise later work on this connection would go on under
    // repeatable read.
    connection.TransactIsolationLevel = TZTransactIsolationLevel::tiReadCommitted;
    throw;
  }
  connection.TransactIsolationLevel = TZTransactIsolationLevel::tiReadCommitted;
}

void AbandonSnapshot(TZConnection& connection) noexcept {
  try {
    // EndSnapshot restores the isolation level before it rethrows, so swallowing the exception
    // here still leaves the connection at read committed.
    EndSnapshot(connection, false);
  } catch (...) {
  }
}

void CommitOpenTransaction(TZConnection& connection) {
  if (connection.InTransaction()) connection.Commit();
}

void RollbackOpenTransaction(TZConnection& connection) noexcept {
  try {
    // Unlike AbandonSnapshot, this leaves the isolation level alone, so it does not replace it
    // after BeginSnapshot.
    if (connection.Connected() && connection.InTransaction()) connection.Rollback();
  } catch (...) {
  }
}

std::string WritePackageFile(const std::string& folder, const std::string& name,
                             std::string_view bytes) {
  ForceDirectories(folder, 0700);
  const std::string path = folder + "/" + name;
  WriteFileBytes(path, bytes, 0600);
  return path;
}

std::string MoveToSent(const std::string& file, const std::string& app,
                       const std::string& service) {
  // Only the last path component is kept: "/out/app/svc/p1.json" arrives as "p1.json" in the sent
  // folder.
  const std::string target = EnsureServiceFolder("htdata-sent", app, service) + "/" +
                             std::filesystem::path(file).filename().string();
  std::error_code ec;
  // The error_code form keeps the library from throwing its own exception type, so callers see
  // EInOutError with the file name. A rename cannot cross file systems; that ends in the same
  // error.
  std::filesystem::rename(file, target, ec);
  if (ec) throw EInOutError("Не удалось переместить файл " + file + ": " + ec.message());
  return target;
}

namespace {

bool EndsWith(std::string_view name, std::string_view ending) {
  return name.size() >= ending.size() && name.substr(name.size() - ending.size()) == ending;
}

}  // namespace

bool FindEnvelopeParts(const TXmlDocument& document, TEnvelopeParts& parts, bool lastMatch) {
  // Cleared first, so a caller reusing the structure never sees nodes of an earlier document, even
  // when the result is false.
  parts = TEnvelopeParts();
  const TXmlNode* root = document.Root();
  if (root == nullptr || !EndsWith(root->Name(), "Envelope")) return false;
  for (TXmlNode* child : root->Children()) {
    // Only direct children of the root are looked at. Without lastMatch a part once found is kept;
    // with it each later match overwrites the earlier one. The nodes still belong to the document
    // and must not outlive it.
    if ((lastMatch || !parts.header) && EndsWith(child->Name(), "Header")) parts.header = child;
    if ((lastMatch || !parts.body) && EndsWith(child->Name(), "Body")) parts.body = child;
  }
  return true;
}

TXmlNode* NewSoapReply(TXmlDocument& document, const std::string& app) {
  // The existing root is renamed rather than a new one added, so the document must already have a
  // root.
  TXmlNode* envelope = document.Root();
  envelope->SetName("soap:Envelope");
  envelope->SetAttribute("xmlns:xs", "http://www.w3.org/2001/XMLSchema");
  envelope->SetAttribute("xmlns:soap", "http://schemas.xmlsoap.org/soap/envelope/");
  TXmlNode* response = envelope->AddChild("soap:Body")->AddChild("response");
  response->SetAttribute("xmlns",
                         "http://" + Settings().ServerAddress + "/webservice/" + app + "/wsdl");
  return response;
}

TXmlNode* NewRelayEnvelope(TXmlDocument& document) {
  TXmlNode* envelope = document.Root();
  envelope->SetName("soap:Envelope");
  envelope->SetAttribute("xmlns:soap", "http://schemas.xmlsoap.org/soap/envelope/");
  envelope->SetAttribute("xmlns:wsdl", kServiceNamespace);
  TXmlNode* header = envelope->AddChild("soap:Header");
  header->AddChild("login");
  header->AddChild("password");
  return envelope->AddChild("soap:Body");
}

void SetSoapReply(TContentProvider& handler, const TXmlDocument& document) {
  handler.ContentType = "application/soap+xml";
  handler.ContentData = std::make_unique<TMemoryStream>();
  document.SaveToStream(*handler.ContentData);
  // Rewound after writing, so that whoever sends the reply reads it from the first byte.
  handler.ContentData->SetPosition(0);
}

TOwnParams::TOwnParams(TContentProvider& handler) {
  // The text is copied before Params is redirected; the other way round the list would be filled
  // from itself. Params is not put back on destruction, so this object must live as long as the
  // handler uses its parameters.
  if (handler.Params) list_.SetText(handler.Params->Text());
  handler.Params = &list_;
}

}  // namespace morvanta
