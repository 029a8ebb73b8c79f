/*
 * Drives a real application window for GoogleTest cases. SetUp fills a profile through a separate
 * command run, then opens a WebDriver session on it; from there the page helpers poll by running
 * scripts in the page, the native dialog is reached through X11, and speech goes to the sound
 * server through outside programs. The page helpers share session_, which start() replaces, so
 * they may run only after a start that succeeded. A background thread may be playing speech
 * meanwhile; it uses members of the fixture and has to be joined before they are destroyed.
 */
#include "interface/recording_window.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app_e2e/support/x11_windows.hpp"
#include "parakeet_engine/engine_fixtures.hpp"
#include "platform/process/run.hpp"
#include "support/invoke.hpp"
#include "support/test_time.hpp"

namespace pelko::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace pt = parakeet_engine::testing;

namespace {

// Finds the element of a role and an accessible name the way assistive
// technology would, closely enough for the interface's own elements.
constexpr const char* kFindByRole = R"JS(
const [role, name] = arguments;
const implicitRole = (el) => {
  const tag = el.tagName.toLowerCase();
  if (tag === 'button') return 'button';
  if (tag === 'a' && el.hasAttribute('href')) return 'link';
  if (/^h[1-6]$/.test(tag)) return 'heading';
  if (tag === 'input') {
    const type = (el.getAttribute('type') || 'text').toLowerCase();
    if (type === 'checkbox') return 'checkbox';
    if (type === 'radio') return 'radio';
    if (type === 'range') return 'slider';
    if (['button', 'submit', 'reset'].includes(type)) return 'button';
    return 'textbox';
  }
  if (tag === 'textarea') return 'textbox';
  if (tag === 'select') return 'combobox';
  if (tag === 'option') return 'option';
  if (tag === 'dialog') return 'dialog';
  if (tag === 'ul' || tag === 'ol') return 'list';
  if (tag === 'li') return 'listitem';
  if (tag === 'nav') return 'navigation';
  if (tag === 'main') return 'main';
  if (tag === 'aside') return 'complementary';
  return null;
};
const text = (el) => (el.innerText ?? el.textContent ?? '').replace(/\s+/g, ' ').trim();
const nameOf = (el) => {
  const labelledBy = el.getAttribute('aria-labelledby');
  if (labelledBy) {
    return labelledBy.split(/\s+/).map((id) => { const l = document.getElementById(id); return l ? text(l) : ''; })
      .join(' ').trim();
  }
  const label = el.getAttribute('aria-label');
  if (label && label.trim()) return label.trim();
  if (el.id) {
    const forIt = document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
    if (forIt) return text(forIt);
  }
  const wrapping = el.closest('label');
  if (wrapping && wrapping !== el) return text(wrapping);
  return text(el) || (el.getAttribute('title') || '').trim();
};
const shown = (el) => {
  if (el.closest('[aria-hidden="true"]') || el.closest('[inert]')) return false;
  const style = getComputedStyle(el);
  return style.visibility !== 'hidden' && style.display !== 'none' && el.getClientRects().length > 0;
};
// A name ending in "…" stands for every name that begins with the rest.
const named = (el) => (name.endsWith('…') ? nameOf(el).startsWith(name.slice(0, -1)) : nameOf(el) === name);
for (const el of document.querySelectorAll('*')) {
  if ((el.getAttribute('role') || implicitRole(el)) === role && named(el) && shown(el)) return el;
}
return null;
)JS";

// Without PELKO_BUILD_DIR the pictures and logs land under the current directory. With it set to
// /b, the folder "recording" gives /b/screens/recording, created with its parents when absent, so
// callers can open files there at once.
fs::path screens_dir(const std::string& folder) {
  const char* build = std::getenv("PELKO_BUILD_DIR");
  fs::path dir = fs::path(build ? build : ".") / "screens" / folder;
  fs::create_directories(dir);
  return dir;
}

}  // namespace

// With XDG_RUNTIME_DIR set to /run/user/1000 this gives unix:/run/user/1000/pulse/native. Both the
// application's environment and paplay take their server from here, so an override moves the two
// together and speech still arrives where the application listens.
std::string RecordingWindow::sound_server() const {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return std::string("unix:") + (runtime ? runtime : "") + "/pulse/native";
}

