// The exam imports through their upload services: a test container's XML
// part into the import procedures in document order, and a blank-scan
// package's packages, pages and images.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exams/TestExportHandlerUnit.h"
#include "exams/TestImportHandlerUnit.h"
#include "exams/tests/ExamTestSupport.h"
#include "foundation/NeoXml.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/ServerSettings.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;
using testing::Multipart;
using testing::TestContainer;

// The three times most items carry, all naming 10:00 UTC.
const std::string T =
    "<date_add>2026-03-01T10:00:00Z</date_add><date_modify>2026-03-01T10:00:00Z</date_modify>"
    "<date_del></date_del>";
// This is how the call log prints 10:00 UTC, so expected argument lists are assembled from it. It
// is 24 characters long, and the time test relies on that length when it cuts its slice.
constexpr const char* kTen = "2026-03-01 10:00:00.0000";

// A content part with every list; the second point lacks charset_id and
// text_notes, the second root variant and the second file are refused or
// skipped, one metadata item is unchanged.
std::string FullContent() {
  // Child ids extend their parent's, as 311 and 312 under structure 31, so a logged id shows where
  // it came from. Other tests edit this text by its first match: the first "<stage_id>1<" must
  // stay the structure's and the first "<order>1<" the one in point 311.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package>"
         "<content><owner_id>1</owner_id><level>2</level></content>"
         "<templates><template><id>11</id>" +
         T +
         "<blank_type>1</blank_type><obj_name>Бланк А</obj_name><is_ds>0</is_ds>"
         "<is_active>1</is_active></template></templates>"
         "<exam><id>42</id><date_add>2026-03-01T13:00:00+03:00</date_add>"
         "<date_modify>2026-03-01T10:00:00Z</date_modify><date_del>2026-03-01T10:00:00</date_del>"
         "<obj_name>Алгебра</obj_name><h_level>3</h_level><owner_id>1</owner_id>"
         "<ou><item><id>21</id>" +
         T +
         "<ou_id>500</ou_id><date_start></date_start></item></ou></exam>"
         "<structures><structure><id>31</id>" +
         T +
         "<stage_id>1</stage_id><method_id>2</method_id><obj_name>S</obj_name><is_auto>0</is_auto>"
         "<hash>h</hash><points>"
         "<point><id>311</id>" +
         T +
         "<type_id>1</type_id><order>1</order><level>1</level><max_score>2</max_score>"
         "<charset_id>5</charset_id><text_notes>n</text_notes></point>"
         "<point><id>312</id>" +
         T +
         "<type_id>1</type_id><order>2</order><level>1</level><max_score>2</max_score></point>"
         "</points></structure></structures>"
         "<coding><codifier><id>41</id>" +
         T +
         "<obj_name>К</obj_name>"
         "<stages><s><id>411</id>" +
         T +
         "<stage_id>7</stage_id></s></stages>"
         "<subjects><s><id>412</id>" +
         T +
         "<subject_id>8</subject_id></s></subjects>"
         "<sections><s><id>413</id>" +
         T +
         "<obj_name>Раздел</obj_name></s></sections>"
         "</codifier></coding>"
         "<questions><question><id>51</id>" +
         T +
         "<obj_name>Q</obj_name>"
         "<answers><answer><id>511</id>" +
         T +
         "<obj_name>A</obj_name></answer></answers>"
         "</question></questions>"
         "<tests><test><id>61</id>" +
         T + "<variants><variant><id>611</id>" + T + "<num>1</num><questions><q><id>6111</id>" + T +
         "<question_id>51</question_id></q></questions></variant></variants></test></tests>"
         "<variants><v><id>71</id>" +
         T + "<variant_id>611</variant_id></v><v><id>-72</id>" + T +
         "</v></variants>"
         "<person_assn><p><id>81</id>" +
         T +
         "<person_id>9001</person_id><local_id>A-1</local_id></p></person_assn>"
         "<experts><e><id>91</id>" +
         T +
         "<username>exp</username><password>secret</password></e></experts>"
         "<expert_assn><e><id>101</id>" +
         T +
         "<expert_id>91</expert_id><role>1</role></e></expert_assn>"
         "<files><f><id>111</id>" +
         T +
         "<var_id>611</var_id><file_name>a.png</file_name><file_hash>abc</file_hash>"
         "<content_type>image/png</content_type></f><f><id>112</id>" +
         T +
         "<var_id>611</var_id><file_name>b.png</file_name><content_type>image/png</content_type>"
         "</f></files>"
         "<metadata><item><id>501</id><type>question</type><data>same</data></item>"
         "<item><id>502</id><type>question</type><data>new text</data></item></metadata>"
         "</package>";
}

