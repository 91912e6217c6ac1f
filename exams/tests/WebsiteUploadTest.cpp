// The web-site upload and preview on a school database with its file
// database, against real peers on 127.0.0.1: an HTTP(S) site, the testkit's
// FTP server and folders below (and outside) a local root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exams/WebsiteUploadProviderUnit.h"
#include "exchanges/common/ExchangeCommon.h"
#include "foundation/MultipartFormReader.h"
#include "foundation/ServerUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/http/HttpClient.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/ServerSettings.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FakeClock.h"
#include "testkit/FtpPeer.h"
#include "testkit/HttpPeer.h"
#include "testkit/TempDir.h"
#include "testkit/TestCA.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;
using testkit::HttpPeer;
using testkit::HttpReply;
using testkit::HttpRequest;

constexpr int64_t kTemplate = 1;
constexpr const char* kPage =
    "<html><body><h1>{{=title}}</h1><img src=\"{{=image:photo.blob_id}}\"/>"
    "<p>{{=ref:act.blob_id}}</p><p>{{=ref:sig.blob_id}}</p></body></html>";
const char kInvalid[] = "Задан невалидный путь для отправки данных на сайт ";

std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A small RGB TIFF made with libtiff.
std::string MakeTiff(const testkit::TempDir& dir) {
  const std::string path = dir.File("photo.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
  std::vector<uint8_t> row(12, 200);
  for (uint32_t y = 0; y < 2; ++y) TIFFWriteScanline(t, row.data(), y, 0);
  TIFFClose(t);
  return testkit::ReadFile(path);
}

TEST(WebsiteRules, AddressesSignaturesAndLocalPaths) {
  struct Address {
    const char* target;
    const char* uri;
    const char* address;
  };
  for (const Address& c : std::vector<Address>{
           {"T1&T2", "U1", "T1U1&T2"},
           {"T1&T2", "U1&U2", "T1U1&T2&U2"},
           {"T1", "U1&U2", "T1U1&U2"},
           {"  http://s/%file%?a=%file% ", "", "http://s/f.pdf?a=f.pdf"},
           {"", "", ""},
       })
    EXPECT_EQ(WebsiteAddress(c.target, c.uri, "f.pdf"), c.address) << c.target << " " << c.uri;

  EXPECT_EQ(SignatureExtension("report.pdf.sig"), ".pdf.sig");
  EXPECT_EQ(SignatureExtension("act.PDF.SIG"), ".pdf.sig");
  EXPECT_EQ(SignatureExtension("ab.sig"), "ab.sig");
  EXPECT_EQ(SignatureExtension(".sig"), ".sig");
  EXPECT_EQ(ErrorOf([] { SignatureExtension("act.sig.pdf"); }),
            "Имя файла ЭЦП должно оканчиваться на .sig: act.sig.pdf");

  for (const char* bad : {"/usr/share/site", "/BIN/x", "/etc", "/sbin/a", "/srv/../etc",
                          "c:/Windows/x", "/srv/Program Files/x", "/srv/a/etc/b"})
    EXPECT_FALSE(IsSafeLocalPath(bad)) << bad;
  for (const char* good : {"/srv/site/index.html", "site", "", "/var/www/usr"})
    EXPECT_TRUE(IsSafeLocalPath(good)) << good;
}

class WebsiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    TEST_ResetAccessWindows();
    db_.Configure(connection_);
    connection_.Connect();
    db_.Configure(blobs_);
    blobs_.Database = db_.SiblingPath("BLOB.FDB");
    blobs_.Connect();
    MutableSettings().WebsiteLocalRoot = site_.Path();
    Blob(kTemplate, kPage);
    Blob(9001, MakeTiff(dir_));
    Blob(501, "%PDF-1.4 act");
    Blob(502, "SIGNATURE");
    Blob(503, "%PDF-1.4 order");
    // The page: a title, an image, a file and its signature.
    Data(101, "page:title", "Новости");
    Data(101, "page:photo:file_name", "photo.TIFF", "file_name");
    Data(101, "page:photo:blob_id", "9001", "blob_id");
    Data(101, "page:act:file_name", "act.pdf", "file_name");
    Data(101, "page:act:blob_id", "501", "blob_id");
    Data(101, "page:sig:file_name", "act.pdf.sig", "file_name");
    Data(101, "page:sig:blob_src", "501", "blob_src");
    Data(101, "page:sig:blob_id", "502", "blob_id");
    // The news list without a template: JSON.
    Data(102, "news:item:title", "Приказ");
    Data(102, "news:item:file_name", "Приказ №5.PDF", "file_name");
    Data(102, "news:item:blob_id", "503", "blob_id");
    params_.SetText("file_path=/files");
  }
  void TearDown() override {
    MutableSettings().WebsiteLocalRoot = "";
    TEST_ResetAccessWindows();
    SetExtraTrustedCAFile("");
  }

  void Blob(int64_t id, const std::string& bytes) {
    TZQuery q;
    q.SetConnection(&blobs_);
    q.SetSQL("insert into BLOBS (BLOB_ID, VAL) values (:I, :V)");
    q.ParamByName("I").SetAsInt64(id);
    q.ParamByName("V").SetAsBlob(bytes);
    q.ExecSQL();
  }
  void Data(int type, const std::string& path, const std::string& value,
            const std::string& tag = "") {
    TZQuery q;
    q.SetConnection(&connection_);
    q.SetSQL("insert into FX_SITE_DATA values (:T, :S, :P, :V, :G, :L)");
    q.ParamByName("T").SetAsInteger(type);
    q.ParamByName("S").SetAsInteger(++seq_);
    q.ParamByName("P").SetAsString(path);
    q.ParamByName("V").SetAsString(value);
    q.ParamByName("G").SetAsString(tag.empty() ? path.substr(path.rfind(':') + 1) : tag);
    q.ParamByName("L").SetAsString(value);
    q.ExecSQL();
  }
  void Block(int type, const std::string& url, int64_t objId, bool withTemplate = false) {
    TZQuery q;
    q.SetConnection(&connection_);
    q.SetSQL("insert into FX_SITE_BLOCKS values (:S, :T, :M, :U, :O)");
    q.ParamByName("S").SetAsInteger(++seq_);
    q.ParamByName("T").SetAsInteger(type);
    if (withTemplate)
      q.ParamByName("M").SetAsInt64(kTemplate);
    else
      q.ParamByName("M").Clear();
    q.ParamByName("U").SetAsString(url);
    q.ParamByName("O").SetAsInt64(objId);
    q.ExecSQL();
  }
  void Exec(const std::string& sql) { SchoolExec(connection_, sql); }

  std::string Run(bool runOnce = true) {
    TWebsiteUploadProvider task(&connection_, false);
    task.Params = &params_;
    task.RunOnce = runOnce;
    testkit::ScopedClock scoped(clock_);
    std::string error = ErrorOf([&] { task.Execute(); });
    if (connection_.InTransaction()) connection_.Rollback();
    return error;
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const CallLogRow& r : CallLog(connection_, "SITELOAD_STATUS")) out.push_back(r.args);
    return out;
  }
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }
  std::vector<std::string> Folder(const std::string& root) const {
    std::vector<std::string> names;
    const std::string path = dir_.File(root + "/cloudservices/website");
    if (fs::exists(path))
      for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testkit::TempDir dir_;
  testkit::TempDir site_;
  testkit::FirebirdFixture db_{SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}})};
  TZConnection connection_, blobs_;
  TStringList params_;
  testkit::FakeClock clock_{46357.5};  // 2026-12-01 12:00
  int seq_ = 0;
};

