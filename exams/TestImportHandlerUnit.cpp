// The exam imports and their upload services.
//
// Every list of the XML part is described once (ExamLists); one walker runs
// them in document order.
#include "exams/TestImportHandlerUnit.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "exams/ExamLists.h"
#include "foundation/MultipartFormReader.h"
#include "foundation/NeoXml.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

// Loads exam data from XML into the database through the UT_TEST_IMPORT_* procedures and answers
// the uploads that bring it. TListSpec constants map list elements to procedure parameters, and
// RunList feeds a list's items to a shared TListRunner, calling back for lists nested in an item.
// Both Execute methods take the first file out of the multipart body and hand it to a container
// reader, with ImportTestContent or ImportTestBlanks as the callable for the XML part.
// ImportTestContent starts its own transaction, ImportTestBlanks works in the one already open;
// both leave the commit to Execute, which rolls back on failure.
constexpr TPresence R = TPresence::Required;
constexpr TPresence O = TPresence::Optional;

// id, date_add, date_modify and date_del, which most items carry.
std::vector<TElementParam> Item(std::vector<TElementParam> more) {
  // The item's id goes to OBJ_ID here, so a list whose procedure names that parameter differently,
  // as kTemplates does with TEMPLATE_ID, has to spell out all its entries. Only date_del is
  // optional: an item that is not deleted has none.
  std::vector<TElementParam> all = {{"id", "OBJ_ID", TKind::Int64, R},
                                    {"date_add", "T1", TKind::Time, R},
                                    {"date_modify", "T2", TKind::Time, R},
                                    {"date_del", "T3", TKind::Time, O}};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

using K = TKind;

// The statement also takes USER_ID, which none of the elements supplies; this is the one list here
// that sets the trailing flag. There is no parent parameter, since templates hang directly under
// the root.
const TListSpec kTemplates = {
    "templates",
    "select OBJ_ID from UT_TEST_IMPORT_P0(:USER_ID, :SOURCE_LEVEL, :TEMPLATE_ID, :T1, :T2, :T3, "
    ":BLANK_TYPE, :OBJ_NAME, :IS_DS, :IS_ACTIVE)",
    nullptr,
    {{"id", "TEMPLATE_ID", K::Int64, R},
     {"date_add", "T1", K::Time, R},
     {"date_modify", "T2", K::Time, R},
     {"date_del", "T3", K::Time, O},
     {"blank_type", "BLANK_TYPE", K::Int, R},
     {"obj_name", "OBJ_NAME", K::Text, R},
     {"is_ds", "IS_DS", K::Int, R},
     {"is_active", "IS_ACTIVE", K::Int, R}},
    true};

// Lies under exam, not under the root, and gets the test id as its parent value. Placeholder order
// follows the procedure's arguments, which here start with EXAM_ID, while most other statements
// start with SOURCE_LEVEL; the order must not be evened out between them.
const TListSpec kExamOu = {
    "ou",
    "select OBJ_ID from UT_TEST_IMPORT_P1_2(:EXAM_ID, :SOURCE_LEVEL, :OBJ_ID, "
    ":T1, :T2, :T3, :OU_ID, :D1, :D2)",
    "EXAM_ID",
    Item({{"ou_id", "OU_ID", K::Int64, R},
          {"date_start", "D1", K::Time, O},
          {"date_end", "D2", K::Time, O}})};

// The first level of a two-level list: ImportTestContent runs kPoints for each structure, with the
// structure's own id as STRUCT_ID.
const TListSpec kStructures = {"structures",
                               "select OBJ_ID from UT_TEST_IMPORT_P2(:SOURCE_LEVEL, :OBJ_ID, :T1, "
                               ":T2, :T3, :SUBJECT_ID, :STAGE_ID, :METHOD_ID, :OBJ_NAME, "
                               ":IS_AUTO, :STR_HASH)",
                               nullptr,
                               Item({{"subject_id", "SUBJECT_ID", K::Int64, O},
                                     {"stage_id", "STAGE_ID", K::Int, R},
                                     {"method_id", "METHOD_ID", K::Int, R},
                                     {"obj_name", "OBJ_NAME", K::Text, R},
                                     {"is_auto", "IS_AUTO", K::Int, R},
                                     {"hash", "STR_HASH", K::Text, R}})};

// Element and parameter names differ in places: max_score fills SCORE and text_notes fills NOTES.
// Both sides of a pair have to match, the first the XML and the second a placeholder in the
// statement.
const TListSpec kPoints = {"points",
                           "select OBJ_ID from UT_TEST_IMPORT_P2_1(:SOURCE_LEVEL, :STRUCT_ID, "
                           ":OBJ_ID, :T1, :T2, :T3, :TYPE_ID, :ORDER, :LEVEL, :SCORE, "
                           ":CHARSET_ID, :NOTES)",
                           "STRUCT_ID",
                           Item({{"type_id", "TYPE_ID", K::Int, R},
                                 {"order", "ORDER", K::Int, R},
                                 {"level", "LEVEL", K::Int, R},
                                 {"max_score", "SCORE", K::Int, R},
                                 {"charset_id", "CHARSET_ID", K::Int, O},
                                 {"text_notes", "NOTES", K::Text, O}})};

// Parent of three lists, kStages, kSubjects and kSections, which all take this item's id as
// CODING_ID.
const TListSpec kCoding = {"coding",
                           "select OBJ_ID from UT_TEST_IMPORT_P3(:SOURCE_LEVEL, :OBJ_ID, :T1, :T2, "
                           ":T3, :OBJ_NAME, :N_LEVELS, :OWNER_LEVEL, :OWNER_ID)",
                           nullptr,
                           Item({{"obj_name", "OBJ_NAME", K::Text, O},
                                 {"n_levels", "N_LEVELS", K::Int, O},
                                 {"owner_level", "OWNER_LEVEL", K::Int, O},
                                 {"owner_id", "OWNER_ID", K::Int64, O}})};

const TListSpec kStages = {"stages",
                           "select OBJ_ID from UT_TEST_IMPORT_P3_2(:SOURCE_LEVEL, :CODING_ID, "
                           ":OBJ_ID, :T1, :T2, :T3, :STAGE_ID)",
                           "CODING_ID", Item({{"stage_id", "STAGE_ID", K::Int64, O}})};

const TListSpec kSubjects = {"subjects",
                             "select OBJ_ID from UT_TEST_IMPORT_P3_3(:SOURCE_LEVEL, :CODING_ID, "
                             ":OBJ_ID, :T1, :T2, :T3, :SUBJECT_ID)",
                             "CODING_ID", Item({{"subject_id", "SUBJECT_ID", K::Int64, O}})};

// Sections form a tree inside one list: parent_id names another section and is optional, so a top
// section can leave it out. Items run in document order.
const TListSpec kSections = {"sections",
                             "select OBJ_ID from UT_TEST_IMPORT_P3_1(:SOURCE_LEVEL, :CODING_ID, "
                             ":OBJ_ID, :T1, :T2, :T3, :PARENT_ID, :OBJ_NAME, :ORDER, :N_LEVEL)",
                             "CODING_ID",
                             Item({{"parent_id", "PARENT_ID", K::Int64, O},
                                   {"obj_name", "OBJ_NAME", K::Text, O},
                                   {"order", "ORDER", K::Int, O},
                                   {"n_level", "N_LEVEL", K::Int, O}})};

// This is the "questions" list under the root. The one under a test variant has the same element
// name but other fields and is described by kVariantQuestions, so the node passed to RunList
// decides which of the two is read.
const TListSpec kQuestions = {"questions",
                              "select OBJ_ID from UT_TEST_IMPORT_P4(:SOURCE_LEVEL, :OBJ_ID, :T1, "
                              ":T2, :T3, :SECTION_ID, :OBJ_NAME, :PARENT_ID, :ORDER, :TYPE, "
                              ":SCORE, :TIME_LIMIT, :METADATA_ID, :FLAGS, :CHARSET_ID, :LEVEL)",
                              nullptr,
                              Item({{"section_id", "SECTION_ID", K::Int64, O},
                                    {"obj_name", "OBJ_NAME", K::Text, O},
                                    {"parent_id", "PARENT_ID", K::Int64, O},
                                    {"order", "ORDER", K::Int, O},
                                    {"type", "TYPE", K::Int, O},
                                    {"max_score", "SCORE", K::Int, O},
                                    {"time_limit", "TIME_LIMIT", K::Int, O},
                                    {"metadata_id", "METADATA_ID", K::Text, O},
                                    {"flags", "FLAGS", K::Int, O},
                                    {"charset_id", "CHARSET_ID", K::Int, O},
                                    {"level", "LEVEL", K::Int, O}})};

const TListSpec kAnswers = {"answers",
                            "select OBJ_ID from UT_TEST_IMPORT_P4_1(:SOURCE_LEVEL, :QUESTION_ID, "
                            ":OBJ_ID, :T1, :T2, :T3, :OBJ_NAME, :ORDER, :A_LEVEL, :F_ORDER, "
                            ":SIGNATURE)",
                            "QUESTION_ID",
                            Item({{"obj_name", "OBJ_NAME", K::Text, O},
                                  {"order", "ORDER", K::Int, O},
                                  {"a_level", "A_LEVEL", K::Int, O},
                                  {"f_order", "F_ORDER", K::Int, O},
                                  {"signature", "SIGNATURE", K::Text, O}})};

const TListSpec kTests = {"tests",
                          "select OBJ_ID from UT_TEST_IMPORT_P5(:SOURCE_LEVEL, :OBJ_ID, :T1, :T2, "
                          ":T3, :OBJ_NAME, :STRUCT_ID, :MASTER_ED_ID)",
                          nullptr,
                          Item({{"obj_name", "OBJ_NAME", K::Text, O},
                                {"struct_id", "STRUCT_ID", K::Int64, O},
                                {"master_ed_id", "MASTER_ED_ID", K::Int64, O}})};

// Describes the "variants" list inside a test. The list of the same name under the root links
// variants to the exam and has its own description, kVariantAssignments.
const TListSpec kTestVariants = {"variants",
                                 "select OBJ_ID from UT_TEST_IMPORT_P5_1(:SOURCE_LEVEL, :TEST_ID, "
                                 ":OBJ_ID, :T1, :T2, :T3, :OBJ_NAME, :NUM, :MASTER_ED_ID)",
                                 "TEST_ID",
                                 Item({{"obj_name", "OBJ_NAME", K::Text, O},
                                       {"num", "NUM", K::Int, O},
                                       {"master_ed_id", "MASTER_ED_ID", K::Int64, O}})};

// The entries stand in another order than the placeholders: order comes first here and last in the
// statement. That does no harm, as each entry names its parameter; only the statement's order has
// to follow the procedure.
const TListSpec kVariantQuestions = {"questions",
                                     "select OBJ_ID from UT_TEST_IMPORT_P5_2(:SOURCE_LEVEL, "
                                     ":VARIANT_ID, :OBJ_ID, :T1, :T2, :T3, :POINT_ID, "
                                     ":QUESTION_ID, :ORDER)",
                                     "VARIANT_ID",
                                     Item({{"order", "ORDER", K::Int, O},
                                           {"point_id", "POINT_ID", K::Int64, O},
                                           {"question_id", "QUESTION_ID", K::Int64, O}})};

// Carries variant_id only as a reference, so it is run after kTests and kTestVariants have brought
// in the variants themselves.
const TListSpec kVariantAssignments = {"variants",
                                       "select OBJ_ID from UT_TEST_IMPORT_P6(:SOURCE_LEVEL, "
                                       ":EXAM_ID, :OBJ_ID, :T1, :T2, :T3, :VARIANT_ID)",
                                       "EXAM_ID",
                                       Item({{"variant_id", "VARIANT_ID", K::Int64, O}})};

const TListSpec kPersons = {"person_assn",
                            "select OBJ_ID from UT_TEST_IMPORT_P10(:SOURCE_LEVEL, :EXAM_ID, "
                            ":OBJ_ID, :T1, :T2, :T3, :PERSON_ID, :LOCAL_ID, :BLANKS_PRINTED, "
                            ":OU_ID, :AREA_ID)",
                            "EXAM_ID",
                            Item({{"person_id", "PERSON_ID", K::Int64, O},
                                  {"local_id", "LOCAL_ID", K::Text, O},
                                  {"blanks_printed", "BLANKS_PRINTED", K::Int, O},
                                  {"ou_id", "OU_ID", K::Int64, O},
                                  {"area_id", "AREA_ID", K::Int64, O}})};

const TListSpec kExperts = {"experts",
                            "select OBJ_ID from UT_TEST_IMPORT_P11X(:SOURCE_LEVEL, :EXAM_ID, "
                            ":OBJ_ID, :T1, :T2, :T3, :TEACHER_ID, :ORG_ID, :USERNAME, :PASSWORD, "
                            ":IS_ACTIVE, :NAME_LAST, :NAME_FIRST, :NAME_MID)",
                            "EXAM_ID",
                            Item({{"teacher_id", "TEACHER_ID", K::Int64, O},
                                  {"org_id", "ORG_ID", K::Int64, O},
                                  {"username", "USERNAME", K::Text, O},
                                  {"password", "PASSWORD", K::Text, O},
                                  {"is_active", "IS_ACTIVE", K::Int, O},
                                  {"name_last", "NAME_LAST", K::Text, O},
                                  {"name_first", "NAME_FIRST", K::Text, O},
                                  {"name_mid", "NAME_MID", K::Text, O}})};

// Its expert_id refers to an expert, which is why ImportTestContent runs kExperts before this
// list.
const TListSpec kExpertAssignments = {"expert_assn",
                                      "select OBJ_ID from UT_TEST_IMPORT_P11(:SOURCE_LEVEL, "
                                      ":EXAM_ID, :OBJ_ID, :T1, :T2, :T3, :EXPERT_ID, :ROLE, "
                                      ":SECOND_CHECK)",
                                      "EXAM_ID",
                                      Item({{"expert_id", "EXPERT_ID", K::Int64, O},
                                            {"role", "ROLE", K::Int, O},
                                            {"second_check", "SECOND_CHECK", K::Int, O}})};

// file_hash is marked Required, yet ImportTestContent looks at it first and passes over files
// without a hash, so that one such file does not stop the whole import. This list is therefore run
// item by item there and not through RunList.
const TListSpec kFiles = {"files",
                          "select OBJ_ID from UT_TEST_IMPORT_P7(:SOURCE_LEVEL, :OBJ_ID, :T1, :T2, "
                          ":T3, :VAR_ID, :OBJ_NAME, :FILE_HASH, :CONTENT_TYPE, :ATTR_MASK)",
                          nullptr,
                          Item({{"var_id", "VAR_ID", K::Int64, R},
                                {"file_name", "OBJ_NAME", K::Text, R},
                                {"file_hash", "FILE_HASH", K::Text, R},
                                {"content_type", "CONTENT_TYPE", K::Text, R},
                                {"attr_mask", "ATTR_MASK", K::Int64, O}})};

// USER_ID appears in the statement but no element supplies it, so it is named in the closing list;
// a placeholder added without an element belongs there too. Note that n_files fills N_PAGES and
// state fills STATE_ID.
const TListSpec kPackages = {"packages",
                             "select * from UT_TEST_IMPORT_B1(:SOURCE_LEVEL, :OBJ_ID, :T1, :T2, "
                             ":T3, :EXAM_ID, :PPE_ID, :ROOM_ID, :USER_ID, :N_PAGES, :STATE_ID, "
                             ":IP_INFO)",
                             "EXAM_ID",
                             Item({{"ppe_id", "PPE_ID", K::Int64, R},
                                   {"room_id", "ROOM_ID", K::Int64, O},
                                   {"n_files", "N_PAGES", K::Int, R},
                                   {"state", "STATE_ID", K::Int, R},
                                   {"ip_info", "IP_INFO", K::Text, R}}),
                             false,
                             {"USER_ID"}};

// The "files" list inside a package, not the one under the root that kFiles describes. STATE_ID
// has no element and is named in the closing list. The page's next_id is left out on purpose of
// this mapping: ImportTestBlanks reads it itself and links the pages at the end.
const TListSpec kPages = {"files",
                          "select * from UT_TEST_IMPORT_B2(:SOURCE_LEVEL, :OBJ_ID, :T1, :T2, :T3, "
                          ":PACKAGE_ID, :TYPE, :SIDE, :PARENT_ID, :FILE_ID, :HASH, :BC1, :BC2, "
                          ":BC3, :STATE_ID, :STATION_ID, :USER_ID)",
                          "PACKAGE_ID",
                          Item({{"blank_type", "TYPE", K::Int64, R},
                                {"side", "SIDE", K::Int, R},
                                {"parent_id", "PARENT_ID", K::Int64, O},
                                {"file_id", "FILE_ID", K::Text, R},
                                {"hash", "HASH", K::Text, R},
                                {"barcode1", "BC1", K::Text, O},
                                {"barcode2", "BC2", K::Text, O},
                                {"barcode3", "BC3", K::Text, O},
                                {"station", "STATION_ID", K::Text, O},
                                {"user_id", "USER_ID", K::Int64, O}}),
                          false,
                          {"STATE_ID"}};

// The parameters of the test itself: every one after the second takes the
// child of `exam` named after it in lower case.
constexpr const char* kExamParams[] = {
    "ID",           "DATE_ADD",      "DATE_MODIFY",    "DATE_DEL",        "OBJ_NAME",
    "STATE",        "SUBJECT_ID",    "STAGE_ID",       "EXAM_DATE_START", "EXAM_DATE_END",
    "DURATION",     "EXAM_DAY_TYPE", "C_CALC_MODE",    "C_EXPERT_NUM",    "C_DIFF_QUESTION",
    "C_DIFF_TOTAL", "METHOD_ID",     "PLAN_METHOD_ID", "ATTEMPTS",        "OWNER_ID",
    "H_LEVEL",      "ORG_REF",       "FLOW_MODE",      "PAUSE_ENABLED",   "EXPERT_ASSN_MODE",
    "BLANK_AB_ID",  "BLANK_C_ID",    "BLANK_EXT_ID",   "BLANK_GEN_ID",    "SCALE_N0",
    "SCALE_NMIN",   "SCALE_N4",      "SCALE_N5",       "SCALE_NMAX"};

// Gives an empty view when the item has no id, which a later ExamIdOf turns into EConvertError.
// The result is a view and not a copy, so use it only while the document is alive.
std::string_view IdOf(const TXmlNode* item) {
  const TXmlNode* id = item->FindNode("id");
  return id ? id->Value() : std::string_view();
}

// The code in brackets tells which structure was absent. A list that is present but empty passes,
// because only the element itself is looked for.
const TXmlNode* Required(const TXmlNode* parent, const char* name, const char* code) {
  const TXmlNode* node = parent->FindNode(name);
  if (!node) throw Exception(std::string("Отсутствуют требуемые структуры данных (") + code + ")");
  return node;
}

// Every required list, in the order of their codes, before anything runs.
void CheckRequiredLists(const TXmlNode* root) {
  // The codes number the top lists, with a suffix for nested ones: a second structure without
  // points fails with (0003.1) even if the first has them. Later code relies on this check, as
  // ImportTestContent uses the exam, files and metadata nodes without testing them for null.
  // Dropping a line here for one of those needs a null test there.
  Required(root, "templates", "0001");
  Required(Required(root, "exam", "0002"), "ou", "0002.1");
  for (const TXmlNode* s : Required(root, "structures", "0003")->Children()) {
    Required(s, "points", "0003.1");
  }
  for (const TXmlNode* c : Required(root, "coding", "0004")->Children()) {
    Required(c, "sections", "0004.1");
    Required(c, "stages", "0004.2");
    Required(c, "subjects", "0004.3");
  }
  for (const TXmlNode* q : Required(root, "questions", "0005")->Children()) {
    Required(q, "answers", "0005.1");
  }
  // Three levels deep: each test must have variants, and each of those variants must have
  // questions. A test with an empty variants element passes, since there is nothing below it to
  // check.
  for (const TXmlNode* t : Required(root, "tests", "0006")->Children()) {
    for (const TXmlNode* v : Required(t, "variants", "0006.1")->Children()) {
      Required(v, "questions", "0006.2");
    }
  }
  Required(root, "variants", "0007");
  Required(root, "person_assn", "persons");
  Required(root, "experts", "experts");
  Required(root, "expert_assn", "expert_assn");
  Required(root, "files", "files");
  Required(root, "metadata", "BINDATA");
}

// Runs every child of parent's list element; the number of rows that came back.
int RunList(TListRunner& runner, const TListSpec& spec, const TXmlNode* parent,
            std::string_view parentValue = {},
            const std::function<void(const TXmlNode*)>& eachItem = nullptr) {
  // Counts only this list's own items for which the runner reported a row; what eachItem runs for
  // nested lists is not added. With three items of which one brings no row, the result is 2.
  int accepted = 0;
  const TXmlNode* list = parent->FindNode(spec.element);
  if (!list) return 0;
  // The parent value is set once, before the loop, and holds for every item of the list. It is
  // kept per spec, so the nested RunList calls made from eachItem set the parent of their own
  // spec.
  runner.SetParent(spec, parentValue);
  for (const TXmlNode* item : list->Children()) {
    if (runner.Run(spec, item)) ++accepted;
    // Called after the item itself, so that the parent is written before its children, and also
    // when the item brought no row. The blank import needs the opposite, skipping the pages of a
    // refused package, and so has a loop of its own.
    if (eachItem) eachItem(item);
  }
  return accepted;
}

void ImportExam(TZConnection* connection, const TXmlNode* exam, const std::string& userId,
                int sourceLevel) {
  TZReadOnlyQuery q;
  q.SetConnection(connection);
  // The statement is built from kExamParams, so that array's order is the procedure's argument
  // order: the text starts with :USER_ID, :SOURCE_LEVEL and goes on with :ID, :DATE_ADD and so
  // forth. Adding, removing or moving a name there changes the call and has to go together with
  // the procedure.
  std::string sql = "select OBJ_ID from UT_TEST_IMPORT_P1(:USER_ID, :SOURCE_LEVEL";
  for (const char* name : kExamParams) sql += std::string(", :") + name;
  q.SetSQL(sql + ")");
  q.ParamByName("USER_ID").SetAsString(userId);
  q.ParamByName("SOURCE_LEVEL").SetAsInteger(sourceLevel);
  for (const char* name : kExamParams) {
    // The element name is derived, not listed: EXAM_DATE_START is read from exam_date_start. A
    // parameter whose element has another name would not fit this scheme.
    std::string element = LowerAscii(name);
    const TXmlNode* node = exam->FindNode(element);
    TZParam& param = q.ParamByName(name);
    // An absent element and an empty one are treated alike: the parameter becomes NULL and no
    // error is raised here.
    if (!node || node->Value().empty()) {
      param.Clear();
      continue;
    }
    // The kind follows from the name: anything containing DATE is a time, OBJ_NAME is text and the
    // rest are 64-bit integers. So DATE_DEL and EXAM_DATE_END are times and ATTEMPTS is a number.
    // A new text parameter, or a number with DATE somewhere in its name, needs its own case here.
    std::string_view n(name);
    TKind kind = n.find("DATE") != std::string_view::npos ? K::Time
                 : n == "OBJ_NAME"                        ? K::Text
                                                          : K::Int64;
    SetValue(param, kind, node->Value());
    LogMessage(element + "=" + std::string(node->Value()));
  }
  // Opening the select is what calls the procedure; the returned row is not read. The import
  // queries below use the same Open and Close pair.
  q.Open();
  q.Close();
}

// metadata items: written only when the stored text differs.
int ImportMetadata(TZConnection* connection, const TXmlNode* metadata, int sourceLevel) {
  // Two statements prepared once and reused for all items: one fetches the stored text, the other
  // replaces it. SOURCE_LEVEL is the same for the whole run and is bound outside the loop.
  TZReadOnlyQuery read, write;
  read.SetConnection(connection);
  read.SetSQL("select BLOB_DATA from UT_TEST_IMPORT_MD0(:SOURCE_LEVEL, :REF_ID, :REF_TYPE)");
  read.Prepare();
  read.ParamByName("SOURCE_LEVEL").SetAsInteger(sourceLevel);
  write.SetConnection(connection);
  write.SetSQL("select OBJ_ID from UT_TEST_IMPORT_MD1(:SOURCE_LEVEL, :REF_ID, :REF_TYPE, :DATA)");
  write.Prepare();
  write.ParamByName("SOURCE_LEVEL").SetAsInteger(sourceLevel);
  int updated = 0;
  for (const TXmlNode* item : metadata->Children()) {
    // Raises when the element is absent but lets an empty one through. Empty data is therefore
    // valid, while an empty id fails in ExamIdOf on the next step.
    auto text = [&](const char* name) {
      const TXmlNode* node = item->FindNode(name);
      if (!node) throw Exception(MissingElement("metadata", name));
      return std::string(node->Value());
    };
    const int64_t refId = ExamIdOf(text("id"));
    const std::string type = text("type");
    const std::string data = text("data");
    read.ParamByName("REF_ID").SetAsInt64(refId);
    read.ParamByName("REF_TYPE").SetAsString(type);
    read.Open();
    // No row means nothing to update, so such an item is skipped just like an equal one. Stored
    // "abc" against "abd" is written and counted; stored "abc" against "abc", or no stored row at
    // all, is not. The field has to be read before the Close below.
    const bool differs = !read.Eof() && read.Fields(0).AsString() != data;
    read.Close();
    if (!differs) continue;
    write.ParamByName("REF_ID").SetAsInt64(refId);
    write.ParamByName("REF_TYPE").SetAsString(type);
    // Empty text is written as NULL and not as an empty blob.
    if (data.empty())
      write.ParamByName("DATA").Clear();
    else
      write.ParamByName("DATA").SetAsBlob(data);
    write.Open();
    write.Close();
    ++updated;
  }
  return updated;
}

// Does nothing when no transaction is open, so it can be called without knowing the connection's
// state.
void CommitOpen(TZConnection* connection) {
  if (connection->InTransaction()) connection->Commit();
}

// Meant for use inside a catch block: it accepts a null connection and lets no exception out, so
// the caller's following throw still passes on the first error.
void RollbackQuietly(TZConnection* connection) {
  if (connection == nullptr) return;
  try {
    if (connection->InTransaction()) connection->Rollback();
  } catch (...) {
    // The failure that brought us here is the one to report.
  }
}

// A missing stream and an empty one both count as no body.
bool HasBody(TStream* body) {
  return body != nullptr && body->Size() > 0;
}

// Creates the provider's content stream only if it has none yet, then writes the collected log
// lines as the reply.
void AnswerImportLog(TContentProvider& provider, const TStringList& importLog) {
  provider.ContentType = "text/html";
  if (!provider.ContentData) provider.ContentData = std::make_unique<TMemoryStream>();
  provider.ContentData->WriteString(importLog.Text());
}

}  // namespace

