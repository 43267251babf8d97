// The installed launcher's own update under wine, killed in every gap
// between two of its steps: the real window program, started by the starter
// as a shortcut starts it, does the update, and the wineserver's answer to
// one system call of a step is held back (strace on the server with an
// injected delay, before the call runs or after it has run) while the whole
// process tree of that start is killed. After each such kill the starter
// starts a complete program, the old one until the switch and the new one
// from then on, and that program's own update finishes what was left.
//
// Under wine the server does every operation of the switch that names a
// file: it creates and opens files (naming them through drive Z:, as
// "$WINEPREFIX/dosdevices/z:/tmp/..."), renames them (the source by its real
// name, the target through drive Z:), deletes them and closes them (by
// descriptor). Writing and flushing are done by the program itself on the
// descriptor it was handed; a kill cannot tell a flushed file from one still
// in the page cache anyway (only a power cut could), so the flushes are held
// at the server's calls on either side of them all: the end of the new
// folder's run before the first, the making of current.new after the last.
// (A gap between two flushes has no call of its own: the run opens the same
// files by name before, for their verified state and as seeds.) The registry
// lives in the server's memory: the gap after DisplayVersion is held at the
// first call of the clean-up that follows it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/launcher_screen.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"
#include "support/x11.h"
#include "updater/settings.h"
#include "wine_support.h"

namespace orvanta::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kStrace = "/usr/bin/strace";
const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvantaLauncher";

//-----------------------------------------------------------------------------
// Processes under /proc
//-----------------------------------------------------------------------------

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The wineserver of the test run's prefix: the process whose working folder
// is the prefix's server folder, named after the prefix's device and inode.
std::optional<int> wineserver_pid() {
  const char* prefix = std::getenv("WINEPREFIX");
  struct stat st {};
  if (prefix == nullptr || ::stat(prefix, &st) != 0) return std::nullopt;
  char name[64];
  std::snprintf(name, sizeof name, "server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "cwd", ec).filename() == name &&
        first_line(e.path() / "comm").starts_with("wineserver")) {
      return std::stoi(e.path().filename().string());
    }
  }
  return std::nullopt;
}

bool traced(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("TracerPid:")) return std::stoi(line.substr(10)) != 0;
  }
  return false;
}

// The processes of process group `group` that are still alive (not zombies),
// with their command lines (a wine process shows its Windows command line).
std::vector<std::pair<int, std::string>> group_members(int group) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = first_line(e.path() / "stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp != group || state == 'Z') continue;
    // A process may go while it is looked at: then its line is empty.
    std::string cmdline = first_line(e.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out.emplace_back(std::stoi(name), cmdline);
  }
  return out;
}

// Kills the process tree of a start, as End task or a crash would end it:
// every process of its group but those of wine itself (a desktop that the
// first window of the prefix brought up), and waits until they are gone.
void kill_tree(int group) {
  std::vector<int> killed;
  for (const auto& [pid, cmdline] : group_members(group)) {
    if (cmdline.starts_with("C:\\windows\\")) continue;
    ::kill(pid, SIGKILL);
    killed.push_back(pid);
  }
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& [pid, cmdline] : group_members(group)) {
          if (std::find(killed.begin(), killed.end(), pid) != killed.end()) return false;
        }
        return true;
      },
      60s));
}

// A start of the launcher whose whole process tree ends with it, however
// the test ends: a window left open would take every later start for a
// second one.
class Start {
 public:
  explicit Start(const ProcessOptions& options) : process_(options) {}
  ~Start() { kill_tree(process_.pid()); }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;
  Process& process() { return process_; }

 private:
  Process process_;
};

// The version folder whose window program runs in process group `group`
// (the folder of the program file that a process there has mapped).
std::string running_version(int group, const fs::path& versions) {
  const std::string prefix = versions.string() + "/";
  for (const auto& [pid, cmdline] : group_members(group)) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
      const std::size_t at = line.find(prefix);
      if (at == std::string::npos || !line.ends_with("/Orvanta Launcher.exe")) continue;
      const std::string rest = line.substr(at + prefix.size());
      return rest.substr(0, rest.find('/'));
    }
  }
  return "none";
}

