// The MySchool export: the institution's data blocks, read from stored
// procedures into JSON package files, uploaded to the federal service
// through the register server and confirmed there.
//
// The block rules and the package writing are free functions so that tests
// and the benchmark reach them without a run; a task object serves one run
// on its task thread, only StopPending is set from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exchanges/common/ExchangeCommon.h"
#include "foundation/XMLSerializer.h"
#include "platform/db/ZFields.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "server/ContentProviderUnit.h"

namespace morvanta {

class TStream;
class TZReadOnlyQuery;

// The blocks whose lower bound comes from the server's time mark, and the
// blocks a run writes, in order (a large export of a school adds the large
// blocks in front of the incremental ones).
const std::vector<std::string>& MySchoolIncrementalBlocks(TInstitutionKind kind);
std::vector<std::string> MySchoolExportBlocks(TInstitutionKind kind, bool large);
// Whether a run at `now` (local time) is a large export, given the last
// large export (0: none known).
bool MySchoolLargeExport(TInstitutionKind kind, TDateTime lastLarge, TDateTime now);
// "select * from DC_MS_<block>(:DT, :DT2)", "_" blocks from DC_MSD_<name>.
std::string MySchoolBlockSql(const std::string& block);
// The update call's path and query for package `sequence` of `count`.
std::string MySchoolUpdatePath(int sequence, int count, const std::string& fileName,
                               TDateTime timemark, int64_t orgId);
// Seconds to wait before the r-th resend (r from 1): 1.7^(r+1) rounded up.
int MySchoolRetryWaitSeconds(int retry);
// The lower-case hexadecimal GOST R 34.11-2012 digest (512 bits when wide,
// else 256) of the text's bytes; the empty text is hashed too.
std::string GostDigestHex(std::string_view text, bool wide);

// How one column of a block reaches the package, fixed by its type and
// name once per block.
struct TMySchoolColumn {
  enum class TKind { Date, Time, DateTime, TextDateTime, Integer, Float, Text };
  enum class TText { Plain, FivePoint, Gost512, Gost256 };
  TKind kind = TKind::Text;
  TText text = TText::Plain;
  std::string name;  // lower case; the writer's names view it
};
TMySchoolColumn MySchoolColumnOf(TFieldType type, const std::string& fieldName);
// Writes the value as the column's member. A text date-time that does not
// convert raises EConvertError.
void WriteMySchoolValue(TJSONWriter& writer, const TJSONWriter::TName& name,
                        const TMySchoolColumn& column, const ZValue& value);

// Writes the rows of an open forward-only query into package files of the
// block: <folder>/<block>-<n>.json, a new file when one exceeds the block's
// size limit (40,000,000 bytes, or 25,000 per column for "_" blocks). Each
// file's name goes to onFile before it is written; onProgress gets the
// row count every 10,000 rows and onDivide the finished file's number and
// the row count when a new file begins. A block without rows writes no
// file. Returns the number of rows.
struct TMySchoolBlockEvents {
  std::function<void(const std::string& name)> onFile;
  std::function<void(int64_t rows)> onProgress;
  std::function<void(int fileNumber, int64_t rows)> onDivide;
};
int64_t WriteMySchoolBlock(TZReadOnlyQuery& query, const std::string& folder,
                           const std::string& block, const TMySchoolBlockEvents& events);

class TMSUpdateTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TMSUpdateTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/velistra.dnevnik2018/myschool"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }

  void Execute() override;

  int64_t OrgID = 0;
  std::vector<std::string> Packages;  // file names, in the order written
  TDateTime ServerTimemark = 0;
  std::string CurrentName;
  int FileNumber = 0;

 private:
  bool Stopped() const { return StopPending.load(); }
  void Progress(std::string_view text, int percent);
  void Prepare(TInstitutionKind& kind);
  TDateTime Identify();
  // The export's time mark and the last large export.
  void ReadMarks(TDateTime& exportMark, TDateTime& lastLarge);
  // Writes every block; false after a stop.
  bool ExportBlocks(const std::vector<std::string>& blocks, TInstitutionKind kind,
                    TDateTime exportMark, TDateTime lastLarge);
  // Sends every package with its retries; false after a stop.
  bool SendPackages(TDateTime exportMark);
  void Upload(TStream& file, int sequence, TDateTime exportMark);
  void Commit(TDateTime exportMark);
  void RecordTimemarks(TDateTime exportMark, bool large);

  std::unique_ptr<TOwnParams> ownParams_;
};

}  // namespace morvanta
