// The city portal e-diary exchange: its task class and the portal's SOAP
// protocol (envelopes with the login header, the sender, the reply checks,
// the queue poll and the validation reader).
//
// A task object serves one run on its task thread; only StopPending is set
// from another thread. Every call that changes interface parameters (uri,
// headers) works on its own copy of Params.
#pragma once

#include <string>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TStream;
class TXmlCustomWriter;
class TXmlDocument;
class TXmlNode;

inline constexpr const char* kSoapEnvelopeNamespace = "http://schemas.xmlsoap.org/soap/envelope/";

// What the portal answered to the identification.
struct TPortalIdentity {
  std::string identityId;
  std::string organizationId;
  std::string institutionKind;
};

class TDnevnik2018Task : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TDnevnik2018Task";
  using TContentProvider::TContentProvider;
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

  // Taken from the parameters at the start of a run.
  std::string Login;
  std::string Password;
  // Names of the package files still to send, in forming order.
  TStringList Packages;

 private:
  // A copy of the task's parameters (none when unset).
  TStringList OwnParams() const;
  // OwnParams with the uri of the reload calls (PortalServiceUri).
  TStringList ServiceParams() const;
  // The queue folders and the package list emptied after the portal gave up.
  void DropQueuedPackages();
};

// The proxy port of the parameters: proxy_port, 8080 when it is not a port
// number, 3128 when absent.
int PortalProxyPort(const TStringList& params);

// Makes doc a command envelope: Envelope with the two namespaces, Header
// with empty wsdl:login and wsdl:password, and an empty Body, returned.
TXmlNode* NewCommandEnvelope(TXmlDocument& doc);

// Module initialisation: registers the task class.
void InitializeTavrinolPortalDnevnik2018HandlerUnit();

}  // namespace morvanta
