// Conversion of spreadsheet files through LibreOffice's headless converter
// (soffice), for the formats the workbook model does not read itself. Each
// call runs its own soffice with a private user profile in a temporary
// folder, without a shell, and kills it after the time-out. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace morvanta {

struct OfficeConverterSettings {
  std::string program = "soffice";  // looked up on PATH
  int timeoutSeconds = 120;
};

// The process-wide settings (replaceable by tests and start-up code).
OfficeConverterSettings& OfficeConverter();

// The bytes of a file of type fromExt ("xls") converted by the filter
// ("xlsx", "xls:MS Excel 97") into a file of type toExt. ESheetError when
// the converter is missing, fails, times out or writes nothing.
std::string ConvertWithOffice(std::string_view bytes, std::string_view fromExt,
                              std::string_view filter, std::string_view toExt);

// True when the converter program can be found.
bool OfficeConverterAvailable();

}  // namespace morvanta
