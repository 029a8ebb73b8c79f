// The updater against a release feed on 127.0.0.1: keys and signatures are
// made here with libsodium in minisign's format, packages with libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/framework/plugins/process_plugin.hpp"
#include "platform/framework/plugins/updater_plugin.hpp"
#include "plugin_call.hpp"
#include "support/fake_app.hpp"
#include "support/fault_injection.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace pelko::framework::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::call;

// The ORIGINAL variant is the standard alphabet with `=` padding. The length macro counts the
// closing NUL as well: 3 bytes encode to 4 characters, so `out` starts with 5 and is cut back to
// 4.
std::string base64(const void* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), size,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
std::string base64(const std::string& s) { return base64(s.data(), s.size()); }

// A minisign key pair: the public key file's text and what signing needs.
struct SigningKey {
  // Goes into the public key and into every signature, which lets a reader see that a signature
  // was made with some other key.
  unsigned char id[8];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];

  SigningKey() {
    // sodium_init gives 0 the first time, 1 when it was already done and -1 on failure, so later
    // keys pass as well. It has to come before the random bytes and the key pair.
    EXPECT_GE(sodium_init(), 0);
    randombytes_buf(id, sizeof id);
    crypto_sign_keypair(pk, sk);
  }
  // The encoded line holds 2 + 8 + 32 = 42 bytes, the algorithm, key id and public key, which
  // become 56 base64 characters. The appends give explicit lengths because raw key bytes may
  // contain zeros.
  std::string public_file() const {
    std::string line = "Ed";
    line.append(reinterpret_cast<const char*>(id), 8);
    line.append(reinterpret_cast<const char*>(pk), sizeof pk);
    return "untrusted comment: minisign public key\n" + base64(line) + "\n";
  }
  // The signature file of `data`; "ED" signs its BLAKE2b-512 hash.
  std::string sign(const std::string& data, bool prehashed, const std::string& comment = "timestamp:1 file:pelko.tar.gz") const {
    std::string message = data;
    if (prehashed) {
      // The message shrinks to the 64 bytes of the hash. The hash is computed from `data`, not
      // from `message`, which is only the place it is written to.
      message.resize(crypto_generichash_BYTES_MAX);
      crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    // The two letters tell the reader which form to check: `ED` for a signature over the hash,
    // `Ed` for one over the whole file. The line then holds 2 + 8 + 64 = 74 bytes.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(id), 8);
    line.append(reinterpret_cast<const char*>(sig), sizeof sig);
    // The second signature covers the first one's bytes followed by the trusted comment. A changed
    // comment therefore breaks this signature while the package's own still holds.
    std::string global_message(reinterpret_cast<const char*>(sig), sizeof sig);
    global_message += comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " + comment +
           "\n" + base64(global, sizeof global) + "\n";
  }
};

// One entry for tar_gz, a file or a folder, written in the order given.
struct Member {
  std::string path;
  std::string content;  // empty with `folder`
  bool folder = false;
  // Used for files only; tar_gz gives folders 0755.
  int mode = 0644;
};

// A gzip-compressed tar archive of `members`.
std::string tar_gz(const std::vector<Member>& members) {
  // Room for 1 MiB of compressed output, and `used` receives the number of bytes written. The 4
  // MiB of zeros in the last test fit because they compress to less than 64 KiB.
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, m.folder ? 0755 : m.mode);
    // A tar header carries the entry's size, so the size must be set before the header is written
    // and must match the data that follows.
    archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    archive_write_header(a, e);
    if (!m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and the last compressed bytes, so `used` is final only
  // after this call.
  archive_write_close(a);
  archive_write_free(a);
  return {buffer.data(), used};
}

