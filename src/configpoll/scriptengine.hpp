// Connects "python" templates to the Starlark environment.
#pragma once

#include "store/db.hpp"
#include "templating/engine.hpp"

namespace tavro::configpoll {

// The Starlark runner of "python" templates, with `db` as the script's
// read-only database view, within the current run limits. What a script
// prints goes to the process log (see ScriptOutput).
ScriptRunner starlarkRunner(SafeDB* db);

}  // namespace tavro::configpoll