RecordingWindow::RecordingWindow() : devices_("pelko_win") {}

// Destroying a std::thread that is still joinable ends the whole process, so the speaker is joined
// here even if TearDown did not get to it. After a normal TearDown this call does nothing.
RecordingWindow::~RecordingWindow() { stop_speaking(); }

// The order matters: the profile must be complete before the application opens it, and
// launch_options_ set in prepare_more() are read only by start(). An ASSERT inside a called
// function returns from that function alone, hence the wrapper around each step, which ends SetUp
// too.
void RecordingWindow::SetUp() {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run through scripts/with-test-services)";
  ASSERT_TRUE(devices_.loaded()) << "the test sound server is not there (run through scripts/with-test-services)";
  ASSERT_NO_FATAL_FAILURE(prepare_profile());
  ASSERT_NO_FATAL_FAILURE(prepare_more());
  ASSERT_NO_FATAL_FAILURE(start());
}

void RecordingWindow::TearDown() {
  // The speaker goes first, so that no playback into this test's devices outlasts the session.
  // This can block until the sentence being played has ended.
  stop_speaking();
  // What the application logged, kept beside the screenshots when the test failed.
  if (HasFailure() && session_) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A failed test Records of the suite MyTest leaves MyTest.Records.log.
    const fs::path file = screens_dir(screens_folder_) / (std::string(test->test_suite_name()) + "." + test->name() + ".log");
    std::ofstream(file) << session_->driver_output();
    std::cout << "the application's output: " << file.string() << "\n";
  }
  // Only now, since the log above is read out of the session.
  session_.reset();
}

// The state a user reaches through the first-run guide and the settings,
// made through the application's own commands (pelko-invoke on the profile).
void RecordingWindow::prepare_profile() {
  // The path is kept for start(), which passes the same manifest to the window. A fixture that
  // overrides this method leaves it empty, and start() then omits the option.
  parakeet_manifest_ = pt::place_v3_model(profile_.app_data_dir() / "models", dir_.path());
  const json preferences = {{"save_folder", ""},
                            {"auto_save", true},
                            {"file_format", "mp4"},
                            {"preferred_mic_device", devices_.microphone()},
                            {"preferred_system_device", devices_.system()}};
  // One run carries out all four commands in the order given, the database first. Each later
  // argument is a single string: the command's name, a space and its JSON arguments.
  auto run = invoke(profile_, {"--parakeet-manifest", parakeet_manifest_.string(), "initialize_fresh_database",
                               R"(complete_onboarding {"model": "qwen3.5:2b"})",
                               "api_save_transcript_config " + json{{"provider", "parakeet"}, {"model", pt::kV3}}.dump(),
                               "set_recording_preferences " + json{{"preferences", preferences}}.dump()});
  ASSERT_EQ(run.status, 0) << run.describe();
  // The exit status alone is not taken as proof that each command worked: every one must also have
  // left a reply holding "ok", and the message names the one that did not.
  for (const char* command : {"initialize_fresh_database", "complete_onboarding", "api_save_transcript_config",
                              "set_recording_preferences"}) {
    const json* reply = run.reply(command);
    ASSERT_TRUE(reply != nullptr && reply->contains("ok")) << command << "\n" << run.describe();
  }
}

