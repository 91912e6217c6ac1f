// The per-run object of the unit "NativeXml": the request context a script run reads, the grid
// description state of the writers and the PDF drawing state. One per run (and per nested run),
// never shared between runs or threads; handlers reach it with nxLibrary(ci).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/pdf/PdfDocument.h"
#include "server/RequestContext.h"

namespace morvanta {

class TStringList;
struct NxNodeTable;

// One declared grid column other than the key column.
struct TGridFieldDef {
  std::string FieldType;   // "int", "integer", "float", "dropdown" or text
  std::string RawName;     // SQL expression of the value
  std::string RawIdName;   // SQL expression of the id
  std::string AltRawName;  // optional second expression searched as well
};

// Column name (case-sensitive) -> definition, in declaration order; the key column has none.
using TGridFields = std::vector<std::pair<std::string, std::unique_ptr<TGridFieldDef>>>;

class TdwsNativeXmlLib {
 public:
  TdwsNativeXmlLib();
  ~TdwsNativeXmlLib();
  TdwsNativeXmlLib(const TdwsNativeXmlLib&) = delete;
  TdwsNativeXmlLib& operator=(const TdwsNativeXmlLib&) = delete;

  // Copies the request context of `outer` (a nested run); grid and drawing state start anew.
  void CopyContext(const TdwsNativeXmlLib& outer);

  // Request context, written by the runner before the script is compiled. Zone is unknown
  // until the runner sets it.
  TRequestContext Context;
  std::string ApplicationName;

  // Grid description (null until the first GridIdColumn of the run).
  std::unique_ptr<TGridFields> GridFields;
  std::unique_ptr<TStringList> GridFilters;  // name=value, names without regard to case
  std::string GridSortField;
  std::string GridSortOrder;  // "asc" or "desc"

  // Shared by every PDF page of the run; its journal is the server's.
  TPdfDrawingState Pdf;

  // The run's node wrappers (see NxObjects.h); made on first use.
  const std::shared_ptr<NxNodeTable>& nodes();

 private:
  std::shared_ptr<NxNodeTable> nodes_;
};

}  // namespace morvanta
