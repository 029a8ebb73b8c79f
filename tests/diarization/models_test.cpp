// The models folder against a loopback server that plays the release host, with
// a bzip2 tar archive made here.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "diarization/archive.hpp"
#include "diarization/models.hpp"
#include "support/digest.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace pelko::diarization {
namespace {

namespace fs = std::filesystem;

// Runs the model check and download against archives built in memory and served over loopback
// HTTP. The fixture packs an archive, serves it next to a plain model file, and fills a catalogue
// with the size and hash of what is served and of what should be installed. Each download test
// then changes one side, whether files on disk, served bytes or the catalogue, and reads the
// outcome from the state, the error text, the files left behind and the request counts. The last
// test leaves the server aside and parses a catalogue from JSON.
enum class EntryKind { File, Symlink, Hardlink };
struct Entry {
  std::string path;
  std::string content;  // the link target for links
  // The default lets a two-value initialiser such as {path, content} describe a regular file, so
  // just the link entries spell out a kind.
  EntryKind kind = EntryKind::File;
};

// A bzip2-compressed tar archive of `entries`, written with libarchive.
std::string make_archive(const std::vector<Entry>& entries) {
  // libarchive writes into this memory and cannot grow it, so the compressed archive has to fit in
  // 1 << 20 = 1,048,576 bytes.
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  archive_write_set_format_pax_restricted(a);
  // libarchive keeps the address of `used` and updates it while writing, so both the counter and
  // the buffer must outlive the writer.
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0644);
    if (e.kind == EntryKind::File) {
      archive_entry_set_filetype(entry, AE_IFREG);
      // A tar header comes before its data and carries the length, so the size must be set before
      // the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    } else if (e.kind == EntryKind::Symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
    } else {
      // A hard link keeps the regular file type and is told apart by its link target, so a reader
      // that looks at the type alone would take it for a file.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.content.c_str());
    }
    archive_write_header(a, entry);
    // Links have no data: their target already went out in the header.
    if (e.kind == EntryKind::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the bzip2 filter and writes the end of the archive, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

std::string read_file(const fs::path& p) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, so comparing it with expected content fails instead of throwing.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line runs. An existing file is replaced.
void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The contents differ in length as well as in letters: this one has 3000 + 12 = 3012 bytes and the
// embedding 5000 + 9 = 5009, so mixing them up would show in the size alone.
const std::string kSegmentation = std::string(3000, 's') + "segmentation";
const std::string kLicence = "licence text";
const std::string kEmbedding = std::string(5000, 'e') + "embedding";
constexpr const char* kPrefix = "sherpa-onnx-pyannote-segmentation-3-0/";

// The release host: serves each asset's bytes (or a replacement) and counts requests.
class Host {
 public:
  Host() {
    // The pattern captures the path without its leading slash, so a request for
    // /embedding-model.onnx looks up "embedding-model.onnx". The handler runs on a server thread,
    // hence the lock it shares with the test's own calls.
    server_.server().Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      const std::string name = req.matches[1];
      // Counted before the lookup, so a request answered with 404 counts too.
      ++requests_[name];
      auto it = assets_.find(name);
      if (it == assets_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
  }
  void serve(const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    assets_[name] = std::move(bytes);
  }
  int requests(const std::string& name) {
    std::lock_guard lock(mu_);
    // A name that was never requested is inserted here with a count of zero, which leaves the
    // total unchanged.
    return requests_[name];
  }
  int total_requests() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [_, c] : requests_) n += c;
    return n;
  }
  std::string url(const std::string& name) const { return server_.url("/" + name); }

 private:
  testing::HttpServer server_;
  // Guards both maps, which the test thread and the server's handler use at the same time.
  std::mutex mu_;
  std::map<std::string, std::string> assets_;
  std::map<std::string, int> requests_;
};

const std::string kArchiveName = "segmentation.tar.bz2";
const std::string kEmbeddingName = "embedding-model.onnx";

class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // README is listed in no source, so it stands for an archive entry that must not end up in the
    // folder.
    archive_ = make_archive({{std::string(kPrefix) + "README", "readme"},
                             {std::string(kPrefix) + "model.onnx", kSegmentation},
                             {std::string(kPrefix) + "LICENSE", kLicence}});
    host_.serve(kArchiveName, archive_);
    host_.serve(kEmbeddingName, kEmbedding);
    // These are the sizes and hashes of the installed files. The sources below pin the bytes that
    // are transferred, which for the archive are different ones.
    catalogue_.files = {{"segmentation.onnx", kSegmentation.size(), testing::sha256_hex(kSegmentation)},
                        {"embedding.onnx", kEmbedding.size(), testing::sha256_hex(kEmbedding)},
                        {"segmentation.LICENSE", kLicence.size(), ""}};
    // The two forms of source: an archive with a map from member to installed name, and a plain
    // file that carries its installed name itself. Tests reach them by index, 0 for the archive
    // and 1 for the embedding, so the order matters.
    catalogue_.sources = {
        {host_.url(kArchiveName), archive_.size(), testing::sha256_hex(archive_),
         {{std::string(kPrefix) + "model.onnx", "segmentation.onnx"},
          {std::string(kPrefix) + "LICENSE", "segmentation.LICENSE"}},
         std::nullopt},
        {host_.url(kEmbeddingName), kEmbedding.size(), testing::sha256_hex(kEmbedding), {}, "embedding.onnx"}};
  }

  // A source whose archive is `bytes`, pinned to them.
  void replace_archive(const std::string& bytes) {
    // Served bytes and pin change together, so the archive passes the size and hash checks and a
    // refusal has to come from its entries.
    host_.serve(kArchiveName, bytes);
    catalogue_.sources[0].size = bytes.size();
    catalogue_.sources[0].sha256 = testing::sha256_hex(bytes);
  }

  fs::path dir() const { return tmp_.path() / "models" / "diarization"; }
  ModelState state() const { return check_models(dir(), catalogue_); }
  Status download() { return download_models(dir(), catalogue_, {std::chrono::seconds(5), std::chrono::seconds(5)}); }

  testing::TempDir tmp_{"pelko-diarization-models"};
  Host host_;
  std::string archive_;
  Catalogue catalogue_;
};