void ImportTestContent(TStream& xml, TZReadOnlyQuery& query, const std::string& userId,
                       const std::string& testId, int method, int sourceLevel,
                       TStringList& importLog) {
  // The stream may have been read before it gets here, so its position cannot be relied on.
  xml.Seek(0, TSeekOrigin::soBeginning);
  TXmlDocument doc;
  doc.LoadFromStream(xml);
  const TXmlNode* root = doc.Root();
  // Comes before any transaction work: a document lacking a list is refused while the database is
  // still untouched by this import.
  CheckRequiredLists(root);

  TZConnection* connection = query.Connection();
  // Ends whatever transaction the connection was in, so that the import starts in a new one. Work
  // the caller had pending is committed here and can no longer be undone by a later rollback. The
  // new transaction is still open on return; the caller commits it once the container's files are
  // dealt with too.
  CommitOpen(connection);
  connection->StartTransaction();
  TListRunner runner(connection, userId, sourceLevel);

  LogMessage("Импорт шаблонов бланков");
  RunList(runner, kTemplates, root);

  LogMessage("Импорт тестирования");
  const TXmlNode* exam = root->FindNode("exam");
  // The exam row takes its ID from the XML, whereas the lists bound to EXAM_ID below use the
  // testId argument. Both must name the same test for the rows to belong together.
  ImportExam(connection, exam, userId, sourceLevel);

  LogMessage("Импорт назначения ОУ");
  RunList(runner, kExamOu, exam, testId);
  // Reuses the caller's query, whose earlier statement is lost. The first field is taken as the
  // number of assigned organisations: "3" logs three assignments, while no row, NULL, non-numeric
  // text or 0 logs that all of them take part.
  query.SetSQL("select * from UT_TEST_IMPORT_P1_3(:EXAM_ID, :METHOD)");
  query.ParamByName("EXAM_ID").SetAsInt64(ExamIdOf(testId));
  query.ParamByName("METHOD").SetAsInteger(method);
  query.Open();
  int64_t assigned = 0;
  if (!query.Eof() && !query.Fields(0).IsNull() &&
      TryStrToInt(query.Fields(0).AsString(), assigned) && assigned > 0) {
    importLog.Add("Всего назначений ОУ на тестирование: " + std::to_string(assigned));
  } else {
    importLog.Add("Участвуют все ОУ");
  }
  query.Close();

  LogMessage("Импорт описания структур тестов");
  // The nested lists get the id from the XML as their parent value, not the OBJ_ID that the
  // procedure returns.
  RunList(runner, kStructures, root, {},
          [&](const TXmlNode* structure) { RunList(runner, kPoints, structure, IdOf(structure)); });

  LogMessage("Импорт кодификаторов");
  RunList(runner, kCoding, root, {}, [&](const TXmlNode* coding) {
    RunList(runner, kStages, coding, IdOf(coding));
    RunList(runner, kSubjects, coding, IdOf(coding));
    RunList(runner, kSections, coding, IdOf(coding));
  });

  LogMessage("Импорт каталога вопросов");
  RunList(runner, kQuestions, root, {},
          [&](const TXmlNode* question) { RunList(runner, kAnswers, question, IdOf(question)); });

  LogMessage("Импорт пакетов тестов");
  // Two nested callbacks cover tests, their variants and the variants' questions. The order of the
  // steps follows the references: tests carry struct_id and variant questions carry point_id and
  // question_id, so structures and the question catalogue come earlier.
  RunList(runner, kTests, root, {}, [&](const TXmlNode* test) {
    RunList(runner, kTestVariants, test, IdOf(test), [&](const TXmlNode* variant) {
      RunList(runner, kVariantQuestions, variant, IdOf(variant));
    });
  });

  LogMessage("Импорт назначения вариантов");
  // The counts from here on are rows that came back, not items in the XML, so the log can show
  // fewer than the document holds.
  const int variants = RunList(runner, kVariantAssignments, root, testId);
  LogMessage("Импорт назначения участников");
  const int persons = RunList(runner, kPersons, root, testId);
  LogMessage("Импорт экспертов");
  const int experts = RunList(runner, kExperts, root, testId);
  LogMessage("Импорт назначения экспертов");
  const int expertAssignments = RunList(runner, kExpertAssignments, root, testId);

  LogMessage("Импорт файлов тестирования");
  int files = 0;
  // The node cannot be null, as CheckRequiredLists has run. A file with no hash is logged with its
  // id and left out of the count; the others go on.
  for (const TXmlNode* file : root->FindNode("files")->Children()) {
    const TXmlNode* hash = file->FindNode("file_hash");
    if (!hash || hash->Value().empty()) {
      LogMessage("Невозможно импортировать файл obj_id = " + std::string(IdOf(file)) +
                 ", так как file_hash пуст, пропускаем");
      continue;
    }
    if (runner.Run(kFiles, file)) ++files;
  }

  LogMessage("Импорт бинарных данных");
  const int metadata = ImportMetadata(connection, root->FindNode("metadata"), sourceLevel);

  importLog.Add("Назначено вариантов: " + std::to_string(variants));
  importLog.Add("Назначено участников: " + std::to_string(persons));
  importLog.Add("Загружено экспертов: " + std::to_string(experts));
  importLog.Add("Назначено экспертов: " + std::to_string(expertAssignments));
  importLog.Add("Загружено файлов в БД: " + std::to_string(files));
  importLog.Add("Обновлено метаданных: " + std::to_string(metadata));
}

