/*
 * Lets scripts hold native streams, queries, string lists, documents and nodes through wrapper
 * objects, and turns script arguments back into native pointers. An owning wrapper fills both its
 * owned_ member and a raw pointer, a borrowing one the raw pointer alone; access goes through the
 * raw pointer, so handlers need not know which kind they have. Node wrappers live in a table keyed
 * by node address, which the library shares with its document wrappers. Entries have to leave that
 * table before their nodes are freed, or a later node at the same address would be given the old
 * wrapper.
 */
#include "scripting/NxObjects.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>

#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "scripting/NativeXmlLib.h"
#include "scripting/ScriptStreamOps.h"

namespace morvanta {

namespace {
// The script class of a stream: the nearest of the classes scripts know. The streams a request
// brings are checked first without a cast.
std::string_view StreamClassName(const TStream& s) {
  // typeid on a reference gives the object's actual class, and this test matches exact classes;
  // classes derived from them fall through to the casts below.
  const std::type_info& type = typeid(s);
  if (type == typeid(TMemoryStream) || type == typeid(TStringStream)) return "TMemoryStream";
  if (dynamic_cast<const TFileStream*>(&s)) return "TFileStream";
  if (dynamic_cast<const TMemoryStream*>(&s)) return "TMemoryStream";
  return "TStream";
}

// What a script writes at a position of its choosing must not make the server allocate
// without bound.
void CapMemoryStream(TStream* s, std::string_view cls) {
  // The static_cast rests on the name alone, so any class that StreamClassName reports as
  // TMemoryStream must really derive from it.
  if (cls == "TMemoryStream") static_cast<TMemoryStream*>(s)->SetSizeLimit(kScriptMemoryLimit);
}
}  // namespace

// The initialisers read one another, so the header must keep the order owned_, stream_, cls_. The
// pointer must not be null, because the stream's class is read at once.
NxStream::NxStream(std::unique_ptr<TStream> owned)
    : owned_(std::move(owned)), stream_(owned_.get()), cls_(StreamClassName(*stream_)) {
  CapMemoryStream(stream_, cls_);
}
NxStream::NxStream(TStream& borrowed) : stream_(&borrowed), cls_(StreamClassName(*stream_)) {
  CapMemoryStream(stream_, cls_);
}
NxStream::~NxStream() = default;

// stream_ keeps pointing at the stream, so the wrapper works as long as the new owner keeps it
// alive. A borrowing wrapper, or a second call, gives nullptr.
std::unique_ptr<TStream> NxStream::release() {
  return std::move(owned_);
}

std::string_view NxStream::scriptClassName() const noexcept {
  return cls_;
}

NxQuery::NxQuery(std::unique_ptr<TZReadOnlyQuery> owned)
    : owned_(std::move(owned)), query_(owned_.get()) {}
NxQuery::NxQuery(TZReadOnlyQuery& borrowed) : query_(&borrowed) {}
NxQuery::~NxQuery() = default;

std::string_view NxQuery::scriptClassName() const noexcept {
  return query_->ClassName();
}

NxStrings::NxStrings(std::unique_ptr<TStringList> owned, std::string_view cls)
    : owned_(std::move(owned)), list_(owned_.get()), cls_(cls) {}
NxStrings::NxStrings(TStringList& borrowed, std::string_view cls) : list_(&borrowed), cls_(cls) {}
NxStrings::~NxStrings() = default;

// objects_ is brought to the list's length lazily: new places at the end are empty, surplus ones
// are cut off there.
void NxStrings::fit() {
  objects_.resize(static_cast<size_t>(list_->Count()));
}

ds::HostObject* NxStrings::object(int index) {
  list_->Strings(index);  // the list's own index check and message
  fit();
  Attached& a = objects_[static_cast<size_t>(index)];
  std::shared_ptr<bool> alive = a.life.lock();  // the token outlives its object: read it
  return alive && *alive ? a.obj : nullptr;
}

void NxStrings::setObject(int index, ds::HostObject* o) {
  list_->Strings(index);
  fit();
  Attached& a = objects_[static_cast<size_t>(index)];
  a.obj = o;
  a.life = o ? std::weak_ptr<bool>(o->lifeToken()) : std::weak_ptr<bool>();
}

// Call this after the list itself has grown, since fit() trims to the current count. With objects
// for A, B, C and an insertion at 1, the places become A, empty, B, C; with the count still at 3,
// C's object would be lost. An index outside the range is clamped to the nearest end.
void NxStrings::inserted(int index) {
  if (objects_.empty()) return;  // nothing attached yet: no bookkeeping needed
  size_t at = std::min(static_cast<size_t>(std::max(index, 0)), objects_.size());
  objects_.insert(objects_.begin() + static_cast<std::ptrdiff_t>(at), Attached{});
  fit();
}

void NxStrings::deleted(int index) {
  if (index >= 0 && static_cast<size_t>(index) < objects_.size())
    objects_.erase(objects_.begin() + index);
  fit();
}

// `before` holds the texts in their old order and must stay unchanged during the call, as the
// map's keys are views into it. Sorting b, a, b into a, b, b gives the new places the objects of
// old places 1, 0 and 2.
void NxStrings::reordered(const std::vector<std::string>& before) {
  if (objects_.empty()) return;
  std::vector<Attached> old = std::move(objects_);
  old.resize(before.size());
  // The places of each text in the old order, as a chain through `next`: the k-th entry of a
  // text takes the object of its k-th place, so equal entries keep their order.
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> next(before.size(), kNone);
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(before.size());
  // Going backwards leaves the lowest place at the head of each chain. For b, a, b the map ends
  // with b at 0 and next[0] at 2.
  for (size_t j = before.size(); j-- > 0;) {
    auto [it, added] = first.try_emplace(before[j], j);
    if (!added) {
      next[j] = it->second;
      it->second = j;
    }
  }
  objects_.assign(static_cast<size_t>(list_->Count()), Attached{});
  for (size_t k = 0; k < objects_.size(); ++k) {
    auto it = first.find(list_->Strings(static_cast<int>(k)));
    // A text that was not there before, or has used up its old places, stays without an object.
    if (it == first.end() || it->second == kNone) continue;
    objects_[k] = old[it->second];
    it->second = next[it->second];
  }
}

NxDocument::NxDocument(std::unique_ptr<TXmlDocument> owned, TdwsNativeXmlLib* lib)
    : owned_(std::move(owned)), doc_(owned_.get()) {
  if (lib) nodes_ = lib->nodes();
}
NxDocument::NxDocument(TXmlDocument& borrowed, TdwsNativeXmlLib* lib) : doc_(&borrowed) {
  if (lib) nodes_ = lib->nodes();
}
NxDocument::~NxDocument() {
  // This body runs before the members are destroyed, so the node wrappers go while the document
  // still exists. A borrowed document is not freed here, and its entries stay.
  if (owned_ && nodes_) nodes_->forgetDocument(owned_.get());
}

// Walks the subtree without recursion (any depth), as the model frees it: the cost of a free.
void NxNodeTable::forgetSubtree(const TXmlNode* root) {
  if (byNode.empty()) return;
  std::vector<const TXmlNode*> pending{root};
  while (!pending.empty()) {
    const TXmlNode* node = pending.back();
    pending.pop_back();
    // Erasing drops the wrapper, not the node, so reading the children afterwards is fine. Nodes
    // that were never wrapped have no entry and are skipped silently.
    byNode.erase(node);
    for (const TXmlNode* child : node->Children()) pending.push_back(child);
  }
}

void NxNodeTable::forgetDocument(const TXmlDocument* doc) {
  std::erase_if(byNode, [&](const auto& e) { return e.second.document == doc; });
}

std::string_view NxWriter::scriptClassName() const noexcept {
  return writer_->ClassName();
}

ds::HostObject* nxWrapNode(TdwsNativeXmlLib& lib, TXmlNode* node) {
  if (!node) return nullptr;
  NxNodeTable::Entry& slot = lib.nodes()->byNode[node];
  if (!slot.wrapper) slot = {std::make_unique<NxNode>(node), node->Document()};
  return slot.wrapper.get();
}

int nxListIndex(const ds::CallInfo& ci, int i) {
  const int64_t v = ci.integer(i);
  // Without this test a cast could turn 4294967296 into 0 and pick the first entry.
  if (v < INT_MIN || v > INT_MAX) nxBadListIndex(v);
  return static_cast<int>(v);
}

void nxBadListIndex(int64_t index) {
  throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

void nxForgetNodes(TdwsNativeXmlLib& lib, TXmlNode* subtreeRoot) {
  if (subtreeRoot) lib.nodes()->forgetSubtree(subtreeRoot);
}

namespace {
template <class W>
W* wrapperArg(const ds::CallInfo& ci, int i) {
  return ci.object<W>(i);
}
}  // namespace

TXmlNode* nxNode(const ds::CallInfo& ci, int i) {
  auto* w = wrapperArg<NxNode>(ci, i);
  return w ? &w->node() : nullptr;
}
TXmlDocument* nxDocument(const ds::CallInfo& ci, int i) {
  auto* w = wrapperArg<NxDocument>(ci, i);
  return w ? &w->document() : nullptr;
}
TStream* nxStream(const ds::CallInfo& ci, int i) {
  auto* w = wrapperArg<NxStream>(ci, i);
  return w ? &w->stream() : nullptr;
}
TZReadOnlyQuery* nxQuery(const ds::CallInfo& ci, int i) {
  auto* w = wrapperArg<NxQuery>(ci, i);
  return w ? &w->query() : nullptr;
}
TStringList* nxStrings(const ds::CallInfo& ci, int i) {
  auto* w = wrapperArg<NxStrings>(ci, i);
  return w ? &w->list() : nullptr;
}
TXmlCustomWriter* nxWriter(const ds::CallInfo& ci, int i) {
  auto* w = wrapperArg<NxWriter>(ci, i);
  return w ? &w->writer() : nullptr;
}

TdwsNativeXmlLib& nxLibrary(const ds::CallInfo& ci) {
  auto* lib = ci.library<TdwsNativeXmlLib>();
  if (!lib) throw std::logic_error("NativeXml called without its run library");
  return *lib;
}

}  // namespace morvanta
