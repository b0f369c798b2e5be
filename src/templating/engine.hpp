// The template engine: "set" templates rendered as text templates and read
// as HJSON, "remove" templates, and "python" scripts (through the script
// runner the caller passes), applied to a device configuration at a key path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/value.hpp"
#include "store/db.hpp"
#include "store/records.hpp"
#include "templating/text_template.hpp"

namespace tavro {

// "invalid attribute type"
extern const Error errInvalidType;
// Marker returned by an objApply action to delete the key; never shown.
extern const Error errRemove;

using Path = std::vector<std::string>;

// The key path of a template's Key: split at every "." (empty segments stay).
Path splitKeyPath(std::string_view key);

// The path walker shared by objSet and objRemove. `action` receives the value
// under the last segment (null when absent).
Result<Value> objApply(Value value, const Path& path, const std::function<Result<Value>(const Value&)>& action);
// Stores `newValue` at the path ("set attribute: %w" on failure).
Result<Value> objSet(Value value, const Path& path, Value newValue);
// Deletes the key at the path ("remove attribute: %w" on failure).
Result<Value> objRemove(Value value, const Path& path);

// "folders" and "devices" lists to objects keyed by "id" / "deviceID", and back.
void mapifyFoldersDevices(Value& config);
void sliceifyFoldersDevices(Value& config);
// Adds device entries that folders share with but the devices object lacks.
void validateConfiguration(Value& config);

struct TemplateResult {
    Value config;                    // null on failure
    std::vector<std::string> debug;  // debug lines of "python" templates
    Error err;
    // Kept by the caller until it is done with `config`: a script can link
    // containers of its result into cycles, which are freed when this goes.
    std::shared_ptr<void> keep;
};

// Bounds on every template rendering and every script run (the server's
// options set them; these are the defaults).
struct RunLimits {
    int64_t maxMemory = int64_t(256) << 20;                 // bytes a run may hold
    std::chrono::nanoseconds maxCPU = std::chrono::seconds(10);  // CPU time of a run
    size_t maxOutput = size_t(16) << 20;                    // rendered text, debug lines, encoded results
};
void setRunLimits(const RunLimits& limits);
RunLimits runLimits();

// Renders the template's body with the configuration as the current
// configuration and reads the output as HJSON. One run: within the run
// limits, the text template's own bounds from `limits` (its output bound
// from the run limits when left at zero).
Result<Value> renderTemplate(const Template& t, const Value& config, DeviceLister* devices, std::string_view deviceID,
                             tmpl::Limits limits = {.maxOutput = 0});

// The text output of a template body (before HJSON reading): errors are
// "parse template: %w" or "execute template: %w".
Result<std::string> renderText(std::string_view body, const Value& config, DeviceLister* devices, std::string_view deviceID,
                               tmpl::Limits limits = {.maxOutput = 0});

// Runs the script of a "python" template: (template, config, device ID) ->
// (result, debug lines, error). The runner holds whatever the script may
// read (the database view); the template names where its output comes from.
using ScriptRunner = std::function<TemplateResult(const Template& t, Value config, std::string_view deviceID)>;

// Applies one template to the configuration (in list form; may be changed in
// place). On failure `config` of the result is null. "python" templates run
// through `runScript`; without one they fail with errNoScriptEngine.
TemplateResult applyTemplate(const Template& t, Value config, DeviceLister* devices, std::string_view deviceID,
                             const ScriptRunner& runScript);

// "no script engine available for python templates"
extern const Error errNoScriptEngine;

}  // namespace tavro
