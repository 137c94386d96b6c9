// The window's own facilities for the commands: the GTK clipboard with xclip
// as the other program, reveal over the session bus, and the Secret Service.
// Run by desktop_tests.sh inside a private D-Bus session and Xvfb.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <libsecret/secret.h>

#include "desktop/clipboard.hpp"
#include "desktop/credentials.hpp"
#include "desktop/file_manager.hpp"
#include "support.hpp"
#include "support/test_server.hpp"

// Passed to posix_spawnp so xclip inherits this process's environment, and with it the same X
// display the test's GTK uses.
extern char** environ;

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace harbolite;
using namespace harbolite::testing;

namespace {

// The window's services as far as the commands under test need them.
class Forwarding : public FakeDesktop {
 public:
  // Only the clipboard and reveal services reach the real desktop code; every other service keeps
  // FakeDesktop's behaviour.
  std::expected<commands::ClipboardImage, std::string> clipboard_image() override {
    return desktop::read_clipboard_image();
  }
  std::expected<std::string, std::string> clipboard_text() override { return desktop::read_clipboard_text(); }
  std::expected<void, std::string> reveal_in_file_manager(const std::string& p) override {
    return desktop::reveal_in_file_manager(p);
  }
};

// Initialises GTK once, before any test runs; with no display the run fails here instead of
// failing later inside a clipboard call.
class GtkEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};
// The constant exists only so the environment is registered during static initialisation; gtest
// takes ownership of the GtkEnv.
const auto* const kGtk = ::testing::AddGlobalTestEnvironment(new GtkEnv);

// xclip owns the clipboard for as long as it runs.
class Xclip {
 public:
  Xclip(const fs::path& file, const char* target) {
    std::vector<std::string> args{"xclip", "-quiet", "-selection", "clipboard", "-i", file.string()};
    // Inserting at index 4 gives "xclip -quiet -selection clipboard -t image/png -i file"; without
    // a target, xclip offers the file as text.
    if (target) args.insert(args.begin() + 4, {"-t", target});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);  // -quiet talks on stdout
    EXPECT_EQ(posix_spawnp(&pid_, "xclip", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Each Xclip is scoped to one loop iteration, so the previous owner is killed and reaped before
  // the next one is spawned.
  ~Xclip() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Byte i is i*31+7 mod 256, so neighbouring channels differ: bytes 0, 1 and 2 are 7, 38 and 69. In
// RGBA, alpha is set to 64+i%128 (byte 3 gives 67), which stays within 64..191, so any step that
// drops or forces alpha shows up in the comparison.
std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, int channels) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * channels);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 31 + 7);
  if (channels == 4)
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = static_cast<std::uint8_t>(64 + i % 128);
  return px;
}

// A row stride of 0 tells libpng's simplified API that rows are packed tightly, w*channels bytes
// each, which matches pattern's layout.
void write_png(const fs::path& p, std::uint32_t w, std::uint32_t h, int channels, const std::vector<std::uint8_t>& px) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&img, p.c_str(), 0, px.data(), 0, nullptr)) << img.message;
}

}  // namespace