// The content with the element at path (steps by name, "/" between) removed.
std::string Without(const std::string& path) {
  // The walk starts at the root, so paths begin below package. For "exam/ou" the first step takes
  // characters 0 to 3 and moves start to 5, the second takes "ou" and moves start to 8, past the
  // size of 7, which ends the loop.
  TXmlDocument doc;
  doc.LoadFromString(FullContent());
  TXmlNode* node = doc.Root();
  size_t start = 0;
  while (node && start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    node = node->FindNode(path.substr(start, end - start));
    start = end + 1;
  }
  // Freeing the node has to take it out of the tree, since the text saved next is the document
  // without it. If a step finds nothing, node is null and the document is returned whole.
  if (node) node->Free();
  return doc.SaveToString();
}

// The fixture gives each test its own directory, database and observing connection. Uploads run on
// connections of their own, so what c_ reads from the call log is what an upload left behind, not
// its work in progress.
class ExamImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    UseFixtureDatabase(db_);
    // The settings outlive a single test, which is why TearDown clears the phrase again.
    MutableSettings().ExamContainerPassphrase = testing::kExamPhrase;
    c_ = db_.Connect();
    // These two rows are the stored side of the metadata comparison. FullContent sends 501 with
    // the same text and 502 with a different one, so just 502 is expected to be updated.
    SchoolExec(*c_, "insert into FX_EXAM_BLOBS values (501, 'question', 'same')");
    SchoolExec(*c_, "insert into FX_EXAM_BLOBS values (502, 'question', 'old text')");
  }
  void TearDown() override { MutableSettings().ExamContainerPassphrase.clear(); }

  // Uploads body to the service; the answer, or "error: " + the failure.
  template <class Provider>
  std::string Upload(const std::string& body, const std::string& id = "") {
    // A fresh connection per upload keeps its transaction apart from c_. It is declared before the
    // provider, which holds a raw pointer to it, and so outlives it.
    auto connection = db_.Connect();
    Provider p(connection.get(), true);
    TStringList params;
    // Without an id the parameter is absent rather than empty, and the upload is then accepted
    // with no chosen test to compare against.
    if (!id.empty()) params.Add("id=" + id);
    p.Params = &params;
    // This user id comes back as the leading 5 in the logged arguments of P0, P1 and B0.
    p.Context.UserID = "5";
    TStringStream post(body);
    // An empty body is passed as a null stream, which is how the tests reach the "no POST data"
    // answer.
    p.PostData = body.empty() ? nullptr : &post;
    try {
      p.Execute();
    } catch (const std::exception& e) {
      // Turning the exception into text lets one string comparison cover both outcomes. The
      // content type below is checked only for uploads that succeed.
      return std::string("error: ") + e.what();
    }
    EXPECT_EQ(p.ContentType, "text/html");
    return std::string(p.ContentData->View());
  }
  std::string UploadTest(const std::string& xml, const std::string& id = "",
                         const std::string& testId = "42") {
    // The two ids are separate inputs: testId goes into the container, while id is the request
    // parameter naming the test the user chose.
    return Upload<TTestImportProvider>(Multipart(TestContainer(xml, testId)), id);
  }

  // The import procedures called, in order (the server's own calls left out).
  std::vector<std::string> CalledProcedures() {
    std::vector<std::string> names;
    for (const CallLogRow& row : CallLog(*c_)) {
      if (row.proc.starts_with("UT_")) names.push_back(row.proc);
    }
    return names;
  }
  std::string Args(const std::string& proc, size_t index = 0) {
    std::vector<CallLogRow> rows = CallLog(*c_, proc);
    // index counts the calls of this one procedure from 0. The marker for a missing call differs
    // from an empty argument list and makes the comparison fail instead of reading past the end.
    return index < rows.size() ? rows[index].args : "<no call>";
  }
  std::string Journal() const {
    // A journal that was never written reads as empty, so a check that some text is absent proves
    // something only beside a check that other text is present.
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  // Members are destroyed in reverse order: the connection goes first, then the database, then the
  // directory. Keep c_ below db_.
  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions()};
  std::unique_ptr<TZConnection> c_;
};

