// The user routes.
#include "api/handlers.hpp"
#include "api/mail.hpp"

namespace tavro::api {

namespace asio = boost::asio;
using Req = net::Request;

// Lists, reads, deletes and stores user records, with every route behind the edit-users check.
// Password hashes are cleared from records before they are answered. The PUT loads or starts a
// record, lays the body's fields over it, hashes a new password if one came, and stores the result
// with a single SetUser at the end.
void registerUsersAPI(RouteGroup& g, std::shared_ptr<Deps> d) {
    auto& db = d->db;
    auto eu = [](net::Handler h) { return requireEditUsersPermission(std::move(h)); };

    g.handle("listUsers", {"GET"}, "", jsonHandler([db](Req&) -> asio::awaitable<ServeResult> {
        auto users = db->ListUsers();
        if (!users) co_return fail(users.error());
        for (auto& u : *users) u.Hash.clear();
        co_return valueOf(std::move(users), true);
    }), {eu});
    g.handle("getUser", {"GET"}, "/{user}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        auto u = db->GetUser(trimSpace(r.var("user")));
        if (!u) co_return fail(u.error());
        User out = std::move(*u);
        out.Hash.clear();
        // The writer runs after this coroutine has returned, so it holds its own copy of the
        // record.
        co_return reply([out](JsonWriter& w) { writeJSON(w, out); });
    }), {eu});
    g.handle("deleteUser", {"DELETE"}, "/{user}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        (void)db->DeleteUser(trimSpace(r.var("user")));
        co_return noValue();
    }), {eu});
    g.handle("putUser", {"PUT"}, "/{user}", jsonHandler([db](Req& r) -> asio::awaitable<ServeResult> {
        const User* caller = contextUser(r);
        if (!caller) co_return fail("missing auth user");
        if (auto s = checkStoredID("user ID", r.var("user")); !s) co_return fail(s.error());
        std::string target = lowerUserID(trimSpace(r.var("user")));
        User rec;
        // Starting from the stored record keeps what is not set below: with an empty password the
        // old Hash stays.
        if (auto stored = db->GetUser(target)) rec = *stored;
        else rec.UserID = target;

        auto body = parseBodyObject(r.body, "main.userBody");
        if (!body) co_return fail(body.error());
        ObjectReader rd(*body, "userBody");
        std::string name, email, password;
        Permissions perms;
        if (auto s = rd.str("name", name); !s) co_return fail(s.error());
        if (auto s = rd.str("email", email); !s) co_return fail(s.error());
        if (auto s = rd.str("password", password); !s) co_return fail(s.error());
        if (auto s = checkMailAddress("e-mail address", email); !s) co_return fail(s.error());
        // Without this field perms keeps its defaults, and those replace the stored permissions
        // below.
        if (const Value* p = rd.field("permissions")) {
            if (auto s = readPermissions(*p, perms); !s) co_return fail(s.error());
        }
        rec.Name = name;
        rec.Email = email;
        rec.Permissions = perms;
        // Nobody can take the user-editing right away from themselves.
        if (lowerUserID(caller->UserID) == rec.UserID) rec.Permissions.EditUsers = true;
        // Hashing fails under 10 bytes and over 72; returning then leaves the stored record as it
        // was, since SetUser comes last.
        if (!password.empty()) {
            auto h = co_await hashNewPassword(std::move(password));
            if (!h) co_return fail(h.error());
            rec.Hash = *h;
        }
        if (auto s = db->SetUser(rec); !s) co_return fail(s.error());
        co_return noValue();
    }), {eu});
}

}  // namespace tavro::api