// A complete release: one top folder holding the program, release.json and a resource. The version
// is written into three of the files, so a test can tell from any of them which release is
// installed. The program carries 0755 so that its execute bit can be checked after unpacking.
std::vector<Member> package_members(const std::string& version) {
  return {
      {"pelko", "", true},
      {"pelko/pelko", "#!/bin/sh\necho " + version + "\n", false, 0755},
      {"pelko/release.json", json{{"version", version}, {"platform", "linux-x86_64"}}.dump()},
      {"pelko/resources", "", true},
      {"pelko/resources/notice.txt", "version " + version},
  };
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every file under `root` with its bytes, and every folder: what "nothing
// changed" compares.
std::map<std::string, std::string> tree(const fs::path& root) {
  // Folders are entered with a mark of their own, so an added or lost empty folder shows up too.
  // Modes and times are not compared. The map sorts by path, which makes two snapshots comparable
  // whatever order the folders were read in.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<folder>" : read_text(e.path());
  }
  return out;
}

// Names that begin with a dot are listed as well, so a leftover `.pelko-update-` folder beside the
// installation cannot go unnoticed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An installation of version 1.1.0 under <tmp>/opt/pelko, a feed and a
// package served on loopback, and the updater pointed at them.
class Updater : public ::testing::Test {
 protected:
  Updater()
      : app_(test::FakeApp::create({.info = {.identifier = "com.dovrane.pelko", .product_name = "Pelko",
                                             .version = "1.1.0"}})),
        server_([this](httplib::Server& s) {
          s.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            // Requests are served while the test thread may be changing the feed, hence the lock
            // here and in publish.
            std::lock_guard lock(mu_);
            // Counted here and not in the redirect handler, so a count of 0 shows that the feed
            // itself was never asked for.
            ++feed_requests_;
            res.set_content(feed_.dump(), "application/json");
          });
          s.Get("/pelko.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mu_);
            ++package_requests_;
            res.set_content(package_, "application/gzip");
          });
          // Sent elsewhere over plain http: 0.0.0.0 names no loopback host,
          // yet Linux connects it to this machine, so a request that follows
          // the redirect is seen here.
          s.Get("/moved/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            // The port is read when a request arrives, because `server_` is still being
            // constructed while this handler is registered.
            res.set_redirect("http://0.0.0.0:" + std::to_string(server_.port()) + "/" + req.matches[1].str(), 302);
          });
        }) {
    // The installed copy has the same files as a package from package_members, so a replaced
    // installation differs in content and not in layout.
    write_text(installation() / "pelko", "#!/bin/sh\necho 1.1.0\n");
    write_text(installation() / "release.json", R"({"version":"1.1.0","platform":"linux-x86_64"})");
    write_text(installation() / "resources" / "notice.txt", "version 1.1.0");
  }

  // The folder that holds the installation. Unpacked copies are made here too, beside `pelko`, so
  // the tests list it for leftovers.
  fs::path opt() const { return dir_.path() / "opt"; }
  fs::path installation() const { return opt() / "pelko"; }

  // Builds a configured updater whose file operations go through `ops_`, which lets a test make a
  // chosen step fail. The limits default to the plugin's own, and tests pass lower ones to reach
  // them with small packages.
  std::unique_ptr<UpdaterPlugin> updater(const SigningKey& trusted, std::uint64_t max_package_bytes = kMaxPackageBytes,
                                         std::uint64_t max_unpacked_bytes = kMaxUnpackedBytes) {
    auto plugin = std::make_unique<UpdaterPlugin>(UpdaterOptions{.installation = installation(),
                                                                 .file_operations = &ops_,
                                                                 .max_package_bytes = max_package_bytes,
                                                                 .max_unpacked_bytes = max_unpacked_bytes});
    // The setting is the whole public key file in base64, so the key inside it is encoded twice.
    EXPECT_TRUE(plugin->on_configure(json{{"endpoints", {server_.url("/latest.json")}},
                                          {"pubkey", base64(trusted.public_file())}}));
    return plugin;
  }

  // Publishes `package` as version `version`, signed by `signer`, at
  // `path`, with the size `size` in the feed (none when absent).
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               std::optional<std::uint64_t> size = std::nullopt, const std::string& path = "/pelko.tar.gz") {
    std::lock_guard lock(mu_);
    package_ = package;
    json entry = {{"url", server_.url(path)}, {"signature", signature}};
    // Without a size the key is left out altogether. A null in its place would be refused, as the
    // test of invalid sizes shows.
    if (size) entry["size"] = *size;
    feed_ = {{"version", version},
             {"notes", "What changed"},
             {"pub_date", "2026-12-01T10:00:00Z"},
             {"platforms", {{"linux-x86_64", entry}}}};
  }

  // check, then download_and_install of what it offered.
  testkit::Answer update(UpdaterPlugin& plugin) {
    // The check has to come first because it hands out the rid that the installation needs. When
    // nothing usable is offered, its answer is returned as it is, so the caller's own expectations
    // report it.
    auto offered = call(plugin, app_, "check");
    EXPECT_TRUE(offered.ok) << offered.value;
    EXPECT_TRUE(offered.value.is_object()) << offered.value;
    if (!offered.value.is_object()) return offered;
    return call(plugin, app_, "download_and_install", {{"rid", offered.value["rid"]}});
  }

  testing::TempDir dir_{"pelko-updater"};
  std::shared_ptr<test::FakeApp> app_;
  // Performs the plugin's file operations and lets a hook turn one of them into an error.
  testing::HookedFileOperations ops_;
  // The pair whose public half updater() configures. A signature made with a different pair must
  // be refused.
  SigningKey key_;
  std::mutex mu_;
  json feed_ = json::object();
  std::string package_;
  // The counters are atomic because the tests read them without taking `mu_`.
  std::atomic<int> feed_requests_{0};
  std::atomic<int> package_requests_{0};
  // Declared last, so it starts after the feed, package and counters its handlers use, and is
  // destroyed before them.
  testing::HttpServer server_;
};

