/*
 * Exercises the updater end to end against a mock HTTP server, with real minisign keys and tar
 * archives in a temporary folder. The usual path is a manifest lookup, a download into a staging
 * directory beside the installed tree with its signature checked, then an unpack and swap of the
 * tree. Tests call these steps directly or through the plugin host, whose creation also tidies up
 * after killed runs. Many of them end by listing the folder around the tree, where leftover
 * staging would show. Version ordering, key parsing and the URL rule are tested on their own as
 * well.
 */
#include "app/shell/updater.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/minisign.hpp"
#include "app/shell/plugin_host.hpp"
#include "plugin_test_support.hpp"
#include "support/subprocess.hpp"
#include "testing/eventually.hpp"
#include "testing/mock_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace quillmar::app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a tool with its output discarded; its exit code, or -1.
int run(std::vector<std::string> argv) {
  qm::SpawnOptions options;
  options.argv = std::move(argv);
  options.pipe_stdout = false;
  options.pipe_stderr = false;
  auto child = qm::Subprocess::spawn(options);
  if (!child.has_value()) return -1;
  // A tool that hangs past 60 seconds, or is ended by a signal, gives -1 just like one that could
  // not be started, so callers need only compare with 0.
  auto status = child.value().wait(qm::SteadyClock::now() + 60s);
  if (!status.has_value() || status.value().signal != 0) return -1;
  return status.value().code;
}

bool have_tool(const std::string& name) {
  // "command -v" is built into the shell, so it needs sh to run it. The name becomes part of the
  // script text as it stands and must be a plain tool name.
  return run({"sh", "-c", "command -v " + name}) == 0;
}

std::string read_file(const fs::path& path) {
  // Binary mode matters on both sides, since archives pass through these helpers and must come
  // back byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  // Parents are made on demand, so a test can lay out a whole tree by writing its files alone.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended, which would set
    // the bits of their neighbours in v.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left over here, and padding fills the group to four characters. For "M"
  // (77), v >> 18 gives 19, 'T', and the next six bits give 16, 'Q', so the result is "TQ==".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// An installed tree, an update of it made with tar, two minisign key pairs
// made with the minisign command, and a mock update server.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test sees a half-built fixture.
    if (!have_tool("minisign") || !have_tool("tar")) GTEST_SKIP() << "minisign or tar missing";
    // -W makes keys without a password, as nobody is there to answer a prompt. "good" is the key
    // the settings trust; "other" signs what must be refused.
    for (const char* key : {"good", "other"}) {
      ASSERT_EQ(run({"minisign", "-G", "-W", "-p", (root_ / (std::string(key) + ".pub")).string(),
                     "-s", (root_ / (std::string(key) + ".key")).string()}),
                0);
    }
    write_file(install_dir_ / "bin" / "quillmar-studio", "old");
    write_file(root_ / "new" / "bin" / "quillmar-studio", "new");
    write_file(root_ / "new" / "share" / "notes.txt", "added");
    // Packing "." from inside the new tree puts bin/ and share/ at the archive's top, with no
    // enclosing folder to strip.
    ASSERT_EQ(run({"tar", "-czf", (root_ / "update.tar.gz").string(), "-C",
                   (root_ / "new").string(), "."}),
              0);
    archive_ = read_file(root_ / "update.tar.gz");

    // With the values set below, the placeholders expand to the path in manifest_path_. A test
    // that changes the target, arch or version must serve its manifest at the matching path.
    settings_.endpoint = server_.url() + "/api/updater/{{target}}/{{arch}}/{{current_version}}";
    // The whole key file is encoded, comment line included, not just its key line.
    settings_.public_key = base64(read_file(root_ / "good.pub"));
    settings_.current_version = "0.8.0";
    settings_.target = "linux";
    settings_.arch = "x86_64";
    settings_.install_dir = install_dir_;
    server_.set("/update.tar.gz",
                qm::testing::MockResponse::text(200, archive_, "application/gzip"));
  }

  // The signature file minisign writes for `data`.
  std::string sign(std::string_view data, const std::string& key = "good", bool legacy = false,
                   const std::string& comment = "timestamp:1 file:update.tar.gz") {
    // Each call overwrites the same two files, so the signature is returned as text and earlier
    // results stay valid.
    const fs::path file = root_ / "to-sign";
    write_file(file, data);
    std::vector<std::string> argv = {
        "minisign", "-S",          "-s", (root_ / (key + ".key")).string(),
        "-m",       file.string(), "-x", (root_ / "sig").string(),
        "-t",       comment};
    // -l asks for the older format, which signs the file itself instead of a hash of it.
    if (legacy) argv.push_back("-l");
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_EQ(run(argv), 0);
    return read_file(root_ / "sig");
  }

  // Serving again replaces the manifest at the same path, which lets one test go through many
  // versions or signatures. The signature is passed as minisign wrote it and encoded here, so
  // callers must not encode it first.
  void serve_manifest(const std::string& version, const std::string& signature) {
    const Json manifest = {{"version", version},
                           {"notes", "Fixes"},
                           {"pub_date", "2026-12-01T00:00:00Z"},
                           {"url", server_.url() + "/update.tar.gz"},
                           {"signature", base64(signature)}};
    server_.set(manifest_path_, qm::testing::MockResponse::json(200, manifest.dump()));
  }

  // Staging directories are siblings of the installed tree, so a result of just "quillmar-studio"
  // shows that none remain. Names starting with a dot are listed too, and the order is whatever
  // the file system gives.
  std::vector<std::string> beside_install_dir() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_dir_.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Must stay the first member: install_dir_ is initialised from it, and members are built in the
  // order they are declared.
  qm::testing::TempDir root_{"qm-updater"};
  fs::path install_dir_ = root_ / "opt" / "quillmar-studio";
  std::string archive_;
  qm::testing::MockHttpServer server_;
  UpdaterSettings settings_;
  const std::string manifest_path_ = "/api/updater/linux/x86_64/0.8.0";
};

