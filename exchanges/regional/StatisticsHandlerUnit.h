// The nightly account upkeep and statistics recalculation, and the weekly
// statistics data. The regional service's definitions become SQL
// (StatisticsSql.h) run on a read-only second connection; values are stored
// on the task's own.
#pragma once

#include <string>

#include "platform/rtl/DateUtils.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TZConnection;
class TZReadOnlyQuery;
class TZQuery;

// Fetches the definitions for the institution and stores them in
// STAT_QUERIES / STAT_FIELDS, marking dropped ones DATE_DEL; the caller
// commits. Nothing without the register task.
void LoadStatQueries(TZQuery& query);

// Builds, runs (on `readQuery`'s connection) and stores (through
// `writeQuery`'s connection) every live definition. Ends early and quietly
// on a stop request.
void ComputeStatistics(TContentProvider& handler, TZReadOnlyQuery& readQuery, TZQuery& writeQuery,
                       TDateTime date);

// A connection like `main`, to the same database, whose transactions
// cannot write.
std::unique_ptr<TZConnection> ConnectReadOnlyLike(const TZConnection& main);

class TStatisticsUpdateTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TStatisticsUpdateTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/cloudservices/updatestat"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;

 private:
  void UpdateUserAccess();
};

class TStatisticsResponseTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TStatisticsResponseTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/cloudservices/weekstat"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

void InitializeStatisticsHandlerUnit();

}  // namespace morvanta
