// Writing and reading 1,000,000 batch rows of five columns (BIGINT, INTEGER,
// VARCHAR(20), TIMESTAMP, DOUBLE PRECISION) of the institution package,
// against a loop that copies the same bytes between the same buffers, row by
// row. The rows come from fields over an in-memory row and go into the
// parameters of an unprepared statement: the database is left out so that
// the figure is the format's own cost.
//   institution_package_bench [rows]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "exams/InstitutionPackage.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"

namespace {

using namespace morvanta;

// One row whose values the caller changes between writes.
class RowSet : public TZAbstractDataset {
 public:
  std::vector<ZValue> values;
  const ZValue& CurrentValue(int index) const override { return values[size_t(index)]; }
};

ZValue Value(TFieldType type) {
  ZValue v;
  v.type = type;
  v.isNull = false;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 1000000;
  RowSet set;
  set.values = {Value(TFieldType::ftLargeint), Value(TFieldType::ftInteger),
                Value(TFieldType::ftWideString), Value(TFieldType::ftDateTime),
                Value(TFieldType::ftFloat)};
  std::vector<std::unique_ptr<TField>> fields;
  const char* names[] = {"OBJ_ID", "PARAM_ID", "VAL", "DATE_MODIFY", "AMOUNT"};
  for (int i = 0; i < 5; ++i)
    fields.push_back(std::make_unique<TField>(set, i, names[i], set.values[size_t(i)].type));
  fields[2]->SetSize(20);
  std::vector<const TField*> columns;
  for (auto& f : fields) columns.push_back(f.get());

  const TDateTime stamp = EncodeDateTime(2026, 12, 15, 17, 5, 9, 123);
  TMemoryStream file;
  auto writeAll = [&] {
    file.Clear();
    TPackageOutput out(file, "bench.BCR");
    WriteBatchHeader(out, columns);
    for (int r = 0; r < rows; ++r) {
      set.values[0].i = 1000000000LL + r;
      set.values[1].i = r % 5000;
      set.values[2].s = "value " + std::to_string(r % 997);
      set.values[3].d = stamp + r / 86400.0;
      set.values[4].d = r * 0.25;
      WriteBatchRow(out, columns);
    }
    out.Flush();
  };
  const double writeSeconds = bench::BestSeconds([&] { return bench::Timed(writeAll); });
  const std::string bytes(file.View());
  const size_t headerSize =
      bytes.size() - size_t(rows) * (1 + 8 + 1 + 4 + 1 + 2 + 80 + 1 + 8 + 1 + 8);

  TZQuery statement;
  statement.SetSQL(
      "UPDATE OR INSERT INTO T (OBJ_ID, PARAM_ID, VAL, DATE_MODIFY, AMOUNT) VALUES (:OBJ_ID, "
      ":PARAM_ID, :VAL, :DATE_MODIFY, :AMOUNT)");
  TPackageReadState state;
  state.Reset("T");
  for (int i = 0; i < 5; ++i) state.targetKinds[names[i]] = set.values[size_t(i)].type;
  int64_t check = 0;
  auto readAll = [&] {
    TStringStream source(bytes);
    TPackageInput in(source, "bench.BCR");
    ReadBatchHeader(state, in);
    while (!in.AtEnd()) {
      ReadBatchRow(state, in, statement);
      check += statement.Params(0).Value().i;
    }
  };
  const double readSeconds = bench::BestSeconds([&] { return bench::Timed(readAll); });

  // The yardstick: the same bytes, row by row, from one buffer to the other.
  const size_t rowSize = (bytes.size() - headerSize) / size_t(rows);
  std::string target(bytes.size(), '\0');
  auto copyAll = [&] {
    std::memcpy(target.data(), bytes.data(), headerSize);
    for (size_t at = headerSize; at < bytes.size(); at += rowSize)
      std::memcpy(target.data() + at, bytes.data() + at, rowSize);
  };
  const double copySeconds = bench::BestSeconds([&] { return bench::Timed(copyAll); });
  if (target != bytes || check == 0) return 1;

  std::printf("rows: %d, file %.1f MB\n", rows, double(bytes.size()) / 1e6);
  std::printf("%-12s %14s %14s %10s\n", "work", "rows/s", "copy rows/s", "ratio");
  const double copyRate = rows / copySeconds;
  std::printf("%-12s %14.0f %14.0f %9.3fx\n", "write", rows / writeSeconds, copyRate,
              copySeconds / writeSeconds);
  std::printf("%-12s %14.0f %14.0f %9.3fx\n", "read", rows / readSeconds, copyRate,
              copySeconds / readSeconds);
  return 0;
}
