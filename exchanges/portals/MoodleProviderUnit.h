// Moodle course integration: the class journal's browse requests to the
// resource providers (copp, do2, meo), and the enrolment of the groups on
// their Moodle courses with their grades brought back as marks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/ContentProviderUnit.h"

namespace morvanta {

// A group subscribed to courses (the enrolment run fills groupId only).
struct TCourseInfo {
  int64_t teacherId = 0;
  int64_t controlId = 0;
  int64_t groupId = 0;
  int64_t markSystemId = 0;
  std::string externalCourseId{};
  std::vector<int64_t> memberIds{};
};

// Browse: the provider's JSON answer passed through.
class TMoodleListCoursesProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TMoodleListCoursesProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.cj/ext_browse"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// Enrolment and results, at most once in 5 minutes (one-off runs aside).
class TMoodleGroupSubscribeProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TMoodleGroupSubscribeProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/moodle/moodle"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;

 private:
  void StoreGrades(const std::vector<TCourseInfo>& groups);
};

// Module initialisation: registers both classes.
void InitializeMoodleProviderUnit();

}  // namespace morvanta
