// Connects "python" templates to the Starlark environment.
#pragma once

namespace tavro::configpoll {

// Installs the Starlark runner as the template engine's script engine.
// Idempotent; called once at server start-up.
void installScriptEngine();

}  // namespace tavro::configpoll
