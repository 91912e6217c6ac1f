// The system's own XML tree: a document with exactly one root element;
// elements hold ordered attributes, ordered child elements and one text
// value. Comments, processing instructions and mixed content are not kept.
// Text is UTF-8. Element lookup by name ignores letter case; attribute names
// compare exactly.
//
// A document and its nodes are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/SmallObjectPool.h"

namespace morvanta {

MORVANTA_EXCEPTION_CLASS(EXmlException, Exception);

class TStream;
class TXmlDocument;
class TXmlNode;
class TXmlAttribute;

// A name or value of the tree: either a view of the text the document was
// read from (kept by the document, so a parse copies no strings) or a block
// of the document's pool once it is set through the API.
class TXmlText {
 public:
  std::string_view View() const { return {data_, size_}; }

 private:
  friend class TXmlDocument;
  const char* data_ = "";
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;  // 0: not owned
};

// The attributes or children of a node: an array in the document's pool
// with its size and capacity just before the items, so that the list itself
// is one pointer (a parse makes hundreds of thousands of nodes, and each is
// one cache line).
template <typename T>
class TXmlList {
 public:
  size_t size() const { return items_ ? Head()->size : 0; }
  bool empty() const { return size() == 0; }
  T* operator[](size_t i) const { return items_[i]; }
  T* const* begin() const { return items_; }
  T* const* end() const { return items_ + size(); }
  std::span<T* const> View() const { return {items_, size()}; }

 private:
  friend class TXmlNode;
  friend class TXmlParser;
  struct THead {
    uint32_t size;
    uint32_t capacity;
  };
  THead* Head() const { return reinterpret_cast<THead*>(items_) - 1; }
  size_t capacity() const { return items_ ? Head()->capacity : 0; }
  static size_t BlockSize(size_t capacity) { return sizeof(THead) + capacity * sizeof(T*); }
  // Room for capacity items, none of them used yet.
  static T** NewItems(SmallObjectPool& pool, size_t capacity) {
    auto* head = static_cast<THead*>(pool.AllocateSmall(BlockSize(capacity)));
    *head = {0, uint32_t(capacity)};
    return reinterpret_cast<T**>(head + 1);
  }
  void Free(SmallObjectPool& pool) {
    if (items_) pool.DeallocateSmall(Head(), BlockSize(Head()->capacity));
    items_ = nullptr;
  }
  T** items_ = nullptr;
};

// Attributes belong to their node and die with it or through
// TXmlNode::DeleteAttribute.
class TXmlAttribute {
 public:
  // Appends a new attribute to node; EXmlException "Duplicate attribute
  // name" when node already has one of that name (nothing is added).
  static TXmlAttribute* Create(TXmlNode* node, std::string_view name);
  TXmlAttribute(const TXmlAttribute&) = delete;
  TXmlAttribute& operator=(const TXmlAttribute&) = delete;
  const char* ClassName() const { return "TXmlAttribute"; }

  std::string_view Name() const { return name_.View(); }
  // EXmlException for an empty name, one with a space, or a name another
  // attribute of the node already has.
  void SetName(std::string_view name);
  std::string_view Value() const { return value_.View(); }
  void SetValue(std::string_view value);
  TXmlNode* Node() const { return node_; }

 private:
  friend class TXmlNode;
  friend class TXmlDocument;
  friend class TXmlParser;
  explicit TXmlAttribute(TXmlNode* node) : node_(node) {}
  ~TXmlAttribute();
  TXmlNode* node_;
  TXmlText name_;
  TXmlText value_;
};

// Nodes and attributes have no virtual members: a parse makes hundreds of
// thousands of them, and a table pointer would be eight bytes of each.
class TXmlNode {
 public:
  // A child of parent that is not yet in its Children (AddChild and
  // InsertChild put it there); Exception "Parent node is required" for nullptr.
  static TXmlNode* Create(TXmlNode* parent);

  // Leaves the parent's Children and frees the node with its whole subtree
  // (without recursion, so any depth is safe). The root is freed only with
  // its document.
  void Free();
  TXmlNode(const TXmlNode&) = delete;
  TXmlNode& operator=(const TXmlNode&) = delete;
  const char* ClassName() const { return "TXmlNode"; }