// Takes the document already parsed, and neither starts nor ends a transaction: the rows go into
// the caller's. The log parameter is not used, its messages go to the service log instead.
TBlankImportResult ImportTestBlanks(const TXmlDocument& xml, TZReadOnlyQuery& query,
                                    const std::string& userId, int sourceLevel,
                                    TStringList& /*importLog*/) {
  const TXmlNode* root = xml.Root();
  const TXmlNode* exam = root->FindNode("exam");
  const TXmlNode* examIdNode = exam ? exam->FindNode("id") : nullptr;
  if (!examIdNode) throw Exception(MissingElement("exam", "id"));
  const std::string examId(examIdNode->Value());

  // Called once for the exam before any package is run; its row is not read.
  query.SetSQL("select * from UT_TEST_IMPORT_B0(:USER_ID, :SOURCE_LEVEL, :ID)");
  query.ParamByName("USER_ID").SetAsString(userId);
  query.ParamByName("SOURCE_LEVEL").SetAsInteger(sourceLevel);
  query.ParamByName("ID").SetAsInt64(ExamIdOf(examId));
  query.Open();
  query.Close();

  TBlankImportResult result;
  LogMessage("Сохраняем пакеты данных для тестирования " + examId);
  const TXmlNode* packages = root->FindNode("packages");
  // An absent or empty list is not an error: the result has zero counts and no pages.
  if (!packages || packages->ChildCount() == 0) {
    LogMessage("Пакеты данных не найдены");
    return result;
  }
  TListRunner runner(query.Connection(), userId, sourceLevel);
  // Pairs of page id and next page id, gathered during the walk and written after it.
  std::vector<std::pair<int64_t, int64_t>> chains;
  for (const TXmlNode* package : packages->Children()) {
    const std::string packageId(IdOf(package));
    LogMessage("Пакет " + packageId);
    runner.SetParent(kPackages, examId);
    // Counted before the package is tried, so the two counters differ by the refused ones: of
    // three packages with one refused, packagesMet is 3 and packagesImported is 2.
    ++result.packagesMet;
    // No row back means that the package is not taken here. Skipping the rest keeps its pages out
    // of result.pages, and with them their images, since the container reader stores images only
    // for imported packages.
    if (!runner.Run(kPackages, package)) {
      LogMessage("Пропускаем чужой пакет бланков");
      continue;
    }
    ++result.packagesImported;
    const TXmlNode* files = package->FindNode("files");
    if (!files) continue;
    for (const TXmlNode* page : files->Children()) {
      // The parent is the package's id from the XML. The outcome of the page's own run is not
      // looked at; each page of an accepted package is counted and entered in the result.
      runner.SetParent(kPages, packageId);
      runner.Run(kPages, page);
      const int64_t pageId = ExamIdOf(IdOf(page));
      const TXmlNode* next = page->FindNode("next_id");
      const TXmlNode* deleted = page->FindNode("date_del");
      // A deleted page, one with a non-empty date_del, gives no link. Page 10 with next_id 11 and
      // no date_del adds the pair (10, 11).
      if (next && !next->Value().empty() && (!deleted || deleted->Value().empty())) {
        chains.emplace_back(pageId, ExamIdOf(next->Value()));
      }
      ++result.blankFiles;
      const TXmlNode* fileId = page->FindNode("file_id");
      // Package 7 with file_id "ab" gives "7/ab". Should a page id occur twice, the later entry
      // replaces the earlier one, while blankFiles counts both.
      result.pages[pageId] = packageId + "/" + std::string(fileId ? fileId->Value() : "");
    }
  }
  // Links are written only now because next_id may point to a page further down, even in a later
  // package, that was not yet run when its predecessor was.
  if (!chains.empty()) {
    LogMessage("Сохраняем цепочки связи бланков");
    TZReadOnlyQuery link;
    link.SetConnection(query.Connection());
    link.SetSQL("select * from UT_TEST_IMPORT_B3(:OBJ_ID, :NEXT_ID)");
    link.Prepare();
    for (const auto& [page, next] : chains) {
      link.ParamByName("OBJ_ID").SetAsInt64(page);
      link.ParamByName("NEXT_ID").SetAsInt64(next);
      link.Open();
      link.Close();
    }
  }
  LogMessage("Размещение пакета в базе данных завершено, сохраняем файлы изображений");
  return result;
}