TEST_F(Updater, OnlyNewerVersionsAreOffered) {
  struct Case {
    std::string feed;
    bool offered;
  };
  // The running version is 1.1.0. 1.1.0-beta.2 comes before its own release and is older,
  // 1.2.0-rc.1 is newer because the 2 decides before the suffix counts, and 1.10.0 is newer
  // because 10 is greater than 1. A leading v makes no difference to the order.
  const std::vector<Case> cases = {
      {"1.0.9", false}, {"1.1.0", false}, {"1.1.0-beta.2", false}, {"v1.1.0", false},
      {"1.1.1", true},  {"1.2.0-rc.1", true}, {"1.10.0", true},    {"v2.0.0", true},
  };
  auto plugin = updater(key_);
  // The version inside matches none of the cases, which does not matter here: `check` succeeds
  // without comparing it, and only an installation looks into the package.
  const auto package = tar_gz(package_members("9.9.9"));
  for (const auto& c : cases) {
    publish(c.feed, package, base64(key_.sign(package, true)));
    auto answer = call(*plugin, app_, "check");
    ASSERT_TRUE(answer.ok) << c.feed << ": " << answer.value;
    if (!c.offered) {
      // Having no update is a successful answer with null, so the page can tell it from a failed
      // check.
      EXPECT_TRUE(answer.value.is_null()) << c.feed;
      continue;
    }
    ASSERT_TRUE(answer.value.is_object()) << c.feed;
    EXPECT_TRUE(answer.value["rid"].is_number_integer());
    EXPECT_EQ(answer.value["available"], true);
    EXPECT_EQ(answer.value["currentVersion"], "1.1.0");
    // The version is passed on as the feed writes it, with a leading v if there is one.
    EXPECT_EQ(answer.value["version"], c.feed);
    EXPECT_EQ(answer.value["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(answer.value["body"], "What changed");
  }
}

TEST_F(Updater, AVerifiedPackageReplacesTheInstallationAndTheRelaunchGoesThroughTheProcessPlugin) {
  // The second release's trusted comment ends in spaces, which its global
  // signature covers; the third's feed gives the package's size.
  const struct {
    std::string running, version, comment;
    bool sized;
  } releases[] = {
      {"1.1.0", "1.2.0", "timestamp:1 file:pelko.tar.gz", false},
      {"1.2.0", "1.3.0", "timestamp:2 file:pelko.tar.gz  ", false},
      {"1.3.0", "1.4.0", "timestamp:3 file:pelko.tar.gz", true},
  };
  // The rounds build on each other: the files installed in one are the installation that the next
  // one replaces, so the order of the table matters.
  for (const auto& release : releases) {
    const std::string& version = release.version;
    SCOPED_TRACE(version);
    // A new app stands in for the restarted program, running the version installed in the previous
    // round. It also starts without recorded events or restarts, so the checks below hold for each
    // round by itself.
    app_ = test::FakeApp::create({.info = {.version = release.running}});
    auto plugin = updater(key_);
    const auto package = tar_gz(package_members(version));
    publish(version, package, base64(key_.sign(package, true, release.comment)),
            release.sized ? std::optional<std::uint64_t>(package.size()) : std::nullopt);

    auto installed = update(*plugin);
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(read_text(installation() / "pelko"), "#!/bin/sh\necho " + version + "\n");
    EXPECT_EQ(read_text(installation() / "resources" / "notice.txt"), "version " + version);
    // The execute bit comes from the archive entry's mode and has to survive the unpacking, or the
    // new version could not be started.
    EXPECT_NE(fs::status(installation() / "pelko").permissions() & fs::perms::owner_exec, fs::perms::none);
    // The old version and the download are gone from beside it.
    EXPECT_EQ(names_in(opt()), std::vector<std::string>{"pelko"});

    // Started with the size, pieces adding up to it, then Finished.
    const auto events = app_->emitted(kUpdateProgressEvent);
    // Started, at least one piece and Finished. The check also guards the front and back calls
    // below, which need a list that is not empty.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    // In the first two rounds the feed gives no size, so the length reported here cannot come from
    // there.
    EXPECT_EQ(events.front()["data"]["contentLength"], package.size());
    std::uint64_t sum = 0;
    // Skips the first and last events: with five events, i runs from 1 to 3.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, package.size());
    EXPECT_EQ(events.back()["event"], "Finished");
    // Until the restart, the version just installed is not offered again.
    EXPECT_TRUE(call(*plugin, app_, "check").value.is_null());

    ProcessPlugin process;
    // The updater installs but does not restart; the page asks the process plugin for that, and
    // the count of 1 shows that nothing asked for it earlier.
    EXPECT_TRUE(call(process, app_, "restart").ok);
    EXPECT_EQ(app_->restart_requests(), 1);
  }
}

// Each case damages one thing, tries the whole update, and compares the installation and the
// folder around it with their state before.
TEST_F(Updater, APackageThatFailsItsChecksChangesNothing) {
  const SigningKey stranger;
  // Adds entries to an otherwise valid 1.2.0 package, so the added entry is the only reason left
  // for a refusal.
  auto members_with = [](std::vector<Member> extra) {
    auto members = package_members("1.2.0");
    members.insert(members.end(), extra.begin(), extra.end());
    return tar_gz(members);
  };
  const auto good = tar_gz(package_members("1.2.0"));
  std::string tampered = good;
  // Flips a single bit, which leaves the size as it was, so the signature has to catch the change.
  tampered[tampered.size() / 2] ^= 0x01;
  std::string altered_comment = key_.sign(good, true);
  // Only the comment changes, and its length stays the same. The package's signature still holds,
  // so the refusal must come from the second signature, which covers the comment.
  altered_comment.replace(altered_comment.find("timestamp:1"), 11, "timestamp:2");

  struct Case {
    std::string name;
    std::string package;
    std::string signature;
    std::string expected;  // in the rejection
  };
  // The legacy form is refused with the same text whether or not the package is intact. The older
  // release is a real 1.0.0 package offered as 1.2.0, and it is caught by comparing the version it
  // carries with the offered one.
  const std::vector<Case> cases = {
      {"tampered package", tampered, key_.sign(good, true), "signature does not match"},
      {"tampered package, legacy signature", tampered, key_.sign(good, false), "legacy form"},
      {"legacy signature, which needs the whole file in memory", good, key_.sign(good, false), "legacy form"},
      {"signed by another key", good, stranger.sign(good, true), "not with the trusted key"},
      {"altered trusted comment", good, altered_comment, "trusted comment was altered"},
      {"an older release signed again", tar_gz(package_members("1.0.0")), "", "not the offered 1.2.0"},
      {"entry outside its folder", members_with({{"pelko/../escaped", "x"}}), "", "outside its folder"},
      {"no program", tar_gz({{"pelko/release.json", R"({"version":"1.2.0"})"}}), "", "holds no program"},
  };
  auto plugin = updater(key_);
  const auto before = tree(installation());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a signature of its own gets a valid one here, so its package passes the
    // signature check and has to be refused for its content.
    publish("1.2.0", c.package, base64(c.signature.empty() ? key_.sign(c.package, true) : c.signature));
    auto answer = update(*plugin);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find(c.expected), std::string::npos) << answer.value;
    EXPECT_EQ(tree(installation()), before);
    EXPECT_EQ(names_in(opt()), std::vector<std::string>{"pelko"});
    EXPECT_FALSE(fs::exists(opt() / "escaped"));
  }
}

