// The record-book upload: students, their exams and their marks changed
// since the previous run, posted as three JSON arrays to the record-book
// service; every person the service refuses is journalled.
//
// A task object serves one run on its task thread.
#pragma once

#include <string>

#include "platform/rtl/DateUtils.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TMemoryStream;
class TStringList;

class TRbookTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TRbookTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.dnevnik2018/rbook"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;

  std::string Login;
  std::string Password;
  // The start of the data window; 0 sends everything.
  TDateTime DateFrom = 0;
};

// Saves the sent copy of a block, posts it to uri + "api/intagration/
// velistra/" + method and journals each refused person; raises the
// service's texts for a failed post or a reply that is not JSON.
bool SendRbookPackage(TRbookTask& task, TMemoryStream& stream, const std::string& method);
// htdata-sent/velistra.dnevnik2018/rbook/<method>~<time mark>.json (0600);
// the stream is rewound.
void SaveSentCopy(TRbookTask& task, const std::string& method, TMemoryStream& stream);

void InitializeRbookHandlerUnit();

}  // namespace morvanta