TEST_F(ModelsTest, TheFolderStatesAsTheCheckReportsThem) {
  // Ties the fixture's own dir() to the folder the production code picks; the other checks rely on
  // the two being equal.
  EXPECT_EQ(models_dir(tmp_.path()), tmp_.path() / "models" / "diarization");
  EXPECT_EQ(state(), ModelState(NotDownloaded{}));  // no folder at all
  fs::create_directories(dir());
  EXPECT_EQ(state(), ModelState(NotDownloaded{}));

  // One pinned file is enough to make the folder partly populated, and the report then names the
  // missing segmentation model instead of saying that nothing was downloaded.
  write_file(dir() / "segmentation.LICENSE", kLicence);
  EXPECT_EQ(state(), ModelState(Invalid{"segmentation.onnx",
                                        "expected model file is missing from a partly-populated directory"}));

  write_file(dir() / "segmentation.onnx", kSegmentation);
  // One byte too many: 5010 against the pinned 5009, so the size alone decides.
  write_file(dir() / "embedding.onnx", kEmbedding + "x");
  // The licence after the bad embedding is not looked at.
  write_file(dir() / "segmentation.LICENSE", "wrong size");
  EXPECT_EQ(state(), ModelState(Invalid{"embedding.onnx", fmt::format("downloaded artifact size mismatch: expected {}, got {}",
                                                                      kEmbedding.size(), kEmbedding.size() + 1)}));
  std::string tampered = kEmbedding;
  // Changing one letter keeps the length at 5009, so the size check passes and the hash has to
  // catch it.
  tampered[0] = 'E';
  write_file(dir() / "embedding.onnx", tampered);
  EXPECT_EQ(state(), ModelState(Invalid{"embedding.onnx", "downloaded artifact SHA-256 mismatch"}));

  write_file(dir() / "embedding.onnx", kEmbedding);
  // The licence still has the wrong size from the step above, and the folder is not ready until it
  // is put back too.
  write_file(dir() / "segmentation.LICENSE", kLicence);
  EXPECT_EQ(state(), ModelState(Ready{dir() / "segmentation.onnx", dir() / "embedding.onnx"}));
}