// A whole run: the page rendered from its template with the TIFF inlined as
// JPEG and the links rewritten, the list as JSON into the local root, the
// files over passive FTP (the image not again), each outcome recorded.
TEST_F(WebsiteTest, ARunPublishesBlocksAndTheirFiles) {
  HttpPeer site;
  site.On("POST", "/site/page", HttpReply{200, {}, "ok"});
  testkit::FtpPeer ftp;
  Block(101, site.BaseUrl() + "/site/page", 7001, true);
  Block(102, "file:" + site_.Path() + "/news/list.json", 7002);
  Block(18602,
        "ftp://" + ftp.User() + ":" + ftp.Password() + "@127.0.0.1:" + std::to_string(ftp.Port()) +
            "/files/%file%",
        7003);
  params_.SetValues("passive", "TRUE");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"7001;<null>", "7002;<null>", "7003;<null>"}));

  const std::vector<HttpRequest> posts = site.Requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = posts[0].body;
  EXPECT_NE(page.find("<h1>Новости</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("<p>/files/file501.pdf</p><p>/files/file501.pdf.sig</p>"), std::string::npos)
      << page;
  const std::string mark = "data:image/jpeg;base64,";
  const size_t at = page.find(mark);
  ASSERT_NE(at, std::string::npos) << page;
  const std::string jpeg =
      DecodeBase64(page.substr(at + mark.size(), page.find('"', at) - at - mark.size()));
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");

  EXPECT_EQ(testkit::ReadFile(site_.File("news/list.json")),
            R"({"news":{"item":{"title":"Приказ","file_name":"Приказ №5.PDF","blob_id":"503",)"
            R"("int_name":"file503.pdf"}}})");

  EXPECT_EQ(testkit::ReadFile(ftp.Root() + "/files/file501.pdf"), "%PDF-1.4 act");
  EXPECT_EQ(testkit::ReadFile(ftp.Root() + "/files/file501.pdf.sig"), "SIGNATURE");
  EXPECT_EQ(testkit::ReadFile(ftp.Root() + "/files/file503.pdf"), "%PDF-1.4 order");
  EXPECT_FALSE(fs::exists(ftp.Root() + "/files/file9001.tiff"));
  bool passive = false;
  for (const std::string& c : ftp.Commands()) passive = passive || c == "EPSV" || c == "PASV";
  EXPECT_TRUE(passive);

  // Everything sent went to the sent folder, private.
  EXPECT_TRUE(Folder("htdata-out").empty());
  const std::vector<std::string> sent = Folder("htdata-sent");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].rfind("101.html-01122026120000000.html", 0), 0u) << sent[0];
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("htdata-sent/cloudservices/website/" + sent[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A scheduled run within 10 minutes of the last start waits.
  clock_.Advance(5 * 60 * 1000);
  EXPECT_EQ(Run(false),
            "Выгрузка Велистра -> СайтОУ уже выполнялась, откладываем до следующего цикла доступа");
  EXPECT_EQ(Statuses().size(), 3u);
}

// formdata posts one file part under its own multipart type (no charset);
// an empty passive goes active; HTTPS with the test CA.
TEST_F(WebsiteTest, AMultipartPostAndActiveFtp) {
  testkit::TestCA ca;
  HttpPeer site({&ca});
  std::string type, field, fileName, partType, content;
  site.OnCall("POST", "/form", [&](const HttpRequest& r) {
    type = r.Header("Content-Type");
    TStringStream body(r.body);
    TMultipartFormReader reader(body);
    TStringList fields;
    if (reader.ReadFields(fields)) {
      field = fields.Values("name");
      fileName = fields.Values("filename");
      partType = fields.Values("Content-Type");
      content = reader.ReadString();
    }
    return HttpReply{201, {}, "created"};
  });
  SetExtraTrustedCAFile(ca.CAFile());
  testkit::FtpPeer ftp;
  Block(102, site.BaseUrl() + "/form?x=1", 7002);
  Block(18602, "/files/%file%", 7003);
  params_.SetValues("formdata", "upload");
  params_.SetValues("uri", "&token=1");
  ASSERT_EQ(site.BaseUrl().rfind("https://", 0), 0u);
  Exec("update FX_SITE_BLOCKS set SITE_URL = 'ftp://" + ftp.User() + ":" + ftp.Password() +
       "@127.0.0.1:" + std::to_string(ftp.Port()) + "/files/%file%' where TYPE_ID = 18602");
  ASSERT_EQ(Run(), "");
  EXPECT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  EXPECT_EQ(type.find("charset"), std::string::npos) << type;
  EXPECT_EQ(field, "upload");
  EXPECT_EQ(fileName, "102.json.json");
  EXPECT_EQ(partType, "application/json; charset=UTF-8");
  EXPECT_NE(content.find("\"int_name\":\"file503.pdf\""), std::string::npos) << content;
  EXPECT_EQ(site.Requests().at(0).target, "/form?x=1&token=1");
  bool active = false;
  for (const std::string& c : ftp.Commands())
    active = active || c.rfind("EPRT", 0) == 0 || c.rfind("PORT", 0) == 0;
  EXPECT_TRUE(active);
  // uri's tail follows every address, the FTP path too.
  EXPECT_TRUE(fs::exists(ftp.Root() + "/files/file503.pdf&token=1"));
}

// A block that cannot be sent records its failure and ends the run; the
// statuses before it stay, and its saved file waits in the outgoing folder.
TEST_F(WebsiteTest, AFailedBlockIsRecordedAndEndsTheRun) {
  HttpPeer site;
  site.On("POST", "/ok", HttpReply{200, {}, "ok"});
  site.On("POST", "/fail", HttpReply{500, {}, "oops"});
  Block(102, site.BaseUrl() + "/ok", 7002);
  Block(103, site.BaseUrl() + "/fail", 7003);
  Block(104, site.BaseUrl() + "/ok", 7004);
  Block(18602, "file:" + site_.Path() + "/files/%file%", 7005);
  EXPECT_EQ(Run(), "Сервер вернул код ошибки 500");
  EXPECT_EQ(Statuses(),
            (std::vector<std::string>{"7002;<null>", "7003;Сервер вернул код ошибки 500"}));
  EXPECT_EQ(site.Requests().size(), 2u);
  EXPECT_EQ(Folder("htdata-out"), (std::vector<std::string>{"103.json-01122026120000000.json"}));

  // Targets that fail their block: each text recorded as the status.
  struct Case {
    std::string url;
    std::string error;  // a prefix
  };
  const std::vector<Case> cases = {
      {"", "Не указан путь для отправки данных на сайт"},
      {"gopher://127.0.0.1/x",
       "Неподдерживаемый формат транспорта для отправки данных на сайт: "
       "gopher://127.0.0.1/x"},
      {"http://127.0.0.1:1/x", ""},
      {"ftp://tester:wrong@127.0.0.1:1/x", ""},
  };
  for (const Case& c : cases) {
    Exec("delete from CALL_LOG");
    Exec("update FX_SITE_BLOCKS set SITE_URL = '" + c.url + "' where TYPE_ID = 102");
    const std::string error = Run();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.url << ": " << error;
    EXPECT_NE(error, "") << c.url;
    ASSERT_EQ(Statuses().size(), 1u) << c.url;
    EXPECT_EQ(Statuses()[0], "7002;" + error);
  }
}

// Attachments that cannot be sent are counted in the attachment block's
// status; one missing from the file database is only journalled.
TEST_F(WebsiteTest, AttachmentFailuresAreCounted) {
  testkit::FtpPeer ftp;
  Data(102, "news:old:file_name", "gone.pdf", "file_name");
  Data(102, "news:old:blob_id", "404", "blob_id");
  Block(102, "file:" + site_.Path() + "/list.json", 7002);
  Block(18602, "ftp://" + ftp.User() + ":wrong@127.0.0.1:" + std::to_string(ftp.Port()) + "/%file%",
        7003);
  EXPECT_EQ(Run(), "");
  EXPECT_EQ(Statuses(),
            (std::vector<std::string>{"7002;<null>", "7003;Всего файлов 1, с ошибкой 1"}));
  EXPECT_NE(Journal().find("Файл вложения утрачен: 404 gone.pdf"), std::string::npos);
  EXPECT_EQ(Folder("htdata-out").size(), 1u);  // the refused file waits
}

// "file:" targets are written only below WebsiteLocalRoot, after the path
// is normalised; with the root unset every one is refused.
TEST_F(WebsiteTest, LocalTargetsStayBelowTheRoot) {
  testkit::TempDir outside;
  fs::create_directory_symlink(outside.Path(), site_.File("link"));
  Block(102, "file:" + site_.Path() + "/a/b/index.json", 7002);
  ASSERT_EQ(Run(), "");
  EXPECT_TRUE(fs::exists(site_.File("a/b/index.json")));

  const std::string root = site_.Path();
  for (const std::string& path :
       {std::string("/usr/share/site/index.html"), root + "/../x.json", "/" + root + "/../x.json",
        root + "/link/x.json", outside.Path() + "/x.json", std::string("//usr/x.json"),
        std::string("relative/../../x.json")}) {
    Exec("delete from CALL_LOG");
    Exec("update FX_SITE_BLOCKS set SITE_URL = 'file:" + path + "' where TYPE_ID = 102");
    EXPECT_EQ(Run(), kInvalid + path) << path;
    EXPECT_EQ(Statuses(), (std::vector<std::string>{"7002;" + std::string(kInvalid) + path}));
  }
  EXPECT_TRUE(fs::is_empty(outside.Path()));
  EXPECT_FALSE(fs::exists(fs::path(root).parent_path() / "x.json"));

  MutableSettings().WebsiteLocalRoot = "";
  Exec("update FX_SITE_BLOCKS set SITE_URL = 'file:" + root +
       "/a/b/index.json' where TYPE_ID = 102");
  EXPECT_EQ(Run(), kInvalid + root + "/a/b/index.json");
  const std::string journal = Journal();
  const size_t line = journal.rfind(kInvalid + root + "/a/b/index.json");
  ASSERT_NE(line, std::string::npos);
  EXPECT_NE(journal.find("WebsiteLocalRoot", line), std::string::npos);
}

// Rendering errors end the run before anything of the block is sent or
// recorded.
TEST_F(WebsiteTest, BlocksThatCannotBeRenderedEndTheRun) {
  Block(101, "file:" + site_.Path() + "/p.html", 7001, true);
  Exec(
      "update FX_SITE_DATA set VAL_TEXT = 'photo.xyz', VAL = 'photo.xyz' where VAL = 'photo.TIFF'");
  EXPECT_EQ(Run(), "Недопустимый формат изображения: photo.xyz");
  Exec("delete from FX_SITE_DATA where TAG_NAME = 'blob_src'");
  EXPECT_EQ(Run(), "Загружен файл ЭЦП без основного файла данных: 502");
  Exec("delete from FX_SITE_DATA where TYPE_ID = 101 and PATH starting with 'page:sig'");
  Exec("update FX_SITE_DATA set VAL_TEXT = '404', VAL = '404' where VAL = '9001'");
  EXPECT_EQ(Run(), "Не удалось загрузить файл изображения: 404");
  Exec("delete from FX_SITE_DATA where TYPE_ID = 101 and PATH starting with 'page:photo'");
  Exec("update FX_SITE_BLOCKS set TEMPLATE_ID = 77 where TYPE_ID = 101");
  EXPECT_EQ(Run(), "Файл шаблона выгрузки на сайт утрачен");
  EXPECT_TRUE(Statuses().empty());
  EXPECT_FALSE(fs::exists(site_.File("p.html")));
}

// The preview: HTML with the installation's style, JSON, and its refusals.
TEST_F(WebsiteTest, ThePreviewRendersOneBlock) {
  Block(101, "", 7001, true);
  Block(102, "", 7002);
  dir_.Write("website.css", "h1 { color: teal; }");
  auto preview = [&](const std::string& id, std::string& type) {
    TWebsitePreviewProvider p(&connection_, true);
    TStringList params;
    params.SetText("file_path=/files\nid=" + id);
    p.Params = &params;
    std::string body;
    const std::string error = ErrorOf([&] { p.Execute(); });
    if (error.empty()) {
      type = p.ContentType;
      body = std::string(p.ContentData->View());
    }
    return error.empty() ? body : "error: " + error;
  };
  std::string type;
  const std::string html = preview("7001", type);
  EXPECT_EQ(type, "text/html");
  EXPECT_NE(html.find("h1 { color: teal; }"), std::string::npos) << html;
  EXPECT_NE(html.find("data:image/jpeg;base64,"), std::string::npos);
  EXPECT_NE(html.find("/files/file501.pdf.sig"), std::string::npos);
  EXPECT_EQ(preview("7002", type),
            R"({"news":{"item":{"title":"Приказ","file_name":"Приказ №5.PDF",)"
            R"("blob_id":"503","int_name":"file503.pdf"}}})");
  EXPECT_EQ(type, "application/json");
  EXPECT_EQ(preview("", type), "error: Не выбран пакет выгрузки для генерации просмотра");
  EXPECT_EQ(preview("9999", type),
            "error: Настройки для данного блока не найдены или были удалены");
  EXPECT_EQ(preview("x1", type), "error: 'x1' is not a valid integer value");
  Exec("update FX_SITE_BLOCKS set TEMPLATE_ID = 77 where TYPE_ID = 101");
  EXPECT_EQ(preview("7001", type), "error: Файл шаблона выгрузки на сайт утрачен");
  EXPECT_TRUE(Statuses().empty());
}

}  // namespace
}  // namespace morvanta
