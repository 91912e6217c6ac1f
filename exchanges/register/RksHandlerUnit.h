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
#include <string>
#include <vector>

#include "platform/rtl/StringList.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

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

// Module initialisation: registers the handler classes.
void InitializeRksHandlerUnit();

}  // namespace morvanta