//-----------------------------------------------------------------------------
// One system call of the wineserver, held
//-----------------------------------------------------------------------------

// strace attached to the wineserver, holding the first call of `syscall`
// that names one of `paths`, after it has run or before it runs (then it
// never does), until this object goes: strace then detaches and the server
// goes on.
class ServerHold {
 public:
  ServerHold(int server, const std::string& syscall, bool after, const std::vector<std::string>& paths,
             const fs::path& trace)
      : server_(server), syscall_(syscall), after_(after), trace_(trace) {
    ProcessOptions o;
    // Held before it runs, the call also fails: the server would otherwise
    // carry out the request of a program already killed, as if the kill had
    // come after it. (strace skips the call and detaches before it sets the
    // error, so the server sees ENOSYS and says on its standard error that
    // it "can't map" it, answering a program that is gone.)
    const std::string hold = after ? "delay_exit=300000000" : "delay_enter=300000000:error=EIO";
    o.argv = {kStrace, "-p", std::to_string(server), "-o", trace.string()};
    for (const std::string& e :
         {"trace=" + syscall, std::string("signal=none"), "inject=" + syscall + ":" + hold + ":when=1"}) {
      o.argv.insert(o.argv.end(), {"-e", e});
    }
    for (const std::string& p : paths) o.argv.insert(o.argv.end(), {"-P", p});
    o.stderr_file = trace.string() + ".err";
    strace_.emplace(o);
    attached_ = eventually([&] { return traced(server_) || !strace_->running(); }, 30s) && strace_->running();
  }
  ~ServerHold() {
    strace_->signal(SIGINT);
    strace_->wait_for(60s);
    EXPECT_TRUE(eventually([&] { return !traced(server_); }, 60s)) << "the wineserver stays traced";
  }
  ServerHold(const ServerHold&) = delete;
  ServerHold& operator=(const ServerHold&) = delete;

  bool attached() const { return attached_; }
  // What strace said when it could not attach.
  std::string error() const { return fs::exists(trace_.string() + ".err") ? read_file(trace_.string() + ".err") : ""; }
  // The call is held now: strace has written its line (after a held exit,
  // with its result and "(DELAYED)"; before a held entry, the call alone).
  bool holding() const {
    if (!fs::exists(trace_)) return false;
    const std::string text = read_file(trace_);
    return after_ ? text.find("(DELAYED)") != std::string::npos : text.starts_with(syscall_ + "(");
  }
  std::string trace() const { return fs::exists(trace_) ? read_file(trace_) : ""; }

 private:
  int server_;
  std::string syscall_;
  bool after_;
  fs::path trace_;
  std::optional<Process> strace_;
  bool attached_ = false;
};

//-----------------------------------------------------------------------------
// The gaps
//-----------------------------------------------------------------------------

// One gap of the switch: the call held (its name, a path below the install
// folder that it names, held before or after it runs), what the install
// folder holds when the update is killed there, and whether the switch has
// happened.
struct Gap {
  const char* name;
  const char* syscall;
  const char* path;
  bool after;
  const char* left;  // as left() tells it; {new} stands for the new version
  bool switched;
};