  TXmlDocument* Document() const { return document_; }
  TXmlNode* Parent() const { return parent_; }
  // The number of parents up to the root (counted: nodes keep no level, so
  // that each is eight bytes smaller).
  int Level() const;

  std::string_view Name() const { return name_.View(); }
  // EXmlException "Invalid XML node name" for an empty name or one with a space.
  void SetName(std::string_view name);
  std::string_view Value() const { return value_.View(); }
  // EXmlException when the node has children and value is not empty.
  void SetValue(std::string_view value);

  // Attributes: exact, case-sensitive names. Index errors raise
  // EArgumentOutOfRangeException.
  TXmlAttribute* FindAttribute(std::string_view name) const;
  int IndexOfAttribute(std::string_view name) const;
  bool HasAttribute(std::string_view name) const { return IndexOfAttribute(name) >= 0; }
  // The value, or "" when absent.
  std::string_view GetAttribute(std::string_view name) const;
  // A new attribute whose name is empty or holds a space raises
  // EXmlException "Invalid XML attribute name".
  void SetAttribute(std::string_view name, std::string_view value);
  TXmlAttribute* AddAttribute(std::string_view name, std::string_view value);
  int AttributeCount() const { return static_cast<int>(attributes_.size()); }
  TXmlAttribute* GetAttributeAt(int index) const;
  std::string_view GetAttributeName(int index) const { return GetAttributeAt(index)->Name(); }
  std::string_view GetAttributeValue(int index) const { return GetAttributeAt(index)->Value(); }
  void SetAttributeName(int index, std::string_view name) { GetAttributeAt(index)->SetName(name); }
  void SetAttributeValueAt(int index, std::string_view value) {
    GetAttributeAt(index)->SetValue(value);
  }
  void DeleteAttribute(int index);

  // Children.
  int ChildCount() const { return static_cast<int>(children_.size()); }
  std::span<TXmlNode* const> Children() const { return children_.View(); }
  TXmlNode* GetChild(int index) const;
  TXmlNode* FirstChild() const { return children_.empty() ? nullptr : children_[0]; }
  TXmlNode* LastChild() const {
    return children_.empty() ? nullptr : children_[children_.size() - 1];
  }
  TXmlNode* PrevSibling() const;
  TXmlNode* NextSibling() const;
  // The child after child, or the first child when child is not one of ours
  // (pass nullptr to start an iteration); nullptr after the last.
  TXmlNode* NextChild(const TXmlNode* child) const;
  int IndexInParent() const;
  // The first direct child whose name matches without regard to case.
  TXmlNode* FindNode(std::string_view name) const;
  // FindNode here, else FindNodeRecursive on each child in order.
  TXmlNode* FindNodeRecursive(std::string_view name) const;
  // Creates, names (an invalid name raises and adds nothing) and appends/inserts a child.
  TXmlNode* AddChild(std::string_view name);
  // AddChild for readers that make many children of few names (DecodeJson):
  // the text of a name is kept once by the document and shared.
  TXmlNode* AddChildSharingName(std::string_view name);
  TXmlNode* InsertChild(int index, std::string_view name);
  void DeleteChild(TXmlNode* node) { node->Free(); }
  // Frees all attributes and children; the name and value stay.
  void Clear();
  // Copies name, value, attributes (overwriting same names) and appends
  // copies of the children; existing attributes and children stay.
  void Assign(const TXmlNode& source);

 private:
  friend class TXmlDocument;
  friend class TXmlAttribute;
  friend class TXmlParser;
  TXmlNode(TXmlDocument* document, TXmlNode* parent);
  ~TXmlNode();
  // Appends an attribute whose name the node does not have yet.
  TXmlAttribute* AppendAttribute(std::string_view name, std::string_view value);
  // Makes count places at index of list, for items to come.
  template <typename T>
  void Open(TXmlList<T>& list, size_t index, size_t count);
  template <typename T>
  void Append(TXmlList<T>& list, T* item);
  template <typename T>
  void Remove(TXmlList<T>& list, size_t index);
  template <typename T>
  void Drop(TXmlList<T>& list);
  // Appends a child with a name already checked.
  TXmlNode* NewChild(std::string_view name);
  // A root node of document; Exception "Parent node is required" for nullptr.
  static TXmlNode* CreateRoot(TXmlDocument* document);
  void FreeChildren();

