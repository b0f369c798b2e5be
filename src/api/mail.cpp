#include "api/mail.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "api/internal.hpp"
#include "api/rest_json.hpp"
#include "common/format.hpp"
#include "common/value.hpp"
#include "common/workers.hpp"
#include "templating/text_template.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tavro::api {

namespace {

// Header lines are fixed; body lines stay within 76 characters.
constexpr std::string_view kForgottenText =
    "Subject: Tavro password reset\n"
    "From: Tavro <{{.From}}>\n"
    "To: {{.To}}\n"
    "X-Tavro-Version: {{.Version}}\n"
    "\n"
    "Hi!\n"
    "\n"
    "You are receiving this mail because you, or someone using your login or\n"
    "e-mail address, requested a password reset at this Tavro server:\n"
    "\n"
    "    {{.URL}}\n"
    "\n"
    "If you did not ask for one, you can safely ignore this mail.\n"
    "\n"
    "To log in and reset your password, visit the following URL:\n"
    "\n"
    "    {{.URL}}/#/token/{{.Token}}\n"
    "\n"
    "The link can be used only once, and only for 24 hours from the time this\n"
    "mail was sent. Once logged in by the link, use the regular change-password\n"
    "form to set a new password.\n"
    "\n"
    "Best regards,\n"
    "  Tavro\n"
    "\n";

std::mutex templateMu;
std::optional<tmpl::Template> forgottenTemplate;

Result<tmpl::Template> compiledForgotten() {
    std::lock_guard lock(templateMu);
    if (!forgottenTemplate) {
        auto t = tmpl::Template::parse("forgotten.txt", kForgottenText, nullptr);
        if (!t) return fail(t.error());
        forgottenTemplate = std::move(*t);
    }
    return *forgottenTemplate;
}

// "host:port", "[v6]:port" or a bare host: the host.
std::string_view hostOf(std::string_view server) {
    if (server.starts_with('[')) {
        auto end = server.find(']');
        return end == std::string_view::npos ? server.substr(1) : server.substr(1, end - 1);
    }
    auto colon = server.rfind(':');
    if (colon != std::string_view::npos && server.find(':') == colon) return server.substr(0, colon);
    return server;
}

// Line ends as SMTP wants them; libcurl does the dot-stuffing.
std::string withCRLF(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 40 + 2);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// What the SMTP dialogue showed, collected from libcurl's trace.
struct Dialogue {
    std::string offered;    // the server's "AUTH ..." line, if any
    bool authSent = false;  // an AUTH command went out
    std::string_view body;  // the message, handed out by the read callback
    size_t sent = 0;
    bool refusedUnauthenticated = false;
};

int traceDialogue(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* d = static_cast<Dialogue*>(user);
    // Only the start of a command is looked at: it carries the credentials.
    if (type == CURLINFO_HEADER_OUT && size >= 5 && std::string_view(data, 5) == "AUTH ") d->authSent = true;
    // The mechanisms of the last EHLO answer.
    std::string_view in(data, size);
    if (type == CURLINFO_HEADER_IN && in.size() > 9 && in.starts_with("250") && in.substr(4, 5) == "AUTH ") {
        in.remove_prefix(4);
        while (!in.empty() && (in.back() == '\n' || in.back() == '\r')) in.remove_suffix(1);
        d->offered = std::string(in.substr(0, 200));
    }
    return 0;
}

size_t readMessage(char* buf, size_t size, size_t n, void* user) {
    auto* d = static_cast<Dialogue*>(user);
    // A server that asked for no authentication lets libcurl go on without
    // it; stop before the message is handed over.
    if (!d->authSent) {
        d->refusedUnauthenticated = true;
        return CURL_READFUNC_ABORT;
    }
    size_t take = std::min(size * n, d->body.size() - d->sent);
    std::memcpy(buf, d->body.data() + d->sent, take);
    d->sent += take;
    return take;
}

// The system's trust store as OpenSSL finds it (SSL_CERT_FILE and
// SSL_CERT_DIR included), besides libcurl's own bundle.
CURLcode addDefaultTrust(CURL*, void* sslctx, void*) {
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslctx));
    return CURLE_OK;
}

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool isLocalMailHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

Status checkMailAddress(std::string_view what, std::string_view address) {
    if (address.find_first_of("\r\n") != std::string_view::npos)
        return fail(Error::wrap(strprintf("%s %s holds a line break", what, quoteShort(address)), errBadRequest));
    return {};
}

Status compileMailTemplates() {
    auto t = compiledForgotten();
    if (!t) return fail(Error::wrap("token login template: " + t.error().message(), t.error()));
    return {};
}

Result<std::string> renderForgottenPassword(const EmailConfig& cfg, std::string_view to, std::string_view token) {
    auto t = compiledForgotten();
    if (!t) return fail(Error::wrap("token login template: " + t.error().message(), t.error()));
    Value data(Value::Object{{"From", cfg.from},
                             {"To", std::string(to)},
                             {"Version", programVersion()},
                             {"URL", cfg.url},
                             {"Token", std::string(token)}});
    std::string out;
    if (auto s = t->execute(out, tmpl::Val::fromValue(data)); !s)
        return fail(Error::wrap("token login template: " + s.error().message(), s.error()));
    return out;
}