TEST_F(UpdaterTest, ASignedNewerUpdateIsDownloadedCheckedAndSwappedIn) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed signature" : "prehashed ED signature");
    // The first round leaves the new tree in place, so the old one is rebuilt; otherwise the
    // second round could pass without installing anything.
    fs::remove_all(install_dir_);
    write_file(install_dir_ / "bin" / "quillmar-studio", "old");
    serve_manifest("0.9.0", sign(archive_, "good", legacy));

    auto found = check_for_update(settings_, {});
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found.value().has_value());
    const UpdateInfo& info = *found.value();
    EXPECT_EQ(info.version, "0.9.0");
    EXPECT_EQ(info.current_version, "0.8.0");
    EXPECT_EQ(info.notes, "Fixes");
    EXPECT_EQ(info.date, "2026-12-01T00:00:00Z");

    {
      // The inner block destroys the staged download before the folder is listed, so the check
      // below covers what is left after its lifetime.
      auto staged = download_update(settings_, info, {});
      ASSERT_TRUE(staged.has_value()) << staged.error();
      EXPECT_EQ(read_file(staged.value().archive()), archive_);
      auto installed = install_update(settings_, staged.value().archive());
      ASSERT_TRUE(installed.has_value()) << installed.error();
    }
    EXPECT_EQ(read_file(install_dir_ / "bin" / "quillmar-studio"), "new");
    EXPECT_EQ(read_file(install_dir_ / "share" / "notes.txt"), "added");
    // Nothing staged is left behind.
    EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"quillmar-studio"});
  }
}

