// The user registry: what the server knows of every user who signed in or
// presented a token since the program started (name, level, references,
// autoload text, must-change-password flag, modules with roles), so that a
// token's user is answered without asking the database again. Also the
// user dispatcher thread, which the main program starts and stops.
//
// Any thread; the registry is guarded by its own lock (LockUsers), held only
// while the list is read or written, never across a database call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/rtl/Threads.h"
#include "server/AccessList.h"

namespace morvanta {

struct TVerifiedUser;

struct TUserInfo {
  std::string Name;
  std::string Id;  // the registry key
  int Level = 0;
  std::string RefId;
  std::string RefName;
  std::string Autoload;
  TAccessList Modules;  // names with the user's role in each
  bool MustChangePassword = false;
};

// Creates the registry and its lock (module initialisation); finalisation frees them.
void InitializeSessionControl();
void FinalizeSessionControl();

// The registry lock (re-entrant); the functions below take it themselves.
void LockUsers();
void UnlockUsers();

// Finds the entry of user.Id or inserts one, and makes it a copy of user.
void RegisterUser(const TUserInfo& user);

// The registry's entry of a verified sign-in row.
TUserInfo UserInfoOf(const TVerifiedUser& row);

// A copy of the registered user, else the database's data of that id (the
// web administrator's through verify_admin2), which is then registered;
// nothing when neither knows the id. Database errors pass through; the
// pooled connection goes back in every case.
[[nodiscard]] std::optional<TUserInfo> FindUser(const std::string& id);

// Clears the flag of a registered user; an unknown id changes nothing.
void ClearMustChangePassword(const std::string& id);

// Forgets a registered user (sessions cancelled by a script); the next
// request of that user reads the database again.
void DropUser(const std::string& id);

// The number of registered users (tests and the heartbeat).
int RegisteredUserCount();

// The user dispatcher: idles in 100 ms steps until terminated. Created,
// started and stopped by the main thread.
class TUsersDispatcher : public TThread {
 public:
  TUsersDispatcher() = default;
  ~TUsersDispatcher() override { TerminateAndWait(); }

 protected:
  void Execute() override;
};

}  // namespace morvanta