TEST_F(ExamImportTest, AFullContainerRunsEveryListInDocumentOrder) {
  // This row makes P1_3 report 3, the number that appears in the answer as the count of
  // institution assignments. Without it the answer says that all institutions take part.
  SchoolExec(*c_,
             "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('UT_TEST_IMPORT_P1_3', 1, "
             "'n', '3')");
  const std::string answer = UploadTest(FullContent(), "42");
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;

  // The numbering of the procedures is not the order of the calls: P3_2 and P3_3 precede P3_1
  // because stages and subjects stand before sections in the content. P6 runs twice, for variants
  // 71 and -72, and P7 once, since file 112 has no hash. MD0 runs for both metadata items, MD1 for
  // the changed one.
  const std::vector<std::string> expected = {
      "UT_TEST_IMPORT_P0",   "UT_TEST_IMPORT_P1",   "UT_TEST_IMPORT_P1_2", "UT_TEST_IMPORT_P1_3",
      "UT_TEST_IMPORT_P2",   "UT_TEST_IMPORT_P2_1", "UT_TEST_IMPORT_P2_1", "UT_TEST_IMPORT_P3",
      "UT_TEST_IMPORT_P3_2", "UT_TEST_IMPORT_P3_3", "UT_TEST_IMPORT_P3_1", "UT_TEST_IMPORT_P4",
      "UT_TEST_IMPORT_P4_1", "UT_TEST_IMPORT_P5",   "UT_TEST_IMPORT_P5_1", "UT_TEST_IMPORT_P5_2",
      "UT_TEST_IMPORT_P6",   "UT_TEST_IMPORT_P6",   "UT_TEST_IMPORT_P10",  "UT_TEST_IMPORT_P11X",
      "UT_TEST_IMPORT_P11",  "UT_TEST_IMPORT_P7",   "UT_TEST_IMPORT_MD0",  "UT_TEST_IMPORT_MD0",
      "UT_TEST_IMPORT_MD1"};
  EXPECT_EQ(CalledProcedures(), expected);

  // The user, the source level from the header, the parents, the times.
  EXPECT_EQ(Args("UT_TEST_IMPORT_P0"),
            std::string("5;2;11;") + kTen + ";" + kTen + ";<null>;1;Бланк А;0;1");
  // Searching backwards from position 0 matches only at the start, so this is a prefix test and
  // the arguments after the listed ones are left unchecked.
  EXPECT_EQ(Args("UT_TEST_IMPORT_P1")
                .rfind(std::string("5;2;42;") + kTen + ";" + kTen + ";" + kTen +
                           ";Алгебра;<null>;<null>;<null>;<null>;",
                       0),
            0u)
      << Args("UT_TEST_IMPORT_P1");
  // The parent exam id 42 comes first, before the level and the item's own id 21. The empty
  // date_start arrives as null, not as an empty string.
  EXPECT_EQ(Args("UT_TEST_IMPORT_P1_2"),
            std::string("42;2;21;") + kTen + ";" + kTen + ";<null>;500;<null>;<null>");
  EXPECT_EQ(Args("UT_TEST_IMPORT_P1_3"), "42;0");
  // The point without charset_id and text_notes after one that had them.
  EXPECT_EQ(Args("UT_TEST_IMPORT_P2_1", 0),
            std::string("2;31;311;") + kTen + ";" + kTen + ";<null>;1;1;1;2;5;n");
  // If parameter values survived from one point to the next, the 5 and n of point 311 would show
  // up here in place of the two nulls.
  EXPECT_EQ(Args("UT_TEST_IMPORT_P2_1", 1),
            std::string("2;31;312;") + kTen + ";" + kTen + ";<null>;1;2;1;2;<null>;<null>");
  EXPECT_EQ(Args("UT_TEST_IMPORT_P5_2"),
            std::string("2;611;6111;") + kTen + ";" + kTen + ";<null>;<null>;51;<null>");
  EXPECT_EQ(Args("UT_TEST_IMPORT_MD1"), "2;502;question;new text");

  // The totals count what was accepted, not what was sent: two root variants were passed to P6 but
  // one is reported, and of two files and two metadata items one each.
  EXPECT_EQ(answer,
            "Дата и время создания файла: 01.03.2026 10:00:00\r\n"
            "Всего назначений ОУ на тестирование: 3\r\n"
            "Назначено вариантов: 1\r\nНазначено участников: 1\r\nЗагружено экспертов: 1\r\n"
            "Назначено экспертов: 1\r\nЗагружено файлов в БД: 1\r\nОбновлено метаданных: 1\r\n"
            "Всего файлов 0, из них обработано успешно 0 , не смогли обработать 0\r\n");
  std::string journal = Journal();
  EXPECT_NE(journal.find("Невозможно импортировать файл obj_id = 112, так как file_hash пуст, "
                         "пропускаем"),
            std::string::npos);
  EXPECT_NE(journal.find("obj_name=Алгебра"), std::string::npos);
  // The expert's password is part of the uploaded XML and must not reach the journal. The two
  // matches above show that the journal was really written.
  EXPECT_EQ(journal.find("secret"), std::string::npos);
}