TEST(Clipboard, ImagesSharedAndDecodedToTheSamePixels) {
  TestServer server;
  Forwarding desktop;
  commands::CommandContext ctx{server.slot(), {}, &desktop};
  TempDir tmp("harbolite-clip");
  // 5 pixels of RGB make 15-byte rows that GdkPixbuf pads to 16; RGBA rows are 20.
  for (int channels : {3, 4}) {
    const std::uint32_t w = 5, h = 3;
    auto px = pattern(w, h, channels);
    write_png(tmp / "in.png", w, h, channels, px);
    Xclip clip(tmp / "in.png", "image/png");
    // xclip takes ownership some time after the spawn, so the test polls until GTK sees an image
    // before sharing.
    ASSERT_TRUE(wait_until([] { return desktop::read_clipboard_image().has_value(); })) << "xclip image never arrived";

    auto a = call(ctx, "share_clipboard");
    ASSERT_TRUE(a) << a.error();
    auto r = json::parse(*a).as_object();
    EXPECT_EQ(r.at("kind"), "file");
    // The shared image is stored under upload_dir/id/name and read back as RGBA.
    auto out = read_png(
        (server.upload_dir() / std::string(r.at("id").as_string()) / std::string(r.at("name").as_string())).string());
    ASSERT_TRUE(out);
    ASSERT_EQ(out->width, w);
    ASSERT_EQ(out->height, h);
    for (std::size_t p = 0; p < w * h; ++p) {
      for (int c = 0; c < 4; ++c) {
        // For example, with 3 channels, pixel 1 channel 0 expects px[3], and channel 3 expects
        // 0xFF.
        std::uint8_t want = c < channels ? px[p * channels + c] : 0xFF;  // no alpha: opaque
        ASSERT_EQ(out->rgba[p * 4 + c], want) << "channels " << channels << " pixel " << p << " c " << c;
      }
    }
  }
}

TEST(Clipboard, TextUpToOneMebibyte) {
  TestServer server;
  Forwarding desktop;
  commands::CommandContext ctx{server.slot(), {}, &desktop};
  TempDir tmp("harbolite-clip");
  // Exactly 1048576 bytes must be accepted as text; one byte more must be refused with the error
  // message.
  for (std::size_t size : {std::size_t{1024 * 1024}, std::size_t{1024 * 1024 + 1}}) {
    std::string text(size, 'x');
    text.replace(0, 6, "汉字");  // two 3-byte characters: the size stays in bytes
    std::ofstream(tmp / "t.txt", std::ios::binary) << text;
    Xclip clip(tmp / "t.txt", nullptr);
    // Waiting for the exact size also keeps the previous iteration's text from being mistaken for
    // the new one, since the two sizes differ by one byte.
    ASSERT_TRUE(wait_until([&] {
      auto t = desktop::read_clipboard_text();
      return t && t->size() == size;
    })) << "xclip text never arrived";
    auto a = call(ctx, "share_clipboard");
    if (size == 1024 * 1024) {
      ASSERT_TRUE(a) << a.error();
      auto r = json::parse(*a).as_object();
      EXPECT_EQ(r.at("kind"), "text");
      EXPECT_EQ(r.at("size").to_number<std::uint64_t>(), size);
      // The registry must hold the text byte for byte, including the multi-byte characters.
      EXPECT_EQ(server.state()->registry()->find_text(std::string(r.at("id").as_string()))->content, text);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), "剪贴板文本过大（>1MB）");
    }
  }
}

// The file is shared through the symlinked directory "via", but the fake file manager's log must
// show ShowItems with the URI of the canonical path; g_filename_to_uri also escapes the space in
// the name.
TEST(Reveal, ShowItemsReachesTheFileManagerWithTheCanonicalFile) {
  const char* log = std::getenv("HARBOLITE_FAKE_FM_LOG");
  if (!log) GTEST_SKIP() << "needs the fake file manager of desktop_tests.sh";
  TestServer server;
  Forwarding desktop;
  commands::CommandContext ctx{server.slot(), {}, &desktop};
  TempDir tmp("harbolite-reveal");
  std::ofstream(tmp / "shown file.txt") << "x";
  fs::create_directory_symlink(tmp.path(), tmp / "via");
  auto shared = call(ctx, "share_local_files",
                     json::serialize(json::object{{"paths", json::array{(tmp / "via" / "shown file.txt").string()}}}));
  ASSERT_TRUE(shared) << shared.error();
  std::string id(json::parse(*shared).at("added").as_array()[0].at("id").as_string());

  auto a = call(ctx, "reveal_shared_file", R"({"id":")" + id + "\"}");
  ASSERT_TRUE(a) << a.error();
  // A successful reveal answers the JSON null.
  EXPECT_EQ(*a, "null");
  std::ifstream in(log);
  std::stringstream got;
  got << in.rdbuf();
  gchar* uri = g_filename_to_uri(fs::canonical(tmp / "shown file.txt").c_str(), nullptr, nullptr);
  EXPECT_EQ(got.str(), std::string("ShowItems ") + uri + " startup=\n");
  g_free(uri);
}