TEST_F(ModelsTest, ADownloadFetchesOnlyWhatIsMissingOrInvalid) {
  // The model folder does not exist yet, so the download has to create it.
  ASSERT_TRUE(download()) << download().error();
  EXPECT_EQ(state(), ModelState(Ready{dir() / "segmentation.onnx", dir() / "embedding.onnx"}));
  EXPECT_EQ(read_file(dir() / "segmentation.LICENSE"), kLicence);
  EXPECT_EQ(host_.requests(kArchiveName), 1);
  EXPECT_EQ(host_.requests(kEmbeddingName), 1);
  // Only the pinned files remain: no part file, no other archive entry.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"embedding.onnx", "segmentation.LICENSE", "segmentation.onnx"}));

  // A ready folder needs no request at all.
  ASSERT_TRUE(download());
  EXPECT_EQ(host_.total_requests(), 2);

  // Damages the one file that comes from the second source: its count goes from 1 to 2 while the
  // archive's stays at 1.
  write_file(dir() / "embedding.onnx", "damaged");
  ASSERT_TRUE(download());
  EXPECT_EQ(host_.requests(kArchiveName), 1);
  EXPECT_EQ(host_.requests(kEmbeddingName), 2);

  // Both files come from the same archive, so a single request repairs them: the archive's count
  // goes from 1 to 2 and the embedding's stays at 2.
  fs::remove(dir() / "segmentation.LICENSE");
  write_file(dir() / "segmentation.onnx", "stale");
  ASSERT_TRUE(download());
  EXPECT_EQ(host_.requests(kArchiveName), 2);
  EXPECT_EQ(host_.requests(kEmbeddingName), 2);
  EXPECT_EQ(read_file(dir() / "segmentation.onnx"), kSegmentation);
  EXPECT_EQ(read_file(dir() / "segmentation.LICENSE"), kLicence);
}

TEST_F(ModelsTest, ABodyOfAnyOtherLengthThanThePinnedOneIsRefused) {
  // The archive arrives first and is fine; the embedding model's body is off by one.
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const std::string part = "." + kEmbeddingName + ".part";
  // Against the pinned 5009 bytes, the bodies have 5010, 5008 and 5009. The first two fail on
  // length, and the last gets as far as the hash.
  const std::vector<Case> cases{
      {"one byte over", kEmbedding + "!",
       fmt::format("{} is larger than its pinned size ({} bytes);                  aborting the download rather "
                   "than writing an unbounded body",
                   kEmbeddingName, kEmbedding.size())},
      {"one byte under", kEmbedding.substr(0, kEmbedding.size() - 1),
       fmt::format("{} ended after {} bytes, expected {}", kEmbeddingName, kEmbedding.size() - 1, kEmbedding.size())},
      {"right length, wrong bytes", std::string(kEmbedding.size(), 'x'),
       fmt::format("verify downloaded {}: downloaded artifact SHA-256 mismatch", kEmbeddingName)},
  };
  for (const auto& c : cases) {
    // The pin stays as SetUp made it, so the served body is what disagrees.
    host_.serve(kEmbeddingName, c.body);
    auto r = download();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().long_form(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(dir() / "embedding.onnx")) << c.name;
    // Nothing past the pin ever reaches the disk.
    if (fs::exists(dir() / part)) { EXPECT_LE(fs::file_size(dir() / part), kEmbedding.size()) << c.name; }
    // What the archive installed stays.
    EXPECT_EQ(read_file(dir() / "segmentation.onnx"), kSegmentation) << c.name;
  }
  host_.serve(kEmbeddingName, kEmbedding);
  ASSERT_TRUE(download());
  // Four downloads ran, but the first one installed the archive's files even though it failed
  // later, so the others found them valid and did not ask again.
  EXPECT_EQ(host_.requests(kArchiveName), 1);
}

TEST_F(ModelsTest, AMissingAssetOrAnUnreachableHostFailsWithItsAddress) {
  // Only the address changes. The host has no asset of this name and answers 404.
  catalogue_.sources[1].url = host_.url("gone.onnx");
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().long_form(), "download " + host_.url("gone.onnx") + " failed with HTTP 404 Not Found");

  // This address is meant to refuse the connection, so no HTTP status exists. The text after the
  // address depends on the connection error, so just the beginning is compared.
  catalogue_.sources[1].url = "http://127.0.0.1:1/embedding.onnx";
  r = download();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().long_form().starts_with("request http://127.0.0.1:1/embedding.onnx: ")) << r.error();
}

