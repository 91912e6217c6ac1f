// The administration web API: the task table (status, get, set, delete,
// command), the journal and its archive, one's own password, switching the
// database off and on, and the security policy.
//
// Handlers run on HTTP worker threads, one object per request. The task
// services take TaskListLock only after their connection is connected, so
// the pool lock is never taken under it.
#pragma once

#include <string>
#include <string_view>

#include "server/ContentProviderUnit.h"

namespace morvanta {

#define MORVANTA_ADMIN_HANDLER(Name, Base, Path)                       \
  class Name : public Base {                                           \
   public:                                                             \
    static constexpr const char* StaticClassName = #Name;              \
    using Base::Base;                                                  \
    const char* ClassName() const override { return StaticClassName; } \
    static std::string ServiceName() { return Path; }                  \
    static void ResetServiceQueue(const std::string& taskRef) {        \
      TContentProvider::ResetServiceQueue(taskRef);                    \
    }                                                                  \
    void Execute() override;                                           \
  }

// The access check of the administrator's services: "app.admin" with role 1.
class TAdminTasksGeneric : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TAdminTasksGeneric";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  void Execute() override;
};

MORVANTA_ADMIN_HANDLER(TAdminTasksStatus, TAdminTasksGeneric, "/webservice/app.admin/status");
MORVANTA_ADMIN_HANDLER(TAdminTasksGet, TAdminTasksGeneric, "/webservice/app.admin/get");
MORVANTA_ADMIN_HANDLER(TAdminTasksSet, TAdminTasksGeneric, "/webservice/app.admin/set");
MORVANTA_ADMIN_HANDLER(TAdminTasksDelete, TAdminTasksGeneric, "/webservice/app.admin/delete");
MORVANTA_ADMIN_HANDLER(TAdminTasksCommand, TAdminTasksGeneric, "/webservice/app.admin/command");
MORVANTA_ADMIN_HANDLER(TAdminTasksLogging, TAdminTasksGeneric, "/webservice/app.admin/log");
MORVANTA_ADMIN_HANDLER(TAdminTasksLoggingDownload, TAdminTasksGeneric,
                       "/webservice/app.admin/log-all");
MORVANTA_ADMIN_HANDLER(TAdminTasksPassword, TContentProvider, "/webservice/app.admin/pwd");
MORVANTA_ADMIN_HANDLER(TAdminTasksShutdown, TContentProvider, "/webservice/app.admin/shutdown");
MORVANTA_ADMIN_HANDLER(TAdminTasksWakeup, TContentProvider, "/webservice/app.admin/wakeup");
MORVANTA_ADMIN_HANDLER(TAdminTasksSecGet, TContentProvider, "/webservice/app.odb/scs_get");
MORVANTA_ADMIN_HANDLER(TAdminTasksSecSet, TContentProvider, "/webservice/app.odb/scs_set");

#undef MORVANTA_ADMIN_HANDLER

// Whether a new password has a lower-case letter, a capital, a digit and a
// special character (the classes the password rules name).
bool PasswordHasAllClasses(std::string_view password);

// Module initialisation: registers the services above.
void InitializeAdminHandlersUnit();

}  // namespace morvanta