TEST_F(Updater, AnUpdateStoppedBetweenUnpackingAndSwappingLeavesTheOldVersion) {
  auto plugin = updater(key_);
  const auto package = tar_gz(package_members("1.2.0"));
  publish("1.2.0", package, base64(key_.sign(package, true)));
  const auto before = tree(installation());

  // The unpacked copy's last flush, just before the swap, fails.
  ops_.set_hook([](testing::HookedFileOperations::Op op, const fs::path& from, const fs::path&) -> std::optional<Error> {
    // Matches the unpacked `pelko` folder directly inside a `.pelko-update-` folder. The program
    // `pelko/pelko` has the same name, but its parent is called `pelko`, so its flush goes
    // through. Returning nothing lets an operation go ahead.
    if (op == testing::HookedFileOperations::Op::Sync && from.filename() == "pelko" &&
        from.parent_path().filename().string().starts_with(".pelko-update-")) {
      return Error("the update was stopped", ErrorKind::Io);
    }
    return std::nullopt;
  });
  auto answer = update(*plugin);
  EXPECT_FALSE(answer.ok);
  // The text has to tell the user both things: that the old version is still in place, and why the
  // update stopped.
  EXPECT_NE(answer.value.get<std::string>().find("the installed version is unchanged: the update was stopped"),
            std::string::npos)
      << answer.value;
  EXPECT_EQ(tree(installation()), before);
  EXPECT_EQ(names_in(opt()), std::vector<std::string>{"pelko"});

  // A process killed at that point leaves its unpacked copy beside the
  // installation; the next update clears it and installs.
  write_text(opt() / ".pelko-update-Xk3Pq0" / "pelko" / "pelko", "half");
  // An empty hook takes the fault away, so the second attempt does its file operations
  // undisturbed.
  ops_.set_hook({});
  // update() runs a new check, so this attempt uses a new offer and not the one that failed.
  auto retried = update(*plugin);
  ASSERT_TRUE(retried.ok) << retried.value;
  EXPECT_EQ(read_text(installation() / "pelko"), "#!/bin/sh\necho 1.2.0\n");
  // Both the folder planted above and the one this update made for itself are gone.
  EXPECT_EQ(names_in(opt()), std::vector<std::string>{"pelko"});
}