TEST_F(UpdaterTest, AnUpdateThatFailsItsSignatureIsNeverInstalled) {
  const std::string good = sign(archive_);
  std::string altered_comment = good;
  // "timestamp:1" is 11 characters and so is its replacement. The file's own signature still
  // matches; only the second signature, which covers the trusted comment, does not.
  altered_comment.replace(altered_comment.find("timestamp:1"), 11, "timestamp:2");
  std::string altered_archive = archive_;
  // Flipping one bit keeps the length the same, so only the contents can give the change away.
  altered_archive[altered_archive.size() / 2] ^= 0x01;
  struct Case {
    std::string name;
    std::string signature;
    std::string served;
    // Only the start of the message is compared, as the one for a wrong key goes on after these
    // words.
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"wrong key", sign(archive_, "other"), archive_, "the update signature was made with key "},
      {"altered file", good, altered_archive,
       "the update signature does not match the downloaded file"},
      {"altered trusted comment", altered_comment, archive_,
       "the update signature has a trusted comment that was not signed"},
      {"not a signature", "hello", archive_, "the update signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_manifest("0.9.0", c.signature);
    server_.set("/update.tar.gz",
                qm::testing::MockResponse::text(200, c.served, "application/gzip"));
    auto found = check_for_update(settings_, {});
    // The check succeeds even with a bad signature: it only reads the manifest, and verification
    // comes with the download.
    ASSERT_TRUE(found.has_value() && found.value().has_value());
    auto archive = download_update(settings_, *found.value(), {});
    ASSERT_FALSE(archive.has_value());
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(archive.error().message().rfind(c.error_start, 0), 0u) << archive.error();
    // A refused download leaves nothing staged.
    EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"quillmar-studio"});
  }
  EXPECT_EQ(read_file(install_dir_ / "bin" / "quillmar-studio"), "old");
}

TEST_F(UpdaterTest, OnlyNewerVersionsCount) {
  const std::string signature = sign(archive_);
  // Against the current 0.8.0, a leading "v" is ignored, a pre-release comes before its release,
  // and numbers compare as numbers: 0.10.0 is newer although "0.1" sorts before "0.8" as text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.7.9", false}, {"0.8.0", false}, {"v0.8.0", false},      {"0.8.0-rc.1", false},
      {"0.8.1", true},  {"v1.0.0", true}, {"0.9.0-beta.1", true}, {"0.10.0", true},
  };
  for (const auto& [version, newer] : cases) {
    SCOPED_TRACE(version);
    serve_manifest(version, signature);
    auto found = check_for_update(settings_, {});
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found.value().has_value(), newer);
  }
  // A 204 reply is the server's way to say there is no update, and it counts as success with an
  // empty result, not as an error.
  server_.set(manifest_path_, qm::testing::MockResponse::text(204, ""));
  auto none = check_for_update(settings_, {});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none.value().has_value());
}

TEST_F(UpdaterTest, APerPlatformManifestPicksThisPlatform) {
  // Here the URL and signature sit under a "target-arch" key rather than at the top level. The
  // signatures "w" and "l" are mere markers that show which entry was picked, since a check does
  // not verify them.
  const Json manifest = {
      {"version", "0.9.0"},
      {"platforms",
       {{"windows-x86_64", {{"url", "https://example.invalid/w"}, {"signature", "w"}}},
        {"linux-x86_64", {{"url", server_.url() + "/update.tar.gz"}, {"signature", "l"}}}}}};
  server_.set(manifest_path_, qm::testing::MockResponse::json(200, manifest.dump()));
  auto found = check_for_update(settings_, {});
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found.value().has_value());
  EXPECT_EQ(found.value()->url, server_.url() + "/update.tar.gz");
  EXPECT_EQ(found.value()->signature, "l");

  // The arch is also part of the endpoint, so the same manifest has to be served at a second path.
  // A platform absent from the list is an error, unlike a version that is not newer.
  settings_.arch = "aarch64";
  server_.set("/api/updater/linux/aarch64/0.8.0",
              qm::testing::MockResponse::json(200, manifest.dump()));
  auto missing = check_for_update(settings_, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "the update manifest has no update for linux-aarch64");
}