void ReadUploadedFile(TStream& body, TStream& out) {
  // Walks the parts of the form and copies the first one that has a file name; further files are
  // ignored. If there is none, out stays as it was, which is empty for both callers.
  body.Seek(0, TSeekOrigin::soBeginning);
  TMultipartFormReader reader(body);
  TStringList fields;
  while (true) {
    // Cleared for each part, so that the fields of one are not taken for those of the next.
    fields.Clear();
    if (!reader.ReadFields(fields)) return;
    if (!fields.Values("filename").empty()) {
      reader.ReadFile(out);
      return;
    }
    // The value of an ordinary form field is read and dropped, to bring the reader to the next
    // part.
    reader.ReadString();
  }
}

void TTestImportProvider::Execute() {
  // Stands outside the try block, so a failed connection is reported directly, with no rollback
  // attempted.
  EnsureConnected(this, Connection);
  try {
    // The id is optional. Without it any test is accepted; with it the container reader is told
    // which test to expect.
    const std::string id = Params ? Params->Values("id") : "";
    if (!id.empty()) {
      // Checked before the upload is read. The conversion error is replaced by a message about the
      // request's parameters, which says more to the caller than a failed number conversion.
      try {
        ExamIdOf(id);
      } catch (const EConvertError&) {
        throw Exception("Ошибка в параметрах запроса");
      }
    }
    if (!HasBody(PostData)) throw Exception("Нет данных POST");
    TMemoryStream container;
    ReadUploadedFile(*PostData, container);
    TZReadOnlyQuery query;
    query.SetConnection(Connection);
    TStringList importLog;
    ReadTestContainer(container, query, Context.UserID, id, 0, importLog, ImportTestContent);
    // Commits only after ReadTestContainer has returned, that is after the import and the storing
    // of media. A failure in either leads to the catch block, which undoes the rows; media files
    // already written are not covered by that.
    CommitOpen(Connection);
    Connection->StartTransaction();
    AnswerImportLog(*this, importLog);
  } catch (...) {
    RollbackQuietly(Connection);
    throw;
  }
  // Ends the transaction started after the commit. The imported rows are already committed and are
  // not affected.
  RollbackQuietly(Connection);
}

void TTestBlanksImportProvider::Execute() {
  // The body is checked and unpacked before connecting, so a request without data costs no
  // connection.
  if (!HasBody(PostData)) throw Exception("Нет данных POST");
  TMemoryStream container;
  ReadUploadedFile(*PostData, container);
  // A pooled connection comes unconnected; connecting opens the transaction
  // the whole package goes in.
  EnsureConnected(this, Connection);
  try {
    TZReadOnlyQuery query;
    query.SetConnection(Connection);
    TStringList importLog;
    // The empty test id means that a package of any test is accepted.
    ReadBlanksContainer(container, query, Context.UserID, "", importLog, ImportTestBlanks);
    // The reply is written before the commit, so a failure there still rolls back the whole
    // package.
    AnswerImportLog(*this, importLog);
    CommitOpen(Connection);
  } catch (...) {
    RollbackQuietly(Connection);
    throw;
  }
}

void InitializeTestImportHandlerUnit() {
  // Neither upload service is registered until this has run.
  RegisterContentProvider<TTestImportProvider>();
  RegisterContentProvider<TTestBlanksImportProvider>();
}

}  // namespace morvanta
