// A stand-in for an Elasticsearch cluster on 127.0.0.1, on an I/O thread of
// its own: it answers the root information on GET /, index requests with
// "result": "created" and bulk requests with their item results, the way a
// 6.x cluster (mapping types in the paths) or a 7+/8.x cluster (typeless
// paths only) does, keeps the documents by index and ID, and records every
// request it receives. It can require basic authentication, speak HTTPS
// with a certificate for 127.0.0.1, answer slowly or fail.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "keys/pem.hpp"
#include "net/http.hpp"
#include "net/server.hpp"
#include "selfsigned.hpp"
#include "tempdir.hpp"

namespace tavro::testing {

struct FakeESOptions {
    std::string version = "6.8.23";
    std::string distribution;  // "opensearch" for OpenSearch
    bool tls = false;
    // Basic authentication required when a user is set.
    std::string user, password;
    // Answers to document requests come this late.
    std::chrono::milliseconds delay{0};
    // Document requests are answered with this status and an error body.
    int failStatus = 0;
    // The "result" of index requests.
    std::string indexResult = "created";
    // GET / answers JSON without a version (some other service).
    bool notElastic = false;
};

struct ESRequest {
    std::string method, target, contentType, authorization, body;
};

class FakeES {
public:
    explicit FakeES(FakeESOptions o) : opts_(std::move(o)) {
        net::ServerOptions so;
        so.listenAddress = "127.0.0.1:0";
        if (opts_.tls) {
            auto pem = makeSelfSigned("es.test", "IP:127.0.0.1");
            so.tls = net::TLSSettings{pem.certPEM, pem.keyPEM, "1.2"};
            std::ofstream(dir_.file("ca.pem")) << pem.certPEM;
        }
        auto s = net::Server::listen(io_.get_executor(), so,
                                     [this](net::Request& req, net::Response& res) { return handle(req, res); });
        if (!s) throw std::runtime_error("fake Elasticsearch: " + s.error().message());
        server_ = std::move(*s);
        boost::asio::co_spawn(io_, server_->serve(), [this](std::exception_ptr, Status) { served_.set_value(); });
        thread_ = std::thread([this] { io_.run(); });
    }
    // The server is stopped and its listener and connections closed (within
    // the drain time-out) before the loop ends: a test may bind the port
    // again at once.
    ~FakeES() {
        // Requests held back answer now, so that their coroutines end
        // (one still suspended when the loop goes is never freed).
        boost::asio::post(io_, [this] {
            stopping_ = true;
            for (auto* t : delays_) t->cancel();
        });
        server_->stop();
        served_.get_future().wait_for(std::chrono::seconds(30));
        work_.reset();
        io_.stop();
        thread_.join();
    }
    FakeES(const FakeES&) = delete;
    FakeES& operator=(const FakeES&) = delete;

    uint16_t port() const { return server_->port(); }
    // The cluster's URL, with "user:password@" when `userinfo` is given.
    std::string url(const std::string& userinfo = "") const {
        return std::string(opts_.tls ? "https" : "http") + "://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" +
               std::to_string(port());
    }
    // The certificate to trust (HTTPS only).
    std::string caFile() const { return dir_.file("ca.pem"); }

    std::vector<ESRequest> requests() {
        std::lock_guard l(mu_);
        return requests_;
    }
    // The documents of an index by ID.
    std::map<std::string, std::string> documents(const std::string& index) {
        std::lock_guard l(mu_);
        auto it = docs_.find(index);
        return it == docs_.end() ? std::map<std::string, std::string>() : it->second;
    }
    std::vector<std::string> indices() {
        std::lock_guard l(mu_);
        std::vector<std::string> out;
        for (auto& [k, v] : docs_) out.push_back(k);
        return out;
    }
    // Every JSON answer from now on is padded to `n` bytes with a member
    // "pad" (a cluster that answers more than it should); 0: not padded.
    void padAnswers(size_t n) { padTo_ = n; }
    // Requests answered after a delay that are waiting now.
    int waiting() const { return waiting_; }

private:
    bool typed() const { return opts_.distribution.empty() && std::stoi(opts_.version) < 7; }

    void json(net::Response& res, int status, std::string body) {
        res.status = status;
        res.headers.set("Content-Type", "application/json; charset=UTF-8");
        res.body = std::move(body);
        if (size_t pad = padTo_; pad > res.body.size() && res.body.starts_with("{"))
            res.body.insert(1, "\"pad\":\"" + std::string(pad - res.body.size() - 9, 'p') + "\",");
    }
    static std::string errorBody(int status, const std::string& type, const std::string& reason) {
        std::string t, r;
        appendJSONString(t, type);
        appendJSONString(r, reason);
        return R"({"error":{"root_cause":[{"type":)" + t + R"(,"reason":)" + r + R"(}],"type":)" + t + R"(,"reason":)" + r +
               R"(},"status":)" + std::to_string(status) + "}";
    }

