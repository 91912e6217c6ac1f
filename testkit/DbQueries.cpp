#include "testkit/DbQueries.h"

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"

namespace morvanta::testkit {

std::unique_ptr<TZQuery> Query(TZConnection& c, const std::string& sql) {
  auto q = std::make_unique<TZQuery>();
  q->SetConnection(&c);
  q->SetSQL(sql);
  return q;
}

std::string Scalar(TZConnection& c, const std::string& sql) {
  auto q = Query(c, sql);
  q->Open();
  return q->Fields(0).AsString();
}

}  // namespace morvanta::testkit
