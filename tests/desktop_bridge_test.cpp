// The desktop bridge against a real local server and real files, with a
// scripted window in place of the native one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <set>
#include <thread>

#include "kalvon_core/errors.hpp"
#include "kalvon_core/product.hpp"
#include "launcher/desktop_bridge.hpp"
#include "launcher/desktop_state.hpp"
#include "support/awaria_plikow.hpp"
#include "support/e2e.hpp"
#include "support/launcher_home.hpp"
#include "support/surowy_serwer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace shell = kalvon_core::desktop_shell;
namespace product = kalvon_core::product;
namespace web = kalvon_core::web;
namespace fs = std::filesystem;
using kalvon_core::json;
using kalvon_test::AwariaPlikow;
using kalvon_test::ScopedEnv;
using kalvon_test::SurowySerwer;
using kalvon_test::TempDir;
using namespace std::chrono_literals;

namespace {

// Answers the bridge's dialogs from a script and records what it asked.
struct ScriptedWindow : shell::OknoDialogow {
  // Every request the bridge made, in order, so that tests can check each dialog's kind, suggested
  // name, folder, filters and whether it allowed many files.
  std::vector<shell::ProsbaOkna> asked;
  // Answers are handed out one per dialog, front first; once the queue is empty, every further
  // dialog is a cancel.
  std::deque<shell::WynikOkna> answers;
  std::chrono::milliseconds user_thinks{0};  // how long each dialog stays open
  shell::WynikOkna create_file_dialog(const shell::ProsbaOkna& prosba) override {
    asked.push_back(prosba);
    // The sleep holds the caller's thread as a modal dialog would, so anything the bridge started
    // before asking sits idle for this long.
    std::this_thread::sleep_for(user_thinks);
    if (answers.empty()) return std::monostate{};
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// The fixture takes dir and log() from LauncherHome and adds the data folder, a scripted window
// and a bridge pointed at it.
struct Bridge : ::testing::Test, kalvon_test::LauncherHome {
  // ARKADON_DATA points at dir/data, whose output and backups folders are where save_output looks
  // for its files.
  ScopedEnv data_dir{"ARKADON_DATA", (dir / "data").c_str()};
  ScriptedWindow window;
  // The bridge sends its dialogs to the scripted window until a test points _window elsewhere or
  // sets it to null.
  shell::Api api;

  Bridge() {
    // The output and backups folders exist from the start, so save_output tests only need to write
    // their files. Downloads exists so that a save dialog can suggest it.
    fs::create_directories(dir / "data" / "output");
    fs::create_directories(dir / "data" / "backups");
    fs::create_directories(dir / "Downloads");
    api._window = &window;
  }
  // The folder every save dialog is expected to open in, for as long as it exists.
  std::string downloads() const { return (dir / "Downloads").string(); }
  // Every file under the test's folder except the launcher log: what a
  // save left behind.
  std::set<fs::path> files() const {
    // Walks the whole test folder recursively, so a temporary file left anywhere below, beside the
    // chosen one or not, shows up as an extra entry.
    std::set<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file() && e.path().filename() != "Arkadon.log") found.insert(e.path());
    return found;
  }
};

// Binary mode writes the content byte for byte. The temporary stream closes at the end of the
// statement, before anything reads the file.
void write(const fs::path& file, const std::string& content) { std::ofstream(file, std::ios::binary) << content; }

// Files may grow to `limit` bytes for the length of a scope; a write beyond
// fails with EFBIG, as on a disk that fills up half way.
struct FileSizeLimit {
  rlimit before{};
  explicit FileSizeLimit(rlim_t limit) {
    // With SIGXFSZ left at its default, a write past the limit would end the test process; with
    // the signal ignored, the write fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // The old limits are kept so that the destructor restores them, even when a failed assertion
    // leaves the scope early.
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit now = before;
    // Only the soft limit changes and the hard limit stays, so raising the soft limit back in the
    // destructor is allowed.
    now.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &before); }
};

// A server whose "/plik..." routes answer with `disposition` (when not empty)
// and `body`, counting the requests.
struct FileServer {
  // The handler shares this counter through its own copy of the pointer, so the count stays
  // readable here while the server holds the handler.
  std::shared_ptr<int> requests = std::make_shared<int>(0);
  std::unique_ptr<kalvon_test::TestServer> server;
  FileServer(std::string disposition, std::string body, int status = 200, std::string type = "application/pdf") {
    auto app = std::make_shared<web::App>();
    // The handler captures copies of the headers, body, status and type, so it does not depend on
    // the constructor's parameters once they are gone.
    auto handler = [=, count = requests](const web::Request&, web::Response& res) {
      ++*count;
      res.status = status;
      res.content_type = type;
      res.body = body;
      if (!disposition.empty()) res.headers.emplace("Content-Disposition", disposition);
    };
    // The same answer on several paths, so that cases can test how a name is taken from the path
    // when no header gives one.
    for (const char* path : {"/plik", "/api/zgloszenie", "/", "/a/b.pdf/"}) app->add_route({"GET"}, path, handler);
    server = std::make_unique<kalvon_test::TestServer>(app);
    // Points the bridge at this server, so every later save_url in the test fetches from it.
    shell::stan().PORT = server->port();
  }
};

}  // namespace

