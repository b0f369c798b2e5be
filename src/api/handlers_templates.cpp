// The template routes, evaluation included.
#include <charconv>

#include "api/handlers.hpp"
#include "api/secrets.hpp"
#include "common/budget.hpp"
#include "common/workers.hpp"

namespace tavro::api {

namespace asio = boost::asio;
using Req = net::Request;

namespace {

// Base 10, 64-bit signed, with an optional "+" or "-", in the words of the
// integer parser.
Result<int64_t> parseTemplateID(const std::string& s) {
    std::string_view digits = s;
    if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes only "-"
    int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    bool signAfterPlus = digits.size() != s.size() && digits.starts_with('-');
    if (digits.empty() || signAfterPlus || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
        return fail(strprintf("strconv.ParseInt: parsing %s: invalid syntax", quoteShort(s)));
    if (ec == std::errc::result_out_of_range) return fail(strprintf("strconv.ParseInt: parsing %s: value out of range", quoteShort(s)));
    return v;
}

ServeResult tagsReply(Result<std::vector<std::string>> r) { return valueOf(std::move(r), true); }

// The evaluation answer as JSON text, built on the user-code pool: the
// configuration a script made can be large, shared in many places or
// cyclic, and its encoding is bounded like the run itself.
Result<std::string> evaluationAnswer(const TemplateEvaluation& e, std::size_t maxBytes) {
    JsonWriter w{std::string(kAnswerIndent)};
    w.setMaxBytes(maxBytes);
    w.beginObject();
    w.key("deviceID");
    w.string(e.deviceID);
    w.key("configuration");
    w.value(e.configuration);
    w.key("rendered");
    w.beginObject();
    w.key(e.key);
    w.value(e.rendered);
    w.endObject();
    w.key("debug");
    if (e.debug.empty()) {
        w.null();
    } else {
        w.beginArray();
        for (auto& l : e.debug) w.string(l);
        w.endArray();
    }
    w.endObject();
    if (!w.ok()) return fail(w.error());
    return w.take();
}

// Only template editors evaluate: a template, and a script above all, reads
// every device's record and configuration, API keys included, and shows
// what it likes in its answer. Checked before anything else is looked at.
Status mayEvaluate(const net::Request& r) {
    const User* user = contextUser(r);
    if (!user || !user->Permissions.EditTemplates)
        return fail(Error::wrap("evaluating templates needs the permission to edit templates", errForbidden));
    return {};
}

// Both arguments outlive the call: the caller awaits it at once. The
// configuration in the answer is masked like any other for editors who may
// not read device secrets, so that it compares with the polled one they
// read; what the template itself renders or prints is its author's.
asio::awaitable<ServeResult> evaluate(const std::shared_ptr<Deps>& d, const Template& t, const net::Request& r) {
    const User* user = contextUser(r);
    bool mask = !maySeeDeviceSecrets(user);
    if (!d->evaluateTemplate) co_return fail("evaluating template: template engine not available");
    // A bounded number at a time, at most half of them one user's: the
    // others are refused at once rather than queued behind scripts that may
    // run until their budget ends them.
    auto slot = d->evaluations.take(user ? user->UserID : std::string(), d->maxEvaluations);
    if (!slot) co_return fail("evaluating template: too many evaluations in progress, try again later");
    auto eval = d->evaluateTemplate;
    std::function<bool()> gone = r.clientGone;
    std::size_t maxBytes = d->maxEvaluationBytes;
    auto run = [eval, t, gone, maxBytes, mask]() -> Result<std::string> {
        // A client that has gone away stops the run.
        CancelScope cancel([gone] { return gone && gone(); }, "the client has gone away");
        if (CancelScope::cancelled()) return fail("evaluating template: the client has gone away");
        auto e = eval(t);
        if (!e) return fail(e.error());
        if (mask) maskConfigSecrets(e->configuration);
        return evaluationAnswer(*e, maxBytes);
    };
    auto body = co_await offloadUserCode(std::move(run));
    if (!body) co_return fail(body.error());
    co_return reply([b = std::move(*body)](JsonWriter& w) { w.raw(b); });
}

}  // namespace

void registerTemplatesAPI(RouteGroup& g, std::shared_ptr<Deps> d) {
    auto& db = d->db;
    auto et = [](net::Handler h) { return requireEditTemplatesPermission(std::move(h)); };

    g.handle("postTemplateEvaluate", {"POST"}, "/evaluate", jsonHandler([d](Req& r) -> asio::awaitable<ServeResult> {
        if (auto s = mayEvaluate(r); !s) co_return fail(s.error());
        auto t = decodeTemplate(r.body);
        if (!t) co_return fail(Error::wrap("unmarshal request: " + t.error().message(), t.error()));
        co_return co_await evaluate(d, *t, r);
    }));
    g.handle("getTemplateEvaluate", {"GET"}, "/{tplID}/evaluate", jsonHandler([d](Req& r) -> asio::awaitable<ServeResult> {
        if (auto s = mayEvaluate(r); !s) co_return fail(s.error());
        auto id = parseTemplateID(r.var("tplID"));
        if (!id) co_return fail(Error::wrap("template ID: " + id.error().message(), id.error()));
        auto t = d->db->GetTemplate(*id);
        if (!t) co_return fail(Error::wrap("getting template: " + t.error().message(), t.error()));
        co_return co_await evaluate(d, *t, r);
    }));
    g.handle("listTemplateTags", {"GET"}, "/{tplID}/tags", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto id = parseTemplateID(r.var("tplID"));
        if (!id) co_return fail(id.error());
        if (r.method != "GET") co_return fail(errNoMethod);
        co_return tagsReply(db->ListTemplateTags(*id));
    }));
    g.handle("getTemplate", {"GET"}, "/{tplID}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto id = parseTemplateID(r.var("tplID"));
        if (!id) co_return fail(id.error());
        co_return valueOf(db->GetTemplate(*id));
    }));
    g.handle("listTemplates", {"GET"}, "", jsonHandler([db](Req&) -> asio::awaitable<ServeResult> {
        co_return valueOf(db->ListTemplates(), true);
    }));
    g.handle("putTemplate", {"PUT"}, "/{tplID}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto id = parseTemplateID(r.var("tplID"));
        if (!id) co_return fail(id.error());
        auto t = decodeTemplate(r.body);
        if (!t) co_return fail(t.error());
        if (t->ID == 0) t->ID = *id;
        else if (t->ID != *id) co_return fail(errBadRequest);
        t->Key = trimSpace(t->Key);
        t->Label = trimSpace(t->Label);
        if (auto s = db->SetTemplate(*t); !s) co_return fail(s.error());
        co_return valueOf(db->GetTemplate(*id));
    }), {et});
    g.handle("deleteTemplate", {"DELETE"}, "/{tplID}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto id = parseTemplateID(r.var("tplID"));
        if (!id) co_return fail(id.error());
        if (auto s = db->DeleteTemplate(*id); !s) co_return fail(s.error());
        co_return noValue();
    }), {et});
    g.handle("putTemplateTag", {"PUT"}, "/{tplID}/tags/{tag}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto id = parseTemplateID(r.var("tplID"));
        if (!id) co_return fail(id.error());
        std::string tag(trimSpace(r.var("tag")));
        if (auto s = checkTagLength(tag); !s) co_return fail(s.error());
        if (auto s = db->SetTemplateTag(*id, tag); !s) co_return fail(s.error());
        co_return tagsReply(db->ListTemplateTags(*id));
    }), {et});
    g.handle("deleteTemplateTag", {"DELETE"}, "/{tplID}/tags/{tag}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto id = parseTemplateID(r.var("tplID"));
        if (!id) co_return fail(id.error());
        if (auto s = db->DeleteTemplateTag(*id, trimSpace(r.var("tag"))); !s) co_return fail(s.error());
        co_return tagsReply(db->ListTemplateTags(*id));
    }), {et});
    g.handle("postTemplate", {"POST"}, "", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto t = decodeTemplate(r.body);
        if (!t) co_return fail(t.error());
        if (t->ID != 0) co_return fail(errBadRequest);
        t->Key = trimSpace(t->Key);
        t->Label = trimSpace(t->Label);
        auto id = db->SetTemplate(*t);
        if (!id) co_return fail(id.error());
        co_return valueOf(db->GetTemplate(*id));
    }), {et});
}

}  // namespace tavro::api
