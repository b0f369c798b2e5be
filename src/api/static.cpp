/*
 * Serves files below a directory over HTTP. DirFS resolves names one component at a time under its
 * root, and fileServer turns a request path into such a name and answers with a redirect, a
 * listing, a 304, a whole file or one byte range. withEtag wraps another handler and answers a
 * request that already holds the version's tag before that handler runs. The file system is shared
 * by pointer and lives as long as the handler that uses it.
 */
#include "api/static.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include "common/format.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace tavro {

namespace {

// Holds only the root path and opens it afresh for each call, so no descriptor stays open between
// calls. Stat and ReadFile own the descriptor that openBeneath returns and have to close it on
// success and on failure.
class DirFS : public FileSystem {
public:
    explicit DirFS(std::string root) : root_(std::move(root)) {}

    Result<FileInfo> Stat(std::string_view name) override {
        auto fd = openBeneath(name);
        if (!fd) return fail(fd.error());
        // Asks the opened descriptor and not the path, so that the attributes belong to the very
        // file that openBeneath reached.
        struct stat st{};
        int rc = ::fstat(*fd, &st);
        ::close(*fd);
        if (rc != 0) return fail(strprintf("stat %s: %s", name, std::strerror(errno)));
        FileInfo fi;
        fi.isDir = S_ISDIR(st.st_mode);
        fi.size = st.st_size;
        fi.modTime = Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
        return fi;
    }

    Result<std::string> ReadFile(std::string_view name) override {
        auto fd = openBeneath(name);
        if (!fd) return fail(fd.error());
        std::string out;
        char buf[65536];
        for (;;) {
            // One read may return fewer bytes than asked for, so only 0 means the end of the file.
            // EINTR means a signal came before any data, and the read is repeated.
            ssize_t n = ::read(*fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Saved first, because close may overwrite errno.
                int e = errno;
                ::close(*fd);
                return fail(strprintf("read %s: %s", name, std::strerror(e)));
            }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        ::close(*fd);
        return out;
    }

    Result<std::vector<DirEntry>> ReadDir(std::string_view name) override {
        auto fd = openBeneath(name);
        if (!fd) return fail(fd.error());
        ::close(*fd);
        std::vector<DirEntry> out;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(root_) / std::string(name), ec))
            out.push_back({e.path().filename().string(), e.is_directory(ec)});
        if (ec) return fail(strprintf("readdir %s: %s", name, ec.message()));
        // Directory iteration has no defined order; sorting by name gives the same listing each
        // time.
        std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
        return out;
    }

private:
    // Opens a cleaned relative name under the root, one component at a time
    // without following symbolic links, so that nothing outside is reached.
    Result<int> openBeneath(std::string_view name) {
        // A NUL would end the C string given to openat early, and a shorter name than the one
        // asked for would be opened.
        if (name.find('\0') != std::string_view::npos) return fail(Error::wrap("open: invalid name", errNotFound));
        int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return fail(errnoError(name, errno));
        size_t i = 0;
        // For "css/a.css" the first pass opens "css" relative to the root and closes the root, and
        // the second opens "a.css" relative to "css". An empty name makes no pass and returns the
        // root itself.
        while (i < name.size()) {
            size_t j = name.find('/', i);
            if (j == std::string_view::npos) j = name.size();
            std::string comp(name.substr(i, j - i));
            i = j + 1;
            // Doubled slashes and "." stay in the same directory, so they take no step.
            if (comp.empty() || comp == ".") continue;
            // O_NOFOLLOW does not stop "..", which is an ordinary directory entry, so it has to be
            // refused by name.
            if (comp == "..") {
                ::close(dir);
                return fail(Error::wrap(strprintf("open %s: invalid name", name), errNotFound));
            }
            int next = ::openat(dir, comp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            int e = errno;
            ::close(dir);
            // With O_NOFOLLOW, opening a symbolic link fails with ELOOP. Mapping it to ENOENT
            // makes a link look like an absent file.
            if (next < 0) return fail(errnoError(name, e == ELOOP ? ENOENT : e));
            dir = next;
        }
        return dir;
    }

    // Sorts system errors into the two classes that fsError knows. ENOTDIR arises when a path goes
    // on below a regular file and so counts as not found; errors outside both classes end as a
    // 500.
    static Error errnoError(std::string_view name, int e) {
        std::string msg = strprintf("open %s: %s", name, std::strerror(e));
        if (e == ENOENT || e == ENOTDIR) return Error::wrap(msg, errNotFound);
        if (e == EACCES || e == EPERM) return Error::wrap(msg, errPermission);
        return Error(msg);
    }

    std::string root_;
};

}  // namespace

std::shared_ptr<FileSystem> newDirFS(std::string root) { return std::make_shared<DirFS>(std::move(root)); }

}  // namespace tavro

namespace tavro::api {

std::string contentTypeByExtension(std::string_view name) {
    // The keys must be lower case with their dot, because the extension is lowered before the
    // lookup.
    static const std::map<std::string, std::string, std::less<>> types = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".xml", "text/xml; charset=utf-8"},
    };
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension, while
    // "v1.2/app.JS" yields ".js".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = types.find(ext);
    return it == types.end() ? std::string() : it->second;
}