// Each case pairs a header and a path with the name the dialog must suggest. A well-formed
// filename* wins over filename, and escapes are decoded. A byte that is not valid UTF-8 is
// replaced, and folder parts and outer spaces are dropped. Without a usable header the last part
// of the path is used, ignoring the query and any trailing slash, and "plik" is used when the path
// has no part.
TEST_F(Bridge, save_url_suggests_the_name_the_answer_carries) {
  static const struct {
    const char* disposition;
    const char* href;
    const char* name;
  } cases[] = {
      {"attachment; filename=\"Ulotka_zota.pdf\"; filename*=UTF-8''Ulotka%20%C5%BC%C3%B3%C5%82ta.pdf", "/plik",
       "Ulotka żółta.pdf"},
      {"attachment; filename*=UTF-8''x%C5%82.pdf; filename=\"y.pdf\"", "/plik", "xł.pdf"},
      {"inline; FILENAME* = utf-8''ma%C5%82e.pdf", "/plik", "małe.pdf"},
      {"attachment; filename * =UTF-8''nie.pdf; filename=\"tak.pdf\"", "/plik", "tak.pdf"},
      {"attachment; filename=\"a%20b.pdf\"", "/plik", "a b.pdf"},
      {"attachment; filename=\"  spacje.pdf \"", "/plik", "spacje.pdf"},
      {"attachment; filename*=UTF-8''zle%FF.pdf", "/plik", "zle\xEF\xBF\xBD.pdf"},
      {"attachment; filename=\"..\\\\..\\\\x.pdf\"", "/plik", "x.pdf"},
      {"attachment; filename*=UTF-8''a%2Fb%2F..%2Fc.pdf", "/plik", "c.pdf"},
      {"attachment; filename=\"\"", "/api/zgloszenie?od=1", "zgloszenie"},
      {"", "/api/zgloszenie?od=1/x", "zgloszenie"},
      {"", "/a/b.pdf/", "b.pdf"},
      {"", "/", "plik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    FileServer server(c.disposition, std::string(300 * 1024, 'x'));
    // Cleared for each case, so asked[0] is always the dialog of the current case.
    window.asked.clear();
    // Cancelled: nothing is written and the answer is closed unread.
    EXPECT_EQ(api.save_url(c.href), std::nullopt);
    ASSERT_EQ(window.asked.size(), 1u);
    EXPECT_EQ(window.asked[0].rodzaj, shell::RodzajOkna::SAVE);
    EXPECT_EQ(window.asked[0].nazwa, c.name);
    EXPECT_EQ(window.asked[0].folder, downloads());
  }
}

TEST_F(Bridge, save_url_streams_the_body_to_the_chosen_file) {
  std::string body;
  // Counting numbers separated by commas give a body of just over 3 MiB in which no piece repeats,
  // so a chunk written twice or skipped changes the file.
  for (int i = 0; body.size() < 3 * 1024 * 1024 + 17; ++i) body += std::to_string(i) + ",";
  FileServer server("attachment; filename=\"a.pdf\"", body);
  const std::string chosen = (dir / "wybrany.pdf").string();
  // The dialog answers with two paths; the bridge must save to the first and return it.
  window.answers.push_back(std::vector<std::string>{chosen, "/inny"});
  EXPECT_EQ(api.save_url("/plik"), chosen);
  EXPECT_EQ(kalvon_test::read_text(chosen), body);
}

// The server cuts an answer that makes no progress (here after 0.3 s); a
// user may keep the dialog open much longer than that, and the file that
// was there before is replaced only by a whole new one.
TEST_F(Bridge, save_url_saves_the_whole_file_however_long_the_dialog_stays_open) {
  // Larger than what the sockets' buffers hold while nobody reads.
  std::string body(32 << 20, 'k');
  // A letter every 4096 bytes, cycling from a to z, so a block lost, repeated or swapped breaks
  // the equality checked below.
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i / 4096 % 26);
  auto app = std::make_shared<web::App>();
  // The body is captured by reference; it outlives the server, which is declared after it and
  // therefore destroyed first.
  app->add_route({"GET"}, "/api/kopie/kopia.zip", [&body](const web::Request&, web::Response& res) {
    res.content_type = "application/zip";
    res.headers.emplace("Content-Disposition", "attachment; filename=\"kopia.zip\"");
    res.body = body;
  });
  web::ServerLimits limits;
  // The server gives up on an answer that makes no progress for 300 ms, far less than the 1.5 s
  // the dialog stays open.
  limits.stall_timeout = 300ms;
  kalvon_test::TestServer http(app, 0, limits);
  shell::stan().PORT = http.port();

  const fs::path chosen = dir / "Downloads" / "kopia.zip";
  write(chosen, "stara, cała kopia");
  // The dialog stays open five times longer than the stall timeout, so a save that left the answer
  // unread until then would find it already cut.
  window.user_thinks = 1500ms;
  window.answers.push_back(chosen.string());
  std::optional<std::string> saved;
  EXPECT_NO_THROW(saved = api.save_url("/api/kopie/kopia.zip"));
  EXPECT_EQ(saved, chosen.string());
  // EXPECT_TRUE is used so that a failure prints the file's size instead of 32 MiB of text.
  EXPECT_TRUE(kalvon_test::read_text(chosen) == body) << fs::file_size(chosen);
  // No temporary file may remain beside the replaced one.
  EXPECT_EQ(files(), std::set<fs::path>{chosen});
}

