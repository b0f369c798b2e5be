/*
 * Matches requests to handlers by comparing paths segment by segment, in the order of
 * registration. Middleware is wrapped around a handler when its route is registered, so serve()
 * only has to find the route, fill in the request's variables and name, and await the handler.
 * Redirects, 404 and 405 are answered by serve() itself and pass through no middleware.
 */
#include "api/router.hpp"

#include <algorithm>

#include "common/strings.hpp"

namespace tavro::api {

namespace {

// Drops one leading slash and keeps empty segments: "/a/" gives "a" and "", and "/" gives a single
// "". The result is never empty. The views point into p, which must outlive them.
std::vector<std::string_view> splitSegs(std::string_view p) {
    std::vector<std::string_view> out;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    size_t i = 0;
    while (true) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) {
            out.push_back(p.substr(i));
            break;
        }
        out.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The path as it goes into a Location header.
std::string escapePath(std::string_view p) { return percentEscape(p, "/!$&'()*+,;=:@"); }

}  // namespace

void Router::handle(std::string name, std::vector<std::string> methods, std::string_view pattern, net::Handler h, bool prefix,
                    std::string queryKey) {
    Route r;
    r.name = std::move(name);
    r.methods = std::move(methods);
    r.prefix = prefix;
    r.queryKey = std::move(queryKey);
    std::string_view p = pattern;
    // "/debug/pprof/" is stored as "debug", "pprof", and "/" as no segments at all, which
    // matchPath takes as covering every path.
    if (prefix && p.ends_with('/')) p.remove_suffix(1);
    if (!p.empty()) {
        for (auto s : splitSegs(p)) r.segs.emplace_back(s);
    }
    // Going backwards makes the first middleware the outermost: with A and B registered, the
    // result is A(B(h)). Only middleware known by now is applied, so use() must be called before
    // handle().
    for (auto it = mw_.rbegin(); it != mw_.rend(); ++it) h = (*it)(std::move(h));
    r.handler = std::move(h);
    routes_.push_back(std::move(r));
}

bool Router::matchPath(const Route& r, const std::vector<std::string_view>& segs, const std::string& path,
                       std::map<std::string, std::string>& vars) const {
    if (r.prefix) {
        // "/debug/pprof/" covers itself and everything below; "/" covers all.
        if (segs.size() < r.segs.size() + 1 && !(r.segs.empty())) return false;
        // Prefix routes set no variables and compare their segments literally, so "{x}" has no
        // special meaning in them.
        if (r.segs.empty()) return !path.empty() && path.front() == '/';
        for (size_t i = 0; i < r.segs.size(); ++i)
            if (segs[i] != r.segs[i]) return false;
        return true;
    }
    if (segs.size() != r.segs.size()) return false;
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < segs.size(); ++i) {
        const std::string& want = r.segs[i];
        if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
            // A variable needs at least one character: "/devices/" does not match
            // "/devices/{deviceID}".
            if (segs[i].empty()) return false;
            got[want.substr(1, want.size() - 2)] = std::string(segs[i]);
        } else if (segs[i] != want) {
            return false;
        }
    }
    // vars is replaced only after a full match, so a failed attempt leaves no half-filled map.
    vars = std::move(got);
    return true;
}

boost::asio::awaitable<void> Router::serve(net::Request& req, net::Response& res) const {
    // Unclean paths ("//", "/./", "/../") are redirected to their clean form.
    if (req.method != "CONNECT") {
        std::string clean = net::cleanPath(req.path);
        if (clean != req.path) {
            std::string loc = escapePath(clean);
            // The query is carried over in its raw form, so its escapes are not encoded twice.
            if (!req.rawQuery.empty()) loc += "?" + req.rawQuery;
            res.status = 301;
            res.headers.set("Location", loc);
            co_return;
        }
    }
    auto segs = splitSegs(req.path);
    bool methodMismatch = false;
    for (auto& r : routes_) {
        // HEAD asks for a GET's head: on a path whose route does not offer
        // it, the GUI files' catch-all (which does) must not answer instead.
        if (methodMismatch && req.method == "HEAD") break;
        std::map<std::string, std::string> vars;
        if (!matchPath(r, segs, req.path, vars)) continue;
        // A missing query key skips the route before its methods are looked at, so it can lead to
        // 404 but not to 405.
        if (!r.queryKey.empty() && !req.query(r.queryKey)) continue;
        if (!r.methods.empty() && std::find(r.methods.begin(), r.methods.end(), req.method) == r.methods.end()) {
            // The search goes on, because a later route may offer the same path with this method;
            // 405 is sent only if none does.
            methodMismatch = true;
            continue;
        }
        // Set after the path variables, so the query value wins if both share a name.
        if (!r.queryKey.empty()) vars[r.queryKey] = *req.query(r.queryKey);
        req.vars = std::move(vars);
        req.routeName = r.name;
        co_await r.handler(req, res);
        co_return;
    }
    if (methodMismatch) {
        res.status = 405;
        res.body.clear();
        co_return;
    }
    net::writeError(res, 404, "404 page not found");
}

// Wraps extra first and the group's middleware around it; router.handle then adds the root
// middleware outside both. A request thus passes root, group, extra and then h. Group routes are
// never prefix routes.
void RouteGroup::handle(std::string name, std::vector<std::string> methods, std::string_view subpath, net::Handler h,
                        std::vector<net::Middleware> extra, std::string queryKey) {
    for (auto it = extra.rbegin(); it != extra.rend(); ++it) h = (*it)(std::move(h));
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) h = (*it)(std::move(h));
    router.handle(std::move(name), std::move(methods), prefix + std::string(subpath), std::move(h), false, std::move(queryKey));
}

}  // namespace tavro::api
