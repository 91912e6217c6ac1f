// The olympiad portal exchange: one scheduled run identifies the institution,
// agrees a full reload with the portal, brings the institution's olympiad
// events in line with the portal's programmes, sends four data blocks and
// waits for the portal's queue, loads the participants' results and
// completes the reload.
//
// A task object serves one run on its task thread; only StopPending is set
// from another thread. Calls that change interface parameters (uri,
// SOAPAction) work on copies of Params.
#pragma once

#include <cstdint>
#include <string>

#include "exchanges/portals/TavrinolPortalDnevnik2018HandlerUnit.h"
#include "platform/rtl/DateUtils.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TMemoryStream;
class TStream;
class TStringList;
class TXmlCustomWriter;
class TXmlDocument;
class TXmlNode;
class TZReadOnlyQuery;

class TOlympicTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TOlympicTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.od/olympic"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }

  // The whole run; returns quietly after a stop, raises with the run's
  // failure text.
  void Execute() override;

  // The portal's calls. Each raises with the olympiad's texts for a failed
  // call or a reply of the wrong shape.
  //
  // request holds Header (login, password) and Body with the identification.
  TPortalIdentity OlympicIdentify(TXmlDocument& request);
  std::string OlympicReloadStatus();
  // integration-status/<operation>; the result text, "" when there is none.
  std::string OlympicReloadCommand(const std::string& operation, const std::string& soapAction,
                                   const std::string& outputName);
  // program/list: the ResponseListOutput element, a node of reply.
  TXmlNode* OlympicListPrograms(const std::string& identityId, TXmlDocument& reply);
  // Fetches the participants and results (or reads the local results.xml)
  // and runs query (UT_EXAM_OLYMPIC_RES, prepared) for each rated member. A
  // failed call is journalled and forgiven.
  void OlympicLoadResults(TZReadOnlyQuery& query, const std::string& identityId);
  // Keeps a copy, posts the package to <uri><name>/save and polls the
  // portal's queue; false when a stop ended the wait.
  bool OlympicSendPackage(TMemoryStream& stream, const std::string& name);

  // The declaration, soapenv:Envelope with the two namespaces, the header
  // with Login and Password, and soapenv:Body left open.
  void OlympicWriteEnvelopeHeader(TXmlCustomWriter& writer) const;
  // Closes soapenv:Body and soapenv:Envelope.
  static void OlympicWriteEnvelopeEnd(TXmlCustomWriter& writer);
  // Writes htdata-sent/velistra.od/olympic/<name>~<RunStart>.xml (0600)
  // from the stream's whole content, wsdl:password as the file mask, after
  // dropping the service's old sent files. Raises when the folder cannot be
  // made.
  void OlympicKeepSentCopy(const std::string& name, TStream& stream) const;

  // The institution's subject of a discipline code; -1 for a code that is
  // not an olympiad subject.
  static int OlympicSubjectId(int64_t disciplineCode);
  // The grade bit of an education stage: 0..11 as they are, 13 as 12; any
  // other code raises "Недопустимый код этапа обучения".
  static int OlympicStageBit(int64_t stageCode);

  std::string Login;
  std::string Password;
  TDateTime RunStart = 0;

 private:
  void Run();
  void StopPoint() const;
  TStringList OwnParams() const;
  // The portal's reload mode agreed: raises unless it reaches in_progress.
  void NegotiateReload();
  // Brings UT_EXAM_OLYMPIC_* in line with the programme list.
  void SyncEvents(const TXmlNode* programmes);
  // Forms one block's package from DC_OD_<procedure>(ID1, ID2).
  void FormBlock(const std::string& procedure, TMemoryStream& stream);
  // Polls the queue of one sent package; false after a stop.
  bool WaitOlympicQueue(const TStringList& packageParams, const std::string& uri,
                        const std::string& name, const std::string& queueId);

  std::string identityId_;
  std::string organizationId_;
};

// Module initialisation: registers the task class.
void InitializeOlympicHandlerUnit();

}  // namespace morvanta