// Runs in sequence: nothing stored, then set, read, replace, a scan of HOME, removal through the
// empty password, and a second removal, which must also succeed.
TEST(Credentials, StoredReadReplacedAndRemoved) {
  if (std::getenv("HARBOLITE_NO_SESSION_SERVICES")) GTEST_SKIP();
  auto none = desktop::credential_get();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  const std::string pw = "s3cret-pässwörd-98765";
  ASSERT_TRUE(desktop::credential_set(pw));
  auto got = desktop::credential_get();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, pw);
  ASSERT_TRUE(desktop::credential_set("second-pw"));
  EXPECT_EQ(*desktop::credential_get().value(), "second-pw");

  // The keyring keeps it encrypted: no file under HOME holds it as written.
  if (const char* home = std::getenv("HOME")) {
    // Reads every regular file under HOME, looking for the password as written;
    // skip_permission_denied stops unreadable directories from throwing.
    for (const auto& e : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(f)), {});
      EXPECT_EQ(body.find("second-pw"), std::string::npos) << e.path();
    }
  }

  ASSERT_TRUE(desktop::credential_set(""));
  auto removed = desktop::credential_get();
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(desktop::credential_set("")) << "removing nothing is no error";
}

TEST(NoSessionServices, CredentialsAndRevealAnswerClearly) {
  // Both credential calls must fail with a message naming Secret Service, and that message must
  // not echo the password; a reveal must fail with both of its causes joined by ';'.
  if (!std::getenv("HARBOLITE_NO_SESSION_SERVICES")) GTEST_SKIP() << "run by desktop_tests.sh with no bus";
  auto got = desktop::credential_get();
  ASSERT_FALSE(got) << "nothing stored and no service must differ";
  EXPECT_NE(got.error().find("Secret Service"), std::string::npos) << got.error();
  auto set = desktop::credential_set("never-written");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("Secret Service"), std::string::npos) << set.error();
  EXPECT_EQ(set.error().find("never-written"), std::string::npos);

  TempDir tmp("harbolite-reveal");
  std::ofstream(tmp / "f.txt") << "x";
  auto shown = desktop::reveal_in_file_manager((tmp / "f.txt").string());
  ASSERT_FALSE(shown) << "no file manager and no folder handler";
  EXPECT_NE(shown.error().find(';'), std::string::npos) << "both failures: " << shown.error();
}

// Last of the keyring tests: it leaves the collection locked (unlocking needs a prompt).
TEST(Credentials, LockedKeyringAnswersAMessageAndNeverPrompts) {
  if (std::getenv("HARBOLITE_NO_SESSION_SERVICES")) GTEST_SKIP();
  // Stores an item first, so that the later failures come from the lock and not from an empty
  // keyring.
  ASSERT_TRUE(desktop::credential_set("before-lock"));
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_TRUE(svc) << (err ? err->message : "");
  GList* collections = secret_service_get_collections(svc);
  // Locks every collection directly through libsecret; the list and its collection references are
  // released just after.
  ASSERT_TRUE(secret_service_lock_sync(svc, collections, nullptr, nullptr, &err)) << (err ? err->message : "");
  g_list_free_full(collections, g_object_unref);
  g_object_unref(svc);

  auto got = desktop::credential_get();
  // Both reading and writing must fail with the message checked below, rather than prompting or
  // reporting that nothing is stored.
  ASSERT_FALSE(got) << "a locked item is not 'nothing stored': " << (got && *got ? **got : "none");
  EXPECT_NE(got.error().find("锁定"), std::string::npos) << got.error();
  auto set = desktop::credential_set("after-lock");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("锁定"), std::string::npos) << set.error();
}