Status sendForgottenPassword(const EmailConfig& cfg, std::string_view to, std::string_view token) {
    auto msg = renderForgottenPassword(cfg, to, token);
    if (!msg) return fail(msg.error());
    if (auto s = sendEmail(cfg, to, *msg); !s) return fail(Error::wrap("token login email: " + s.error().message(), s.error()));
    return {};
}

Status sendEmail(const EmailConfig& cfg, std::string_view to, std::string_view message) {
    // The addresses go into the envelope and, unescaped, into the header.
    if (auto s = checkMailAddress("recipient", to); !s) return s;
    if (auto s = checkMailAddress("sender", cfg.from); !s) return s;
    if (to.empty()) return fail("no recipient address");
    initCurl();
    std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) return fail("smtp: cannot create a client");
    std::string host(hostOf(cfg.server));
    bool local = isLocalMailHost(host);
    std::string url = "smtp://" + cfg.server;
    std::string from = "<" + cfg.from + ">";
    std::string rcpt = "<" + std::string(to) + ">";
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcpts(curl_slist_append(nullptr, rcpt.c_str()), curl_slist_free_all);
    std::string body = withCRLF(message);
    Dialogue d;
    d.body = body;
    char errbuf[CURL_ERROR_SIZE] = {0};

    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // STARTTLS whenever offered; required unless the server is this host.
    curl_easy_setopt(h, CURLOPT_USE_SSL, local ? long(CURLUSESSL_TRY) : long(CURLUSESSL_ALL));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addDefaultTrust);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_USERNAME, cfg.userID.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, cfg.password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts.get());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt(h, CURLOPT_READDATA, &d);
    // The trace feeds only the check that AUTH was sent; nothing is printed.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, traceDialogue);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &d);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);

    ERR_clear_error();  // libcurl reports the thread's first OpenSSL error
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) return {};
    if (d.refusedUnauthenticated) return fail(strprintf("smtp: %s offers no authentication", cfg.server));
    if (rc == CURLE_LOGIN_DENIED && !d.authSent)
        return fail(strprintf("smtp: %s offers no PLAIN authentication mechanism (%s)", cfg.server, d.offered));
    if (rc == CURLE_USE_SSL_FAILED)
        return fail(strprintf("smtp: %s offers no STARTTLS; credentials go only over TLS or to the local host", cfg.server));
    long verify = 0;
    if (curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK && verify != X509_V_OK)
        return fail(strprintf("smtp: %s: server certificate not accepted: %s", cfg.server, X509_verify_cert_error_string(verify)));
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '.')) detail.pop_back();
    return fail(strprintf("smtp: %s: %s", cfg.server, detail));
}

// Mail goes out from threads of its own: a slow SMTP server holds none of
// the workers that logins and the database need, and a flood of reset
// requests waits in line instead of starting a thread each.
boost::asio::thread_pool& mailPool() {
    // Never destroyed: a send in progress must not hold up the exit.
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

LoginThrottle::Settings forgotThrottleSettings() {
    LoginThrottle::Settings s;
    s.freeFailures = 3;          // a user may ask again when a mail is slow
    s.freeAddressFailures = 10;  // several users behind one address
    s.firstWait = std::chrono::minutes(15);
    s.maxWait = std::chrono::hours(1);
    s.forgetAfter = std::chrono::hours(24);
    s.logFormat = "Throttling password reset requests %s after %d requests: no token is made and no mail sent until the wait is "
                  "over, and each further request doubles it, up to %s";
    return s;
}

net::Handler forgotHandler(std::shared_ptr<Deps> d) {
    return [d](net::Request& req, net::Response& res) -> boost::asio::awaitable<void> {
        if (req.method != "POST") {
            net::writeError(res, 405, "Method Not Allowed");
            co_return;
        }
        std::string name;
        auto body = parseBodyObject(req.body, "struct { UserID string }");
        Status st = body ? Status{} : fail(body.error());
        if (st) st = ObjectReader(*body, "").str("userID", name);
        if (!st) {
            net::writeError(res, 400, "Bad Request");
            co_return;
        }
        name = lowerUserID(name);
        auto auth = d->auth;
        auto user = auth->GetUser(name);
        if (!user) user = auth->GetUserByEmail(name);
        // Requests are paced per user and per address, as logins are: a
        // request over the limit gets the same answer, and neither a token
        // nor a mail (the throttle logs once when it starts).
        auto wait = d->forgotThrottle->begin(user ? user->UserID : name, req.remoteAddr);
        if (!wait && !user) {
            d->logf("Password reset request lookup failure for %q: %v", name, user.error());
        } else if (!wait) {
            std::string id = user->UserID;
            auto token = auth->NewResetToken(id);
            if (!token) {
                d->logf("Failed to create password reset token for %q: %v", id, token.error());
            } else {
                // The token is stored; the answer does not wait for the mail.
                boost::asio::post(mailPool(), [d, id, to = user->Email, token = *token] {
                    auto sent = sendForgottenPassword(d->email, to, token);
                    if (sent) d->logf("Sent password reset token for %q", id);
                    else d->logf("Failed to send password reset token for %q: %v", id, sent.error());
                });
            }
        }
        res.status = 200;
        res.headers.set("Content-Type", "application/json; charset=utf-8");
        res.body = "{\"sent\":\"maybe\"}\n";
        co_return;
    };
}

}  // namespace tavro::api
