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
#include <string>

#include "platform/rtl/Threads.h"
#include "server/AccessList.h"

namespace morvanta {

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

// Finds the entry of id or inserts one and sets every field; Modules
// becomes a copy of accessList.
void RegisterUser(const std::string& id, const std::string& name, int level,
                  const std::string& refId, const std::string& refName, const std::string& autoload,
                  bool mustChangePassword, const TAccessList& accessList);

// The registered user, else the database's data of that id (the web
// administrator's through verify_admin2), which is then registered. False
// when neither knows the id. accessList is replaced by a copy of the
// user's modules. Database errors pass through; the pooled connection goes
// back in every case.
[[nodiscard]] bool FindUser(const std::string& id, std::string& name, int& level,
                            std::string& refId, std::string& refName, std::string& autoload,
                            bool& mustChangePassword, TAccessList& accessList);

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
