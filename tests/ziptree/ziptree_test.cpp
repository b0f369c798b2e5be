// The archive appended to the executable: found behind a program image with
// and without a comment, directories as prefixes of file names, served with
// the file server's rules (index, listing, ranges, entity tag), and the real
// tavrosrv serving its own archive or falling back to "gui/build".
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "api/internal.hpp"
#include "common/budget.hpp"
#include "fixture.hpp"
#include "ziptree/ziptree.hpp"

namespace fs = std::filesystem;
using namespace tavro;
using namespace tavro::testing;

namespace {

struct ZipEntry {
    std::string name;     // ending in "/" for a directory entry
    std::string content;
};

fs::path tempDir() {
    static int n = 0;
    auto d = fs::temp_directory_path() / ("tavro-ziptree-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(d);
    return d;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A zip archive made by libzip, as bytes.
std::string makeZip(const fs::path& dir, const std::vector<ZipEntry>& entries, const std::string& comment = "") {
    auto path = dir / "archive.zip";
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (auto& e : entries) {
        if (e.name.ends_with("/")) {
            EXPECT_GE(zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
            continue;
        }
        zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
        zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(idx, 0);
        zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), 1700000000, 0);
    }
    if (!comment.empty()) zip_set_archive_comment(za, comment.data(), static_cast<zip_uint16_t>(comment.size()));
    EXPECT_EQ(zip_close(za), 0);
    return readFile(path);
}

// A stand-in for a program: some bytes, then the archive.
fs::path makeProgram(const fs::path& dir, const std::string& zip, size_t imageSize = 200 * 1024) {
    std::mt19937 rng(42);
    std::string image(imageSize, '\0');
    for (auto& c : image) c = static_cast<char>(rng());
    auto p = dir / "program";
    std::ofstream(p, std::ios::binary) << image << zip;
    return p;
}

const std::string kIndex = "<!doctype html><title>From the archive</title>";
std::string bigText() {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "line " + std::to_string(i) + " of a compressible file\n";
    return s;
}

std::vector<ZipEntry> guiEntries() {
    return {
        {"index.html", kIndex},
        {"assets/app.js", "console.log('0123456789');"},
        {"assets/big.txt", bigText()},
        {"a/b/c.txt", "deep"},
        {"empty/", ""},
    };
}

}  // namespace

TEST(ZipTree, FindsTheArchiveBehindAProgramWithOrWithoutAComment) {
    struct Case {
        const char* what;
        std::string comment;
        size_t image;
    };
    const Case cases[] = {
        {"no comment", "", 200 * 1024},
        {"a comment", "built by the tests", 200 * 1024},
        {"the longest comment", std::string(65535, 'c'), 200 * 1024},
        {"a program shorter than the search block", "x", 100},
        {"no program in front", "", 0},
    };
    for (auto& c : cases) {
        auto dir = tempDir();
        auto program = makeProgram(dir, makeZip(dir, guiEntries(), c.comment), c.image);
        auto zfs = ziptree::open(program.string());
        ASSERT_TRUE(zfs) << c.what << ": " << zfs.error().message();
        auto index = (*zfs)->ReadFile("index.html");
        ASSERT_TRUE(index) << c.what;
        EXPECT_EQ(*index, kIndex) << c.what;
        EXPECT_EQ((*zfs)->ReadFile("assets/big.txt").value(), bigText()) << c.what;
        fs::remove_all(dir);
    }
}

TEST(ZipTree, RefusesFilesWithoutAnArchive) {
    auto dir = tempDir();
    auto plain = makeProgram(dir, "");
    auto r = ziptree::open(plain.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not locate zip file, no end-of-central-directory signature found");

    std::ofstream(dir / "tiny") << "PK";
    EXPECT_FALSE(ziptree::open((dir / "tiny").string()));
    EXPECT_FALSE(ziptree::open((dir / "missing").string()));

    // A record whose central directory would start before the file does.
    std::string bogus(22, '\0');
    bogus[0] = 'P', bogus[1] = 'K', bogus[2] = 5, bogus[3] = 6;
    bogus[16] = '\x7f';  // offset 127
    std::ofstream(dir / "bogus", std::ios::binary) << bogus;
    EXPECT_FALSE(ziptree::open((dir / "bogus").string()));
    fs::remove_all(dir);
}

// A damaged archive whose central directory announces a size far beyond its
// data: reading the file costs what the data holds, not what was announced.
TEST(ZipTree, AnnouncedSizesAreNotReservedUpFront) {
    auto dir = tempDir();
    std::string zip = makeZip(dir, {{"index.html", bigText()}});
    size_t cd = zip.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(cd, std::string::npos);
    // Uncompressed size (offset 24 of the central directory entry): 0x21000000.
    zip[cd + 24] = 0, zip[cd + 25] = 0, zip[cd + 26] = 0, zip[cd + 27] = 0x21;
    auto program = makeProgram(dir, zip);
    auto tree = ziptree::open(program.string());
    ASSERT_TRUE(tree) << tree.error().message();
    Result<std::string> content = std::string();
    int64_t peak = 0;
    {
        Budget counted(BudgetLimits{});  // counts what the thread allocates
        content = (*tree)->ReadFile("index.html");
        peak = counted.peak();
    }
    EXPECT_LT(peak, int64_t{4} << 20);
    // Whatever libzip makes of the mismatch, nothing beyond the data comes back.
    if (content) {
        EXPECT_LE(content->size(), bigText().size());
    }
    fs::remove_all(dir);
}

TEST(ZipTree, DirectoriesArePrefixesOfFileNames) {
    auto dir = tempDir();
    auto zfs = ziptree::open(makeProgram(dir, makeZip(dir, guiEntries())).string()).value();
    for (const char* d : {"", "assets", "a", "a/b"}) {
        auto fi = zfs->Stat(d);
        ASSERT_TRUE(fi) << d;
        EXPECT_TRUE(fi->isDir) << d;
        EXPECT_EQ(fi->size, 0) << d;
        EXPECT_TRUE(fi->modTime.isZero() || fi->modTime.sec == 0) << d;
        auto list = zfs->ReadDir(d);
        ASSERT_TRUE(list) << d;
        EXPECT_TRUE(list->empty()) << d;
    }
    // A directory entry with no file below it is not there.
    for (const char* missing : {"empty", "empty/", "b", "a/b/c", "assets/", "/index.html", "nothing.txt"}) {
        auto fi = zfs->Stat(missing);
        ASSERT_FALSE(fi) << missing;
        EXPECT_TRUE(fi.error().is(errNotFound)) << missing;
    }
    auto fi = zfs->Stat("assets/app.js").value();
    EXPECT_FALSE(fi.isDir);
    EXPECT_EQ(fi.size, 26);
    EXPECT_FALSE(fi.modTime.isZero());
    EXPECT_FALSE(zfs->ReadDir("assets/app.js"));
    EXPECT_FALSE(zfs->ReadFile("assets"));
    EXPECT_EQ(zfs->ReadFile("a/b/c.txt").value(), "deep");
    fs::remove_all(dir);
}

TEST(ZipTree, TheProgramsArchiveIsOpenedOnceAndReportsItsError) {
    ziptree::setProgramPath("/nonexistent/tavrosrv");
    auto fsys = ziptree::Fs();
    ASSERT_TRUE(ziptree::openError());
    EXPECT_TRUE(ziptree::openError()->message().starts_with("ziptree: open /nonexistent/tavrosrv: "))
        << ziptree::openError()->message();
    auto st = fsys->Stat("index.html");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), ziptree::openError()->message());
    // Later calls keep the first result.
    ziptree::setProgramPath("/other");
    EXPECT_EQ(ziptree::Fs(), fsys);
}