TEST_F(Updater, ACopyRunFromItsSourceFolderSaysUpdatesComeFromTheSource) {
  // An installation is recognised by its release.json; without it the folder is taken for a source
  // copy.
  fs::remove(installation() / "release.json");
  const auto before = tree(installation());
  auto plugin = updater(key_);
  const auto package = tar_gz(package_members("1.2.0"));
  publish("1.2.0", package, base64(key_.sign(package, true)));
  auto answer = call(*plugin, app_, "check");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("updates come from the source"), std::string::npos) << answer.value;
  // The refusal comes before any request, so the feed is not even asked.
  EXPECT_EQ(feed_requests_, 0);
  EXPECT_EQ(tree(installation()), before);
}

TEST_F(Updater, WithoutAKeyNothingIsOffered) {
  // Built by hand because updater() always configures a key.
  UpdaterPlugin plugin(UpdaterOptions{.installation = installation()});
  // Configuring still succeeds, so a program without a key can start; the refusal comes with the
  // check.
  ASSERT_TRUE(plugin.on_configure(json{{"endpoints", {server_.url("/latest.json")}}, {"pubkey", ""}}));
  const auto package = tar_gz(package_members("1.2.0"));
  publish("1.2.0", package, base64(key_.sign(package, true)));
  auto answer = call(plugin, app_, "check");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("no key"), std::string::npos) << answer.value;
  // Installing is refused as well, since no check has handed out a rid.
  EXPECT_FALSE(call(plugin, app_, "download_and_install", {{"rid", 1}}).ok);
}

