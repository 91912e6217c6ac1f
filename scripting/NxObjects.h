// How script objects of the unit "NativeXml" stand for native objects.
// Nx<Group>.cpp binds a group of script classes to the native ones; <Thing>.cpp implements them.
//
// Every script object is a ds::HostObject. The server's own types (documents, nodes, streams,
// string lists, writers) are not HostObjects, so a thin wrapper class stands for each; its
// scriptClassName() is the script class the object appears as, exactly. A wrapper either owns
// its native object (made by a script constructor: the run frees it with Free or at its end)
// or borrows it (the server's, or another native object's part). Rules for handlers:
//   - Arguments: nxNode/nxDocument/nxStream/nxStrings/nxWriter(ci, i) give the native object
//     (nullptr for nil; another class raises the invalid-cast error).
//   - Results: hand back a borrowed wrapper that lives as long as its native object, never a
//     fresh one per call that nobody frees. A native object that owns parts scripts can reach
//     (a query's SQL list, a document's nodes) keeps their wrappers as members, so the parts'
//     script objects read as "freed" once the owner is gone. Nodes go through nxWrapNode, which
//     keeps one wrapper per node for the run.
//   - To remember an object past the call, keep its lifeToken() and test the value (*token):
//     the token outlives the object, so a weak_ptr that has not expired proves nothing.
//   - Wrapping never transfers ownership (ci.resultObject(w, Borrowed)); only constructors
//     give the run an owned object (ci.constructed(...)).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/script/ScriptHost.h"

namespace morvanta {

class TAttributeValues;
class TStream;
class TStringList;
class TXmlDocument;
class TXmlNode;
class TXmlCustomWriter;
class TZReadOnlyQuery;
class TdwsNativeXmlLib;
struct NxNodeTable;
struct NxQueryState;

// A stream: script class TMemoryStream, TFileStream or TStream after the native class.
class NxStream final : public ds::HostObject {
 public:
  explicit NxStream(std::unique_ptr<TStream> owned);
  explicit NxStream(TStream& borrowed);
  ~NxStream() override;
  TStream& stream() const { return *stream_; }
  bool owns() const { return owned_ != nullptr; }
  // Hands an owned stream over to the caller; the wrapper then only borrows it.
  std::unique_ptr<TStream> release();
  std::string_view scriptClassName() const noexcept override;

 private:
  std::unique_ptr<TStream> owned_;
  TStream* stream_;
  std::string_view cls_;  // the stream's class never changes
};

// A query: script class TZQuery or TZReadOnlyQuery after the native class.
class NxQuery final : public ds::HostObject {
 public:
  explicit NxQuery(std::unique_ptr<TZReadOnlyQuery> owned);
  explicit NxQuery(TZReadOnlyQuery& borrowed);
  ~NxQuery() override;
  TZReadOnlyQuery& query() const { return *query_; }
  std::string_view scriptClassName() const noexcept override;
  // What the database classes keep beside the query (its connection's script object, the
  // script objects of its SQL list, parameters and fields); made on first use.
  std::shared_ptr<NxQueryState>& state() { return state_; }

 private:
  std::unique_ptr<TZReadOnlyQuery> owned_;
  TZReadOnlyQuery* query_;
  std::shared_ptr<NxQueryState> state_;
};

// A string list: script class TStringList unless given (TStrings, TZSQLStrings,
// TIdHeaderList). Attached objects (TStrings.Objects) are kept here, beside the entries:
// weak references that read as nil once their object is gone.
class NxStrings final : public ds::HostObject {
 public:
  explicit NxStrings(std::unique_ptr<TStringList> owned, std::string_view cls = "TStringList");
  explicit NxStrings(TStringList& borrowed, std::string_view cls = "TStringList");
  ~NxStrings() override;
  TStringList& list() const { return *list_; }
  std::string_view scriptClassName() const noexcept override { return cls_; }

  // The attached object of an entry (nullptr when none or gone); the index is checked.
  ds::HostObject* object(int index);
  void setObject(int index, ds::HostObject* o);
  // Keep the attached objects in step with an insertion or deletion at `index`.
  void inserted(int index);
  void deleted(int index);
  void cleared() { objects_.clear(); }
  // Re-attaches objects after the entries were reordered (sorting); equal entries keep order.
  void reordered(const std::vector<std::string>& before);