  TXmlDocument* document_;
  TXmlNode* parent_;
  // Everything of a node lives in its document's memory pool.
  TXmlText name_;
  TXmlText value_;
  TXmlList<TXmlAttribute> attributes_;  // owned
  TXmlList<TXmlNode> children_;         // owned
};

class TXmlDocument {
 public:
  TXmlDocument();
  virtual ~TXmlDocument();
  TXmlDocument(const TXmlDocument&) = delete;
  TXmlDocument& operator=(const TXmlDocument&) = delete;
  virtual const char* ClassName() const { return "TXmlDocument"; }

  TXmlNode* Root() const { return root_; }
  std::string Version = "1.0";
  std::string Encoding = "UTF-8";

  // Clears the root; its name, Version and Encoding stay.
  void Clear() { root_->Clear(); }

  // Parsing replaces the tree (the root is cleared and unnamed first). Errors
  // raise EXmlException (Exception for an unsupported encoding) and leave
  // what was built up to the error. Files that cannot be opened raise EFOpenError.
  void LoadFromFile(const std::string& fileName);
  void LoadFromStream(TStream& stream);  // from the current position to the end
  void LoadFromString(std::string_view text);

  // The stream form: TAB, LF, CR as references, other controls left out,
  // names escaped.
  void SaveToFile(const std::string& fileName, bool formatted = false) const;
  void SaveToStream(TStream& stream, bool formatted = false) const;
  // The string form: TAB, LF, CR as references, other controls left out,
  // U+00A0 as "&#160;".
  std::string SaveToString(bool formatted = false) const;
  std::string GetXml() const { return SaveToString(false); }

 private:
  friend class TXmlNode;
  friend class TXmlAttribute;
  friend class TXmlParser;
  // Parses the first length bytes of source, which the document keeps: the
  // tree's texts are views of it. Zero bytes follow them for faster scans.
  void Load(std::string source, size_t length);
  size_t OutputSizeGuess() const;
  template <typename T, typename... Args>
  T* New(Args&&... args);
  template <typename T>
  void Delete(T* object);
  // Nodes and attributes come from slabs of the pool, a free list per kind
  // first: a parse makes hundreds of thousands of them.
  struct FreeSlot {
    FreeSlot* next;
  };
  template <typename T>
  FreeSlot*& FreeList();
  void* NewSlot(size_t size);
  // Copies text into t (its own block of the pool); Borrow makes t a view of
  // the text read last; Release frees what t owns.
  void Assign(TXmlText& t, std::string_view text);
  static void Borrow(TXmlText& t, const char* data, size_t size);
  void Release(TXmlText& t);
  // The document's copy of a node name, made on first use; nullptr for a
  // name it does not keep (too long, not a valid node name, or too many
  // kept already).
  const char* SharedName(std::string_view name);

  // Nodes, attributes and their texts live in the document's pool: a parse
  // creates hundreds of thousands of them, and the heap would dominate its
  // cost. Dropping the pool frees the whole tree at once.
  SmallObjectPool pool_;
  FreeSlot* freeNodes_ = nullptr;
  FreeSlot* freeAttributes_ = nullptr;
  char* slab_ = nullptr;  // the rest of the current slab
  char* slabEnd_ = nullptr;
  // The names SharedName keeps, by hash with linear probing; made at first
  // use. Bounded, so that a text of ever new names costs no more than
  // copying them.
  struct KeptName {
    uint64_t head;  // the first and last bytes, which are all of a short name
    uint64_t tail;
    const char* data;
    size_t size;
  };
  KeptName* keptNames_ = nullptr;
  size_t keptCount_ = 0;
  // The text read last, decoded in place: the names and values of the tree
  // it gave are views of it. Replaced by the next load.
  std::string source_;
  TXmlNode* root_;
};

// Deepest element level the parser accepts; deeper input is refused as
// invalid data so that outside documents cannot exhaust memory or stacks.
inline constexpr int kMaxXmlDepth = 512;

}  // namespace morvanta
