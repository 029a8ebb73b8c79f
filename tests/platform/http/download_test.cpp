// A body fetched straight into a file: fresh and resumed transfers, answers
// outside 2xx that leave the file alone, and the ways a transfer ends early.

#include "platform/http/download.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace pelko::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::TempDir;

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, so a missing file shows up as a failed comparison in the caller.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Opening truncates what was there, and the temporary stream closes at the end of the statement,
  // so the bytes are in the file before the caller goes on.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string body_of(std::size_t n) {
  std::string s(n, '\0');
  // The letters repeat every 26 bytes, which makes a piece written at the wrong offset visible:
  // index 1000 holds 'm' (1000 % 26 is 12), so a resumed body that began again at 'a' would not
  // match.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

FileDownload download_of(const std::string& url, const std::filesystem::path& file) {
  FileDownload d;
  d.request = Request::get(url);
  d.file = file;
  d.write_buffer = 1000;  // smaller than the bodies, so buffered and direct writes both run
  return d;
}

TEST(HttpDownload, WritesTheWholeBodyPrivatelyAndReportsEachPiece) {
  const std::string body = body_of(5000);
  HttpServer srv;
  srv.server().Get("/model", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  TempDir dir;

  std::vector<DownloadResponse> heads;
  std::vector<std::uint64_t> counts;
  // Both callbacks return true to let the transfer go on; false would cancel it.
  auto out = download_to_file(Client(), download_of(srv.url("/model"), dir.file("m.part")),
                              {.on_response = [&](const DownloadResponse& r) { heads.push_back(r); return true; },
                               .on_chunk = [&](std::uint64_t n) { counts.push_back(n); return true; }});
  ASSERT_TRUE(out) << out.error().error;
  EXPECT_EQ(out->response.status, 200);
  EXPECT_EQ(out->response.content_length, 5000u);
  EXPECT_FALSE(out->response.appending);
  EXPECT_EQ(out->bytes_written, 5000u);
  EXPECT_EQ(read_file(dir.file("m.part")), body);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("m.part").c_str(), &st), 0);
  // Only the owner may read or write the file. The mask drops the file type bits that st_mode also
  // holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(heads.size(), 1u);
  ASSERT_FALSE(counts.empty());
  // on_chunk is given the running total, not the size of the piece: the counts never fall, and the
  // last one equals the whole body.
  EXPECT_EQ(counts.back(), 5000u);
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));

  // A second run replaces what the first left, however long it was.
  write_file(dir.file("m.part"), body + body);
  // The file holds 10,000 bytes at this point; if it were not truncated, the last 5,000 would
  // remain behind the new body.
  ASSERT_TRUE(download_to_file(Client(), download_of(srv.url("/model"), dir.file("m.part"))));
  EXPECT_EQ(read_file(dir.file("m.part")), body);
}

TEST(HttpDownload, ResumedTransferAppendsOnPartialContentAndStartsOverOnFullContent) {
  const std::string body = body_of(3000);
  struct Case {
    const char* name;
    bool server_honours_range;
    int status;
    bool appending;
  };
  for (const Case& c : {Case{"range honoured", true, 206, true}, Case{"range ignored", false, 200, false}}) {
    SCOPED_TRACE(c.name);
    // Filled in by the handler and read once the download has returned. It is declared before the
    // server because the handler refers to it.
    std::string range_seen;
    HttpServer srv;
    srv.server().Get("/model", [&](const httplib::Request& req, httplib::Response& res) {
      range_seen = req.get_header_value("Range");
      if (c.server_honours_range) {
        res.set_content(body, "application/octet-stream");  // the server cuts the range itself
      } else {
        res.status = 200;  // a streamed body it does not cut, under a status it does not change
        srv.stream(res, {body}, 0ms, "application/octet-stream");
      }
    });
    TempDir dir;
    // The first 1000 of 3000 bytes are already there. When the range is honoured, the other 2000
    // are appended; when it is ignored, all 3000 arrive and the file must start over, or it would
    // end up 4000 bytes long.
    write_file(dir.file("m.part"), body.substr(0, 1000));
    FileDownload d = download_of(srv.url("/model"), dir.file("m.part"));
    d.resume_from = 1000;
    auto out = download_to_file(Client(), d);
    ASSERT_TRUE(out) << out.error().error;
    // Range offsets count from zero, so with 1000 bytes held the next one wanted is number 1000.
    // The open end asks for everything after it.
    EXPECT_EQ(range_seen, "bytes=1000-");
    EXPECT_EQ(out->response.status, c.status);
    EXPECT_EQ(out->response.appending, c.appending);
    // A start is reported only for a partial answer; a full one leaves it empty.
    EXPECT_EQ(out->response.range_start, c.appending ? std::optional<std::uint64_t>(1000) : std::nullopt);
    // Comparing inside EXPECT_TRUE keeps two 3000-byte strings out of the failure message.
    EXPECT_TRUE(read_file(dir.file("m.part")) == body) << "the file is not the whole body";
  }
}

