#include "configpoll/configpoller.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <unordered_set>

#include "common/format.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/strand.hpp"
#include "common/value.hpp"
#include "common/workers.hpp"
#include "configpoll/scriptengine.hpp"
#include "monitor/devicerequest.hpp"
#include "monitor/names.hpp"
#include "templating/engine.hpp"

namespace tavro::configpoll {

namespace asio = boost::asio;

// ---- hooks ----

void ConfigHookList::changed(const std::string& deviceID, const std::string& newConfig, const std::string& prevConfig) {
    for (auto& h : hooks_) h->changed(deviceID, newConfig, prevConfig);
}

void ConfigHookList::error(const std::string& deviceID, const Error& err) {
    for (auto& h : hooks_) h->error(deviceID, err);
}

void ConfigStatusRegistry::error(const std::string& deviceID, const Error& err) {
    std::lock_guard l(mut_);
    errors_[deviceID] = err;
}

::tavro::Status ConfigStatusRegistry::Status(std::string_view deviceID) const {
    std::lock_guard l(mut_);
    auto it = errors_.find(deviceID);
    if (it == errors_.end() || !it->second) return {};
    return fail(it->second);
}

// ---- template order ----

std::vector<Template> uniqueSortedTemplates(std::vector<Template> templates) {
    std::stable_sort(templates.begin(), templates.end(),
                     [](const Template& a, const Template& b) { return a.Priority < b.Priority; });
    std::unordered_set<int64_t> seen;
    std::vector<Template> out;
    out.reserve(templates.size());
    for (auto& t : templates) {
        if (seen.insert(t.ID).second) out.push_back(std::move(t));
    }
    return out;
}

Result<std::vector<Template>> allDeviceTemplates(SafeDB& db, const std::vector<std::string>& tags) {
    std::vector<Template> all;
    for (const auto& tag : tags) {
        auto ts = db.ListTemplatesWithTag(tag);
        if (!ts) return fail(errorf("get device templates: %w", ts.error()));
        for (auto& t : *ts) all.push_back(std::move(t));
    }
    return uniqueSortedTemplates(std::move(all));
}

Time latestTemplateUpdate(const std::vector<Template>& templates) {
    Time latest;
    for (const auto& t : templates) {
        if (t.UpdatedAt > latest) latest = t.UpdatedAt;
    }
    return latest;
}

// ---- generation ----

namespace {

// The decoder's words for a JSON value that is not an object.
Error notAnObject(const Value& v) {
    const char* kind = v.isArray() ? "array" : v.isString() ? "string" : v.isBool() ? "bool" : "number";
    return errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}", kind);
}

}  // namespace

Generated generateConfig(const std::string& polledText, const std::vector<Template>& templates, SafeDB* db,
                         const std::string& deviceID) {
    Generated g;
    auto parsed = parseJSON(polledText);
    if (!parsed) {
        g.stage = "Unmarshalling device config:";
        g.err = parsed.error();
        return g;
    }
    Value cfg = std::move(*parsed);
    // JSON null decodes into an empty map.
    if (cfg.isNull()) cfg = Value::object();
    if (!cfg.isObject()) {
        g.stage = "Unmarshalling device config:";
        g.err = notAnObject(cfg);
        return g;
    }
    // Held until the result is written: scripts may have linked parts of it
    // into cycles, which go with these.
    std::vector<std::shared_ptr<void>> keep;
    ScriptRunner runScript = starlarkRunner(db);
    for (const auto& t : templates) {
        auto r = applyTemplate(t, std::move(cfg), db, deviceID, runScript);
        if (r.keep) keep.push_back(std::move(r.keep));
        if (r.err) {
            g.stage = "Applying template:";
            g.err = r.err;
            return g;
        }
        cfg = std::move(r.config);
    }
    auto text = toConfigJSON(cfg, runLimits().maxOutput);
    if (!text) {
        g.stage = "Marshalling config:";
        g.err = text.error();
        return g;
    }
    g.text = std::move(*text);
    return g;
}

// ---- poller ----

std::string ConfigPoller::String() const { return monitor::nameOf("configPoller", this); }

void ConfigPoller::logErr(const char* what, const Error& e) const {
    logf("%s %s %s %v", String(), what, deviceID_, e);
}

// Not a coroutine itself: serve() is the poller's one frame, and holds its
// own reference (the object outlives it).
asio::awaitable<void> ConfigPoller::Serve() { return serve(shared_from_this()); }

asio::awaitable<void> ConfigPoller::serve(std::shared_ptr<ConfigPoller> self) {
    // On the caller's strand (the controller's), else on one of its own:
    // its handlers, timers and sockets never run at once.
    if (!co_await runsOnStrand()) {
        co_await onNewStrand(serve(std::move(self)));
        co_return;
    }
    using clock = std::chrono::steady_clock;
    const auto interval = checkInterval_.count() > 0 ? checkInterval_ : clock::duration(std::chrono::seconds(1));
    // A ticker: ticks on a fixed grid from the start; of the ticks that fall
    // inside a long pass one is kept (it fires at once), the others are lost.
    auto next = clock::now() + interval;
    for (;;) {
        auto now = clock::now();
        clock::duration wait = next > now ? next - now : clock::duration::zero();
        bool stopped = co_await stop_.waitFor(wait);
        if (stopped) co_return;
        co_await pass();
        next += interval;
        auto after = clock::now();
        if (next <= after) next += ((after - next) / interval) * interval;
    }
}

