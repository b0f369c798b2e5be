// The field tables of every record: JSON key, "omitempty", schema number and
// field name, in the order the fields are written.
#pragma once

#include "store/codec.hpp"

namespace tavro::codec {

using enum Flavour;

// clang-format off
template <> struct Rec<Device> {
    // The record name as it stands in error texts, such as Template in "proto: Template: illegal
    // tag 0".
    static constexpr std::string_view name = "Device";
    // The local static is built once, on the first call, even when several threads make that call
    // together. It is const from then on, so readers need no lock.
    static const std::vector<Field<Device>>& fields() {
        // JSON follows the order of the rows, so apiReverseHTTP comes right after apiAddress
        // although its number 7 is above label's 5 and tags' 6. The schema form goes by number
        // instead: a changed number would make the decoder take data in earlier backups for
        // another field or skip it as unknown.
        static const std::vector<Field<Device>> f{
            fld<&Device::DeviceID>("deviceID", false, 1, "DeviceID"),
            fld<&Device::APIKey>("apiKey", false, 2, "APIKey"),
            fld<&Device::APIPort, GoInt>("apiPort", false, 3, "APIPort"),
            fld<&Device::APIAddress>("apiAddress", true, 4, "APIAddress"),
            fld<&Device::APIReverseHTTP>("apiReverseHTTP", false, 7, "APIReverseHTTP"),
            fld<&Device::Label>("label", true, 5, "Label"),
            fld<&Device::Tags>("tags", true, 6, "Tags"),
            fld<&Device::CreatedAt>("createdAt", false, 32, "CreatedAt"),
            fld<&Device::UpdatedAt>("updatedAt", false, 33, "UpdatedAt"),
        };
        // Handing out a reference to the static keeps the key and name views that recordJSONFields
        // copies into JsonFieldRule valid after the call.
        return f;
    }
};

// The struct has a data member with its own name, which C++ allows only while the struct declares
// no constructor. Adding one would stop the struct from compiling.
template <> struct Rec<Template> {
    static constexpr std::string_view name = "Template";
    static const std::vector<Field<Template>>& fields() {
        // Only the two instants lack omitempty, so a Template with just a Key becomes JSON with
        // key, createdAt and updatedAt. A missing id is read back as 0 by parseRecordJSON, which
        // starts from a fresh record.
        static const std::vector<Field<Template>> f{
            fld<&Template::ID>("id", true, 1, "ID"),
            fld<&Template::Label>("label", true, 2, "Label"),
            fld<&Template::Priority, GoInt>("priority", true, 3, "Priority"),
            fld<&Template::Key>("key", true, 4, "Key"),
            fld<&Template::Op>("op", true, 5, "Op"),
            fld<&Template::Template>("template", true, 6, "Template"),
            fld<&Template::Tags>("tags", true, 7, "Tags"),
            fld<&Template::CreatedAt>("createdAt", false, 32, "CreatedAt"),
            fld<&Template::UpdatedAt>("updatedAt", false, 33, "UpdatedAt"),
        };
        return f;
    }
};

// This stands before Rec<User>, which has a field of this type: C++ wants an explicit
// specialisation declared before the first use that would instantiate the primary template. Tables
// further down keep the same order, with element types ahead of the records that hold them.
template <> struct Rec<Permissions> {
    static constexpr std::string_view name = "Permissions";
    static const std::vector<Field<Permissions>>& fields() {
        // Without omitempty a permission that is false is still written in JSON. The schema form
        // leaves false flags out, and decoding into a fresh record gives false again.
        static const std::vector<Field<Permissions>> f{
            fld<&Permissions::EditUsers>("editUsers", false, 1, "EditUsers"),
            fld<&Permissions::EditDevices>("editDevices", false, 2, "EditDevices"),
            fld<&Permissions::EditTemplates>("editTemplates", false, 3, "EditTemplates"),
        };
        return f;
    }
};

template <> struct Rec<User> {
    static constexpr std::string_view name = "User";
    static const std::vector<Field<User>>& fields() {
        // The key admin belongs to the field DeprecatedAdmin, and recordJSONFields returns both
        // names. The hash is dropped from JSON only when it is empty, so a caller whose output
        // must not carry it has to clear Hash first.
        static const std::vector<Field<User>> f{
            fld<&User::UserID>("userID", false, 1, "UserID"),
            fld<&User::Hash>("hash", true, 2, "Hash"),
            fld<&User::Name>("name", true, 3, "Name"),
            fld<&User::Email>("email", true, 4, "Email"),
            fld<&User::DeprecatedAdmin>("admin", true, 5, "DeprecatedAdmin"),
            fld<&User::Permissions>("permissions", false, 6, "Permissions"),
            fld<&User::CreatedAt>("createdAt", false, 32, "CreatedAt"),
            fld<&User::UpdatedAt>("updatedAt", false, 33, "UpdatedAt"),
        };
        return f;
    }
};

template <> struct Rec<ResetToken> {
    static constexpr std::string_view name = "ResetToken";
    static const std::vector<Field<ResetToken>>& fields() {
        // The record has no UpdatedAt, so 33 is unused, while CreatedAt keeps the number 32 it has
        // in the other tables.
        static const std::vector<Field<ResetToken>> f{
            fld<&ResetToken::Token>("token", true, 1, "Token"),
            fld<&ResetToken::UserID>("userID", false, 2, "UserID"),
            fld<&ResetToken::CreatedAt>("createdAt", false, 32, "CreatedAt"),
        };
        return f;
    }
};

template <> struct Rec<DeviceStatus> {
    static constexpr std::string_view name = "DeviceStatus";
    static const std::vector<Field<DeviceStatus>>& fields() {
        // The Device member is written under the key myID, not device. A zero alloc, sys or uptime
        // is left out of JSON, but a zero goRoutines is written. Uptime, GoRoutines and
        // DiscoveryMethods are int32_t, so a JSON number above 2147483647 is an error for them,
        // while Alloc and Sys take 64 bits.
        static const std::vector<Field<DeviceStatus>> f{
            fld<&DeviceStatus::Device>("myID", false, 1, "Device"),
            fld<&DeviceStatus::Alloc>("alloc", true, 2, "Alloc"),
            fld<&DeviceStatus::CPUPercent>("cpuPercent", false, 3, "CPUPercent"),
            fld<&DeviceStatus::DiscoveryEnabled>("discoveryEnabled", false, 4, "DiscoveryEnabled"),
            fld<&DeviceStatus::DiscoveryMethods>("discoveryMethods", false, 5, "DiscoveryMethods"),
            fld<&DeviceStatus::GoRoutines>("goRoutines", false, 6, "GoRoutines"),
            fld<&DeviceStatus::PathSeparator>("pathSeparator", false, 7, "PathSeparator"),
            fld<&DeviceStatus::Sys>("sys", true, 8, "Sys"),
            fld<&DeviceStatus::Tilde>("tilde", true, 9, "Tilde"),
            fld<&DeviceStatus::Uptime>("uptime", true, 10, "Uptime"),
            fld<&DeviceStatus::CreatedAt>("createdAt", false, 32, "CreatedAt"),
            fld<&DeviceStatus::UpdatedAt>("updatedAt", false, 33, "UpdatedAt"),
        };
        return f;
    }
};

template <> struct Rec<DeviceVersion> {
    static constexpr std::string_view name = "DeviceVersion";
    static const std::vector<Field<DeviceVersion>>& fields() {
        static const std::vector<Field<DeviceVersion>> f{
            fld<&DeviceVersion::Device>("device", false, 1, "Device"),
            fld<&DeviceVersion::Arch>("arch", false, 2, "Arch"),
            fld<&DeviceVersion::Codename>("codename", false, 3, "Codename"),
            fld<&DeviceVersion::LongVersion>("longVersion", false, 4, "LongVersion"),
            fld<&DeviceVersion::OS>("os", false, 5, "OS"),
            fld<&DeviceVersion::Version>("version", false, 6, "Version"),
            fld<&DeviceVersion::CreatedAt>("createdAt", false, 32, "CreatedAt"),
            fld<&DeviceVersion::UpdatedAt>("updatedAt", false, 33, "UpdatedAt"),
        };
        return f;
    }
};

template <> struct Rec<DeviceConnection> {
    static constexpr std::string_view name = "DeviceConnection";
    static const std::vector<Field<DeviceConnection>>& fields() {
        // The instant here is At with number 2, so this table has no 32 or 33.
        static const std::vector<Field<DeviceConnection>> f{
            fld<&DeviceConnection::Address>("address", false, 1, "Address"),
            fld<&DeviceConnection::At>("at", false, 2, "At"),
            fld<&DeviceConnection::ClientVersion>("clientVersion", false, 3, "ClientVersion"),
            fld<&DeviceConnection::Connected>("connected", false, 4, "Connected"),
            fld<&DeviceConnection::InBytesTotal>("inBytesTotal", false, 5, "InBytesTotal"),
            fld<&DeviceConnection::OutBytesTotal>("outBytesTotal", false, 6, "OutBytesTotal"),
            fld<&DeviceConnection::Paused>("paused", false, 7, "Paused"),
            fld<&DeviceConnection::Type>("type", false, 8, "Type"),
        };
        return f;
    }
};

template <> struct Rec<DeviceConnections> {
    static constexpr std::string_view name = "DeviceConnections";
    static const std::vector<Field<DeviceConnections>>& fields() {
        // Without omitempty the connections key is present even for nullopt, which is written as
        // null. The total is a whole DeviceConnection and takes its keys from the table above.
        static const std::vector<Field<DeviceConnections>> f{
            fld<&DeviceConnections::Total>("total", false, 1, "Total"),
            fld<&DeviceConnections::Connections>("connections", false, 2, "Connections"),
        };
        return f;
    }
};

template <> struct Rec<DeviceError> {
    static constexpr std::string_view name = "DeviceError";
    static const std::vector<Field<DeviceError>>& fields() {
        // Inside DeviceError the name Error means this string member and hides the error class of
        // the same name.
        static const std::vector<Field<DeviceError>> f{
            fld<&DeviceError::DeviceID>("deviceID", false, 1, "DeviceID"),
            fld<&DeviceError::Error>("error", true, 2, "Error"),
            fld<&DeviceError::CreatedAt>("createdAt", false, 32, "CreatedAt"),
            fld<&DeviceError::UpdatedAt>("updatedAt", false, 33, "UpdatedAt"),
        };
        return f;
    }
};

template <> struct Rec<DeviceFolderSummary> {
    using S = DeviceFolderSummary;
    static constexpr std::string_view name = "DeviceFolderSummary";
    static const std::vector<Field<S>>& fields() {
        // GoInt stands on the counts, the sequence and the version but not on the byte totals. All
        // of these are int64_t, so the flavour cannot be told from the member type and a new row
        // has to state it. Numbers from 16 up need a tag of at least two bytes: 15 * 8 = 120 fits
        // in seven bits, 16 * 8 = 128 does not, and createdAt with wire type 2 gives 32 * 8 + 2 =
        // 258, written as 0x82 0x02.
        static const std::vector<Field<S>> f{
            fld<&S::Device>("device", false, 1, "Device"),
            fld<&S::Folder>("folder", false, 2, "Folder"),
            fld<&S::GlobalBytes>("globalBytes", false, 3, "GlobalBytes"),
            fld<&S::GlobalDeleted, GoInt>("globalDeleted", false, 4, "GlobalDeleted"),
            fld<&S::GlobalDirectories, GoInt>("globalDirectories", false, 5, "GlobalDirectories"),
            fld<&S::GlobalFiles, GoInt>("globalFiles", false, 6, "GlobalFiles"),
            fld<&S::GlobalSymlinks, GoInt>("globalSymlinks", false, 7, "GlobalSymlinks"),
            fld<&S::LocalBytes>("localBytes", false, 8, "LocalBytes"),
            fld<&S::LocalDeleted, GoInt>("localDeleted", false, 9, "LocalDeleted"),
            fld<&S::LocalDirectories, GoInt>("localDirectories", false, 10, "LocalDirectories"),
            fld<&S::LocalFiles, GoInt>("localFiles", false, 11, "LocalFiles"),
            fld<&S::LocalSymlinks, GoInt>("localSymlinks", false, 12, "LocalSymlinks"),
            fld<&S::InSyncBytes>("inSyncBytes", false, 13, "InSyncBytes"),
            fld<&S::InSyncFiles, GoInt>("inSyncFiles", false, 14, "InSyncFiles"),
            fld<&S::NeedBytes>("needBytes", false, 15, "NeedBytes"),
            fld<&S::NeedDeletes, GoInt>("needDeletes", false, 16, "NeedDeletes"),
            fld<&S::NeedDirectories, GoInt>("needDirectories", false, 17, "NeedDirectories"),
            fld<&S::NeedFiles, GoInt>("needFiles", false, 18, "NeedFiles"),
            fld<&S::NeedSymlinks, GoInt>("needSymlinks", false, 19, "NeedSymlinks"),
            fld<&S::IgnorePatterns>("ignorePatterns", false, 20, "IgnorePatterns"),
            fld<&S::Sequence, GoInt>("sequence", false, 21, "Sequence"),
            fld<&S::Version, GoInt>("version", false, 22, "Version"),
            fld<&S::CreatedAt>("createdAt", false, 32, "CreatedAt"),
            fld<&S::UpdatedAt>("updatedAt", false, 33, "UpdatedAt"),
        };
        return f;
    }
};

template <> struct Rec<FolderError> {
    static constexpr std::string_view name = "FolderError";
    static const std::vector<Field<FolderError>>& fields() {
        static const std::vector<Field<FolderError>> f{
            fld<&FolderError::Error>("error", true, 1, "Error"),
            fld<&FolderError::Path>("path", true, 2, "Path"),
        };
        return f;
    }
};

template <> struct Rec<DeviceFolderErrors> {
    static constexpr std::string_view name = "DeviceFolderErrors";
    static const std::vector<Field<DeviceFolderErrors>>& fields() {
        // Leaving omitempty off errors keeps two cases apart in JSON: nullopt is null and an empty
        // list is []. With omitempty that difference would be lost.
        static const std::vector<Field<DeviceFolderErrors>> f{
            fld<&DeviceFolderErrors::Device>("device", true, 1, "Device"),
            fld<&DeviceFolderErrors::Folder>("folder", true, 2, "Folder"),
            fld<&DeviceFolderErrors::Errors>("errors", false, 3, "Errors"),
        };
        return f;
    }
};

template <> struct Rec<FolderLabel> {
    static constexpr std::string_view name = "FolderLabel";
    static const std::vector<Field<FolderLabel>>& fields() {
        // An empty label is still written, so a reader can see that none is set and fall back to
        // the folder as Name() does.
        static const std::vector<Field<FolderLabel>> f{
            fld<&FolderLabel::Folder>("folder", true, 1, "Folder"),
            fld<&FolderLabel::Label>("label", false, 2, "Label"),
        };
        return f;
    }
};

template <> struct Rec<FolderContainer> {
    static constexpr std::string_view name = "FolderContainer";
    static const std::vector<Field<FolderContainer>>& fields() {
        // Both maps are plain, not optional, so they cannot tell absent from empty as
        // DeviceFolderErrors::Errors can. Their values use the tables above, and a changed row
        // there changes this record's JSON too.
        static const std::vector<Field<FolderContainer>> f{
            fld<&FolderContainer::Folder>("folder", true, 1, "Folder"),
            fld<&FolderContainer::Label>("label", true, 2, "Label"),
            fld<&FolderContainer::Summaries>("summaries", false, 3, "Summaries"),
            fld<&FolderContainer::Errors>("errors", false, 4, "Errors"),
            fld<&FolderContainer::CreatedAt>("createdAt", false, 32, "CreatedAt"),
            fld<&FolderContainer::UpdatedAt>("updatedAt", false, 33, "UpdatedAt"),
        };
        return f;
    }
};

template <> struct Rec<DeviceConfiguration> {
    static constexpr std::string_view name = "DeviceConfiguration";
    static const std::vector<Field<DeviceConfiguration>>& fields() {
        // The hash row is a plain one with no tie to the configuration row. Code that changes
        // Configuration has to set Hash again with configurationHash, or the two disagree.
        static const std::vector<Field<DeviceConfiguration>> f{
            fld<&DeviceConfiguration::Device>("device", true, 1, "Device"),
            fld<&DeviceConfiguration::Stage>("stage", true, 2, "Stage"),
            fld<&DeviceConfiguration::Configuration>("configuration", true, 3, "Configuration"),
            fld<&DeviceConfiguration::Hash>("hash", true, 4, "Hash"),
            fld<&DeviceConfiguration::CreatedAt>("createdAt", false, 32, "CreatedAt"),
            fld<&DeviceConfiguration::UpdatedAt>("updatedAt", false, 33, "UpdatedAt"),
        };
        return f;
    }
};

template <> struct Rec<Backup> {
    static constexpr std::string_view name = "Backup";
    static const std::vector<Field<Backup>>& fields() {
        // Decoding appends to lists, so decode into a fresh Backup: a second pass into the same
        // one would hold each device, template and user twice. The elements use their own tables,
        // which makes the numbers there part of the backup format as well.
        static const std::vector<Field<Backup>> f{
            fld<&Backup::Version>("version", true, 1, "Version"),
            fld<&Backup::Created>("created", false, 2, "Created"),
            fld<&Backup::Devices>("devices", false, 3, "Devices"),
            fld<&Backup::Templates>("templates", false, 4, "Templates"),
            fld<&Backup::Users>("users", false, 5, "Users"),
        };
        return f;
    }
};
// clang-format on

}  // namespace tavro::codec
