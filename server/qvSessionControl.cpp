// The user registry and the user dispatcher thread.
#include "server/qvSessionControl.h"

#include <map>

#include "foundation/ServerUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "server/SignInSupport.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

constexpr int64_t kIdleStepMs = 100;
constexpr int kIdleRounds = 100;

TCriticalSection UsersLock;
// By user id; guarded by UsersLock. Null before initialisation and after
// finalisation.
std::unique_ptr<std::map<std::string, TUserInfo>> Users;

std::map<std::string, TUserInfo>& Registry() {
  // Requires: UsersLock held. A registry used before the module was
  // initialised (a test, a tool) starts empty.
  if (!Users) Users = std::make_unique<std::map<std::string, TUserInfo>>();
  return *Users;
}

}  // namespace

void InitializeSessionControl() {
  TLockGuard lock(UsersLock);
  Users = std::make_unique<std::map<std::string, TUserInfo>>();
}

void FinalizeSessionControl() {
  TLockGuard lock(UsersLock);
  Users.reset();
}

void LockUsers() {
  UsersLock.lock();
}

void UnlockUsers() {
  UsersLock.unlock();
}

void RegisterUser(const TUserInfo& user) {
  TLockGuard lock(UsersLock);
  Registry()[user.Id] = user;
}

TUserInfo UserInfoOf(const TVerifiedUser& row) {
  return {row.Name,    row.Id,       row.Level,   row.RefId,
          row.RefName, row.Autoload, row.Modules, row.MustChangePassword};
}

std::optional<TUserInfo> FindUser(const std::string& id) {
  {
    TLockGuard lock(UsersLock);
    auto it = Registry().find(id);
    if (it != Registry().end()) return it->second;
  }
  // Not known yet: ask the database, outside the registry lock.
  TPooledConnection connection;
  TZReadOnlyQuery query;
  query.SetConnection(connection.get());
  if (IsWebAdminId(id)) {
    query.SetSQL("select * from verify_admin2(NULL, NULL, NULL)");
  } else {
    query.SetSQL("select * from verify_user2(NULL, NULL, NULL, :id, NULL, NULL)");
    query.ParamByName("id").SetAsString(id);
  }
  RunQueryWithReconnect(query, true);
  if (query.Eof()) return std::nullopt;
  TVerifiedUser row = ReadVerifiedUser(query);
  query.Close();
  LogMessage("Данные по пользователю \"" + row.Name + "\" (id " + id +
             ") успешно подгружены в кэш");
  TUserInfo user = UserInfoOf(row);
  user.Id = id;  // the key asked for
  RegisterUser(user);
  return user;
}

void ClearMustChangePassword(const std::string& id) {
  TLockGuard lock(UsersLock);
  auto it = Registry().find(id);
  if (it != Registry().end()) it->second.MustChangePassword = false;
}

void DropUser(const std::string& id) {
  TLockGuard lock(UsersLock);
  Registry().erase(id);
}

int RegisteredUserCount() {
  TLockGuard lock(UsersLock);
  return static_cast<int>(Registry().size());
}

void TUsersDispatcher::Execute() {
  int rounds = 0;
  while (!Terminated()) {
    SleepMs(kIdleStepMs);
    if (++rounds >= kIdleRounds) rounds = 0;  // the periodic hook has nothing to do
  }
}

}  // namespace morvanta