// ---- through the API's file server

class ZipStaticFiles : public APITest {
protected:
    fs::path dir = tempDir();
    void configure(APIOptions& o) override { o.assets = ziptree::open(makeProgram(dir, makeZip(dir, guiEntries())).string()).value(); }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ZipStaticFiles, ServesFilesDirectoriesRangesAndTheVersionsTag) {
    auto r = srv->req("GET", "/");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kIndex);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    std::string tag = "\"" + api::programVersion() + "\"";
    EXPECT_EQ(r.header("ETag"), tag);
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=600, must-revalidate");

    r = srv->req("GET", "/assets/big.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bigText());
    EXPECT_FALSE(r.header("Last-Modified").empty());
    r = srv->req("GET", "/assets/big.txt", {{"If-None-Match", tag}});
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.body, "");

    // Ranges: a file is read whole, so every form is served, whatever its start.
    struct RangeCase {
        const char* range;
        std::string body;
    } ranges[] = {
        {"bytes=0-9", bigText().substr(0, 10)},
        {"bytes=13-22", bigText().substr(13, 10)},
        {"bytes=-10", bigText().substr(bigText().size() - 10)},
        {"bytes=10-", bigText().substr(10)},
    };
    for (const auto& c : ranges) {
        r = srv->req("GET", "/assets/big.txt", {{"Range", c.range}});
        EXPECT_EQ(r.status, 206) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
    }
    EXPECT_EQ(srv->req("GET", "/assets/big.txt", {{"Range", "bytes=999999999-"}}).status, 416);
    EXPECT_EQ(srv->req("GET", "/assets/big.txt").body, bigText());

    // Directories: the slash form, listed as empty; a bare directory entry is not there.
    r = srv->req("GET", "/assets");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), "assets/");
    r = srv->req("GET", "/a/b/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<pre>\n</pre>\n");
    // A directory of the archive has no time of its own: no Last-Modified
    // (not the zero instant's "Mon, 01 Jan 0001").
    EXPECT_FALSE(r.has("Last-Modified")) << r.header("Last-Modified");
    EXPECT_EQ(srv->req("GET", "/empty/").status, 404);
    EXPECT_EQ(srv->req("GET", "/missing.js").status, 404);
    // HEAD: the GET answer's head without its body.
    r = srv->req("HEAD", "/assets/big.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(bigText().size()));
    EXPECT_EQ(r.header("ETag"), tag);
}

