// The database objects of the task scheduler and the sign-in: the task table
// DC_TASKS and its upgrades, the installation number table GEN, the
// generator and trigger that number new tasks, the two sign-in procedures
// with their grants, the register-synchronisation task, the move of tasks to
// a replaced messenger reference, and the installation's name and version.
#pragma once

#include <string>

namespace morvanta {

class TZReadOnlyQuery;

// The installation's name and version from DC_REPORT_VERSION, written by
// every task-table read (scheduler thread) and read by the start page.
std::string InstallationName();
std::string InstallationVersion();

// Creates or upgrades what is missing and leaves query open on
// "select * from DC_TASKS order by ID". The query's connection is connected
// with an open transaction; each creation is committed on its own. A failing
// create statement is journalled ("Ошибка при создании структур БД: ...") and
// the next step runs. Raises for a database that is not Firebird, a count
// query that cannot be opened, and a failure to read the installation
// version or the task table. Scheduler thread only.
void EnsureTaskTableObjects(TZReadOnlyQuery& query);

// The database half of the scheduler's task-table read, done once at start:
// connects a connection of its own (under the pool lock), runs
// EnsureTaskTableObjects, commits and disconnects. A failure is journalled
// "Ошибка при синхронизации задач: ..." and start-up goes on.
void PrepareTaskTable();

// The address written into a new register-synchronisation task as its uri:
// System/RegisterServiceUri of settings.ini, read when the task is created.
std::string RegisterServiceUri();

}  // namespace morvanta