void RecordingWindow::start() {
  // The old session is let go before another opens on the same profile. If the new start fails,
  // session_ stays empty, and output_tail() and TearDown both allow for that.
  session_.reset();
  WebDriverOptions options;
  options.args = {"--automation"};
  options.binary = binary_;
  if (!parakeet_manifest_.empty()) options.args.insert(options.args.end(), {"--parakeet-manifest", parakeet_manifest_.string()});
  // The fixture's own options come last, after --automation and the manifest.
  options.args.insert(options.args.end(), launch_options_.begin(), launch_options_.end());
  // The profile has a runtime folder of its own: the sound server is named.
  options.env["PULSE_SERVER"] = sound_server();
  // Tells OpenMP threads to sleep rather than spin while they wait, which leaves processor time to
  // the page and the driver.
  options.env["OMP_WAIT_POLICY"] = "passive";
  auto started = WebDriverSession::start(profile_, options);
  ASSERT_TRUE(started) << started.error().long_form();
  session_ = std::move(*started);
  if (take_tour_) return;
  // The product tour offers itself over the sample meeting on a first start;
  // these tests begin where a user who has taken it does. Marked as taken
  // (the mark may not have reached the disk before a kill), then the home page
  // opened afresh if the tour had its chance.
  ASSERT_TRUE(wait_until("return document.readyState === 'complete' && !!window.__PELKO__;"));
  // The script reports whether the mark was there before it set it. On a restart that kept the
  // mark the answer is true and the page stays as it is. Otherwise window.__replaced labels the
  // present page: a newly loaded document has a new window object without that property, so the
  // last wait cannot be satisfied by the old page.
  auto had = session_->execute(
      "const had = localStorage.getItem('pelko.onboardingTourCompleted') === '1';"
      "localStorage.setItem('pelko.onboardingTourCompleted', '1'); window.__replaced = true; return had;");
  ASSERT_TRUE(had) << had.error().long_form();
  if (*had == true) return;
  ASSERT_TRUE(session_->navigate("pelko://localhost/"));
  // Nothing of the page the navigation replaced is looked at again.
  ASSERT_TRUE(wait_until("return !window.__replaced && document.readyState === 'complete' && !!window.__PELKO__;"));
}

// Speech does not resume by itself after the restart: a test that wants it calls keep_speaking()
// again. Elements found earlier belong to the old session and have to be looked up anew.
void RecordingWindow::kill_and_restart(int signal) {
  stop_speaking();
  ASSERT_TRUE(session_);
  auto killed = session_->kill_application(signal);
  ASSERT_TRUE(killed) << killed.error().long_form();
  ASSERT_NO_FATAL_FAILURE(start());
}

void RecordingWindow::say(const std::string& sentence) {
  // The file name comes from the sentence's hash, so a repeated sentence is synthesised once per
  // test and then replayed from dir_. keep_speaking() builds the same name in its thread and
  // relies on this call having made the file.
  const fs::path wav = dir_.file("speech-" + std::to_string(std::hash<std::string>{}(sentence)) + ".wav");
  if (!fs::exists(wav)) {
    // Two things can go wrong: the program could not be run (made is an error) or it ran and
    // reported failure. The check covers both.
    auto made = process::run(process::Command("espeak-ng").args({"-w", wav.string(), sentence}));
    ASSERT_TRUE(made && made->success()) << "espeak-ng did not speak (scripts/setup installs it)";
  }
  // Blocks until paplay exits, so the caller knows the whole sentence has been sent. The sink is
  // named explicitly, so the server's default output plays no part.
  auto played = process::run(
      process::Command("paplay").args({"-d", devices_.microphone_sink(), wav.string()}).env("PULSE_SERVER", sound_server()),
      scaled(std::chrono::seconds(60)));
  ASSERT_TRUE(played && played->success()) << "paplay did not play into " << devices_.microphone_sink();
}

// Returns after the first full playback, with the repeats going on in the background. A running
// speaker is stopped first, because assigning to a std::thread that is still joinable would end
// the process.
void RecordingWindow::keep_speaking(const std::string& sentence) {
  stop_speaking();
  ASSERT_NO_FATAL_FAILURE(say(sentence));  // made once here, where a failure can stop the test
  // Set before the thread exists; otherwise its loop could read false and finish at once.
  speaking_ = true;
  // The sentence is captured by copy, since the caller's string may be a temporary that is gone
  // when this call returns. The fixture is captured by pointer, so the thread must be joined while
  // the fixture is alive.
  speaker_ = std::thread([this, sentence] {
    while (speaking_) {
      // 20 steps of 100 ms make the two seconds of silence. Sleeping in slices lets
      // stop_speaking() end the pause after about 100 ms instead of waiting it out.
      for (int i = 0; i < 20 && speaking_; ++i) std::this_thread::sleep_for(100ms);
      if (!speaking_) break;
      const fs::path wav = dir_.file("speech-" + std::to_string(std::hash<std::string>{}(sentence)) + ".wav");
      (void)process::run(
          process::Command("paplay").args({"-d", devices_.microphone_sink(), wav.string()}).env("PULSE_SERVER",
                                                                                                sound_server()),
          std::chrono::seconds(60));
    }
  });
}

