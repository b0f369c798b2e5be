// The folder routes: folder summaries and labels.
#include "api/handlers.hpp"

namespace tavro::api {

namespace asio = boost::asio;
using Req = net::Request;

// Binds the folder routes to the database. Reading a summary and setting a label both take the ID
// from the folderID variable, so one handler serves the path form and the empty path. Writes pass
// the edit-devices check first.
void registerFoldersAPI(RouteGroup& g, std::shared_ptr<Deps> d) {
    auto& db = d->db;
    auto ed = [](net::Handler h) { return requireEditDevicesPermission(std::move(h)); };
    auto getFolder = jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        co_return valueOf(db->ListDeviceFolderSummaries(r.var("folderID")), false);
    });
    auto putFolder = jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto f = decodeFolderLabel(r.body);
        if (!f) co_return fail(f.error());
        std::string id = r.var("folderID");
        // The body may leave Folder empty, but one it names must equal the route's: "a" sent to
        // "b" ends in 400.
        if (!f->Folder.empty() && f->Folder != id) co_return fail(errBadRequest);
        co_return statusOnly(db->SetFolderLabel(id, trimSpace(f->Label)));
    });
    g.handle("getFolder", {"GET"}, "/{folderID}", getFolder);
    // The folderID argument sets this apart from listFolders, which has the same method and empty
    // path.
    g.handle("getFolder", {"GET"}, "", getFolder, {}, "folderID");
    g.handle("listFolders", {"GET"}, "", jsonHandler([db](Req&) -> asio::awaitable<ServeResult> {
        co_return valueOf(db->ListFolders(), true);
    }));
    g.handle("putFolder", {"PUT"}, "/{folderID}", putFolder, {ed});
    g.handle("putFolder", {"PUT"}, "", putFolder, {ed}, "folderID");
}

}  // namespace tavro::api