TEST_F(UpdaterTest, WithoutAnEndpointNothingIsFetched) {
  // An empty endpoint means there is nothing to ask, which is a success without an update. The
  // plugin passes the same outcome on as a JSON null.
  settings_.endpoint.clear();
  auto found = check_for_update(settings_, {});
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_FALSE(found.value().has_value());

  PluginHostDeps deps;
  deps.updater = settings_;
  auto host = make_plugin_host(std::move(deps));
  const IpcAnswer answer = testing::call(*host, "plugin:updater|check");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "null");
  // Counts requests from both the direct call and the plugin, and from making the host.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(UpdaterTest, PlainHttpIsRefusedBeyondLoopback) {
  settings_.endpoint = "http://example.invalid/api/updater/{{target}}";
  auto found = check_for_update(settings_, {});
  ASSERT_FALSE(found.has_value());
  // The message quotes the URL with {{target}} already filled in, so what is judged is the final
  // address and not the template.
  EXPECT_EQ(found.error().message(),
            "refusing to fetch 'http://example.invalid/api/updater/linux': updates come over HTTPS "
            "only (plain HTTP only from 127.0.0.1)");

  UpdateInfo info;
  info.url = "http://127.0.0.1.example.invalid/update.tar.gz";
  // A genuine signature leaves the URL as the only reason to refuse.
  info.signature = sign(archive_);
  auto archive = download_update(settings_, info, {});
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().message().rfind("refusing to fetch", 0), 0u);
}

TEST_F(UpdaterTest, AnArchiveThatDoesNotUnpackLeavesTheTreeAlone) {
  write_file(root_ / "garbage.tar.gz", "this is not a tar.gz");
  // install_update is given no signature, so text that is no archive gets as far as unpacking and
  // fails there.
  auto installed = install_update(settings_, root_ / "garbage.tar.gz");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message().rfind(
                "cannot install the update: the archive could not be unpacked", 0),
            0u)
      << installed.error();
  EXPECT_EQ(read_file(install_dir_ / "bin" / "quillmar-studio"), "old");
  EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"quillmar-studio"});
}

// Every entry below `dir`: its path, and a file's text, a link's target or
// "/" for a folder.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  // The iterator does not descend into linked folders by default, so what a link leads to is not
  // listed as part of the tree.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    // Links are tested first because is_directory follows them, and a link to a folder would
    // otherwise be recorded as a folder.
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      // Folders get an entry of their own so that an empty one that appears or vanishes changes
      // the map.
      tree[rel] = "/";
    } else {
      tree[rel] = read_file(it->path());
    }
  }
  return tree;
}

