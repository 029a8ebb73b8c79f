// The sidebar in the real `pelko` window, as a new user meets it once the
// first-run guide is done (the encrypted database created, through the
// application's own commands) and the product tour taken: the sample meeting
// is in the list; the evidence search finds it by a word
// of its transcript; a rename is stored and outlives a restart; a delete
// removes it. Each state is kept as a screenshot in both themes under
// build/screens/.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/invoke.hpp"
#include "support/webdriver.hpp"
#include "support/test_time.hpp"

namespace pelko::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSampleTitle = "Sample — Q3 launch planning";

fs::path screens_dir() {
  const char* build = std::getenv("PELKO_BUILD_DIR");
  fs::path dir = fs::path(build ? build : ".") / "screens";
  fs::create_directories(dir);
  return dir;
}

// An element found by a script (role and accessible name where CSS cannot say it).
std::string element_script(const std::string& finder) {
  return "const el = (() => {" + finder + "})(); return el || null;";
}

class SidebarWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run through scripts/test)";
    auto run = invoke(profile_, {"initialize_fresh_database", R"(complete_onboarding {"model": "qwen3.5:2b"})"});
    ASSERT_EQ(run.status, 0) << run.describe();
    ASSERT_NO_FATAL_FAILURE(start());
  }

  // Call through ASSERT_NO_FATAL_FAILURE: a failed start leaves no window to drive.

  void start() {
    session_.reset();
    auto started = WebDriverSession::start(profile_);
    ASSERT_TRUE(started) << started.error().long_form();
    session_ = std::move(*started);
    // The product tour, offered over the sample meeting on a first start, counts as taken.
    ASSERT_TRUE(wait_until("return document.readyState === 'complete' && !!window.__PELKO__;"));
    auto had = pelko().execute(
        "const had = localStorage.getItem('pelko.onboardingTourCompleted') === '1';"
        "localStorage.setItem('pelko.onboardingTourCompleted', '1'); return had;");
    ASSERT_TRUE(had) << had.error().long_form();
    if (*had != true) { ASSERT_TRUE(pelko().navigate("pelko://localhost/")); }
  }

  WebDriverSession& pelko() { return *session_; }

  // Waits until `condition` (a script's truthy result) holds.
  ::testing::AssertionResult wait_until(const std::string& condition, int tenths = 300) {
    const bool held = eventually(
        [&] {
          auto r = pelko().execute("return Boolean((() => {" + condition + "})());");
          return r && *r == true;
        },
        std::chrono::milliseconds(100 * tenths), std::chrono::milliseconds(100));
    if (held) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never held: " << condition;
  }

  // Clicks the button whose accessible name (aria-label, else text) is `name`,
  // once it is the element a pointer at its centre would hit and it has
  // stopped moving (nothing on the page animating, and the same place at two
  // looks 100 ms apart: a starved page may not advance its transitions
  // between two looks), as a person
  // clicks: after a start the sidebar widens with a transition, and a click
  // aimed at a button still moving lands on its neighbour. A button drawn
  // again between finding and clicking it (the list read again) refuses the
  // click, and the one there now is clicked.
  ::testing::AssertionResult click_button(const std::string& name, const std::string& within = "document") {
    const std::string finder = "const b = [...(" + within + ").querySelectorAll('button, a')].find((b) => "
                               "(b.getAttribute('aria-label') || b.textContent.trim()) === " + json(name).dump() + ");"
                               "if (!b || !(" + std::string(kPageSettled) + ")) return null;"
                               "const r = b.getBoundingClientRect();"
                               "const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
                               "const at = JSON.stringify([r.x, r.y, r.width, r.height]);"
                               "const still = window.__clickAt === at; window.__clickAt = at;"
                               "return hit && b.contains(hit) && still ? b : null;";
    for (int attempt = 1;; ++attempt) {
      std::string id;
      const bool found = eventually(
          [&] {
            auto r = pelko().execute(element_script(finder));
            if (!r || !r->is_object() || r->empty()) return false;
            id = r->begin().value().get<std::string>();
            return true;
          },
          std::chrono::seconds(10), std::chrono::milliseconds(100));
      if (!found) return ::testing::AssertionFailure() << "no button named " << name << " to be clicked";
      auto clicked = pelko().click(id);
      if (clicked) return ::testing::AssertionSuccess();
      if (attempt < 3 && clicked.error().long_form().find("stale element") != std::string::npos) continue;
      return ::testing::AssertionFailure() << "click on " << name << ": " << clicked.error().long_form();
    }
  }

  std::string row_titles() {
    auto r = pelko().execute(
        "return [...document.querySelectorAll('[data-testid=meeting-row]')].map((r) => r.textContent.trim()).join('|');");
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  // Keeps the window as it is now, in the light and the dark theme. The theme
  // changes the way a choice made in another window of the application
  // arrives (a storage event), so every part of the page follows it.
  void shoot(const std::string& name) {
    const auto choose = [&](const char* theme) {
      return pelko().execute(std::string("window.dispatchEvent(new StorageEvent('storage', {key: 'theme', newValue: ") +
                             theme + "})); return null;");
    };
    for (const char* theme : {"light", "dark"}) {
      ASSERT_TRUE(choose((std::string("'") + theme + "'").c_str()));
      ASSERT_TRUE(wait_until(std::string("return document.documentElement.classList.contains('") + theme + "');"));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      auto png = pelko().screenshot_png();
      ASSERT_TRUE(png) << png.error().long_form();
      const fs::path file = screens_dir() / ("sidebar-" + name + "-" + theme + ".png");
      std::ofstream(file, std::ios::binary) << *png;
      std::cout << "screenshot: " << file.string() << "\n";
    }
    ASSERT_TRUE(choose("null"));  // back to following the system
  }

  void expand_sidebar() { ASSERT_TRUE(click_button("Expand sidebar")); }

  // Toasts leave after a few seconds, which a busy machine may take to look:
  // every toast's text is kept from the moment this is called.
  void keep_toasts() {
    ASSERT_TRUE(pelko().execute(
        "window.__toasts = [];"
        "new MutationObserver(() => document.querySelectorAll('[data-sonner-toast]').forEach((t) => {"
        "  if (!window.__toasts.includes(t.textContent)) window.__toasts.push(t.textContent); }))"
        ".observe(document.body, {childList: true, subtree: true, characterData: true});"
        "return null;"));
  }

  ::testing::AssertionResult toast_shown(const std::string& text) {
    return wait_until("return window.__toasts.some((t) => t.includes(" + json(text).dump() + "));", 600);
  }

  UserProfile profile_;
  std::unique_ptr<WebDriverSession> session_;
};