std::string sniffContentType(std::string_view data) {
    // Only the first 512 bytes count. Markup is tried first, then binary signatures, and last the
    // choice between text and unknown binary; empty data ends as plain text.
    std::string_view d = data.substr(0, 512);
    size_t i = 0;
    while (i < d.size() && std::strchr("\t\n\x0c\r ", d[i]) && d[i]) ++i;
    // Leading blanks are skipped for the markup checks alone. The binary signatures are compared
    // with d, since they must stand at the very start.
    std::string_view t = d.substr(i);
    auto startsFold = [&](std::string_view p) {
        if (t.size() < p.size()) return false;
        for (size_t k = 0; k < p.size(); ++k)
            if (std::toupper(static_cast<unsigned char>(t[k])) != std::toupper(static_cast<unsigned char>(p[k]))) return false;
        return true;
    };
    for (auto p : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                   "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
        std::string_view ps(p);
        // The blank or '>' after the name keeps longer names from matching: "<b>" matches "<B",
        // but in "<abbr>" the "<A" is followed by 'b'. A tag that ends exactly with the data does
        // not match.
        if (startsFold(ps) && t.size() > ps.size() && (t[ps.size()] == ' ' || t[ps.size()] == '>')) return "text/html; charset=utf-8";
    }
    if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
    if (d.starts_with("%PDF-")) return "application/pdf";
    if (d.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return "image/gif";
    if (d.starts_with("\xff\xd8\xff")) return "image/jpeg";
    if (d.starts_with(std::string_view("\x1f\x8b\x08", 3))) return "application/x-gzip";
    if (d.starts_with(std::string_view("PK\x03\x04", 4))) return "application/zip";
    // Tab, newline, form feed, carriage return and escape may occur in text; other control bytes
    // mark binary data. Bytes from 0x80 up pass, so UTF-8 text is still text.
    for (unsigned char c : d)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

namespace {

// Quotes are escaped too, because the listing puts the result inside a double-quoted attribute as
// well as between tags.
std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string urlEscape(std::string_view s) { return percentEscape(s, "!$&'()*+,;=:@"); }

// Only the class of the error reaches the client. Its message, which names the path and the
// system's reason, is not sent.
void fsError(net::Response& res, const Error& e) {
    if (e.is(errNotFound)) net::writeError(res, 404, "404 page not found");
    else if (e.is(errPermission)) net::writeError(res, 403, "403 Forbidden");
    else net::writeError(res, 500, "500 Internal Server Error");
}

// One "bytes=" range against a size; nullopt when unsatisfiable, {0,size}
// when the header does not parse or names several ranges (the whole file).
struct Range {
    int64_t start, length;
    // True also for a range that covers everything: "bytes=0-" on a file with content is answered
    // with 206, not 200.
    bool partial;
};

// For a size of 1000, "bytes=0-99" gives {0, 100}, "bytes=900-" gives {900, 100}, "bytes=-200"
// gives {800, 200} and "bytes=1000-" gives nullopt.
std::optional<Range> parseRange(std::string_view h, int64_t size) {
    Range whole{0, size, false};
    if (!h.starts_with("bytes=")) return whole;
    std::string_view ranges = h.substr(6);
    if (ranges.find(',') != std::string_view::npos) return whole;
    while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
    while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
    size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string a(ranges.substr(0, dash)), b(ranges.substr(dash + 1));
    auto num = [](const std::string& s, int64_t& out) {
        // Eighteen digits always fit an int64_t, so stoll cannot throw. A longer number counts as
        // unparsable, and the whole file is sent.
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18) return false;
        out = std::stoll(s);
        return true;
    };
    int64_t x = 0, y = 0;
    if (a.empty()) {
        if (!num(b, y)) return whole;
        if (y == 0) return std::nullopt;
        // A suffix longer than the file means all of it.
        if (y > size) y = size;
        return Range{size - y, y, true};
    }
    if (!num(a, x)) return whole;
    if (x >= size) return std::nullopt;
    if (b.empty()) return Range{x, size - x, true};
    // An end before the start makes the header invalid, which is not the same as unsatisfiable:
    // the whole file is sent and not a 416.
    if (!num(b, y) || y < x) return whole;
    // An end past the file is cut to the last byte: "bytes=900-5000" of 1000 bytes becomes 900 to
    // 999, a length of 100.
    if (y >= size) y = size - 1;
    return Range{x, y - x + 1, true};
}

}  // namespace

net::Handler fileServer(std::shared_ptr<FileSystem> fs) {
    // The coroutine reads its captures through the handler object, so the handler must outlive
    // each request it serves.
    return [fs](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        std::string upath = req.path;
        if (upath.empty() || upath.front() != '/') upath = "/" + upath;
        // A request for ".../index.html" is sent to its directory.
        if (upath.ends_with("/index.html")) {
            res.status = 301;
            // A relative target works below any prefix: "/gui/index.html" leads to "/gui/".
            res.headers.set("Location", "./");
            co_return;
        }
        std::string clean = net::cleanPath(upath);
        // Names in the file system have no slash at either end. The root path becomes the empty
        // name, which stands for the root directory.
        std::string name = clean.substr(1);
        if (!name.empty() && name.back() == '/') name.pop_back();
        auto fi = fs->Stat(name);
        if (!fi) {
            fsError(res, fi.error());
            co_return;
        }
        if (fi->isDir) {
            // Browsers resolve relative links against the last slash, so a directory has to be
            // addressed with one at its end. "/docs/img" is sent to "img/", with its query kept.
            if (!upath.ends_with('/')) {
                size_t slash = upath.rfind('/');
                res.status = 301;
                res.headers.set("Location", urlEscape(upath.substr(slash + 1)) + "/" + (req.rawQuery.empty() ? "" : "?" + req.rawQuery));
                co_return;
            }
            std::string index = name.empty() ? "index.html" : name + "/index.html";
            // From here on the index file stands for the directory, with its own name and time.
            // Without a usable index the directory is listed instead.
            if (auto ii = fs->Stat(index); ii && !ii->isDir) {
                name = index;
                fi = ii;
            } else {
                auto entries = fs->ReadDir(name);
                if (!entries) {
                    fsError(res, entries.error());
                    co_return;
                }
                res.status = 200;
                res.headers.set("Content-Type", "text/html; charset=utf-8");
                if (!fi->modTime.isZero() && fi->modTime.sec > 0) res.headers.set("Last-Modified", net::httpDate(fi->modTime.sec));
                res.body = "<pre>\n";
                for (auto& e : *entries) {
                    std::string n = e.name + (e.isDir ? "/" : "");
                    // The link is escaped for the URL and then for the attribute around it; the
                    // visible name needs only the HTML step.
                    res.body += "<a href=\"" + htmlEscape(urlEscape(n)) + "\">" + htmlEscape(n) + "</a>\n";
                }
                res.body += "</pre>\n";
                co_return;
            }
        } else if (upath.ends_with('/')) {
            // A file named like a directory.
            res.status = 301;
            // The name lies between the last two slashes: in "/a/b.txt/" (9 characters) slash is
            // 2, substr(3, 5) gives "b.txt" and the target is "../b.txt".
            size_t slash = upath.substr(0, upath.size() - 1).rfind('/');
            res.headers.set("Location", "../" + urlEscape(upath.substr(slash + 1, upath.size() - slash - 2)));
            co_return;
        }

        int64_t mtime = fi->modTime.sec;
        if (!fi->modTime.isZero() && mtime > 0) {
            res.headers.set("Last-Modified", net::httpDate(mtime));
            // HTTP gives If-None-Match precedence: when it is present, the date must not decide.
            if (auto ims = req.headers.find("If-Modified-Since"); ims && !req.headers.has("If-None-Match")) {
                // Compared in whole seconds, since HTTP dates carry no fraction.
                if (auto t = net::parseHTTPDate(*ims); t && mtime <= *t) {
                    res.headers.del("Content-Type");
                    res.headers.del("Content-Length");
                    res.status = 304;
                    co_return;
                }
            }
        }
        auto data = fs->ReadFile(name);
        if (!data) {
            fsError(res, data.error());
            co_return;
        }
        std::string ctype = contentTypeByExtension(name);
        if (ctype.empty()) ctype = sniffContentType(*data);
        res.headers.set("Content-Type", ctype);
        res.headers.set("Accept-Ranges", "bytes");
        int64_t size = static_cast<int64_t>(data->size());
        Range rg{0, size, false};
        if (auto h = req.headers.find("Range")) {
            auto r = parseRange(*h, size);
            if (!r) {
                // The form with "*" tells the client the real size, so that it can ask again with
                // a range that fits.
                res.headers.set("Content-Range", strprintf("bytes */%d", size));
                net::writeError(res, 416, "invalid range: failed to overlap");
                co_return;
            }
            rg = *r;
        }
        if (rg.partial) {
            res.status = 206;
            // The header names the last byte inclusively, hence the - 1: start 900 and length 100
            // of 1000 give "bytes 900-999/1000".
            res.headers.set("Content-Range", strprintf("bytes %d-%d/%d", rg.start, rg.start + rg.length - 1, size));
            res.body = data->substr(static_cast<size_t>(rg.start), static_cast<size_t>(rg.length));
        } else {
            res.status = 200;
            res.body = std::move(*data);
        }
        // Taken from the body as it stands, so a partial answer states the length of its range and
        // not of the file.
        res.headers.set("Content-Length", std::to_string(res.body.size()));
    };
}

net::Handler withEtag(std::string version, net::Handler next) {
    std::string tag = "\"" + version + "\"";
    return [tag, next = std::move(next)](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        // Set before the comparison, so that a 304 carries the tag and the cache policy too.
        res.headers.set("ETag", tag);
        res.headers.set("Cache-Control", "public, max-age=600, must-revalidate");
        if (auto inm = req.headers.find("If-None-Match"); inm && *inm == tag) {
            res.status = 304;
            co_return;
        }
        co_await next(req, res);
    };
}

}  // namespace tavro::api
