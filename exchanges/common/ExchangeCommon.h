// Rules and small readers shared by the exchange handlers: access windows,
// the institution's own data, other tasks' parameters, second databases,
// snapshot reads and handlers' own parameter lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/StringList.h"

namespace morvanta {

class TZConnection;
class TContentProvider;
class TXmlDocument;
class TXmlNode;

// Access windows: a run of `window` passes when it is a one-off run
// (`runOnce`), when none passed before, when the last start lies in the
// future (the clock was set back) or when at least `minutes` have passed
// since. Every run that passes records now as the last start, one-off runs
// included, so a scheduled run right after a run started by hand waits.
// Read, compare and set are one step under a lock. A refused run raises
// "Выгрузка Велистра -> <target> уже выполнялась, откладываем до
// следующего цикла доступа". The values live in memory only.
void PassAccessWindow(const std::string& window, int minutes, bool runOnce,
                      const std::string& target);
// Tests: forgets every last start.
void TEST_ResetAccessWindows();

// The institution's own object: OBJ_ID of the first live LINKS row without
// a parent and of type 2; raises `missingMessage` without one.
int64_t InstitutionObjectId(TZConnection& connection, const std::string& missingMessage);

// "major.minor.release.build" from the first row of VER ("" without one).
std::string DatabaseVersion(TZConnection& connection);

enum class TInstitutionKind { School, Preschool, College };
// OU_LICENCE_TYPE.STATUS ("" without a row) and what it means.
std::string InstitutionStatus(TZConnection& connection);
TInstitutionKind InstitutionKindOf(std::string_view status);

// TASKPARAMS of the first task row of `reference` (NULL as ""); raises
// `missingMessage` without a row.
std::string OtherTaskParams(TZConnection& connection, const std::string& reference,
                            const std::string& missingMessage);
// The register task's parameters, with the text every caller shares for a
// missing row.
std::string RegisterTaskParams(TZConnection& connection);

// Second databases. The name of the database beside `mainName` whose
// prefix is `prefix` ("BLOB.", "DOU.", "BIN."): the first "BASE." in any
// letter case replaced; a name without it stays as it is.
std::string SiblingDatabaseName(std::string_view mainName, std::string_view prefix);
// A connection to that database made with `main`'s protocol, host, port,
// user, password, code page and time-outs; connected.
std::unique_ptr<TZConnection> ConnectSibling(const TZConnection& main, std::string_view prefix);
// A connection to `database` made with `main`'s protocol, host, port, user,
// password, code page and time-outs; connected.
std::unique_ptr<TZConnection> ConnectLike(const TZConnection& main, std::string database);

// Snapshot reads inside a task run: commits what is open, switches the
// connection to repeatable read and starts a transaction. EndSnapshot
// commits (or rolls back) it and puts read committed back.
void BeginSnapshot(TZConnection& connection);
void EndSnapshot(TZConnection& connection, bool commit);
// EndSnapshot without commit for a caller that is already failing: a
// failure to roll back is swallowed.
void AbandonSnapshot(TZConnection& connection) noexcept;

// Commits the open transaction, if any.
void CommitOpenTransaction(TZConnection& connection);
// Rolls the open transaction back, if any; a failure to do so is swallowed
// (the caller is already failing).
void RollbackOpenTransaction(TZConnection& connection) noexcept;

// Package files of an exchange: written 0600 in `folder`, which is made
// 0700 (with its missing parents) when missing; returns the file's path.
std::string WritePackageFile(const std::string& folder, const std::string& name,
                             std::string_view bytes);
// Moves a sent file into htdata-sent/<app>/<service>/ (made when missing);
// a file of the same name there is replaced. Returns the new path.
std::string MoveToSent(const std::string& file, const std::string& app, const std::string& service);

// The parts of a SOAP envelope found by the end of their names, whatever
// the prefix: a root ending in "Envelope" and its first (with lastMatch,
// its last) children ending in "Header" and "Body" (null when missing).
// False when the root is no envelope.
struct TEnvelopeParts {
  TXmlNode* header = nullptr;
  TXmlNode* body = nullptr;
};
bool FindEnvelopeParts(const TXmlDocument& document, TEnvelopeParts& parts, bool lastMatch = false);

// The reply envelope of the SOAP services (soap:Envelope > soap:Body >
// response, whose xmlns names this server's /webservice/<app>/wsdl);
// returns `response`.
TXmlNode* NewSoapReply(TXmlDocument& document, const std::string& app);
// The envelope the relays send on to the regional services (soap:Envelope
// with empty login and password in its header); returns its soap:Body.
TXmlNode* NewRelayEnvelope(TXmlDocument& document);
// Hands the document over as the handler's "application/soap+xml" reply.
void SetSoapReply(TContentProvider& handler, const TXmlDocument& document);

// A handler's own parameter list: `Params` of a handler is borrowed, so a
// handler that replaces it keeps the list here and points Params at it.
class TOwnParams {
 public:
  explicit TOwnParams(TContentProvider& handler);
  TStringList& List() { return list_; }

 private:
  TStringList list_;
};

}  // namespace morvanta
