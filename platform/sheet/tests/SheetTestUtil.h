// Helpers of the spreadsheet tests: Python with openpyxl writes fixtures and
// checks results, so that files are judged by another program than ours.
#pragma once

#include <string>
#include <vector>

namespace morvanta::sheettest {

// Runs /usr/bin/python3 with the script and arguments; returns what it
// printed. A failing script fails the current test with its error output.
std::string Python(const std::string& script, const std::vector<std::string>& args = {});

// True when openpyxl can be imported (the fixtures need it).
bool HaveOpenpyxl();

// Converts a file with LibreOffice (a private profile in the folder of the
// output), the way a colleague's program would; returns the output path.
std::string ConvertBySoffice(const std::string& input, const std::string& filter,
                             const std::string& outDir);

}  // namespace morvanta::sheettest
