/*
 * Publishes releases on a local nginx, runs the updater against them, either in this process or as
 * a separate program, and gathers what the run reported. A fixture test first calls publish, which
 * returns the access log's length, then run, and may hand that length to file_requests to see what
 * the run fetched. Version number, settings and recorded sleeps stay in the fixture between runs,
 * so a second publish and run updates the same install folder.
 */
#include "support/update_fixture.h"

#include <csignal>
#include <cstdio>
#include <variant>

namespace orvanta::test {

using namespace std::chrono_literals;

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  return ReleaseFile::random("x", size, seed).content();
}

// For example 1572864 bytes give "1.5".
std::string mb(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text;
}

ReleaseFile chunked(std::string path, std::string content, bool pack) {
  ReleaseFile f = ReleaseFile::text(std::move(path), std::move(content));
  f.chunk_index = true;
  f.chunker = kTestChunker;
  f.pack = pack;
  return f;
}

std::map<std::string, std::string> settings_env(const Settings& s, const std::filesystem::path& local_app_data) {
  std::map<std::string, std::string> env = {{"LOCALAPPDATA", local_app_data.string()},
                                            {"ORVANTA_DOWNLOAD_BASE_URL", s.download_base_url},
                                            {"ORVANTA_DOWNLOAD_USER", s.download_user},
                                            {"ORVANTA_DOWNLOAD_PASSWORD", s.download_password},
                                            {"ORVANTA_RELEASE_PUBLIC_KEY", s.release_public_key}};
  // Without a CA file the variable is left out rather than set to an empty text.
  if (s.ca_file) env["ORVANTA_CA_FILE"] = *s.ca_file;
  return env;
}

ProcessOptions update_tool(const std::string& program, const NginxServer& server, const ReleaseSigner& signer,
                           const TempDir& dir) {
  ProcessOptions p;
  p.argv = {program, "0"};
  Settings s = server.settings();
  s.release_public_key = signer.public_key_hex();
  p.set_env = settings_env(s, dir.path());
  p.stdout_file = dir / "out.txt";
  p.stderr_file = dir / "err.txt";
  return p;
}

bool kill_when(const ProcessOptions& p, const std::function<bool()>& reached) {
  Process run(p);
  // Also true when the process ended before `reached` held, so true alone does not prove that the
  // run was cut short.
  if (!eventually([&] { return reached() || !run.running(); }, 60s)) return false;
  run.signal(SIGKILL);
  (void)run.wait_for(10s);
  return true;
}

RunEvents drain(EventReceiver& rx, int restarts) {
  RunEvents out;
  UpdateEvent ev;
  // Takes only what is already queued and does not wait, so call it after the run has finished
  // sending.
  while (rx.try_receive(ev) == ReceiveStatus::Item) {
    if (auto* p = std::get_if<event::Progress>(&ev)) {
      // With restarts at 1, the fractions 0.2, 0.6, 0.1, 0.5 pass: the fall to 0.1 uses up the
      // allowance, and another fall would fail the test.
      if (p->fraction < out.last_fraction && restarts > 0) {
        --restarts;
      } else {
        EXPECT_GE(p->fraction, out.last_fraction) << "progress went back";
      }
      out.last_fraction = p->fraction;
    } else if (auto* l = std::get_if<event::Log>(&ev)) {
      out.logs.push_back(l->line);
    } else if (auto* d = std::get_if<event::Done>(&ev); d && !d->outcome) {
      out.error = d->outcome.error();
    }
  }
  return out;
}

UpdateFixture::UpdateFixture() {
  settings_ = nginx_.settings();
  settings_.release_public_key = signer_.public_key_hex();
}

std::size_t UpdateFixture::publish(std::vector<ReleaseFile> files) {
  ReleaseRecipe recipe;
  // Raised before version() is read, so the first release is 1.0.0.
  ++version_;
  recipe.version = version();
  recipe.files = std::move(files);
  release_ = publish_release(nginx_.root(), signer_, recipe);
  return nginx_.access_log().size();
}

RunEvents UpdateFixture::run(const std::function<void(UpdateOptions&)>& adjust, int restarts) {
  auto [tx, rx] = make_channel<UpdateEvent>();
  // The sleep callback records the wait and returns at once, so retries cost the test no time.
  UpdateOptions options{&settings_, kQuick, [this](std::chrono::milliseconds d) { sleeps_.push_back(d); }};
  // A request worth 12.5 KB, not what the index's request took: the tests
  // count requests, and a busy machine would merge ranges they count apart.
  options.request_cost = 1ms;
  // Runs after the defaults are set, so a test can override any of them.
  if (adjust) adjust(options);
  run_update_with(tx, install_, std::nullopt, "/releases", options);
  return drain(rx, restarts);
}

std::vector<AccessLogEntry> UpdateFixture::file_requests(std::size_t from, std::size_t count) const {
  // With from 10 and count 2 this asks for 16 entries and returns those from index 14 on, which
  // may be more than 2. The min gives an empty result when the log is shorter than that.
  auto log = nginx_.access_log(from + 4 + count);
  return {log.begin() + static_cast<std::ptrdiff_t>(std::min(log.size(), from + 4)), log.end()};
}

}  // namespace orvanta::test