 private:
  struct Attached {
    ds::HostObject* obj = nullptr;
    std::weak_ptr<bool> life;
  };
  void fit();
  std::unique_ptr<TStringList> owned_;
  TStringList* list_;
  std::string_view cls_;
  std::vector<Attached> objects_;
};

// An attribute value list of the server's: script class TAttributeValues (always borrowed).
class NxAttributeValues final : public ds::HostObject {
 public:
  explicit NxAttributeValues(TAttributeValues& v) : values_(&v) {}
  TAttributeValues& values() const { return *values_; }
  DS_SCRIPT_CLASS("TAttributeValues")

 private:
  TAttributeValues* values_;
};

// An XML document: script class TNativeXml.
class NxDocument final : public ds::HostObject {
 public:
  NxDocument(std::unique_ptr<TXmlDocument> owned, TdwsNativeXmlLib* lib);
  NxDocument(TXmlDocument& borrowed, TdwsNativeXmlLib* lib);
  ~NxDocument() override;
  TXmlDocument& document() const { return *doc_; }
  DS_SCRIPT_CLASS("TNativeXml")

 private:
  std::unique_ptr<TXmlDocument> owned_;
  TXmlDocument* doc_;
  std::shared_ptr<NxNodeTable> nodes_;
};

// A node of a document: script class TXmlNode. Made only by nxWrapNode.
class NxNode final : public ds::HostObject {
 public:
  explicit NxNode(TXmlNode* node) : node_(node) {}
  TXmlNode& node() const { return *node_; }
  DS_SCRIPT_CLASS("TXmlNode")

 private:
  TXmlNode* node_;
};

// The run's node wrappers, one per node; shared by the library and the documents made in the
// run, so whichever goes last frees them.
struct NxNodeTable {
  struct Entry {
    std::unique_ptr<NxNode> wrapper;
    const TXmlDocument* document;  // kept, so forgetting a document reads no node
  };
  std::unordered_map<const TXmlNode*, Entry> byNode;
  // Drops the wrappers of `root` and its descendants (before the nodes are freed).
  void forgetSubtree(const TXmlNode* root);
  void forgetDocument(const TXmlDocument* doc);
};

// An XML writer: script class after the native writer (TXmlWriter, TXmlMemoryWriter2,
// TJSONWriter ...). Always borrowed: scripts use the writers the server gives them.
class NxWriter final : public ds::HostObject {
 public:
  explicit NxWriter(TXmlCustomWriter& w) : writer_(&w) {}
  TXmlCustomWriter& writer() const { return *writer_; }
  std::string_view scriptClassName() const noexcept override;

 private:
  TXmlCustomWriter* writer_;
};

// The script object for a node (nullptr for nullptr), the same one for the same node in a run.
ds::HostObject* nxWrapNode(TdwsNativeXmlLib& lib, TXmlNode* node);
// Before native code frees nodes a script may hold: their script objects become "freed".
void nxForgetNodes(TdwsNativeXmlLib& lib, TXmlNode* subtreeRoot);

// Arguments as native objects; nil gives nullptr.
TXmlNode* nxNode(const ds::CallInfo& ci, int i);
TXmlDocument* nxDocument(const ds::CallInfo& ci, int i);
TStream* nxStream(const ds::CallInfo& ci, int i);
TStringList* nxStrings(const ds::CallInfo& ci, int i);
TXmlCustomWriter* nxWriter(const ds::CallInfo& ci, int i);
TZReadOnlyQuery* nxQuery(const ds::CallInfo& ci, int i);
// An index argument into a list of the server's (entries, parameters, fields): a value beyond
// 32 bits raises the list-index error naming it, never wraps.
int nxListIndex(const ds::CallInfo& ci, int i);
[[noreturn]] void nxBadListIndex(int64_t index);
// The run's library; a handler called without one is a binding bug (std::logic_error).
TdwsNativeXmlLib& nxLibrary(const ds::CallInfo& ci);

}  // namespace morvanta