TEST(HttpDownload, AnswerOutsideTwoHundredsLeavesTheFileAlone) {
  for (int status : {404, 416, 500}) {
    SCOPED_TRACE(status);
    HttpServer srv;
    srv.server().Get("/model", [&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // The error body is a hundred times the write buffer, so writing it by mistake would reach
      // the file and not just sit in memory.
      res.set_content(body_of(100000), "text/plain");
    });
    TempDir dir;
    // Absent file: not created. Existing file: not changed.
    auto absent = download_to_file(Client(), download_of(srv.url("/model"), dir.file("new.part")));
    // As with the plain client, an error status is no failure: the result holds and the caller
    // reads the status from it.
    ASSERT_TRUE(absent) << absent.error().error;
    EXPECT_EQ(absent->response.status, status);
    EXPECT_EQ(absent->bytes_written, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.part")));

    write_file(dir.file("old.part"), "kept");
    FileDownload d = download_of(srv.url("/model"), dir.file("old.part"));
    // Matches the four bytes of "kept", so this is a true resume, the case in which a 416 would be
    // met in practice.
    d.resume_from = 4;
    auto existing = download_to_file(Client(), d);
    ASSERT_TRUE(existing);
    EXPECT_EQ(read_file(dir.file("old.part")), "kept");
  }
}

TEST(HttpDownload, EachWayOfEndingEarlyNamesItsStage) {
  TempDir dir;
  HttpServer srv;
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // The headers do arrive, which is why the cases using this route end in the Body stage and not
    // in Request.
    srv.hang_after_headers(res, "application/octet-stream");
  });
  srv.server().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    // The pieces are 11 and 12 bytes with no length announced. Under a limit of 15 the first
    // passes and the second makes 23, so the limit is met only in the Body stage.
    srv.stream(res, {"first piece", "second piece"}, 200ms);
  });
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    // The length of 10,000 is announced in the headers, so a limit of 5000 can refuse the answer
    // before any of the body is taken: stage Request.
    res.set_content(body_of(10000), "application/octet-stream");
  });
  srv.server().Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
    srv.stream(res, std::vector<std::string>(100, "x"), 50ms);  // about 20 bytes a second for 5 s
  });

  struct Case {
    const char* name;
    std::string path;
    // Changes the download before it starts and may tie it to the loop's stop source. It may be
    // empty, so the loop tests it before calling.
    std::function<void(FileDownload&, std::stop_source&)> setup;
    DownloadCallbacks callbacks;
    DownloadStage stage;
    ErrorKind kind;
  };
  // The kind tells the causes apart: a silent server gives Timeout, a stop by the caller
  // Cancelled, a body over the limit InvalidData. A body that is merely too slow gives Io: "/drip"
  // brings about 8 bytes in 400 ms where the minimum rate asks for 400.
  const std::vector<Case> cases = {
      {"stall limit", "/slow", [](FileDownload& d, std::stop_source&) { d.request.timeouts.stall = 300ms; }, {},
       DownloadStage::Body, ErrorKind::Timeout},
      {"stop token while waiting for data", "/slow",
       [](FileDownload& d, std::stop_source& s) {
         d.request.stop = s.get_token();
         // The thread holds its own copy of the stop source. Copies share one stop state and keep
         // it alive, so the detached thread does not depend on the loop's variable still existing.
         std::thread([s]() mutable {
           std::this_thread::sleep_for(200ms);
           s.request_stop();
         }).detach();
       },
       {}, DownloadStage::Body, ErrorKind::Cancelled},
      {"on_chunk says stop", "/trickle", {}, {.on_chunk = [](std::uint64_t) { return false; }}, DownloadStage::Body,
       ErrorKind::Cancelled},
      {"on_response says stop", "/big", {}, {.on_response = [](const DownloadResponse&) { return false; }},
       DownloadStage::Request, ErrorKind::Cancelled},
      {"declared length past the limit", "/big",
       [](FileDownload& d, std::stop_source&) { d.request.max_response_bytes = 5000; }, {}, DownloadStage::Request,
       ErrorKind::InvalidData},
      {"streamed body past the limit", "/trickle",
       [](FileDownload& d, std::stop_source&) { d.request.max_response_bytes = 15; }, {}, DownloadStage::Body,
       ErrorKind::InvalidData},
      {"a body below the minimum rate", "/drip",
       [](FileDownload& d, std::stop_source&) { d.min_rate = {.bytes_per_second = 1000, .over = 400ms}; }, {},
       DownloadStage::Body, ErrorKind::Io},
      {"no server", "", {}, {}, DownloadStage::Request, ErrorKind::Unavailable},
      {"file cannot be created", "/big",
       [&](FileDownload& d, std::stop_source&) { d.file = dir.file("missing-folder") / "m.part"; }, {},
       DownloadStage::Open, ErrorKind::Io},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty path stands for no server at all: nothing is expected to listen on port 1, so the
    // connection is refused.
    std::string url = c.path.empty() ? "http://127.0.0.1:1/none" : srv.url(c.path);
    // All cases share one file name. None of them resumes, so what an earlier case left there has
    // no bearing on the next.
    FileDownload d = download_of(url, dir.file("m.part"));
    std::stop_source stop;
    if (c.setup) c.setup(d, stop);
    // "/slow" answers nothing until the server stops: only the case's own way of ending returns.
    auto out = download_to_file(Client(), d, c.callbacks);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stage, c.stage) << out.error().error;
    EXPECT_EQ(out.error().error.kind(), c.kind) << out.error().error;
  }
}

TEST(HttpDownload, ResumingIntoAFileThatIsGoneFailsRatherThanStartingAHoleyFile) {
  HttpServer srv;
  srv.server().Get("/model", [&](const httplib::Request&, httplib::Response& res) {
    // The server answers as if it were continuing from byte 10, but the file is gone. Writing
    // "rest" at that offset would leave ten bytes that were never received.
    res.status = 206;
    srv.stream(res, {"rest"}, 0ms, "application/octet-stream");
  });
  TempDir dir;
  FileDownload d = download_of(srv.url("/model"), dir.file("gone.part"));
  d.resume_from = 10;
  auto out = download_to_file(Client(), d);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().stage, DownloadStage::Open);
  // The failed open must not leave an empty file behind either, since a later run could take it
  // for a started download.
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone.part")));
}

TEST(HttpStatusText, CodeWithItsReasonPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(200), "200 OK");
  // A code without a known phrase still gives its number, followed by a placeholder.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace pelko::http