// May be called at any time, also twice or when nobody speaks: joinable() is false for a thread
// never started or already joined. The flag is cleared before the join, or the loop would never
// end. During a playback the join waits for paplay to finish.
void RecordingWindow::stop_speaking() {
  speaking_ = false;
  if (speaker_.joinable()) speaker_.join();
}

Result<WebDriverSession::Element> RecordingWindow::wait_for_role(const std::string& role, const std::string& name,
                                                                 WaitOptions options) {
  // The limit passed in is the unscaled one; scaling happens here, so callers must not scale it
  // themselves.
  options.limit = scaled(options.limit);
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  std::string last = "not found";
  while (true) {
    auto found = pelko().execute(kFindByRole, json::array({role, name}));
    // WebDriver hands a DOM element back as an object with one entry, whose value is the element's
    // reference. When nothing matches, the script returns null, which is not an object, and
    // polling goes on.
    if (found && found->is_object() && !found->empty()) return found->begin().value().get<std::string>();
    // Keeps the latest script error for the timeout message. If every script ran and merely found
    // nothing, the message says "not found".
    if (!found) last = found.error().long_form();
    // Checked after the look, so even a limit of zero gets one try.
    if (std::chrono::steady_clock::now() > deadline) {
      return failf(ErrorKind::Timeout, "no {} named \"{}\" within {} ms ({})", role, name, options.limit.count(), last);
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Looks once without waiting. A script that fails counts as absent, so false does not prove that
// the page was readable.
bool RecordingWindow::has_role(const std::string& role, const std::string& name) {
  auto found = pelko().execute(kFindByRole, json::array({role, name}));
  return found && found->is_object() && !found->empty();
}

::testing::AssertionResult RecordingWindow::click_role(const std::string& role, const std::string& name,
                                                       WaitOptions options) {
  // An element drawn again between finding and clicking it (a list that
  // reloaded) is found again, as a person clicks what is there now.
  for (int attempt = 1;; ++attempt) {
    // Each attempt waits with the full limit again, so an element that keeps being redrawn can
    // take up to three limits.
    auto element = wait_for_role(role, name, options);
    if (!element) return ::testing::AssertionFailure() << element.error().long_form() << "\n" << output_tail();
    auto clicked = pelko().click(*element);
    if (clicked) return ::testing::AssertionSuccess();
    // Only a stale reference is worth another try, and only twice: the third one, or any other
    // error, fails straight away with the driver's text.
    if (attempt < 3 && clicked.error().long_form().find("stale element") != std::string::npos) continue;
    return ::testing::AssertionFailure() << "click on " << role << " \"" << name << "\": " << clicked.error().long_form();
  }
}

void RecordingWindow::choose(const std::string& list, const std::string& option) {
  auto box = wait_for_role("combobox", list);
  ASSERT_TRUE(box) << box.error().long_form() << "\n" << output_tail();
  // A list that is already open is not clicked, as a second click could close it again. A missing
  // attribute or a failed read counts as closed.
  auto expanded = pelko().attribute(*box, "aria-expanded");
  if (!expanded || *expanded != "true") {
    // A list chosen from a moment ago is still closing: until it is gone the
    // page takes no pointer input, and a click on the next list is lost.
    ASSERT_TRUE(wait_until(std::string("return !document.querySelector('[role=listbox]') && "
                                       "getComputedStyle(document.body).pointerEvents !== 'none' && ") +
                           kPageSettled + ";"));
    auto clicked = pelko().click(*box);
    ASSERT_TRUE(clicked) << clicked.error().long_form();
  }
  // Waiting here, before click_role() does its own search, is what allows a picture of the page
  // while the entry is missing.
  if (!wait_for_role("option", option)) {
    shoot("choose-failed");
    FAIL() << "the list \"" << list << "\" never offered \"" << option << "\"\n" << output_tail();
  }
  ASSERT_TRUE(click_role("option", option));
}

::testing::AssertionResult RecordingWindow::wait_until(const std::string& condition, std::chrono::milliseconds limit) {
  limit = scaled(limit);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The condition becomes the body of a function, so it needs its own return: without one the
    // value is undefined, which counts as false until the limit. A rejected promise also counts as
    // false. A script that fails leaves an error in r; it is polled again too, and the error
    // appears in the final message if it was the last result.
    auto r = pelko().execute_async("const done = arguments[arguments.length - 1];"
                                   "Promise.resolve((() => {" + condition + "})())"
                                   "  .then((v) => done(Boolean(v)), () => done(false));");
    if (r && *r == true) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "never held within " << limit.count() << " ms: " << condition
                                           << (r ? "" : "\n" + r.error().long_form()) << "\n" << output_tail();
    }
    std::this_thread::sleep_for(100ms);
  }
}

::testing::AssertionResult RecordingWindow::confirm_native_dialog(const std::string& title,
                                                                  std::chrono::milliseconds limit) {
  limit = scaled(limit);
  auto x = e2e::XDisplay::open();
  if (!x) return ::testing::AssertionFailure() << "no X display";
  // WebDriver sees only the page, so the dialog is looked for among the X11 windows of the
  // application's process.
  const auto pid = pelko().application_pid();
  if (!pid) return ::testing::AssertionFailure() << "the application does not run\n" << output_tail();
  // Searches afresh at each call, so the same function tells when the dialog has appeared and when
  // it has gone. The title must match exactly, and a window that exists but is not on view does
  // not count.
  const auto find = [&]() -> std::optional<unsigned long> {
    for (auto w : x->dialogs_of(*pid)) {
      if (x->is_viewable(w) && x->title_of(w) == title) return w;
    }
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<unsigned long> dialog;
  // The assignment keeps the window found, which the key presses below are sent to.
  while (!(dialog = find())) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "no dialog \"" << title << "\" within " << limit.count() << " ms\n"
                                           << output_tail();
    }
    std::this_thread::sleep_for(100ms);
  }
  // A key pressed before the dialog takes input is lost: press again until it goes.
  while (find()) {
    if (!x->press_return_in(*dialog)) return ::testing::AssertionFailure() << "the display has no XTest";
    // Up to 20 steps of 100 ms: a dialog that is slow to close gets two seconds before Return is
    // pressed again.
    for (int i = 0; i < 20 && find(); ++i) std::this_thread::sleep_for(100ms);
    // The same deadline covers both phases. With 60 s, a dialog that appears after 58 s has about
    // two left to go away, though it gets at least one key press.
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "the dialog \"" << title << "\" stayed after Return";
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RecordingWindow::click_to_open(const std::string& role, const std::string& name,
                                                          const std::string& opens_role,
                                                          const std::string& opens_name) {
  // Every click the page receives is noted, with whether it landed on the
  // element clicked, so that a click that opened nothing tells where it went.
  // A control that moved between being found and being clicked (the bar
  // around it laid out again) is clicked again where it is now, as a person
  // whose pointer missed it does.
  for (int attempt = 1;; ++attempt) {
    // The reference found here is handed back to the page under WebDriver's element key, so the
    // script receives the DOM node itself. Its listeners sit on the document in the capture phase
    // and note an event before the target's own handlers can stop it. Each attempt removes the
    // earlier listeners and empties the notes, so only the latest click is judged.
    auto element = wait_for_role(role, name, {.limit = 60s});
    if (!element) return ::testing::AssertionFailure() << element.error().long_form() << "\n" << output_tail();
    (void)pelko().execute(
        "const target = arguments[0]; window.__clicks = [];"
        "if (window.__clickNoter) document.removeEventListener('click', window.__clickNoter, true);"
        "if (window.__clickNoter) document.removeEventListener('pointerdown', window.__clickNoter, true);"
        "window.__clickNoter = (e) => window.__clicks.push({hit: target.contains(e.target), at: e.type + ' ' + "
        "(e.target.outerHTML || '').slice(0, 120) + ' @' + e.clientX + ',' + e.clientY});"
        "document.addEventListener('pointerdown', window.__clickNoter, true);"
        "document.addEventListener('click', window.__clickNoter, true); return null;",
        json::array({json{{"element-6066-11e4-a52e-4f735466cecf", *element}}}));
    auto clicked = pelko().click(*element);
    if (!clicked && attempt < 3 && clicked.error().long_form().find("stale element") != std::string::npos) continue;
    if (!clicked) return ::testing::AssertionFailure() << "click on " << role << " \"" << name << "\": "
                                                       << clicked.error().long_form();
    // Waits for any pointer event at all, on the element or elsewhere. A timeout here is no
    // failure; it only chooses the wording of the message below.
    const bool landed = static_cast<bool>(wait_until("return window.__clicks.length > 0;", 10s));
    auto hit = pelko().execute("return window.__clicks.some((c) => c.hit);");
    // What the click opens may already be there (a menu opens as the button
    // is pressed, and the click then goes to what covers the page).
    if ((hit && *hit == true) || attempt == 3 || has_role(opens_role, opens_name)) break;
    std::cout << "the click on " << role << " \"" << name << "\" " << (landed ? "missed it" : "reached no element")
              << "; clicking again\n";
  }
  if (wait_for_role(opens_role, opens_name, {.limit = 60s})) return ::testing::AssertionSuccess();
  // The report lists the events noted, whether the page had the focus, and the place and size of
  // each element whose aria-label is the name. Dumping the name as JSON puts it in quotes for the
  // selector.
  auto seen = pelko().execute(
      "return JSON.stringify({clicks: window.__clicks, focus: document.hasFocus(), now: [...document.querySelectorAll("
      "'[aria-label=" + json(name).dump() + "]')].map((e) => { const r = e.getBoundingClientRect(); "
      "return e.tagName + ' ' + Math.round(r.x) + ',' + Math.round(r.y) + ' ' + Math.round(r.width) + 'x' + "
      "Math.round(r.height); })});");
  return ::testing::AssertionFailure() << "a click on " << role << " \"" << name << "\" opened no " << opens_role
                                       << " named \"" << opens_name << "\"; the page saw: "
                                       << (seen ? seen->dump() : seen.error().long_form()) << "\n" << output_tail();
}

// Each step needs the one before it: the reminder must be open to be confirmed, and the native
// dialog is awaited after that. The "Stop recording" button is the sign that recording runs. A
// failed step returns from here only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void RecordingWindow::start_recording(const std::string& screenshot_prefix) {
  ASSERT_TRUE(click_to_open("button", "Start recording", "dialog", "Before you record"));
  shoot(screenshot_prefix + "consent-reminder");
  ASSERT_TRUE(click_role("button", "I confirm participants are informed — start recording"));
  ASSERT_TRUE(confirm_native_dialog("Confirm recording permission"));
  ASSERT_TRUE(wait_for_role("button", "Stop recording", {.limit = 60s})) << output_tail();
}

// A second picture of the same name in the same folder replaces the first, which is why
// start_recording() takes a prefix.
void RecordingWindow::shoot(const std::string& name) {
  auto png = pelko().screenshot_png();
  ASSERT_TRUE(png) << png.error().long_form();
  const fs::path file = screens_dir(screens_folder_) / (name + ".png");
  std::ofstream(file, std::ios::binary) << *png;
  std::cout << "screenshot: " << file.string() << "\n";
}

json RecordingWindow::call(const std::string& command, const json& args) {
  // A command that returns nothing yields undefined, which JSON cannot carry; turning it into null
  // keeps "value" in every successful reply.
  auto r = pelko().execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__PELKO__.invoke(arguments[0], arguments[1]).then("
      "  (value) => done({ ok: true, value: value === undefined ? null : value }),"
      "  (error) => done({ ok: false, error: String(error) }));",
      json::array({command, args}));
  // A failure of the driver takes the same form as a refused command, so callers need to look only
  // at "ok".
  if (!r) return {{"ok", false}, {"error", r.error().long_form()}};
  return *r;
}

// Usable in any failure message, even before a session exists, when it is empty. Of 7000 bytes of
// output the first 1000 are dropped and "…" marks the cut; up to 6000 are returned whole.
std::string RecordingWindow::output_tail() const {
  if (!session_) return "";
  const std::string all = session_->driver_output();
  constexpr std::size_t kTail = 6000;
  return all.size() <= kTail ? all : "…" + all.substr(all.size() - kTail);
}

}  // namespace pelko::test