TEST_F(ExamImportTest, TheLogSaysAllInstitutionsTakePartWhenNoneIsAssigned) {
  // Same content as in the full run, but with no row prepared for P1_3, so the count line gives
  // way to this sentence.
  const std::string answer = UploadTest(FullContent());
  EXPECT_NE(answer.find("\r\nУчаствуют все ОУ\r\n"), std::string::npos) << answer;
}

TEST_F(ExamImportTest, TheChosenTestIsComparedAsText) {
  // 0042 equals 42 as a number, yet it is refused just like 15, because the two ids are compared
  // as strings.
  EXPECT_EQ(UploadTest(FullContent(), "0042").rfind("error: Файл не соответствует выбранному", 0),
            0u);
  EXPECT_EQ(UploadTest(FullContent(), "15").rfind("error: Файл не соответствует выбранному", 0),
            0u);
  // This has to stand before the accepted upload at the end of the test, which fills the call log.
  EXPECT_TRUE(CalledProcedures().empty());
  // A value that is not a number gets the parameter error, not the mismatch message.
  EXPECT_EQ(UploadTest(FullContent(), "abc"), "error: Ошибка в параметрах запроса");
  EXPECT_EQ(UploadTest(FullContent(), "42").rfind("error", 0), std::string::npos);
}