std::optional<std::vector<Template>> ConfigPoller::templates() {
    auto tags = db_->ListDeviceTags(deviceID_);
    if (!tags) {
        logErr("Getting device tags:", tags.error());
        report(tags.error());
        return std::nullopt;
    }
    auto templates = allDeviceTemplates(*db_, *tags);
    if (!templates) {
        logErr("Getting templates:", templates.error());
        report(templates.error());
        return std::nullopt;
    }
    return std::move(*templates);
}

bool ConfigPoller::due(const Time& polledAt) {
    auto templates = this->templates();
    if (!templates) return false;
    if (templates->empty()) {
        report(Error());
        return false;
    }
    // Up to date when the generated stage is newer than everything it
    // was made from.
    Time latest = latestTemplateUpdate(*templates);
    DeviceConfiguration generated;
    if (auto g = db_->GetDeviceConfig(deviceID_, "generated")) generated = std::move(*g);
    auto device = db_->GetDevice(deviceID_);
    if (!device) {
        logErr("Getting device:", device.error());
        report(device.error());
        return false;
    }
    // A tag added or removed changes the device as much as a write of its
    // record does.
    Time deviceChanged = std::max(device->UpdatedAt, db_->DeviceTagsChangedAt(deviceID_));
    if (generated.UpdatedAt > deviceChanged && generated.UpdatedAt > polledAt && generated.UpdatedAt > latest) {
        report(Error());
        return false;
    }
    return true;
}

asio::awaitable<void> ConfigPoller::pass() {
    auto& db = *db_;

    // The configuration last polled from the device.
    auto polled = db.GetDeviceConfig(deviceID_, "polled");
    if (!polled) {
        report(polled.error());
        co_return;
    }
    // Nothing to do: no templates, or the generated stage is up to date.
    if (!due(polled->UpdatedAt)) co_return;

    // The device with a usable address, looked up before the permit below
    // (a discovery lookup takes a permit of the same client) and reported
    // after the generation, whose errors come first.
    auto dev = co_await resolver_->Resolve(deviceID_);

    // One permit of the shared client for the rest of the pass, taken
    // before the configuration is generated. When a whole fleet is due at
    // once (at start-up, after a template change) the passes wait for their
    // turn holding neither templates nor generated text, so at most
    // `concurrency` of each are alive at a time; the post and the read-back
    // then follow each other under it.
    monitor::PermitHold permit(*httpClient_);
    co_await permit.take(stop_);
    if (stop_.isSet()) co_return;
    // The templates as they are now (a device's can be many: every template
    // of every tag it carries).
    auto templates = this->templates();
    if (!templates) co_return;
    if (templates->empty()) {
        report(Error());
        co_return;
    }

    // Evaluation and encoding run user code: the user-code pool does
    // them. (A named job: g++ 12 destroys lambda temporaries of a co_await
    // expression twice.)
    std::shared_ptr<DB> dbRef = db_;
    auto job = [dbRef, text = polled->Configuration, tpls = std::move(*templates), id = deviceID_]() {
        return generateConfig(text.str(), tpls, dbRef.get(), id);
    };
    Generated gen = co_await offloadUserCode(std::move(job));
    if (gen.err) {
        logErr(gen.stage, gen.err);
        report(gen.err);
        co_return;
    }

    if (!dev) {
        logErr("Resolving device:", dev.error());
        report(dev.error());
        co_return;
    }
    // The post.
    if (!dryRun_) {
        std::optional<std::string> body = gen.text;
        auto st = co_await monitor::deviceRequest(permit.client(), *dev, "POST", "/rest/system/config", std::move(body), {},
                                                  stop_);
        // Stopped (the device is gone or the server stops): the request
        // ended unfinished, which is no fault of the device.
        if (stop_.isSet()) co_return;
        if (!st) {
            logErr("Posting config:", st.error());
            report(st.error());
            co_return;
        }
    }
    // Posted (or, in a dry run, not): nothing to report.
    report(Error());

    // What the device has now.
    Value pushed;
    std::function<::tavro::Status(std::string_view)> decode = [&pushed](std::string_view body) -> ::tavro::Status {
        auto v = parseJSON(body);
        if (!v) return fail(v.error());
        if (v->isNull()) *v = Value::object();
        if (!v->isObject()) return fail(notAnObject(*v));
        pushed = std::move(*v);
        return {};
    };
    auto got = co_await monitor::deviceRequest(permit.client(), *dev, "GET", "/rest/system/config", std::nullopt,
                                               std::move(decode), stop_);
    if (stop_.isSet()) co_return;
    if (!got) {
        logErr("Getting config:", got.error());
        co_return;
    }
    permit.release();
    // Both stages, refreshed even when the text is unchanged.
    if (auto st = db.SetDeviceConfig(deviceID_, "generated", gen.text, true); !st) {
        logErr("Saving config:", st.error());
        co_return;
    }
    auto pushedText = toConfigJSON(pushed);
    if (!pushedText) {
        logErr("Marshalling pushed config:", pushedText.error());
        co_return;
    }
    if (auto st = db.SetDeviceConfig(deviceID_, "pushed", *pushedText, true); !st) {
        logErr("Saving pushed config:", st.error());
        co_return;
    }
    // The hooks hear what was pushed against what had been polled.
    hooks_->changed(deviceID_, *pushedText, polled->Configuration.str());
}

std::shared_ptr<Service> ConfigPollerFactory::NewService(const std::string& deviceID) {
    return monitor::labeled("configPoller",
                            std::make_shared<ConfigPoller>(deviceID, db, resolver, httpClient, dryRun, checkInterval, hooks));
}

}  // namespace tavro::configpoll
