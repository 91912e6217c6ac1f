// The institution package's table files as the import reads them: a
// batch-row file (typed header, then binary rows) or a tab-separated text
// table, bound to a statement's parameters. A damaged or hostile file is
// refused with one of our exceptions; anything else stops the run.
#include <string>

#include "exams/InstitutionPackage.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

namespace {

// A row per byte at most: every row takes at least one.
void ReadRows(TPackageReadState& state, TPackageInput& in, TZReadOnlyQuery& statement, bool text,
              size_t size) {
  for (size_t row = 0; row <= size && !in.AtEnd(); ++row) {
    if (text)
      ReadTextRow(state, in, statement);
    else
      ReadBatchRow(state, in, statement);
  }
}

}  // namespace

// The first byte chooses the table: even a batch-row table with a column of
// every kind, odd the text table VALA (VALS's columns and more).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool text = (data[0] & 1) != 0;
  TStringStream stream{std::string(fuzz::AsText(data + 1, size - 1))};
  TPackageInput in(stream, "T.BCR");
  TPackageReadState state;
  TZReadOnlyQuery statement;
  if (text) {
    state.Reset("VALA");
    for (const std::string& name : TextTableColumns("VALA"))
      state.targetKinds[name] =
          name.ends_with("_ID") ? TFieldType::ftLargeint : TFieldType::ftString;
    for (const std::string& name : TextTableColumns("VALA"))
      state.fileColumns.push_back({name, 0, state.targetKinds[name], nullptr});
    // One column the statement leaves out.
    statement.SetSQL(
        "select :PARAM_ID, :OBJ_ID, :USER_ID, :IS_REPL, :IS_DEL, :REGION, :TOWN, :RAW_TEXT "
        "from RDB$DATABASE");
  } else {
    state.Reset("SCHEDULE_ITEMS");
    state.targetKinds = {{"ID", TFieldType::ftLargeint}, {"N", TFieldType::ftInteger},
                         {"S", TFieldType::ftSmallint},  {"F", TFieldType::ftFloat},
                         {"G", TFieldType::ftSingle},    {"D", TFieldType::ftDate},
                         {"T", TFieldType::ftTime},      {"DT", TFieldType::ftDateTime},
                         {"TXT", TFieldType::ftString},  {"W", TFieldType::ftWideString},
                         {"X", TFieldType::ftExtended},  {"B", TFieldType::ftBlob}};
    statement.SetSQL(
        "select :ID, :N, :S, :F, :G, :D, :T, :DT, :TXT, :W, :X, :B, :IS_REPL from RDB$DATABASE");
  }
  fuzz::Accepts([&] {
    if (!text) ReadBatchHeader(state, in);
    ReadRows(state, in, statement, text, size);
  });
  return 0;
}