// The install folder before the update: version {old} current and running,
// an older version {stale} that the clean-up removes, Apps & features naming
// {old}; the release {new} brings the program and resources/readme.txt.
const Gap kGaps[] = {
    {"the new version folder made", "mkdir", "versions/{new}", true,
     "current={old} new: program=- part=- readme=- stale=whole entry={old}", false},
    {"the seed copy of the program begun", "openat", "versions/{new}/Orvanta Launcher.exe", true,
     "current={old} new: program=empty part=- readme=- stale=whole entry={old}", false},
    {"the seed copy of the program made", "close", "versions/{new}/Orvanta Launcher.exe", true,
     "current={old} new: program=old part=- readme=- stale=whole entry={old}", false},
    {"resources/readme.txt placed", "rename", "versions/{new}/resources/readme.part", true,
     "current={old} new: program=old part=- readme=new stale=whole entry={old}", false},
    {"the program's part file begun", "openat", "versions/{new}/Orvanta Launcher.part", true,
     "current={old} new: program=old part=empty readme=new stale=whole entry={old}", false},
    {"the program placed", "rename", "versions/{new}/Orvanta Launcher.part", true,
     "current={old} new: program=new part=- readme=new stale=whole entry={old}", false},
    {"the new folder's run ended", "close", "versions/{new}/.ovr_lock", true,
     "current={old} new: program=new part=- readme=new stale=whole entry={old}", false},
    {"every file flushed", "openat", "versions/current.new", false,
     "current={old} new: program=new part=- readme=new stale=whole entry={old}", false},
    {"current.new made, empty", "openat", "versions/current.new", true,
     "current={old} current.new= new: program=new part=- readme=new stale=whole entry={old}", false},
    {"current.new written", "close", "versions/current.new", true,
     "current={old} current.new={new} new: program=new part=- readme=new stale=whole entry={old}", false},
    {"current.new on the disk, not yet renamed", "rename", "versions/current.new", false,
     "current={old} current.new={new} new: program=new part=- readme=new stale=whole entry={old}", false},
    {"current.new renamed over current", "rename", "versions/current.new", true,
     "current={new} new: program=new part=- readme=new stale=whole entry={old}", true},
    {"DisplayVersion written", "openat", "versions/0.0.1", false,
     "current={new} new: program=new part=- readme=new stale=whole entry={new}", true},
    {"the clean-up begun", "unlink", "versions/0.0.1/data/x.txt", true,
     "current={new} new: program=new part=- readme=new stale=part entry={new}", true},
    {"the clean-up done", "rmdir", "versions/0.0.1", true,
     "current={new} new: program=new part=- readme=new stale=gone entry={new}", true},
};

