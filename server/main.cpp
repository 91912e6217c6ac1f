// The server program. Module initialisation runs here, in one visible list,
// before the command line is looked at.
#include <clocale>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "exams/ExportOuHandlerUnit.h"
#include "exams/GiaExportProviderUnit.h"
#include "exams/RbookHandlerUnit.h"
#include "exams/TestExportHandlerUnit.h"
#include "exams/TestImportHandlerUnit.h"
#include "exams/WebsiteUploadProviderUnit.h"
#include "exchanges/portals/FiasHandler.h"
#include "exchanges/portals/MoodleProviderUnit.h"
#include "exchanges/portals/OlympicHandlerUnit.h"
#include "exchanges/portals/TavrinolPortalDnevnik2018HandlerUnit.h"
#include "exchanges/regional/DpoServiceProviderUnit.h"
#include "exchanges/regional/FamilyEduServiceProviderUnit.h"
#include "exchanges/regional/MySchoolHandlerUnit.h"
#include "exchanges/regional/NewsHandlerUnit.h"
#include "exchanges/regional/RegionHandlerUnit.h"
#include "exchanges/regional/StatisticsHandlerUnit.h"
#include "exchanges/regional/VelistraDnevnikHandlerUnit.h"
#include "exchanges/register/RksHandlerUnit.h"
#include "exchanges/register/SOPUploadHandlerUnit.h"
#include "exchanges/register/ScudEventsHandlerUnit.h"
#include "exchanges/register/SmartCardsServiceProvider.h"
#include "foundation/IcuCollation.h"
#include "platform/pdf/FontCache.h"
#include "platform/script/ScriptExec.h"
#include "scripting/ClassJournalPrintProvider.h"
#include "scripting/ScriptContentProvider.h"
#include "server/AdminHandlersUnit.h"
#include "server/BackgroundProcessManagerUnit.h"
#include "server/ContentProviderUnit.h"
#include "server/DemoTaskProvider.h"
#include "server/ServiceControl.h"
#include "server/StartPage.h"
#include "server/qvSessionControl.h"

namespace {

void InitializeModules() {
  // Archive and collation libraries need a UTF-8 character type.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  morvanta::InitializeIcuCollation();
  // Scripts order text with the same collator (lengths beyond 2^31 units cannot occur).
  morvanta::ds::setCollation([](const char16_t* a, size_t an, const char16_t* b, size_t bn) {
    return morvanta::IcuCompare(a, static_cast<int32_t>(an), b, static_cast<int32_t>(bn));
  });
  // Scripts choose PDF fonts from the process-wide cache, filled once here.
  morvanta::InitPdfFontCache();
  // The path registry first: handler modules below register into it.
  morvanta::InitializeContentProviderUnit();
  morvanta::InitializeBackgroundProcessManagerUnit();
  morvanta::InitializeSessionControl();
  morvanta::InitializeStartPage();
  morvanta::InitializeDemoTaskProvider();
  morvanta::InitializeAdminHandlersUnit();
  morvanta::InitializeClassJournalPrintProvider();
  morvanta::InitializeTavrinolPortalDnevnik2018HandlerUnit();
  morvanta::InitializeOlympicHandlerUnit();
  morvanta::InitializeFiasHandler();
  morvanta::InitializeMoodleProviderUnit();
  morvanta::InitializeRegionHandlerUnit();
  morvanta::InitializeMySchoolHandlerUnit();
  morvanta::InitializeVelistraDnevnikHandlerUnit();
  morvanta::InitializeNewsHandlerUnit();
  morvanta::InitializeStatisticsHandlerUnit();
  morvanta::InitializeFamilyEduServiceProviderUnit();
  morvanta::InitializeDpoServiceProviderUnit();
  morvanta::InitializeRksHandlerUnit();
  morvanta::InitializeScudEventsHandlerUnit();
  morvanta::InitializeSOPUploadHandlerUnit();
  morvanta::InitializeSmartCardsServiceProvider();
  morvanta::InitializeTestExportHandlerUnit();
  morvanta::InitializeTestImportHandlerUnit();
  morvanta::InitializeRbookHandlerUnit();
  morvanta::InitializeGiaExportProviderUnit();
  morvanta::InitializeWebsiteUploadProviderUnit();
  morvanta::InitializeExportOuHandlerUnit();
  // Services without a handler class of their own run their scripts.
  morvanta::InitializeScriptRunner();
}

void FinalizeModules() {
  // A job still running is asked to stop and waited for, so that no thread
  // outlives the objects it uses.
  morvanta::StopBackgroundProcesses();
  morvanta::FinalizeSessionControl();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    InitializeModules();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int exitCode = morvanta::RunServiceControl(args);
  FinalizeModules();
  return exitCode;
}