// ---- the real server

namespace {

// tavrosrv started with `argv0` as its first argument (what a shell passes
// for a program found on the command path is its bare name) in `cwd`.
pid_t startAs(const std::string& binary, const std::string& argv0, const fs::path& cwd, const fs::path& log) {
    std::vector<std::string> args = {argv0, "--home", (cwd / "home").string(), "--listen-address=127.0.0.1:0",
                                     "--disable-v4-disco", "--disable-v6-disco", "--listen-insecure"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("TAVRO_")) envs.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

uint16_t waitForPort(pid_t pid, const fs::path& log) {
    static const std::regex listening(R"(API listening on 127\.0\.0\.1:(\d+))");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        std::smatch m;
        std::string out = readFile(log);
        if (std::regex_search(out, m, listening)) return uint16_t(std::stoi(m[1]));
        if (waitpid(pid, nullptr, WNOHANG) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace

TEST(TavrosrvAssets, ServesItsOwnArchiveOrFallsBackToGuiBuild) {
    const std::string binary = TAVROSRV_BINARY;
    if (!ziptree::open(binary)) GTEST_SKIP() << "tavrosrv was built without the GUI (TAVRO_GUI=OFF)";
    auto dir = tempDir();
    fs::create_directories(dir / "gui" / "build");
    std::ofstream(dir / "gui" / "build" / "index.html") << "<!doctype html><title>LOCAL</title>";

    // Started by its full path: the archive, no fallback.
    {
        auto log = dir / "full.log";
        pid_t pid = startAs(binary, binary, dir, log);
        uint16_t port = waitForPort(pid, log);
        ASSERT_NE(port, 0) << readFile(log);
        auto r = httpRequest(port, "GET", "/", {}, {}, {.tls = false});
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("<div id=\"app\">"), std::string::npos) << r.body;
        r = httpRequest(port, "GET", "/docs/tavro-handbook.pdf", {}, {}, {.tls = false});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/pdf");
        EXPECT_TRUE(r.body.starts_with("%PDF-"));
        r = httpRequest(port, "GET", "/api/v1/openapi.json", {}, {}, {.tls = false});
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("\"openapi\""), std::string::npos);
        EXPECT_EQ(readFile(log).find("Falling back to local assets"), std::string::npos);
        stop(pid);
    }
    // Started by a bare name (as found on the command path): not found in
    // the working directory, so the files come from gui/build.
    {
        auto log = dir / "bare.log";
        pid_t pid = startAs(binary, "tavrosrv", dir, log);
        uint16_t port = waitForPort(pid, log);
        ASSERT_NE(port, 0) << readFile(log);
        auto r = httpRequest(port, "GET", "/", {}, {}, {.tls = false});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "<!doctype html><title>LOCAL</title>");
        EXPECT_NE(readFile(log).find("Falling back to local assets"), std::string::npos);
        stop(pid);
    }
    fs::remove_all(dir);
}