void PrintTo(const Gap& gap, std::ostream* out) { *out << gap.name; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class WindowsLauncherSwitch : public testing::TestWithParam<Gap> {
 protected:
  void SetUp() override {
    if (!windows_build_present() || !fs::exists(windows_bin() / "starter" / "Orvanta Launcher.exe")) {
      GTEST_SKIP() << "no Windows build (scripts/build-windows)";
    }
    display_ = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    if (display_.empty()) GTEST_SKIP() << "wine's programs need the test command's X display";
    if (!fs::exists(kStrace)) GTEST_SKIP() << "no " << kStrace << " to hold the wineserver (scripts/install-deps)";
    const auto server = wineserver_pid();
    ASSERT_TRUE(server) << "no wineserver of WINEPREFIX (the test command starts one)";
    server_ = *server;
    prefix_ = fs::absolute(std::getenv("WINEPREFIX")).lexically_normal();

    ProcessOptions o;
    o.argv = {ORVANTA_PUBLISH_EXE, "keygen", "--secret-key", (home_ / "release.key").string()};
    ASSERT_EQ(run_command(o, &out_, 30s), 0) << out_;
    public_key_ = out_.substr(0, 64);
    old_version_ = LAUNCHER_VERSION;
    new_version_ = above_built_in(1);
    ASSERT_NE(old_version_, kStale);
    old_ = read_file(windows_bin() / "Orvanta Launcher.exe");
    // The next launcher is this one with bytes after its image (which Windows
    // ignores), built as the next version: a program that runs as the launcher.
    new_ = as_launcher_version(old_ + std::string(4096, '\x5a'), new_version_);
    write_file(home_ / "build" / "Orvanta Launcher.exe", new_);
    write_file(home_ / "build" / "resources" / "readme.txt", "the new launcher");
    o.argv = {ORVANTA_PUBLISH_EXE,
              "release",
              (home_ / "build").string(),
              "--tree",
              nginx_.root().string(),
              "--launcher",
              "--platform",
              "windows",
              "--version",
              new_version_,
              "--released",
              "2024-05-01",
              "--key",
              (home_ / "release.key").string()};
    ASSERT_EQ(run_command(o, &out_, 30s), 0) << out_;

    // The install folder as Setup and an earlier update leave it.
    fs::create_directories(root_);
    fs::copy_file(windows_bin() / "starter" / "Orvanta Launcher.exe", root_ / "Orvanta Launcher.exe");
    write_file(versions_ / old_version_ / "Orvanta Launcher.exe", old_);
    write_file(versions_ / kStale / "Orvanta Launcher.exe", "a launcher of long ago");
    write_file(versions_ / kStale / "data" / "x.txt", "its data");
    write_file(versions_ / "current", old_version_);
    // The launcher's entry in Apps & features, as Setup writes it (the key is
    // the product's own: the wine tests run one at a time).
    ASSERT_EQ(reg({"add", kKey, "/v", "InstallLocation", "/d", windows_path(root_), "/f"}), 0) << out_;
    ASSERT_EQ(reg({"add", kKey, "/v", "DisplayVersion", "/d", old_version_, "/f"}), 0) << out_;
  }

  void TearDown() override {
    if (!prefix_.empty()) (void)reg({"delete", kKey, "/f"});
  }

  // `wine reg ARGS...`. Wine's reg ended once in some hundreds of runs with 1
  // and not a word, right after the test before had killed a tree: it is
  // tried three times, and what each try said is kept.
  int reg(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"/usr/bin/wine", "reg"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    std::string said;
    int code = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      code = run_command(o, &out_, 60s);
      if (code == 0) break;
      said += "[reg ended with " + std::to_string(code) + "] " + out_;
    }
    out_ = said + out_;
    return code;
  }

  std::string display_version() {
    if (reg({"query", kKey, "/v", "DisplayVersion"}) != 0) return "none";
    for (const std::string& line : lines_of(out_)) {
      const std::size_t at = line.find("REG_SZ");
      if (at != std::string::npos) return line.substr(line.find_first_not_of(' ', at + 6));
    }
    return "none";
  }

  // A file of the install folder as the wineserver's calls name it: its own
  // name (what the server renames, deletes and closes) and through drive Z:
  // (what the server creates, opens and renames onto).
  std::vector<std::string> server_names(const std::string& below_root) const {
    const fs::path path = root_ / below_root;
    return {path.string(), (prefix_ / "dosdevices").string() + "/z:" + path.string()};
  }

  // The start of the launcher as a shortcut makes it: the starter, with the
  // games' folders of this test (wine sets LOCALAPPDATA itself, so the test
  // helper hands it over) and the test server.
  ProcessOptions start_options() const {
    ProcessOptions o = launcher_command(root_ / "Orvanta Launcher.exe", home_ / "appdata");
    o.set_env = download_env(nginx_.settings(), nginx_.port(), public_key_);
    o.stdout_file = o.stderr_file = home_ / "output.txt";
    return o;
  }

  std::vector<std::string> log() const { return launcher_log(root_ / "Orvanta Launcher.log"); }

  // Starts the launcher, waits for its window and for the end of its own
  // update, closes it and returns the version folder whose program ran.
  std::string start_and_finish() {
    const std::size_t before = log().size();
    Start start(start_options());
    Process& launcher = start.process();
    LauncherWindow window(display_, home_.path());
    if (!window.find(launcher, 120s)) return "no window: " + read_file(home_ / "output.txt");
    const std::string version = running_version(launcher.pid(), versions_);
    EXPECT_TRUE(eventually(
        [&] {
          const auto lines = log();
          return lines.size() > before && lines.back().starts_with("self-update done: ");
        },
        120s))
        << testing::PrintToString(log());
    EXPECT_TRUE(request_window_close(display_, std::stoul(window.id())));
    EXPECT_EQ(launcher.wait_for(60s), 0) << read_file(home_ / "output.txt")
                                         << "still running: " << testing::PrintToString(group_members(launcher.pid()));
    return version;
  }

  // What the install folder holds: the version that "current" and
  // "current.new" name, the new version folder's program ("old" for a seed
  // copy of the running one, "new" for the release's), its part file and
  // readme, whether the older version folder is whole, in part or gone, and
  // Apps & features' version.
  std::string left() {
    const auto text = [](const fs::path& file) { return fs::exists(file) ? read_file(file) : std::string("-"); };
    const auto program = [&](const fs::path& file) -> std::string {
      if (!fs::exists(file)) return "-";
      const std::string bytes = read_file(file);
      if (bytes.empty()) return "empty";
      return bytes == old_ ? "old" : bytes == new_ ? "new" : "other";
    };
    const fs::path next = versions_ / new_version_;
    std::string out = "current=" + text(versions_ / "current");
    if (fs::exists(versions_ / "current.new")) out += " current.new=" + read_file(versions_ / "current.new");
    out += " new: program=" + program(next / "Orvanta Launcher.exe");
    out += " part=" + program(next / "Orvanta Launcher.part");
    out += " readme=" + replaced(text(next / "resources" / "readme.txt"), "the new launcher", "new");
    const fs::path stale = versions_ / kStale;
    out += std::string(" stale=") + (!fs::exists(stale)                     ? "gone"
                                     : fs::exists(stale / "data" / "x.txt") ? "whole"
                                                                            : "part");
    return out + " entry=" + display_version();
  }

  std::string versions_named(const char* text) const {
    return replaced(replaced(text, "{old}", old_version_), "{new}", new_version_);
  }

  static constexpr const char* kStale = "0.0.1";
  std::string display_;
  int server_ = 0;
  fs::path prefix_;
  TempDir home_;
  NginxServer nginx_;
  fs::path root_ = home_ / "Orvanta Launcher";
  fs::path versions_ = root_ / "versions";
  std::string public_key_, old_version_, new_version_, old_, new_, out_;
};

