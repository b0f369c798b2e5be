/*
 * Saves a database's devices, templates and users to one gzip-compressed file and loads such a
 * file back. Data goes from the DB into a Backup record, through encodeProto, then to disk;
 * readBackup takes the reverse path and also turns a user's old admin flag into permissions.
 * restoreBackup builds on readBackup, so it stores users in the converted form.
 */
#include "store/backup.hpp"

#include <cerrno>
#include <cstdio>

#include "common/file.hpp"
#include "common/oserror.hpp"
#include "common/time.hpp"
#include "store/gzip.hpp"
#include "store/records_proto.hpp"

namespace tavro {

Status createBackup(const std::string& path, DB& db, std::string_view version) {
    Backup b;
    b.Version = std::string(version);
    b.Created = timeNow();
    auto devices = db.ListDevices();
    if (!devices) return fail(devices.error());
    b.Devices = std::move(*devices);
    auto templates = db.ListTemplates();
    if (!templates) return fail(templates.error());
    b.Templates = std::move(*templates);
    auto users = db.ListUsers();
    if (!users) return fail(users.error());
    b.Users = std::move(*users);

    std::string data = encodeProto(b);

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail(Error("open " + path + ": " + osErrorText(errno)));
    Status st;
    {
        // The inner scope destroys gz before fclose, because gz works on f and must be done with
        // it first.
        GzipFileWriter gz(f);
        st = gz.write(data);
        if (st) st = gz.close();
    }
    // fclose runs whatever st holds, but its failure is reported just when nothing failed earlier,
    // so the first error is the one returned.
    if (std::fclose(f) != 0 && st) st = fail(Error("close " + path + ": " + osErrorText(errno)));
    return st;
}

Result<Backup> readBackup(const std::string& path) {
    auto raw = readFile(path);
    if (!raw) return fail(raw.error());
    auto data = gunzip(*raw);
    if (!data) return fail(data.error());
    Backup b;
    if (auto st = decodeProto(*data, b); !st) return fail(st.error());
    for (auto& u : b.Users) {
        if (u.DeprecatedAdmin) {
            u.DeprecatedAdmin = false;
            u.Permissions = Permissions{true, true, true};
        }
    }
    return b;
}

Status restoreBackup(const std::string& path, DB& db) {
    // The whole file is decoded before anything is stored.
    auto b = readBackup(path);
    if (!b) return fail(b.error());
    for (auto& u : b->Users) {
        if (auto st = db.SetUser(u); !st) return st;
    }
    for (auto& d : b->Devices) {
        if (auto st = db.SetDevice(d); !st) return st;
        for (auto& tag : d.Tags) {
            if (auto st = db.SetDeviceTag(d.DeviceID, tag); !st) return st;
        }
    }
    for (auto& t : b->Templates) {
        auto id = db.SetTemplate(t);
        if (!id) return fail(id.error());
        // Tags go under the id that SetTemplate returned, not under one read from the backup.
        for (auto& tag : t.Tags) {
            if (auto st = db.SetTemplateTag(*id, tag); !st) return st;
        }
    }
    return {};
}

}  // namespace tavro
