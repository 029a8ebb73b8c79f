/*
 * Checks the JSON key/value store from both of its sides: directly through open_app_store and
 * Store, and through the commands a page sends to StorePlugin. Both reach one open store per file,
 * so a value set on one side shows on the other before any save. Changes stay in memory until a
 * save, or a handle with autoSave, writes them. A store has to be closed before opening its path
 * reads the file afresh. The fake app supplies the config folder the files lie in.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/framework/plugins/store_plugin.hpp"
#include "platform/store/store.hpp"
#include "plugin_call.hpp"
#include "support/fake_app.hpp"

namespace pelko::framework::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using store::Store;
using store::store_path;
using test::FakeApp;
using testkit::call;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before the caller goes on.
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  // directory_iterator gives names in no fixed order, hence the sort before lists are compared.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Store, SavedEntriesComeBackAfterTheFileIsOpenedAgain) {
  auto app = FakeApp::create();
  auto store = open_app_store(*app, "recording_preferences.json");
  ASSERT_TRUE(store) << store.error().long_form();
  EXPECT_EQ((*store)->path(), app->config_dir() / "recording_preferences.json");
  EXPECT_EQ((*store)->length(), 0u) << "a missing file is an empty store";

  const json prefs = {{"save_folder", "/home/u/Pelko Recordings"}, {"auto_save", true},
                      {"preferred_mic_device", nullptr}, {"file_format", "mp4"}};
  (*store)->set("preferences", prefs);
  (*store)->set("count", 3);
  (*store)->set("note", "välkommen");
  (*store)->set("gone", false);
  // erase tells whether the key was there: the first call removes it, the second finds nothing.
  EXPECT_TRUE((*store)->erase("gone"));
  EXPECT_FALSE((*store)->erase("gone"));
  ASSERT_TRUE((*store)->save());

  EXPECT_EQ(files_in(app->config_dir()), std::vector<std::string>{"recording_preferences.json"})
      << "the .tmp sibling is renamed over the file, never left behind";
  EXPECT_EQ(json::parse(read_text((*store)->path())),
            (json{{"preferences", prefs}, {"count", 3}, {"note", "välkommen"}}));

  // Without the close, the next open would return the store already in memory, and the file's
  // content would go untested.
  Store::close((*store)->path());
  auto again = open_app_store(*app, "recording_preferences.json");
  ASSERT_TRUE(again);
  // `store` still owns the old object, so its address cannot have been reused and the comparison
  // means something.
  EXPECT_NE(again->get(), store->get()) << "closed stores are read from the file again";
  EXPECT_EQ((*again)->get("preferences"), prefs);
  // Keys come back sorted, not in the order they were set.
  EXPECT_EQ((*again)->keys(), (std::vector<std::string>{"count", "note", "preferences"}));
  EXPECT_FALSE((*again)->get("gone"));
  EXPECT_FALSE((*again)->has("gone"));

  // A name with a folder creates the folder on save.
  auto nested = open_app_store(*app, "ui/preferences.json");
  ASSERT_TRUE(nested);
  (*nested)->set("show_recording_notification", false);
  ASSERT_TRUE((*nested)->save());
  EXPECT_EQ(files_in(app->config_dir() / "ui"), std::vector<std::string>{"preferences.json"});
}

TEST(Store, OneOpenStorePerFileIsSharedAcrossTheProcess) {
  auto app = FakeApp::create();
  auto a = open_app_store(*app, "onboarding-status.json");
  // The detour through `sub` names the same file once the path is normalised. That folder does not
  // exist, so finding the open store cannot depend on it.
  auto b = Store::load(app->config_dir() / "." / "sub" / ".." / "onboarding-status.json");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(Store::find(app->config_dir() / "onboarding-status.json"), *a);

  (*a)->set("status", json{{"completed", true}});
  EXPECT_EQ((*b)->get("status"), (json{{"completed", true}}));

  // Many writers and savers at once: every key lands, the file stays whole.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread takes its own copy of the store's pointer, so the store lives as long as the
    // thread does.
    threads.emplace_back([store = *a, t] {
      for (int i = 0; i < 25; ++i) {
        store->set(fmt::format("k{}-{}", t, i), i);
        // Saves fall at i = 0, 5, 10, 15 and 20, so 20 saves in all mix with the writes of the
        // other threads.
        if (i % 5 == 0) {
          EXPECT_TRUE(store->save());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // A thread's last save comes at i = 20, so its keys 21 to 24 may not be on disk yet. This save
  // after the joins writes them.
  ASSERT_TRUE((*b)->save());
  auto on_disk = json::parse(read_text((*a)->path()));
  // 4 threads times 25 keys, plus `status`, make 101.
  EXPECT_EQ(on_disk.size(), 101u);
  EXPECT_EQ(on_disk, (*a)->entries());
  EXPECT_EQ(files_in(app->config_dir()), std::vector<std::string>{"onboarding-status.json"});
}

TEST(Store, ACorruptFileIsReportedAndLeftAlone) {
  auto app = FakeApp::create();
  // The contents are a truncated object, two valid JSON values that are no object, and an empty
  // file. An empty file counts as corrupt, while a missing one opens as an empty store.
  for (const std::string& bad : {std::string("{\"status\": {\"completed\": tru"), std::string("[1, 2]"),
                                 std::string("\"text\""), std::string()}) {
    const auto path = app->config_dir() / "onboarding-status.json";
    write_text(path, bad);
    auto r = open_app_store(*app, "onboarding-status.json");
    ASSERT_FALSE(r) << "content: " << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
    EXPECT_NE(r.error().long_form().find("onboarding-status.json"), std::string::npos) << r.error().long_form();
    EXPECT_EQ(read_text(path), bad) << "the file is never replaced";
    EXPECT_EQ(Store::find(path), nullptr) << "nothing is left open";
  }

  // A file that goes bad under an open store: reload fails and keeps the entries.
  auto store = open_app_store(*app, "later.json");
  ASSERT_TRUE(store);
  (*store)->set("kept", 1);
  ASSERT_TRUE((*store)->save());
  // reload may replace the entries only after the file has parsed; clearing them first would lose
  // `kept`.
  write_text((*store)->path(), "{oops");
  auto r = (*store)->reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ((*store)->get("kept"), json(1));
}

TEST(Store, AFailedSaveLeavesNoTemporaryFile) {
  auto app = FakeApp::create();
  auto store = open_app_store(*app, "blocked.json");
  ASSERT_TRUE(store);
  (*store)->set("a", 1);
  // A file cannot be renamed over a folder, so the save fails at its last step, when the temporary
  // file has already been written and needs removing.
  fs::create_directories((*store)->path() / "child");  // a folder where the file should go
  auto r = (*store)->save();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().long_form().find("rename"), std::string::npos) << r.error().long_form();
  EXPECT_EQ(files_in(app->config_dir()), std::vector<std::string>{"blocked.json"});
  EXPECT_TRUE(fs::is_directory((*store)->path()));
}

TEST(Store, NamesMustStayInsideTheConfigFolder) {
  // In "a/../../escape.json" the first `..` only undoes `a` and the second leaves the folder, so
  // the path must be judged as a whole. "folder/" names no file.
  for (const char* bad : {"", "../escape.json", "a/../../escape.json", "/etc/passwd", "folder/"}) {
    auto r = store_path("/cfg", bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(store_path("/cfg", "a/b.json").value(), fs::path("/cfg/a/b.json"));
}

TEST(StorePlugin, ThePageWorksOnTheSameFilesAsTheBackEnd) {
  auto app = FakeApp::create();
  StorePlugin plugin;
  const auto path = app->config_dir() / "preferences.json";

  // Before any load, get_store succeeds with null: a store that is not open is an answer, not an
  // error.
  auto missing = call(plugin, app, "get_store", {{"path", "preferences.json"}});
  ASSERT_TRUE(missing.ok);
  EXPECT_TRUE(missing.value.is_null());

  auto loaded = call(plugin, app, "load",
                     {{"path", "preferences.json"},
                      {"options", {{"autoSave", false}, {"defaults", {{"show_recording_notification", true}}}}}});
  ASSERT_TRUE(loaded.ok) << loaded.value;
  const json rid = loaded.value;
  // Adds the first handle's rid to a copy of the arguments, so calls made through `with` go to the
  // handle without autoSave.
  auto with = [&](json extra) {
    extra["rid"] = rid;
    return extra;
  };

  // A default reads like a stored entry although no file exists yet, and it counts in `length` and
  // `keys` below.
  EXPECT_EQ(call(plugin, app, "get", with({{"key", "show_recording_notification"}})).value, json(true));
  EXPECT_TRUE(call(plugin, app, "set", with({{"key", "theme"}, {"value", {{"dark", true}}}})).ok);
  EXPECT_EQ(call(plugin, app, "get", with({{"key", "theme"}})).value, (json{{"dark", true}}));
  EXPECT_EQ(call(plugin, app, "get", with({{"key", "nothing"}})).value, json(nullptr));
  EXPECT_EQ(call(plugin, app, "has", with({{"key", "theme"}})).value, json(true));
  EXPECT_EQ(call(plugin, app, "length", with({})).value, json(2));
  EXPECT_EQ(call(plugin, app, "keys", with({})).value, (json{"show_recording_notification", "theme"}));
  EXPECT_EQ(call(plugin, app, "entries", with({})).value,
            json::array({json::array({"show_recording_notification", true}),
                         json::array({"theme", {{"dark", true}}})}));
  EXPECT_FALSE(fs::exists(path)) << "without autoSave nothing is written before save";

  // The back end sees the page's values at once: it is the same store.
  auto backend = open_app_store(*app, "preferences.json");
  ASSERT_TRUE(backend);
  EXPECT_EQ((*backend)->get("theme"), (json{{"dark", true}}));

  ASSERT_TRUE(call(plugin, app, "save", with({})).ok);
  EXPECT_EQ(json::parse(read_text(path)).size(), 2u);

  EXPECT_EQ(call(plugin, app, "delete", with({{"key", "theme"}})).value, json(true));
  EXPECT_TRUE(call(plugin, app, "reload", with({})).ok);
  EXPECT_EQ(call(plugin, app, "has", with({{"key", "theme"}})).value, json(true)) << "reload drops unsaved changes";
  EXPECT_TRUE(call(plugin, app, "clear", with({})).ok);
  EXPECT_EQ(call(plugin, app, "length", with({})).value, json(0));
  // clear empties the store completely, defaults included; reset brings back the defaults given at
  // load, hence one key.
  EXPECT_TRUE(call(plugin, app, "reset", with({})).ok);
  EXPECT_EQ(call(plugin, app, "keys", with({})).value, (json{"show_recording_notification"}));

  // A second handle with autoSave (the default) writes on every change.
  auto auto_saving = call(plugin, app, "load", {{"path", "preferences.json"}});
  ASSERT_TRUE(auto_saving.ok);
  // The two handles share one store, but autoSave belongs to the handle: only changes made through
  // the second are written at once.
  EXPECT_NE(auto_saving.value, rid);
  EXPECT_TRUE(call(plugin, app, "set", {{"rid", auto_saving.value}, {"key", "n"}, {"value", 7}}).ok);
  // An automatic save writes the whole store, not just the changed key. The file thus also takes
  // in the earlier clear and reset, and `theme` is gone from it.
  EXPECT_EQ(json::parse(read_text(path)), (json{{"show_recording_notification", true}, {"n", 7}}));
  EXPECT_EQ(call(plugin, app, "get_store", {{"path", "preferences.json"}}).ok, true);

  EXPECT_TRUE(call(plugin, app, "close", with({})).ok);
  // The command is known but its rid is no longer valid, so the call is handled and rejected,
  // unlike the unknown command below.
  auto closed = call(plugin, app, "get", with({{"key", "n"}}));
  EXPECT_FALSE(closed.ok);
  EXPECT_NE(closed.value.get<std::string>().find("not open"), std::string::npos);
  EXPECT_FALSE(call(plugin, app, "no_such_command").handled);
}

TEST(StorePlugin, BadRequestsAndCorruptFilesAreRejected) {
  auto app = FakeApp::create();
  StorePlugin plugin;
  write_text(app->config_dir() / "analytics.json", "{not json");

  struct Case {
    const char* command;
    json args;
    const char* expected;
  };
  // Rid 12345 has the right type but belongs to no open handle, while the last case leaves it out;
  // the two get different texts.
  for (const auto& c : {Case{"load", {{"path", "analytics.json"}}, "not valid JSON"},
                        Case{"load", {{"path", "../outside.json"}}, "leaves the config folder"},
                        Case{"load", json::object(), "'path'"},
                        Case{"get", {{"rid", 12345}, {"key", "a"}}, "not open"},
                        Case{"get", {{"key", "a"}}, "'rid'"}}) {
    auto a = call(plugin, app, c.command, c.args);
    ASSERT_TRUE(a.handled);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    // dump() works for any JSON value, so an unexpected answer shows up as a failed search instead
    // of a type exception.
    EXPECT_NE(a.value.dump().find(c.expected), std::string::npos) << a.value;
  }
  EXPECT_EQ(read_text(app->config_dir() / "analytics.json"), "{not json");
}

}  // namespace
}  // namespace pelko::framework::plugins