TEST_F(Updater, AFeedOnAnotherMachineIsReadOverHttpsOnly) {
  UpdaterPlugin plugin(UpdaterOptions{.installation = installation()});
  ASSERT_TRUE(plugin.on_configure(
      json{{"endpoints", {"http://releases.invalid/latest.json"}}, {"pubkey", base64(key_.public_file())}}));
  // Names under `.invalid` are reserved and never resolve. The expected text therefore shows that
  // the scheme was judged, and not that a lookup failed.
  auto answer = call(plugin, app_, "check");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("https only"), std::string::npos) << answer.value;
}

// A size that is no whole number of bytes is no size to bound a download by.
TEST_F(Updater, AFeedWhoseSizeIsNoNumberOfBytesOffersNothing) {
  auto plugin = updater(key_);
  const auto package = tar_gz(package_members("1.2.0"));
  // A negative number, a fraction, digits in a string and a null. The null counts as a wrong size,
  // whereas a feed without the key is accepted.
  for (const json& size : {json(-5), json(12.5), json("1234"), json(nullptr)}) {
    SCOPED_TRACE(size.dump());
    publish("1.2.0", package, base64(key_.sign(package, true)));
    {
      // publish can only write a whole, unsigned size, so the feed is changed afterwards, under
      // the same lock the server's handlers take.
      std::lock_guard lock(mu_);
      feed_["platforms"]["linux-x86_64"]["size"] = size;
    }
    auto answer = call(*plugin, app_, "check");
    EXPECT_FALSE(answer.ok) << answer.value;
    EXPECT_NE(answer.value.get<std::string>().find("gives no valid size"), std::string::npos) << answer.value;
  }
}

// Each hop of the feed's and of the package's address stays on https (plain
// http only to a server of the user's own on this machine).
TEST_F(Updater, ARedirectToPlainHttpElsewhereIsNotFollowed) {
  const auto before = tree(installation());
  const auto package = tar_gz(package_members("1.2.0"));

  UpdaterPlugin feed_moved(UpdaterOptions{.installation = installation()});
  ASSERT_TRUE(feed_moved.on_configure(
      json{{"endpoints", {server_.url("/moved/latest.json")}}, {"pubkey", base64(key_.public_file())}}));
  publish("1.2.0", package, base64(key_.sign(package, true)));
  auto checked = call(feed_moved, app_, "check");
  EXPECT_FALSE(checked.ok) << checked.value;
  EXPECT_NE(checked.value.get<std::string>().find("refused: this request goes over https only"), std::string::npos)
      << checked.value;
  EXPECT_EQ(feed_requests_, 0);

  auto plugin = updater(key_);
  // This time the feed is reached directly and only the package's address redirects, so the check
  // succeeds and the refusal falls into the download.
  publish("1.2.0", package, base64(key_.sign(package, true)), std::nullopt, "/moved/pelko.tar.gz");
  auto answer = update(*plugin);
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("refused: this request goes over https only"), std::string::npos)
      << answer.value;
  EXPECT_EQ(package_requests_, 0);
  EXPECT_EQ(tree(installation()), before);
  EXPECT_EQ(names_in(opt()), std::vector<std::string>{"pelko"});
}