// What the user keeps in the installed tree (a data folder beside the
// program, named relative to the tree or not, files and links of their
// own, in folders the update has too) goes into the new tree as it is: the
// very folder, which the running program holds open. An update that would
// lose some of it is refused before anything changes.
TEST_F(UpdaterTest, WhatTheUpdateDoesNotInstallIsCarriedIntoTheNewTree) {
  struct Case {
    const char* name;
    fs::path data;                                              // below the tree
    std::vector<std::pair<fs::path, std::string>> update_adds;  // beside bin/ and share/
    std::string refusal;                                        // empty: installed
  };
  const std::vector<Case> cases = {
      {"a data folder at the tree's top", "data", {}, ""},
      {"a data folder in a folder the update has", "share/data", {}, ""},
      {"a data folder in its place in the update",
       "data",
       {{"data/readme", "new"}},
       "cannot install the update: the update installs " + (install_dir_ / "data").string() +
           " where the data folder is; nothing was changed. Start Quillmar Studio with a data "
           "folder outside its installed tree, then install again"},
      {"a file in place of a folder of the user's",
       "data",
       {{"notes", "a file now"}},
       "cannot install the update: the update puts a file in place of the folder " +
           (install_dir_ / "notes").string() +
           ", which would be removed with whatever is in it; nothing was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An installed case leaves the updated tree behind, so each case starts from a fresh one.
    fs::remove_all(install_dir_);
    write_file(install_dir_ / "bin" / "quillmar-studio", "old");
    write_file(install_dir_ / "share" / "notes.txt", "old notes");
    const fs::path data = install_dir_ / c.data;
    write_file(data / "app.db", "agents and providers");
    write_file(data / "profiles" / "scout" / "memory.db", "chats");
    // Sits in bin/, a folder the update also has, so carrying over whole top-level folders would
    // not be enough.
    write_file(install_dir_ / "bin" / "my-helper", "the user's");
    write_file(install_dir_ / "notes" / "todo.txt", "the user's");
    // The target is relative to the link's own folder, so the link goes on working only if notes/
    // is carried along with it.
    fs::create_symlink("notes/todo.txt", install_dir_ / "todo");
    struct stat before {};
    // Device and inode identify the folder itself. A rename within the file system keeps both,
    // while a copy would have the same contents but another inode.
    ASSERT_EQ(::stat(data.c_str(), &before), 0);

    const fs::path update = root_ / "update-tree";
    fs::remove_all(update);
    write_file(update / "bin" / "quillmar-studio", "new");
    write_file(update / "share" / "notes.txt", "added");
    for (const auto& [path, text] : c.update_adds) write_file(update / path, text);
    ASSERT_EQ(run({"tar", "-czf", (root_ / "case.tar.gz").string(), "-C", update.string(), "."}),
              0);

    // For "data" the path becomes <tree>/bin/../data, which names the same folder as <tree>/data
    // but differs from it as text. Finding it inside the tree therefore takes more than comparing
    // strings.
    UpdaterSettings settings = settings_;
    // As the program names it when started in the tree with "--data-dir data".
    settings.data_dir = install_dir_ / "bin" / ".." / c.data;
    // Taken just before the install, so a refusal can be held to "nothing was changed" for every
    // file, folder and link.
    const auto old_tree = tree_of(install_dir_);
    auto installed = install_update(settings, root_ / "case.tar.gz");
    // Holds for both outcomes: neither a refusal nor a finished install may leave staging behind.
    EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"quillmar-studio"});
    if (!c.refusal.empty()) {
      ASSERT_FALSE(installed.has_value());
      EXPECT_EQ(installed.error().message(), c.refusal);
      EXPECT_EQ(tree_of(install_dir_), old_tree);
      continue;
    }
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(install_dir_ / "bin" / "quillmar-studio"), "new");
    EXPECT_EQ(read_file(install_dir_ / "share" / "notes.txt"), "added");
    EXPECT_EQ(read_file(data / "app.db"), "agents and providers");
    EXPECT_EQ(read_file(data / "profiles" / "scout" / "memory.db"), "chats");
    EXPECT_EQ(read_file(install_dir_ / "bin" / "my-helper"), "the user's");
    EXPECT_EQ(read_file(install_dir_ / "todo"), "the user's");
    // read_file follows links, so the text alone would also match if the link had been replaced by
    // a copy of the file.
    EXPECT_TRUE(fs::is_symlink(install_dir_ / "todo"));
    struct stat after {};
    ASSERT_EQ(::stat(data.c_str(), &after), 0);
    EXPECT_TRUE(after.st_dev == before.st_dev && after.st_ino == before.st_ino)
        << "not the folder the program holds";
  }
}