TEST_F(ExamImportTest, AFailedUploadLeavesTheDatabaseAsItWas) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"no body", "", "error: Нет данных POST"},
      {"no file part", Multipart(TestContainer(FullContent(), "42"), ""),
       "error: Загруженный файл не является файлом данных тестирования"},
  };
  // Each path is paired with the code its error shows in parentheses. For a nested list the parent
  // stays in place, so the error must name the inner list: without "exam/ou" it is 0002.1, not
  // 0002.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"templates", "0001"},
      {"exam", "0002"},
      {"exam/ou", "0002.1"},
      {"structures", "0003"},
      {"structures/structure/points", "0003.1"},
      {"coding", "0004"},
      {"coding/codifier/sections", "0004.1"},
      {"coding/codifier/stages", "0004.2"},
      {"coding/codifier/subjects", "0004.3"},
      {"questions", "0005"},
      {"questions/question/answers", "0005.1"},
      {"tests", "0006"},
      {"tests/test/variants", "0006.1"},
      {"tests/test/variants/variant/questions", "0006.2"},
      {"variants", "0007"},
      {"person_assn", "persons"},
      {"experts", "experts"},
      {"expert_assn", "expert_assn"},
      {"files", "files"},
      {"metadata", "BINDATA"}};
  for (const auto& [path, code] : lists) {
    cases.push_back({"without " + path, Multipart(TestContainer(Without(path), "42")),
                     "error: Отсутствуют требуемые структуры данных (" + code + ")"});
  }
  // The removed element is a single value, not a list, so the error names the element and its
  // list, leaving out the structure step between them.
  cases.push_back({"a required element",
                   Multipart(TestContainer(Without("structures/structure/hash"), "42")),
                   "error: Не найден обязательный элемент structures > hash"});
  std::string notANumber = FullContent();
  // The count 12 is the length of "<stage_id>1<", so just the value changes and the closing tag
  // still matches.
  notANumber.replace(notANumber.find("<stage_id>1<"), 12, "<stage_id>x1<");
  cases.push_back({"not a number", Multipart(TestContainer(notANumber, "42")),
                   "error: 'x1' is not a valid integer value"});
  std::string tooWide = FullContent();
  // 2147483648 is one more than the largest signed 32-bit integer, 2147483647, so it is the
  // smallest positive value that must be refused.
  tooWide.replace(tooWide.find("<order>1<"), 9, "<order>2147483648<");
  cases.push_back({"beyond 32 bits", Multipart(TestContainer(tooWide, "42")),
                   "error: '2147483648' is not a valid integer value"});
  // The cases share one database with no cleanup between them. The empty call log required at the
  // end of the test therefore covers these uploads too.
  for (const Case& c : cases) {
    EXPECT_EQ(Upload<TTestImportProvider>(c.body), c.expected) << c.name;
  }
  // A procedure failing late rolls back every call before it.
  SchoolExec(*c_, "insert into FX_FAIL (PROC_NAME) values ('UT_TEST_IMPORT_P11')");
  EXPECT_EQ(Upload<TTestImportProvider>(Multipart(TestContainer(FullContent(), "42")))
                .rfind("error: ", 0),
            0u);
  EXPECT_TRUE(CalledProcedures().empty());
}

TEST_F(ExamImportTest, TimesWithAndWithoutZoneNameTheSameUtcInstant) {
  UploadTest(FullContent());
  // date_add "…13:00:00+03:00", date_modify "…10:00:00Z", date_del "…10:00:00".
  EXPECT_EQ(Args("UT_TEST_IMPORT_P1").substr(7, 3 * 25),
            std::string(kTen) + ";" + kTen + ";" + kTen + ";");
}

// A blank-scan package: two packages, the second refused by B1 (its id is
// negative), chains between pages remembered in order.
std::string BlanksXml() {
  // The fileId becomes the name of the image on disk, as p1 gives p1.png, while id links the page
  // to its image record and to other pages' next_id.
  auto page = [](const std::string& id, const std::string& fileId, const std::string& next,
                 const std::string& deleted) {
    return "<file><id>" + id +
           "</id><date_add>2026-03-01T10:00:00Z</date_add>"
           "<date_modify>2026-03-01T10:00:00Z</date_modify><date_del>" +
           deleted +
           "</date_del><blank_type>1</blank_type><side>0</side><parent_id></parent_id>"
           "<file_id>" +
           fileId + "</file_id><hash>h" + id +
           "</hash><barcode1>b</barcode1>"
           "<barcode2></barcode2><barcode3></barcode3><station>st</station><user_id></user_id>"
           "<next_id>" +
           next + "</next_id></file>";
  };
  // n_files is a fixed 2 whatever the package lists. Package 10 holds three pages, and B1 still
  // receives the 2 as written.
  auto package = [](const std::string& id, const std::string& files) {
    return "<package><id>" + id +
           "</id><date_add>2026-03-01T10:00:00Z</date_add>"
           "<date_modify>2026-03-01T10:00:00Z</date_modify><date_del></date_del>"
           "<ppe_id>7</ppe_id><room_id></room_id><n_files>2</n_files><state>1</state>"
           "<ip_info>10.0.0.1</ip_info><files>" +
           files + "</files></package>";
  };
  // Page 102 is listed before 101, which points to it, and the deleted page 103 points to 101. The
  // links therefore cannot be stored simply by following the page order.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package><exam><id>42</id></exam><packages>" +
         package("10", page("102", "p2", "", "") + page("101", "p1", "102", "") +
                           page("103", "p3", "101", "2026-03-02T00:00:00Z")) +
         package("-20", page("201", "q1", "", "")) + "</packages></package>";
}