TEST_F(ModelsTest, AnArchiveWithoutAMemberOrWithAnEntryOutsideItsFolderOrALinkIsRefused) {
  const std::string model = std::string(kPrefix) + "model.onnx";
  const std::string licence = std::string(kPrefix) + "LICENSE";
  // The archive is read from its hidden part file inside the model folder, so the errors name that
  // path and not the address.
  const std::string part = (dir() / ("." + kArchiveName + ".part")).string();
  struct Case {
    const char* name;
    // The order counts: some cases put the bad entry before the wanted members and one puts it
    // after them, where stopping at the last wanted member would miss it.
    std::vector<Entry> entries;
    std::string message;
  };
  // Members that come before the fault are read too: none of them is left.
  const std::vector<Case> cases{
      {"no licence", {{model, kSegmentation}},
       "archive " + part + " does not contain the expected member " + licence},
      {"a member named with backslashes", {{model, kSegmentation}, {"sherpa-onnx-pyannote-segmentation-3-0\\LICENSE", kLicence}},
       "archive " + part + " does not contain the expected member " + licence},
      {"an entry climbing out", {{"../escaped", "x"}, {model, kSegmentation}, {licence, kLicence}},
       "archive " + part + " holds an entry outside its folder: ../escaped"},
      {"an entry climbing out after the members", {{model, kSegmentation}, {licence, kLicence}, {"../escaped", "x"}},
       "archive " + part + " holds an entry outside its folder: ../escaped"},
      {"an entry climbing out inside", {{std::string(kPrefix) + "../../escaped", "x"}, {model, kSegmentation}, {licence, kLicence}},
       "archive " + part + " holds an entry outside its folder: " + kPrefix + "../../escaped"},
      {"an absolute entry", {{"/tmp/escaped", "x"}, {model, kSegmentation}, {licence, kLicence}},
       "archive " + part + " holds an entry outside its folder: /tmp/escaped"},
      {"the model as a symbolic link", {{model, "/etc/passwd", EntryKind::Symlink}, {licence, kLicence}},
       "archive " + part + " member " + model + " is not a regular file"},
      {"the model as a hard link", {{licence, kLicence}, {model, licence, EntryKind::Hardlink}},
       "archive " + part + " member " + model + " is not a regular file"},
  };
  for (const auto& c : cases) {
    // Each case starts without a folder, so files left by an earlier case can neither satisfy the
    // check nor show up in the listing below.
    fs::remove_all(dir());
    replace_archive(make_archive(c.entries));
    auto r = download();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().long_form(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(tmp_.path() / "escaped")) << c.name;
    // From the model folder, "../escaped" lands in models/, and so does the prefixed
    // "../../escaped", whose first step up merely cancels the prefix folder. The check above
    // covers one level higher.
    EXPECT_FALSE(fs::exists(tmp_.path() / "models" / "escaped")) << c.name;
    // Neither the archive nor anything taken out of it is left.
    std::vector<std::string> left;
    // Iterating a folder that does not exist would throw, and a missing folder is as good as an
    // empty one here.
    if (fs::exists(dir())) {
      for (const auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>()) << c.name;
    // Sources are fetched in order, so a refused archive ends the download before the embedding is
    // requested.
    EXPECT_EQ(host_.requests(kEmbeddingName), 0) << c.name;
  }
}

TEST_F(ModelsTest, ACatalogueFileNamesTheFilesAndTheirSources) {
  const fs::path file = tmp_.file("catalogue.json");
  // The repeated letters give hashes of 64 hex digits, the length of a SHA-256. The two sources
  // show both forms, one with "members" and one with "file_name".
  write_file(file, R"({"files":[{"file_name":"segmentation.onnx","size":3,"sha256":")" + std::string(64, 'a') +
                       R"("},{"file_name":"embedding.onnx","size":4,"sha256":")" + std::string(64, 'b') +
                       R"("}],"sources":[{"url":"http://127.0.0.1/s.tar.bz2","size":9,"sha256":")" +
                       std::string(64, 'c') +
                       R"(","members":[{"member":"a/model.onnx","file_name":"segmentation.onnx"}]},)"
                       R"({"url":"http://127.0.0.1/e.onnx","size":4,"sha256":")" +
                       std::string(64, 'b') + R"(","file_name":"embedding.onnx"}]})");
  auto c = read_catalogue(file);
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->files.size(), 2u);
  ASSERT_EQ(c->sources.size(), 2u);
  EXPECT_EQ(c->sources[0].members[0].member, "a/model.onnx");
  EXPECT_EQ(c->sources[1].file_name, "embedding.onnx");
  // The part name comes from the last segment of the address, as this source has no file name of
  // its own.
  EXPECT_EQ(c->sources[0].part_name(), "s.tar.bz2");

  // This is well-formed JSON, so the refusal comes from the missing pin and not from the parser.
  write_file(file, R"({"files":[],"sources":[]})");
  auto bad = read_catalogue(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().long_form(), "diarization catalogue " + file.string() + " does not pin segmentation.onnx");
}

}  // namespace
}  // namespace pelko::diarization
