// The GUI file server over a FileSystem, and the entity-tag wrapper.
#pragma once

#include <memory>
#include <string>

#include "api/assets.hpp"
#include "net/http.hpp"

namespace tavro::api {

// Serves GET and HEAD requests from the file system: "index.html" for
// directories, content types from extensions or the first bytes, single byte
// ranges (a file is read whole, so any range is served, whatever the file
// system) and If-Modified-Since against the file's modification time, which
// is sent only when the file system knows it.
net::Handler fileServer(std::shared_ptr<FileSystem> fs);
// Sets the version's entity tag and the cache policy; 304 when the request
// already holds the tag.
net::Handler withEtag(std::string version, net::Handler next);
// The content type for a file name's extension, or empty text.
std::string contentTypeByExtension(std::string_view name);
// A content type guessed from the first bytes.
std::string sniffContentType(std::string_view data);

}  // namespace tavro::api