std::string BlankRecord(int64_t id, const std::string& image) {
  // A record is a 16-byte head, made of an 8-byte id, the 4-byte plain length and the 4-byte
  // packed length, followed by the packed bytes. For "page one" the plain length is 8. The numbers
  // are copied in the machine's own byte order.
  std::string r(reinterpret_cast<const char*>(&id), 8);
  uint32_t length = uint32_t(image.size());
  // An empty image is not packed at all, so both lengths are 0 and the record ends after its head.
  std::string packed = image.empty() ? "" : PackContainerPart("content.bin", image);
  uint32_t p = uint32_t(packed.size());
  r.append(reinterpret_cast<const char*>(&length), 4);
  r.append(reinterpret_cast<const char*>(&p), 4);
  return r + packed;
}

TEST_F(ExamImportTest, ABlankUploadWritesImagesOfAcceptedPackagesOnly) {
  const std::string xml = BlanksXml();
  // The records come in a different order from the pages in the XML, so images have to be matched
  // by id. The last one belongs to the refused package, and its bytes must still be read past
  // without being written.
  const std::string records = BlankRecord(101, "page one") + BlankRecord(102, "page two") +
                              BlankRecord(103, "") + BlankRecord(201, "foreign page");
  const std::string bytes = testing::Container(kBlanksContainerMagic, xml, int64_t(xml.size()),
                                               "42", testing::kExamStamp, records, 4);
  const std::string answer = Upload<TTestBlanksImportProvider>(Multipart(bytes, "paperdata42.rsp"));
  // The three images counted are those of package 10: 101 and 102 are good, and 103, deleted and
  // with an empty record, is the lost one. Page 201 is in none of these counts.
  EXPECT_EQ(answer,
            "Дата и время создания файла: 01.03.2026 10:00:00\r\nВсего пакетов: 2\r\n"
            "Из них импортировано: 1\r\nВсего файлов изображений бланков: 3\r\n"
            "- из них корректных бланков: 2\r\n- утрачено бланков: 1\r\n");
  EXPECT_EQ(dir_.Read("examdata/42/10/p1.png"), "page one");
  EXPECT_EQ(dir_.Read("examdata/42/10/p2.png"), "page two");
  // Not even a directory may be left for the refused package.
  EXPECT_FALSE(dir_.Exists("examdata/42/-20"));

  EXPECT_EQ(Args("UT_TEST_IMPORT_B0"), "5;2;42");
  EXPECT_EQ(Args("UT_TEST_IMPORT_B1"),
            std::string("2;10;") + kTen + ";" + kTen + ";<null>;42;7;<null>;<null>;2;1;10.0.0.1");
  // Index 0 is page 102 because pages are sent in XML order. The link to the next page is not
  // among these arguments; it travels separately through B3.
  EXPECT_EQ(Args("UT_TEST_IMPORT_B2", 0),
            std::string("2;102;") + kTen + ";" + kTen +
                ";<null>;10;1;0;<null>;p2;h102;b;<null>;<null>;<null>;st;<null>");
  // Chains in the order remembered; a deleted page's link is not kept.
  std::vector<CallLogRow> chains = CallLog(*c_, "UT_TEST_IMPORT_B3");
  // The size is asserted before chains[0] is read, which stops the test if there is no call. A
  // second call would mean that the link from 103 to 101 had been kept.
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].args, "101;102");
  EXPECT_NE(Journal().find("Пропускаем чужой пакет бланков"), std::string::npos);

  // A refused package's database work is rolled back with the upload.
  SchoolExec(*c_, "delete from CALL_LOG");
  SchoolExec(*c_, "insert into FX_FAIL (PROC_NAME) values ('UT_TEST_IMPORT_B3')");
  EXPECT_EQ(Upload<TTestBlanksImportProvider>(Multipart(bytes)).rfind("error: ", 0), 0u);
  EXPECT_TRUE(CalledProcedures().empty());
  EXPECT_EQ(Upload<TTestBlanksImportProvider>(""), "error: Нет данных POST");
}

}  // namespace
}  // namespace morvanta