TEST_F(SidebarWindow, ANewUserFindsRenamesAndDeletesTheSampleMeeting) {
  // The database starts with the sample meeting.
  ASSERT_TRUE(pelko().wait_for_text("#database", "encrypted")) << pelko().driver_output();
  ASSERT_TRUE(wait_until("return document.querySelector('aside') && !document.querySelector('.onboarding-flow');"));

  expand_sidebar();
  ASSERT_TRUE(wait_until("return document.querySelectorAll('[data-testid=meeting-row]').length === 1;"));
  EXPECT_EQ(row_titles(), kSampleTitle);
  shoot("list");

  // A word of its transcript finds it; the hit opens the meeting at that segment.
  auto search = pelko().wait_for_element("input[aria-label='Search meeting evidence']", {.displayed = true});
  ASSERT_TRUE(search);
  ASSERT_TRUE(pelko().type(*search, "vendors"));
  ASSERT_TRUE(wait_until("return document.querySelector('[aria-label^=\"Open source in " + std::string(kSampleTitle) +
                         "\"]');"));
  shoot("search");
  ASSERT_TRUE(pelko().execute(
      "document.querySelector('[aria-label^=\"Open source in \"]').click(); return null;"));
  // The segment is brought into view and highlighted for a moment.
  ASSERT_TRUE(wait_until("const row = document.querySelector('[data-highlighted]'); "
                         "return document.querySelector('h1')?.textContent === " + json(kSampleTitle).dump() +
                         " && row && row.innerText.includes('vendors');"));
  EXPECT_TRUE(pelko().wait_for_text("section[aria-label=Summary]", "AI-generated"));
  ASSERT_TRUE(click_button("Clear meeting search"));
  shoot("meeting");

  // Renaming changes the list and is stored.
  ASSERT_TRUE(click_button("Edit meeting title"));
  auto field = pelko().wait_for_element("#meeting-title", {.displayed = true});
  ASSERT_TRUE(field);
  ASSERT_TRUE(pelko().command("POST", "/element/" + *field + "/clear", json::object()));
  ASSERT_TRUE(pelko().type(*field, "Launch planning, renamed"));
  shoot("rename");
  keep_toasts();
  ASSERT_TRUE(click_button("Save", "document.querySelector('[role=dialog]')"));
  ASSERT_TRUE(wait_until("return !document.querySelector('[role=dialog]');"));
  EXPECT_EQ(row_titles(), "Launch planning, renamed");
  EXPECT_TRUE(toast_shown("Meeting title updated successfully"));

  // The new title survives a restart of the application.
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait_until("return document.querySelector('aside');"));
  expand_sidebar();
  ASSERT_TRUE(wait_until("return document.querySelectorAll('[data-testid=meeting-row]').length === 1;"));
  EXPECT_EQ(row_titles(), "Launch planning, renamed");

  // Deleting removes it. A click that the page took while it was still
  // setting up the list after the restart opens nothing; a person clicks
  // again, and a second confirmation cannot open over the first.
  Status asked = std::unexpected(Error("not clicked"));
  for (int attempt = 1; attempt <= 3 && !asked; ++attempt) {
    ASSERT_TRUE(click_button("Delete meeting"));
    asked = pelko().wait_for_text("[role=dialog]", "This cannot be undone.", {.limit = std::chrono::seconds(10)});
    if (!asked) std::cout << "no confirmation after click " << attempt << " on Delete meeting; clicking again\n";
  }
  ASSERT_TRUE(asked) << "no confirmation after a click on Delete meeting: " << asked.error().long_form();
  shoot("delete");
  keep_toasts();
  ASSERT_TRUE(click_button("Delete", "document.querySelector('[role=dialog]')"));
  ASSERT_TRUE(wait_until("return document.querySelectorAll('[data-testid=meeting-row]').length === 0;", 600));
  EXPECT_TRUE(toast_shown("Meeting deleted successfully"));
  EXPECT_TRUE(pelko().wait_for_text("aside", "No meetings yet."));
  shoot("deleted");
}

}  // namespace
}  // namespace pelko::test