    boost::asio::awaitable<void> handle(net::Request& req, net::Response& res) {
        {
            std::lock_guard l(mu_);
            requests_.push_back({req.method, req.target, req.headers.get("Content-Type"), req.headers.get("Authorization"), req.body});
        }
        if (!opts_.user.empty() && req.headers.get("Authorization") != "Basic " + pem::base64Encode(opts_.user + ":" + opts_.password)) {
            res.headers.set("WWW-Authenticate", "Basic realm=\"security\" charset=\"UTF-8\"");
            json(res, 401, errorBody(401, "security_exception", "unable to authenticate user for REST request [" + req.path + "]"));
            co_return;
        }
        if (req.method == "GET" && req.path == "/") {
            if (opts_.notElastic) {
                json(res, 200, R"({"status":"ok","service":"something else"})");
                co_return;
            }
            std::string dist = opts_.distribution.empty() ? "" : R"("distribution":")" + opts_.distribution + R"(",)";
            json(res, 200,
                 R"({"name":"node-1","cluster_name":"test","cluster_uuid":"Zx8bq3JtS0mXtW5y9Cjz2g","version":{)" + dist +
                     R"("number":")" + opts_.version +
                     R"(","build_type":"deb","build_snapshot":false,"lucene_version":"9.8.0"},"tagline":"You Know, for Search"})");
            co_return;
        }
        if (opts_.delay.count() > 0 && !stopping_) {
            ++waiting_;
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, opts_.delay);
            delays_.push_back(&t);
            boost::system::error_code ec;
            co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            std::erase(delays_, &t);
            --waiting_;
        }
        if (opts_.failStatus) {
            json(res, opts_.failStatus, errorBody(opts_.failStatus, "unavailable_shards_exception", "primary shard is not active"));
            co_return;
        }
        // /{index}/{type}/ and /{index}/{type}/_bulk, or /{index}/_doc and /{index}/_bulk.
        std::vector<std::string> seg;
        for (size_t p = 1; p <= req.path.size();) {
            size_t q = req.path.find('/', p);
            if (q == std::string::npos) q = req.path.size();
            seg.push_back(req.path.substr(p, q - p));
            p = q + 1;
        }
        std::string ct = req.headers.get("Content-Type");
        bool ndjson = ct.starts_with("application/x-ndjson");
        bool plainJSON = ct.starts_with("application/json");
        if (req.method == "POST") {
            if (typed() && seg.size() == 3 && seg[2].empty() && !seg[1].starts_with("_") && plainJSON)
                co_return indexDoc(res, seg[0], seg[1], req.body);
            if (!typed() && seg.size() == 2 && seg[1] == "_doc" && plainJSON) co_return indexDoc(res, seg[0], "_doc", req.body);
            if (typed() && seg.size() == 3 && seg[2] == "_bulk" && (ndjson || plainJSON))
                co_return bulk(res, seg[0], seg[1], req.body);
            if (!typed() && seg.size() == 2 && seg[1] == "_bulk" && (ndjson || plainJSON))
                co_return bulk(res, seg[0], "_doc", req.body);
            if (!ndjson && !plainJSON) {
                json(res, 406, R"({"error":"Content-Type header [)" + ct + R"(] is not supported","status":406})");
                co_return;
            }
        }
        json(res, 400, errorBody(400, "illegal_argument_exception", "no handler for " + req.method + " " + req.path));
    }

    std::string meta(const std::string& index, const std::string& type, const std::string& id) {
        return R"("_index":")" + index + "\"" + (typed() ? R"(,"_type":")" + type + "\"" : "") + R"(,"_id":")" + id + "\"";
    }

    void indexDoc(net::Response& res, const std::string& index, const std::string& type, const std::string& body) {
        auto v = parseJSON(body);
        if (!v || !v->isObject()) return json(res, 400, errorBody(400, "mapper_parsing_exception", "failed to parse"));
        std::string id;
        {
            std::lock_guard l(mu_);
            id = "gen" + std::to_string(++seq_);
            docs_[index][id] = body;
        }
        json(res, 201,
             "{" + meta(index, type, id) + R"(,"_version":1,"result":")" + opts_.indexResult +
                 R"(","_shards":{"total":2,"successful":1,"failed":0},"_seq_no":0,"_primary_term":1})");
    }

    void bulk(net::Response& res, const std::string& index, const std::string& type, const std::string& body) {
        if (body.empty() || body.back() != '\n')
            return json(res, 400, errorBody(400, "illegal_argument_exception", "The bulk request must be terminated by a newline [\\n]"));
        std::vector<std::string> lines;
        for (size_t p = 0; p < body.size();) {
            size_t q = body.find('\n', p);
            lines.push_back(body.substr(p, q - p));
            p = q + 1;
        }
        if (lines.size() % 2 != 0) return json(res, 400, errorBody(400, "illegal_argument_exception", "action without a document"));
        std::string items;
        for (size_t i = 0; i < lines.size(); i += 2) {
            auto action = parseJSON(lines[i]);
            const Value* op = action && action->isObject() ? action->find("index") : nullptr;
            const Value* id = op && op->isObject() ? op->find("_id") : nullptr;
            auto doc = parseJSON(lines[i + 1]);
            if (!id || !id->isString() || !doc || !doc->isObject())
                return json(res, 400, errorBody(400, "illegal_argument_exception", "malformed action/metadata line"));
            bool existed;
            {
                std::lock_guard l(mu_);
                auto& m = docs_[index];
                existed = m.count(id->asString()) > 0;
                m[id->asString()] = lines[i + 1];
            }
            items += std::string(items.empty() ? "" : ",") + R"({"index":{)" + meta(index, type, id->asString()) +
                     R"(,"_version":1,"result":")" + (existed ? "updated" : "created") + R"(","status":)" + (existed ? "200" : "201") + "}}";
        }
        json(res, 200, R"({"took":3,"errors":false,"items":[)" + items + "]}");
    }

    FakeESOptions opts_;
    TempDir dir_{"tavro-fakees-"};
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    std::unique_ptr<net::Server> server_;
    // The waits of delayed requests, and whether the server is going (both
    // used on the loop's thread only).
    std::vector<boost::asio::steady_timer*> delays_;
    bool stopping_ = false;
    std::promise<void> served_;
    std::thread thread_;
    std::mutex mu_;
    std::vector<ESRequest> requests_;
    std::map<std::string, std::map<std::string, std::string>> docs_;
    int seq_ = 0;
    std::atomic<int> waiting_{0};
    std::atomic<size_t> padTo_{0};
};

}  // namespace tavro::testing