// The package is bounded by the size its feed gives and by a cap, and what it
// unpacks to by another; past either nothing is installed and nothing is left
// beside the installation.
TEST_F(Updater, APackageLargerThanItsBoundsIsNotInstalled) {
  const auto package = tar_gz(package_members("1.2.0"));
  // A file of zeros that compresses to almost nothing.
  auto bomb_members = package_members("1.2.0");
  // 4 shifted by 20 bits is 4 MiB, four times the unpacking bound of its case below.
  bomb_members.push_back({"pelko/resources/zeros.bin", std::string(4 << 20, '\0')});
  const auto bomb = tar_gz(bomb_members);
  // Makes certain that the compressed package stays below 64 KiB, so its download is small and
  // only the unpacked size can be the reason for a refusal.
  ASSERT_LT(bomb.size(), 64u << 10);

  struct Case {
    std::string name;
    std::string package;
    // The size written to the feed; absent means that the feed gives none.
    std::optional<std::uint64_t> declared;
    std::uint64_t max_package;
    std::uint64_t max_unpacked;
    std::string expected;
  };
  // Take a package of 600 bytes. Declared as 500, the download is stopped at 500; declared as 700,
  // it ends too short. With no size declared and a cap of 599, the cap is the limit. Declared as
  // 600 under that same cap, the declared size itself is refused. The last case downloads
  // completely and is stopped while unpacking, at 1 shifted by 20 bits, 1048576 bytes.
  const std::vector<Case> cases = {
      {"more bytes than the feed declares", package, package.size() - 100, kMaxPackageBytes, kMaxUnpackedBytes,
       "larger than the limit of " + std::to_string(package.size() - 100) + " bytes"},
      {"fewer bytes than the feed declares", package, package.size() + 100, kMaxPackageBytes, kMaxUnpackedBytes,
       "the feed gives " + std::to_string(package.size() + 100)},
      {"no size declared, past the cap", package, std::nullopt, package.size() - 1, kMaxUnpackedBytes,
       "larger than the limit of " + std::to_string(package.size() - 1) + " bytes"},
      {"a declared size past the cap", package, package.size(), package.size() - 1, kMaxUnpackedBytes,
       "more than the " + std::to_string(package.size() - 1) + " bytes a package may have"},
      {"unpacks past its bound", bomb, bomb.size(), kMaxPackageBytes, 1 << 20,
       "unpacks to more than the 1048576 bytes"},
  };
  const auto before = tree(installation());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = updater(key_, c.max_package, c.max_unpacked);
    // Each package is properly signed as served, so none of these cases can fail for its
    // signature.
    publish("1.2.0", c.package, base64(key_.sign(c.package, true)), c.declared);
    auto answer = update(*plugin);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.value.get<std::string>().find(c.expected), std::string::npos) << answer.value;
    EXPECT_EQ(tree(installation()), before);
    EXPECT_EQ(names_in(opt()), std::vector<std::string>{"pelko"});
  }
  // The same bomb within a bound that holds it installs.
  auto plugin = updater(key_, kMaxPackageBytes, 8 << 20);
  // The bound of 8 MiB has room for the zeros and the small files. That this installs shows the
  // refusal above came from the bound and not from the package's shape.
  publish("1.2.0", bomb, base64(key_.sign(bomb, true)), bomb.size());
  auto installed = update(*plugin);
  ASSERT_TRUE(installed.ok) << installed.value;
  // The full 4194304 bytes must be there, not a file cut short at some limit.
  EXPECT_EQ(fs::file_size(installation() / "resources" / "zeros.bin"), 4u << 20);
}

}  // namespace
}  // namespace pelko::framework::plugins
