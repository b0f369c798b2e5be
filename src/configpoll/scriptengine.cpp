/*
 * Builds the function that runs a template's script: each call reads the current limits, sends the
 * script's prints to a ScriptOutput of its own and repacks the answer as a TemplateResult.
 */
#include "configpoll/scriptengine.hpp"

#include "bridge/veltra.hpp"
#include "configpoll/scriptoutput.hpp"

namespace tavro::configpoll {

ScriptRunner starlarkRunner(SafeDB* db) {
    // The runner keeps the bare pointer, so the database must outlive it.
    return [db](const Template& t, Value config, std::string_view deviceID) {
        RunLimits limits = runLimits();
        starlark::Options opts = bridge::defaultRunOptions();
        opts.maxBytes = limits.maxMemory;
        opts.maxCPU = limits.maxCPU;
        ScriptOutput output(t);
        opts.print = [&output](const std::string& s) { output.print(s); };
        auto r = bridge::applyVeltra(t.Template, std::move(config), db, std::string(deviceID), opts, limits.maxOutput);
        TemplateResult out;
        out.config = std::move(r.cfg);
        out.debug = std::move(r.debug);
        out.err = std::move(r.err);
        out.keep = std::move(r.links);
        return out;
    };
}

}  // namespace tavro::configpoll