TEST_P(WindowsLauncherSwitch, AKillInTheGapLeavesAProgramThatStartsAndItsUpdateFinishes) {
  const Gap& gap = GetParam();
  {
    ServerHold hold(server_, gap.syscall, gap.after, server_names(versions_named(gap.path)), home_ / "strace.txt");
    if (!hold.attached() && hold.error().find("Operation not permitted") != std::string::npos) {
      GTEST_SKIP() << "no ptrace here (strace cannot attach to the wineserver): " << hold.error();
    }
    ASSERT_TRUE(hold.attached()) << hold.error();
    Start start(start_options());
    Process& launcher = start.process();
    ASSERT_TRUE(eventually([&] { return hold.holding() || !launcher.running(); }, 120s) && hold.holding())
        << "the update went by without the call: " << testing::PrintToString(log()) << hold.trace();
    kill_tree(launcher.pid());
  }
  const std::vector<std::string> killed = log();
  EXPECT_TRUE(killed.empty() || !killed.back().starts_with("self-update done: ")) << "killed after the update's end";
  EXPECT_EQ(left(), versions_named(gap.left));

  // The next start runs the old program until the switch, the new one from
  // then on; either one's update finishes the switch and its clean-up.
  EXPECT_EQ(start_and_finish(), gap.switched ? new_version_ : old_version_);
  ASSERT_FALSE(log().empty());
  EXPECT_EQ(log().back(), "self-update done: ok " + new_version_);
  EXPECT_EQ(left(), versions_named("current={new} new: program=new part=- readme=new stale=gone entry={new}"));
  EXPECT_FALSE(fs::exists(versions_ / "current.new"));
  EXPECT_EQ(fs::exists(versions_ / old_version_), !gap.switched) << "kept only while it runs";
}

INSTANTIATE_TEST_SUITE_P(EveryGap, WindowsLauncherSwitch, testing::ValuesIn(kGaps),
                         [](const testing::TestParamInfo<Gap>& info) {
                           std::string name;
                           bool upper = true;
                           for (const char* c = info.param.name; *c != 0; ++c) {
                             if (*c == '\'') continue;  // "program's": one word
                             if (std::isalnum(static_cast<unsigned char>(*c)) == 0) {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
                             upper = false;
                           }
                           return name;
                         });

}  // namespace
}  // namespace orvanta::test