// A run killed between carrying the user's things into the unpacked tree
// and the swap left them in its staging directory: the next start puts
// them back into the tree before the staging directory goes.
TEST_F(UpdaterTest, TheStartPutsBackWhatAKilledInstallHadCarriedOut) {
  // The name follows the pattern for this tree's staging: a dot, the tree's name, ".update-" and
  // six characters.
  const fs::path staging = install_dir_.parent_path() / ".quillmar-studio.update-Kx3Lm9";
  write_file(staging / "tree" / "bin" / "quillmar-studio", "new");
  write_file(staging / "tree" / "data" / "app.db", "agents and providers");
  write_file(staging / "tree" / "bin" / "my-helper", "the user's");
  // The list holds paths relative to the tree, each ended by a zero byte. The zero is added as a
  // character because the literal "\0" would add an empty string; the result is 4 + 1 + 13 + 1 =
  // 19 bytes.
  write_file(staging / "kept", std::string("data") + '\0' + "bin/my-helper" + '\0');

  PluginHostDeps deps;
  deps.updater = settings_;
  // Making the host is what triggers the recovery; no plugin call is needed.
  auto host = make_plugin_host(std::move(deps));
  EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"quillmar-studio"});
  EXPECT_EQ(read_file(install_dir_ / "data" / "app.db"), "agents and providers");
  EXPECT_EQ(read_file(install_dir_ / "bin" / "my-helper"), "the user's");
  // Only the entries named in "kept" return. The new program in the staged tree is not among them,
  // so the unfinished update is dropped and the old version stays.
  EXPECT_EQ(read_file(install_dir_ / "bin" / "quillmar-studio"), "old");
}

// A server that goes on sending a little now and then resets the idle
// time-out with every byte; the download's own time limit still ends it.
TEST_F(UpdaterTest, ADownloadThatDripsEndsAtItsTimeLimit) {
  serve_manifest("0.9.0", sign(archive_));
  qm::testing::MockResponse drip;
  drip.headers = {{"Content-Type", "application/gzip"}};
  // 20 s of one byte every 50 ms: far past the limit, never idle.
  for (int i = 0; i < 400; ++i) drip.chunks.push_back({50ms, "x"});
  server_.set("/update.tar.gz", drip);
  // Must stay well below the 20 seconds of dripping, or the body would end by itself and the
  // failure would come from the signature instead.
  settings_.download_time_limit = 1s;
  auto found = check_for_update(settings_, {});
  ASSERT_TRUE(found.has_value() && found.value().has_value());
  auto staged = download_update(settings_, *found.value(), {});
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error().message(), "update download took longer than 1 second");
  EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"quillmar-studio"});
}

// The archive goes to its staging file as it arrives: what has come is on
// disk while the rest is still awaited, not gathered in memory first.
TEST_F(UpdaterTest, AnArchiveIsWrittenToItsStagingFileAsItArrives) {
  serve_manifest("0.9.0", sign(archive_));
  // 1 << 20 is 1048576 bytes, the size the staging file must reach while the server holds the rest
  // back.
  const std::string first(1 << 20, 'a');
  qm::testing::MockResponse held;
  held.headers = {{"Content-Type", "application/gzip"}};
  held.chunks = {{0ms, first}};
  // After its one chunk the server keeps the connection open without ending the body, until
  // release_held is called.
  held.end = qm::testing::MockResponse::End::kHold;
  server_.set("/update.tar.gz", held);
  // Bounds the wait should the release reach the server before it holds.
  settings_.http.idle_timeout = 5s;
  auto found = check_for_update(settings_, {});
  ASSERT_TRUE(found.has_value() && found.value().has_value());
  const UpdateInfo info = *found.value();

  // The download blocks while the server holds, so it runs on another thread. It uses info by
  // reference; the future is declared after info and its destructor waits for the thread, so info
  // outlives that use.
  auto download =
      std::async(std::launch::async, [&] { return download_update(settings_, info, {}); });
  const auto staged_size = [&]() -> std::uintmax_t {
    for (const auto& e : fs::directory_iterator(install_dir_.parent_path())) {
      // The error code overload passes over entries without an archive, such as the installed
      // tree, and a staging directory that vanishes during the scan, where the other overload
      // would throw.
      std::error_code ec;
      const auto size = fs::file_size(e.path() / "update.tar.gz", ec);
      if (!ec) return size;
    }
    return 0;
  };
  // Kept for later instead of asserted here: returning before the release would leave the future's
  // destructor waiting on a connection that is still held.
  const bool on_disk = qm::testing::eventually([&] { return staged_size() == first.size(); });
  server_.release_held();  // the connection ends before the body does
  ASSERT_EQ(download.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(on_disk) << "the first megabyte was not written while the rest was awaited";
  auto staged = download.get();
  ASSERT_FALSE(staged.has_value());
  // A body cut short must be reported as a failed transfer, before any word on its signature.
  EXPECT_EQ(staged.error().message().rfind("update download failed: ", 0), 0u) << staged.error();
  EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"quillmar-studio"});
}

