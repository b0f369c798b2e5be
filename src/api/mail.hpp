// Password-reset mail: the "forgotten.txt" message and its delivery over
// SMTP (STARTTLS when offered, AUTH PLAIN).
#pragma once

#include <string>
#include <string_view>

#include "api/api.hpp"
#include "common/error.hpp"

namespace tavro::api {

// Compiles the mail template; called once at start, where an error is fatal.
Status compileMailTemplates();

// The message for one recipient: the template filled with the sender and
// URL of `cfg`, `to`, the program's version and `token`. Errors read
// "token login template: ...".
Result<std::string> renderForgottenPassword(const EmailConfig& cfg, std::string_view to, std::string_view token);

// Renders the message and sends it to `to`. Blocks until the SMTP server has
// taken the message or refused it; run it off the I/O threads.
Status sendForgottenPassword(const EmailConfig& cfg, std::string_view to, std::string_view token);

// Delivers `message` (header block, empty line, body; lines ending in "\n")
// to the one recipient `to` through the SMTP server of `cfg`. Credentials go
// only over TLS (STARTTLS) or to a server on this host, and only with the
// PLAIN mechanism: a server that offers neither fails the send before any
// message byte is written. An address holding a line break is refused.
Status sendEmail(const EmailConfig& cfg, std::string_view to, std::string_view message);

// Whether `host` names this machine: "localhost" or a loopback address
// ("127.0.0.1", "::1"). Only such an SMTP server gets credentials without TLS.
bool isLocalMailHost(std::string_view host);

// An e-mail address that could add header lines or recipients to a mail,
// because it holds a carriage return or line feed, as an error.
Status checkMailAddress(std::string_view what, std::string_view address);

}  // namespace tavro::api