// A copy that fails (an answer cut off half way, a disk that fills up) or
// that the user cancels leaves the file chosen for replacing as it was, and
// nothing beside it.
TEST_F(Bridge, a_failed_or_cancelled_save_url_leaves_the_replaced_file_as_it_was) {
  // Both raw servers start with glowa(4 MiB). cut_off then sends 1 MiB and closes, while whole
  // sends the full 4 MiB.
  SurowySerwer cut_off(SurowySerwer::glowa(4 << 20) + std::string(1 << 20, 'x'), SurowySerwer::Potem::zamknij);
  SurowySerwer whole(SurowySerwer::glowa(4 << 20) + std::string(4 << 20, 'x'), SurowySerwer::Potem::zamknij);
  const fs::path chosen = dir / "Downloads" / "kopia.zip";
  static const struct {
    const char* name;
    bool cut_off;
    bool disk_fills_up;
    bool cancelled;
    const char* message;
  } cases[] = {
      {"answer cut off", true, false, false, "Program nie odpowiada. Spróbuj jeszcze raz za chwilę."},
      {"disk fills up", false, true, false, nullptr},
      {"cancelled", false, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old content is written again for each case, so the check at the end shows whether this
    // case touched it.
    write(chosen, "stara, cała kopia");
    shell::stan().PORT = c.cut_off ? cut_off.port() : whole.port();
    // WynikOkna{} is the cancel answer for the cancelled case; the other cases choose the file to
    // replace.
    window.answers.push_back(c.cancelled ? shell::WynikOkna{} : shell::WynikOkna{chosen.string()});
    std::optional<FileSizeLimit> limit;
    // A cap of 512 KiB, well under the 4 MiB body, so the write fails part way through.
    if (c.disk_fills_up) limit.emplace(512 * 1024);
    try {
      // Only a cancel may return nullopt; any failure must arrive as BladMostu.
      EXPECT_EQ(api.save_url("/api/kopie/kopia.zip"), std::nullopt);
      EXPECT_TRUE(c.cancelled) << "no failure";
    } catch (const shell::BladMostu& e) {
      EXPECT_FALSE(c.cancelled);
      // The full-disk message is not fixed by this test, only that the old file stays as it was.
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    // The cap is lifted before the next case rewrites the chosen file and before later tests run.
    limit.reset();
    EXPECT_EQ(kalvon_test::read_text(chosen), "stara, cała kopia");
    EXPECT_EQ(files(), std::set<fs::path>{chosen});
  }
}

TEST_F(Bridge, save_url_without_downloads_folder_lets_the_toolkit_choose) {
  // With no Downloads folder, the dialog must get an empty folder, which leaves the choice to the
  // toolkit.
  fs::remove(dir / "Downloads");
  FileServer server("", "x");
  // No answer is queued, so the dialog cancels; only the request it received is checked.
  api.save_url("/plik");
  ASSERT_EQ(window.asked.size(), 1u);
  EXPECT_EQ(window.asked[0].folder, "");
}

// A string detail from a JSON body is shown as it is, even when it carries an error id. A body
// that is empty, not JSON, blank, not a string or not an object gives the general sentence.
TEST_F(Bridge, save_url_tells_the_servers_failure_in_polish) {
  static const struct {
    int status;
    const char* body;
    const char* message;
  } cases[] = {
      {422, R"({"detail": "Nie ma takiego pliku wynikowego."})", "Nie ma takiego pliku wynikowego."},
      {500, R"({"detail": "Coś poszło nie tak.\n\nznak: 1234abcd", "error_id": "1234abcd"})",
       "Coś poszło nie tak.\n\nznak: 1234abcd"},
      {500, "", "Nie udało się przygotować pliku. Spróbuj jeszcze raz."},
      {502, "<html>Bad gateway</html>", "Nie udało się przygotować pliku. Spróbuj jeszcze raz."},
      {404, R"({"detail": "   "})", "Nie udało się przygotować pliku. Spróbuj jeszcze raz."},
      {404, R"({"detail": ["lista"]})", "Nie udało się przygotować pliku. Spróbuj jeszcze raz."},
      {400, R"(["detail"])", "Nie udało się przygotować pliku. Spróbuj jeszcze raz."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FileServer server("", c.body, c.status, "application/json");
    try {
      api.save_url("/plik");
      ADD_FAILURE() << "no failure";
    } catch (const shell::BladMostu& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Every case fails before any dialog opens: the server's error is known before the user is asked
  // where to save.
  EXPECT_TRUE(window.asked.empty());
}

TEST_F(Bridge, save_url_without_a_server) {
  // A port with nothing listening, so the connection itself fails.
  shell::stan().PORT = kalvon_test::free_port();
  try {
    api.save_url("/plik");
    ADD_FAILURE() << "no failure";
  } catch (const shell::BladMostu& e) {
    EXPECT_STREQ(e.what(), "Program nie odpowiada. Spróbuj jeszcze raz za chwilę.");
  }
}

TEST_F(Bridge, save_url_fetches_only_paths_of_the_own_server) {
  FileServer server("", "x");
  // An absolute URL, a protocol-relative address, a relative path and values that are not strings
  // are all turned down without a request.
  for (const json& href : {json("http://127.0.0.1/plik"), json("//evil.example/plik"), json("plik"), json(5),
                           json(nullptr), json::array({"/plik"})})
    EXPECT_EQ(api.save_url(href), std::nullopt) << href.dump();
  // Without a window even a valid path gives nothing, and the request count below shows that no
  // fetch was made before the window was missed.
  api._window = nullptr;
  EXPECT_EQ(api.save_url("/plik"), std::nullopt);
  EXPECT_EQ(*server.requests, 0);
  EXPECT_TRUE(window.asked.empty());
}

TEST_F(Bridge, save_url_to_a_place_that_cannot_be_written) {
  FileServer server("attachment; filename=\"a.pdf\"", std::string(100000, 'x'));
  // Returns the message of the BladMostu the save throws, or "no failure" when the save returns.
  const auto failure = [&](const std::string& chosen) {
    window.answers.push_back(chosen);
    try {
      api.save_url("/plik");
    } catch (const shell::BladMostu& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(failure((dir / "brak" / "wynik.pdf").string()),
            "Nie udało się zapisać pliku „wynik.pdf”. Wybierz inne miejsce.");
  // The missing folder must not be created just to make the save work.
  EXPECT_FALSE(fs::exists(dir / "brak"));
  // A full disk gets the plain advice.
  const fs::filesystem_error full("write", dir / "pelny" / "wynik.pdf", std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(shell::_blad_zapisu(full, (dir / "pelny" / "wynik.pdf").string()),
            "Na dysku zabrakło miejsca (" + (dir / "pelny").string() +
                "). Zwolnij miejsce — np. usuń stare pliki wynikowe albo kopie zapasowe — i wykonaj operację "
                "jeszcze raz. Ponowienie bez tego nic nie da.");
}

// The body goes to the file piece by piece: a 64 MiB download leaves the
// process's peak memory where it was. The server runs in a child process,
// so that only the bridge's side is measured.
TEST_F(Bridge, save_url_never_holds_the_body_in_memory) {
  // The child process serves the file from disk through a mounted folder, which keeps the server's
  // memory out of this process's measure.
  const fs::path served = dir / "serwowane";
  fs::create_directories(served);
  {
    std::ofstream big(served / "duzy.bin", std::ios::binary);
    const std::string block(1 << 20, 'k');
    for (int i = 0; i < 64; ++i) big << block;
  }
  // The child sends the port it bound through the pipe. The parent reads it before any request, so
  // it never connects before the server listens.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child only serves. _exit ends it without running the destructors and exit handlers of the
  // state it copied from the parent.
  if (child == 0) {
    auto app = std::make_shared<web::App>();
    app->mount("/", served);
    web::HttpServer http(app, false);
    // Port 0 asks the system for a free port, and bind returns the one it got.
    const int port = http.bind("127.0.0.1", 0);
    (void)!::write(ready[1], &port, sizeof port);
    http.serve();
    _exit(0);
  }
  int port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  shell::stan().PORT = port;

  // On Linux ru_maxrss is the peak resident size in KiB, so the difference is how far the download
  // raised the peak.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const std::string chosen = (dir / "kopia.bin").string();
  window.answers.push_back(chosen);
  const auto saved = api.save_url("/duzy.bin");
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // The child is killed and reaped, so no server outlives the test.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  EXPECT_EQ(saved, chosen);
  EXPECT_EQ(fs::file_size(chosen), 64u << 20);
  // 16 MiB of growth is a quarter of the 64 MiB body, so holding the whole body in memory would
  // push the peak well past it.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB";
}

TEST_F(Bridge, save_output_copies_a_file_of_its_folder) {
  const fs::path source = dir / "data" / "output" / "Ulotka żółta.pdf";
  write(source, "wynik");
  // Mode 0640 and fixed times on the source are checked on the copy below, to show they were
  // carried over.
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  // Access time first, then modification time, in the order utimensat takes them.
  const timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

  const std::string chosen = (dir / "zapisany.pdf").string();
  window.answers.push_back(chosen);
  // Folder parts are dropped: only a file lying directly in the folder.
  EXPECT_EQ(api.save_output("../../x/Ulotka żółta.pdf"), chosen);
  ASSERT_EQ(window.asked.size(), 1u);
  EXPECT_EQ(window.asked[0].nazwa, "Ulotka żółta.pdf");
  EXPECT_EQ(window.asked[0].folder, downloads());
  struct stat st {};
  ASSERT_EQ(stat(chosen.c_str(), &st), 0);  // before reading it, which moves its access time
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(kalvon_test::read_text(chosen), "wynik");
}

// Kind "backups" looks in the backups folder, and any other kind, even an unknown one, looks in
// output. A name that is not in that folder, or "..", gives no dialog.
TEST_F(Bridge, save_output_chooses_the_folder_by_kind) {
  write(dir / "data" / "backups" / "kopia.zip", "zip");
  write(dir / "data" / "output" / "wynik.pdf", "pdf");
  static const struct {
    const char* name;
    const char* kind;
    bool dialog;
  } cases[] = {
      {"kopia.zip", "backups", true}, {"wynik.pdf", "backups", false}, {"wynik.pdf", "output", true},
      {"wynik.pdf", "cokolwiek", true}, {"kopia.zip", "output", false}, {"..", "output", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.kind);
    window.asked.clear();
    // No answers are queued, so every dialog is a cancel and each case returns nullopt either way;
    // only the dialog count tells the cases apart.
    EXPECT_EQ(api.save_output(c.name, c.kind), std::nullopt);  // cancelled, or nothing to save
    EXPECT_EQ(window.asked.size(), c.dialog ? 1u : 0u);
  }
}

TEST_F(Bridge, save_output_to_a_place_that_cannot_be_written) {
  write(dir / "data" / "output" / "wynik.pdf", "pdf");
  window.answers.push_back((dir / "brak" / "tu.pdf").string());
  try {
    api.save_output("wynik.pdf");
    ADD_FAILURE() << "no failure";
  } catch (const shell::BladMostu& e) {
    EXPECT_STREQ(e.what(), "Nie udało się zapisać pliku „tu.pdf”. Wybierz inne miejsce.");
  }
}

TEST_F(Bridge, a_failed_save_output_leaves_the_replaced_file_as_it_was) {
  const fs::path source = dir / "data" / "backups" / "kopia.zip";
  // A 2 MiB source over a 512 KiB cap, so the copy fails part way through.
  write(source, std::string(2 << 20, 'n'));
  const fs::path chosen = dir / "Downloads" / "kopia.zip";
  write(chosen, "stara, cała kopia");
  window.answers.push_back(chosen.string());
  {
    FileSizeLimit disk_fills_up(512 * 1024);
    EXPECT_THROW(api.save_output("kopia.zip", "backups"), shell::BladMostu);
  }
  EXPECT_EQ(kalvon_test::read_text(chosen), "stara, cała kopia");
  // Neither a partial copy nor a temporary file may remain.
  EXPECT_EQ(files(), (std::set<fs::path>{source, chosen}));

  window.answers.push_back(chosen.string());
  // With the cap gone, the same save succeeds and replaces the old content.
  EXPECT_EQ(api.save_output("kopia.zip", "backups"), chosen.string());
  EXPECT_EQ(kalvon_test::read_text(chosen), std::string(2 << 20, 'n'));
  EXPECT_EQ(files(), (std::set<fs::path>{source, chosen}));
}

// Whichever step of putting the new file in place fails (its flush to the
// disk, its rename over the chosen file), the chosen file is either the
// whole new one or the old one, and nothing is left beside it.
TEST_F(Bridge, a_failed_flush_or_rename_leaves_the_replaced_file_whole) {
  const fs::path source = dir / "data" / "output" / "wynik.pdf";
  write(source, "nowy plik");
  FileServer server("attachment; filename=\"wynik.pdf\"", "nowy plik");
  const fs::path chosen = dir / "Downloads" / "wynik.pdf";
  static const struct {
    const char* method;
    std::size_t steps;  // file operations of a save that succeeds
  } cases[] = {{"save_output", 2}, {"save_url", 2}};
  // Queues the chosen path as the dialog's answer, then runs one of the two saves.
  const auto save = [this, &chosen](const std::string& method) {
    window.answers.push_back(chosen.string());
    return method == "save_output" ? api.save_output("wynik.pdf") : api.save_url("/plik");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    write(chosen, "stary plik");
    {
      // Without a step, AwariaPlikow only records; a successful save must do a sync and then a
      // rename.
      AwariaPlikow counter;
      EXPECT_EQ(save(c.method), chosen.string());
      EXPECT_EQ(counter.kroki(), (std::vector<std::string>{"sync", "rename"}));
    }
    // Each run makes the step-th of those operations fail: 1 fails the sync, 2 the rename.
    for (std::size_t step = 1; step <= c.steps; ++step) {
      SCOPED_TRACE(step);
      write(chosen, "stary plik");
      AwariaPlikow failure(step);
      // Either outcome is allowed: the whole new file, or a full-disk message with the old file
      // intact.
      try {
        // save_url, whose rename fails, copies the file beside and renames
        // that instead.
        EXPECT_EQ(save(c.method), chosen.string());
        EXPECT_EQ(kalvon_test::read_text(chosen), "nowy plik");
      } catch (const shell::BladMostu& e) {
        EXPECT_TRUE(std::string_view(e.what()).starts_with("Na dysku zabrakło miejsca (")) << e.what();
        EXPECT_EQ(kalvon_test::read_text(chosen), "stary plik");
      }
      EXPECT_NE(failure.zawiodla(), "");
      // Only the source and the chosen file may exist; a temporary copy left by the failure would
      // add a third.
      EXPECT_EQ(files(), (std::set<fs::path>{source, chosen}));
    }
  }
}

TEST_F(Bridge, dialogs_give_the_chosen_paths) {
  // Five answers for five dialogs, taken in order: a folder, and two files for a single pick, of
  // which only the first is returned. Then one plain path for a multi-pick, returned as a
  // one-element list, two files, and a save path.
  window.answers = {std::string("/a/folder"), std::vector<std::string>{"/a/x.pdf", "/a/y.pdf"},
                    std::string("/a/one.pdf"), std::vector<std::string>{"/a/1.pdf", "/a/2.pdf"},
                    std::string("/a/out.pdf")};
  EXPECT_EQ(api.pick_folder(), "/a/folder");
  EXPECT_EQ(api.pick_file(json::array({"PDF (*.pdf)", "Obrazy (*.png;*.jpg)"})), "/a/x.pdf");
  EXPECT_EQ(api.pick_files(), std::vector<std::string>{"/a/one.pdf"});
  EXPECT_EQ(api.pick_files(json::array()), (std::vector<std::string>{"/a/1.pdf", "/a/2.pdf"}));
  // Only the base name of the given path is suggested, in the Downloads folder.
  EXPECT_EQ(api.save_path("raporty/Zestawienie.pdf"), "/a/out.pdf");

  ASSERT_EQ(window.asked.size(), 5u);
  EXPECT_EQ(window.asked[0].rodzaj, shell::RodzajOkna::FOLDER);
  EXPECT_EQ(window.asked[1].rodzaj, shell::RodzajOkna::OPEN);
  EXPECT_FALSE(window.asked[1].wiele);
  EXPECT_EQ(window.asked[1].filtry, (std::vector<std::string>{"PDF (*.pdf)", "Obrazy (*.png;*.jpg)"}));
  EXPECT_TRUE(window.asked[2].wiele);
  // An empty filter list stays empty in the request.
  EXPECT_TRUE(window.asked[3].filtry.empty());
  EXPECT_EQ(window.asked[4].rodzaj, shell::RodzajOkna::SAVE);
  EXPECT_EQ(window.asked[4].nazwa, "Zestawienie.pdf");
  EXPECT_EQ(window.asked[4].folder, downloads());
}

TEST_F(Bridge, cancelled_dialogs_and_no_window_give_nothing) {
  write(dir / "data" / "output" / "wynik.pdf", "pdf");
  FileServer server("", "x");
  // One pass uses the scripted window, whose answers are all cancels, and one uses no window; both
  // must give the same empty results.
  for (shell::OknoDialogow* w : {static_cast<shell::OknoDialogow*>(&window), static_cast<shell::OknoDialogow*>(nullptr)}) {
    api._window = w;
    // An empty string and an empty list count as cancels, just as monostate does.
    window.answers = {std::monostate{}, std::string(), std::vector<std::string>{}, std::monostate{},
                      std::monostate{}, std::monostate{}};
    EXPECT_EQ(api.pick_folder(), std::nullopt);
    EXPECT_EQ(api.pick_file(), std::nullopt);
    EXPECT_EQ(api.save_path(), std::nullopt);
    EXPECT_EQ(api.pick_files(), std::vector<std::string>{});
    EXPECT_EQ(api.save_output("wynik.pdf"), std::nullopt);
    EXPECT_EQ(api.save_url("/plik"), std::nullopt);
  }
  // All six dialogs come from the pass with a window; without a window nothing is asked.
  EXPECT_EQ(window.asked.size(), 6u);
  EXPECT_EQ(window.asked[2].nazwa, "wynik.pdf");
}

TEST_F(Bridge, app_info_answers_without_a_window) {
  api._window = nullptr;
  // app_info needs no window; its answer is compared as serialized text.
  EXPECT_EQ(api.app_info().dump(), json({{"version", "2.10.0"},
                                         {"data_dir", (dir / "data").string()},
                                         {"platform", "linux"},
                                         {"desktop", true},
                                         {"product", "arkadon"},
                                         {"name", "Kalvon Arkadon"}})
                                       .dump());
}

// The recording opener of the end-to-end tests stands in for xdg-open.
TEST_F(Bridge, open_external_and_reveal_start_the_systems_opener) {
  kalvon_test::Home opener_home;
  // The opener home's bin comes first on PATH, so its recording opener is found before any system
  // one.
  ScopedEnv path{"PATH", ((opener_home.path() / "bin").string() + ":" + kalvon_test::env("PATH")).c_str()};
  // The port only shapes the address that a relative path opens as; no server is needed, since the
  // opener only records.
  shell::stan().PORT = 8799;
  write(dir / "plik.sh", "#!/bin/sh\n");

  // A relative path opens as the local server's address, as the expected list shows.
  EXPECT_TRUE(api.open_external("/api/pliki/1"));
  EXPECT_TRUE(api.open_external("https://example.com/a?b=1"));
  // Neither a web nor a mail address: the opener would open or run it.
  EXPECT_TRUE(api.open_external("file:///etc/passwd"));
  // Both calls still return true, but nothing is opened; the refusal is written to the log, which
  // is checked at the end.
  EXPECT_TRUE(api.open_external("javascript:alert(1)"));
  // The two reveals that succeed account for the data folder and its output folder in the list
  // below; a file and a missing path give false.
  EXPECT_TRUE(api.reveal(""));
  EXPECT_TRUE(api.reveal((dir / "data").string()));
  EXPECT_FALSE(api.reveal((dir / "plik.sh").string()));
  EXPECT_FALSE(api.reveal((dir / "nie-ma").string()));

  // Four openings are expected; the extra 200 ms lets any unexpected fifth arrive before the list
  // is compared.
  ASSERT_TRUE(opener_home.wait_opened(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto opened = opener_home.opened();
  // Sorted, since only what was opened is checked, not the order it was recorded in.
  std::sort(opened.begin(), opened.end());
  std::vector<std::string> expected{"http://127.0.0.1:8799/api/pliki/1", "https://example.com/a?b=1",
                                    (dir / "data").string(), (dir / "data" / "output").string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
  EXPECT_NE(log().find("nie jest adresem strony"), std::string::npos);
}

// Each case calls a method by name with JSON arguments. Tolerated oddities give a JSON result,
// wrong argument types or counts give the single sentence zle, and an unknown method gets a
// sentence of its own.
TEST_F(Bridge, the_page_gets_a_result_or_one_polish_sentence) {
  FileServer server("", "x");
  const std::string zle =
      "Okno wysłało polecenie, którego program nie umie przyjąć — odśwież okno (Ctrl+R) i spróbuj ponownie.";
  static const struct {
    const char* method;
    const char* args;
    bool ok;
    const char* answer;  // the JSON result, or the sentence
  } cases[] = {
      {"app_info", "[]", true, nullptr},
      {"app_info", "null", true, nullptr},
      {"pick_folder", "[]", true, "null"},
      {"save_url", "[5]", true, "null"},
      {"save_url", "[\"//x\"]", true, "null"},
      {"reveal", "[]", true, "true"},
      {"pick_files", "[null]", true, "[]"},
      {"save_path", "[null]", true, "null"},
      {"open_external", "[7]", false, nullptr},
      {"open_external", "[]", false, nullptr},
      {"save_output", "[\"a.pdf\", \"output\", 3]", false, nullptr},
      {"pick_file", "[\"*.pdf\"]", false, nullptr},
      {"pick_file", "[[1]]", false, nullptr},
      {"app_info", "{}", false, nullptr},
      {"usun_wszystko", "[]", false,
       "Program nie zna tej funkcji okna — zamknij program całkowicie, uruchom go ponownie i odśwież okno."},
  };
  fs::create_directories(dir / "data" / "output");
  kalvon_test::Home opener_home;
  ScopedEnv path{"PATH", ((opener_home.path() / "bin").string() + ":" + kalvon_test::env("PATH")).c_str()};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args);
    const auto wynik = shell::wywolaj(api, c.method, json::parse(c.args));
    EXPECT_EQ(wynik.ok, c.ok);
    // A null answer means only ok is checked.
    if (c.ok && c.answer) {
      EXPECT_EQ(wynik.wartosc.dump(), c.answer);
    } else if (!c.ok) {
      EXPECT_EQ(wynik.komunikat, c.answer ? c.answer : zle);
    }
  }
  // The product key confirms that a call by name reaches the real app_info.
  EXPECT_EQ(shell::wywolaj(api, "app_info", json::array()).wartosc["product"], "arkadon");
}

TEST_F(Bridge, an_unforeseen_failure_is_logged_and_told_in_polish) {
  struct BrokenWindow : shell::OknoDialogow {
    shell::WynikOkna create_file_dialog(const shell::ProsbaOkna&) override {
      // An exception of any type from the window must reach the page as the general Polish
      // sentence.
      throw std::runtime_error("GtkFileChooser exploded");
    }
  } broken;
  api._window = &broken;
  const auto wynik = shell::wywolaj(api, "pick_folder", json::array());
  EXPECT_FALSE(wynik.ok);
  EXPECT_EQ(wynik.komunikat,
            "Coś poszło nie tak przy wykonywaniu tej operacji — spróbuj ponownie, a jeśli to się powtarza, napisz do "
            "nas i dołącz plik dziennika.");
  EXPECT_FALSE(kalvon_core::errors::wyglada_na_obcy(wynik.komunikat));
  // The log keeps the method name, the exception's type and its text, none of which the page sees.
  EXPECT_NE(log().find("Funkcja okna pick_folder nie powiodła się: std::runtime_error: GtkFileChooser exploded"),
            std::string::npos);
}

TEST(dialog_kind, names_the_three_kinds) {
  EXPECT_EQ(shell::_dialog_kind("SAVE"), shell::RodzajOkna::SAVE);
  EXPECT_EQ(shell::_dialog_kind("OPEN"), shell::RodzajOkna::OPEN);
  EXPECT_EQ(shell::_dialog_kind("FOLDER"), shell::RodzajOkna::FOLDER);
  // Only the exact upper-case names are accepted; anything else throws.
  EXPECT_THROW(shell::_dialog_kind("save"), std::invalid_argument);
}

// Downloads that a killed program left half-saved go; other files of the
// folder stay.
TEST_F(Bridge, abandoned_downloads_are_removed) {
  const fs::path pobierane = dir / "xdg" / "Arkadon" / "pobierane";
  fs::create_directories(pobierane);
  // Only names with the .arkadon- prefix, a sixteen-character id as in the first two, and .zapis
  // go. A shorter id, another prefix or a plain name stay.
  for (const char* name : {".arkadon-0123456789abcdef.zapis", ".arkadon-fedcba9876543210.zapis", "moje.zapis",
                           ".arkadon-0123.zapis", ".wektron-0123456789abcdef.zapis"})
    write(pobierane / name, "x");
  shell::usun_porzucone_pobrania();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(pobierane)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".arkadon-0123.zapis", ".wektron-0123456789abcdef.zapis", "moje.zapis"}));
}