TEST_F(UpdaterTest, ThePluginChecksThenDownloadsAndInstalls) {
  serve_manifest("0.9.0", sign(archive_));
  PluginHostDeps deps;
  deps.updater = settings_;
  auto host = make_plugin_host(std::move(deps));
  const IpcAnswer checked = testing::call(*host, "plugin:updater|check");
  ASSERT_TRUE(checked.ok) << checked.json;
  const Json update = Json::parse(checked.json);
  EXPECT_EQ(update["version"], "0.9.0");
  EXPECT_EQ(update["currentVersion"], "0.8.0");
  EXPECT_EQ(update["body"], "Fixes");
  // The check hands out a resource id, and the later calls name the update by it instead of
  // sending its details back.
  const Json rid = {{"rid", update["rid"]}};

  // Installing is a separate step that needs a finished download, so it is refused for an update
  // that has only been checked. Errors reach the caller as JSON strings, hence the quotes inside
  // the raw literal.
  const IpcAnswer early = testing::call(*host, "plugin:updater|install", rid.dump());
  EXPECT_FALSE(early.ok);
  EXPECT_EQ(early.json, R"("the update has not been downloaded yet")");
  const IpcAnswer done = testing::call(*host, "plugin:updater|download_and_install", rid.dump());
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_EQ(read_file(install_dir_ / "bin" / "quillmar-studio"), "new");
  // Nothing staged is left for the restart that follows.
  EXPECT_EQ(beside_install_dir(), std::vector<std::string>{"quillmar-studio"});

  EXPECT_TRUE(testing::call(*host, "plugin:resources|close", rid.dump()).ok);
  // Closing gives up the id, so a call that still uses it fails, even after the update was
  // installed.
  EXPECT_FALSE(testing::call(*host, "plugin:updater|install", rid.dump()).ok);
}

// A run killed in a download or an install leaves its staging directory
// beside the tree, with up to a whole archive in it: the next start takes it
// away. Nothing else goes: not a staging directory still in use, not
// another tree's, not a name that only looks alike, not what a link leads to.
TEST_F(UpdaterTest, TheStartRemovesStagingThatAKilledRunLeft) {
  serve_manifest("0.9.0", sign(archive_));
  auto found = check_for_update(settings_, {});
  ASSERT_TRUE(found.has_value() && found.value().has_value());
  // Stays alive to the end of the test, so its staging directory counts as in use when the host
  // starts.
  auto in_use = download_update(settings_, *found.value(), {});
  ASSERT_TRUE(in_use.has_value()) << in_use.error();
  const std::string in_use_name = in_use.value().archive().parent_path().filename().string();

  const fs::path beside = install_dir_.parent_path();
  write_file(beside / ".quillmar-studio.update-Ab12Cd" / "update.tar.gz", archive_);
  write_file(beside / ".quillmar-studio.update-x9Y8z7" / "tree" / "bin" / "quillmar-studio", "new");
  write_file(beside / ".other.update-Ab12Cd" / "update.tar.gz", archive_);
  // Seven characters follow the dash instead of six, so the name is not one of this tree's staging
  // directories.
  write_file(beside / ".quillmar-studio.update-Ab12Cd7" / "kept", "");
  write_file(root_ / "outside" / "kept", "");
  // "Link12" has the right length, so the name fits the pattern and only its being a link sets it
  // apart. The link itself stays, and so does what it leads to.
  fs::create_directory_symlink(root_ / "outside", beside / ".quillmar-studio.update-Link12");

  PluginHostDeps deps;
  deps.updater = settings_;
  auto host = make_plugin_host(std::move(deps));
  auto names = beside_install_dir();
  // Directory order is unspecified and the name in use differs from run to run, so both lists are
  // sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"quillmar-studio", in_use_name, ".other.update-Ab12Cd",
                                       ".quillmar-studio.update-Ab12Cd7",
                                       ".quillmar-studio.update-Link12"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(fs::exists(root_ / "outside" / "kept"));
  EXPECT_EQ(read_file(in_use.value().archive()), archive_);
}

