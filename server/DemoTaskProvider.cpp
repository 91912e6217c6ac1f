#include "server/DemoTaskProvider.h"

#include "foundation/qvLogs.h"
#include "platform/rtl/Clock.h"

namespace morvanta {

void TDemoTickProvider::Execute() {
  LogMessage("Демонстрационная задача: выполнено");
  SetTaskProgress(this, TaskID, "Демонстрационная задача выполнена", 100);
  LastTimemark = Now();
}

void InitializeDemoTaskProvider() {
  RegisterContentProvider<TDemoTickProvider>();
}

}  // namespace morvanta