TEST_F(UpdaterTest, PublicKeysAreReadInEachForm) {
  const std::string file = read_file(root_ / "good.pub");
  // The key is the file's second line, after the comment: 56 base64 characters for 42 bytes, made
  // up of a 2-byte algorithm, an 8-byte key id and a 32-byte key.
  const std::string key_line = file.substr(file.find('\n') + 1, 56);
  const std::string signature = sign(archive_);
  for (const std::string& form : {file, key_line, base64(file)}) {
    auto key = parse_minisign_public_key(form);
    ASSERT_TRUE(key.has_value()) << form;
    EXPECT_TRUE(verify_minisign(archive_, signature, key.value()).has_value());
    // A signature is accepted both as minisign writes it and encoded once more, which is how the
    // manifests here carry it.
    EXPECT_TRUE(verify_minisign(archive_, base64(signature), key.value()).has_value());
  }
  // Dropping four characters takes away exactly three bytes, so the last form is still valid
  // base64 and must be refused for its length of 39 bytes or its contents.
  for (const std::string& bad : {std::string(), std::string("hello"), key_line.substr(4)}) {
    auto key = parse_minisign_public_key(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), "the update public key is not a minisign public key");
  }
}

TEST(UpdaterVersions, CompareAsSemanticVersions) {
  struct Case {
    std::string a, b;
    // The sign of a compared with b, or nothing when either one is not a full version.
    std::optional<int> order;
  };
  // Numeric parts compare as numbers, so beta.2 comes before beta.11, and a number ranks below a
  // word, so alpha.1 comes before alpha.beta. Build data after "+" does not count. A missing part,
  // as in "1.2" or "1..3", or an empty pre-release makes a version unreadable.
  const std::vector<Case> cases = {
      {"0.8.1", "0.8.0", 1},
      {"0.8.0", "0.8.0", 0},
      {"0.10.0", "0.9.9", 1},
      {"v0.9.0", "0.8.0", 1},
      {"0.8.0-rc.1", "0.8.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"x", "0.8.0", std::nullopt},
      {"1.2", "1.2.0", std::nullopt},
      {"1.2.3-", "1.2.3", std::nullopt},
      {"1..3", "1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const auto order = compare_versions(c.a, c.b);
    // Fatal, so that c.order is known to hold a value wherever order does and can be read below.
    ASSERT_EQ(order.has_value(), c.order.has_value());
    if (order) {
      // Only the sign of the result is compared, so its size is left open.
      EXPECT_EQ(*order > 0 ? 1 : (*order < 0 ? -1 : 0), *c.order);
    }
  }
}

TEST(UpdaterUrls, HttpsOrLoopbackOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://updates.example.com/a", true},
      {"http://127.0.0.1:8080/a", true},
      {"http://127.0.0.1/a", true},
      {"http://127.0.0.1", true},
      {"http://example.com/a", false},
      {"http://127.0.0.1.example.com/a", false},
      {"http://127.0.0.1@example.com/a", false},
      {"http://127.0.0.1:80@example.com/", false},
      {"ftp://127.0.0.1/a", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"HTTP://127.0.0.1/a", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_allowed_update_url(url), allowed);
  }
}

}  // namespace
}  // namespace quillmar::app::shell
