/*
 * Checks the stored record types in their plain, JSON and schema (protobuf) forms. Literal texts
 * and hex bytes pin what the writers produce, and round trips check that reading undoes writing.
 * Malformed input must fail with exact messages. For the schema form, the protoc program also
 * reads bytes made by encodeProto and writes bytes for decodeProto, so a mistake shared by both of
 * our functions still shows. Those two tests need protoc on the path, a writable /tmp and the
 * TAVRO_STORE_SRC macro naming the directory of db.proto.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "store/records.hpp"
#include "store/records_json.hpp"
#include "store/records_proto.hpp"

using namespace tavro;

namespace {

// Not to be confused with Time{}: at(0) is the start of 1970, while Time{} is the zero instant in
// year 1, with Unix seconds -62135596800. The tests below depend on the two being encoded
// differently.
Time at(int64_t s, int32_t ns = 0) { return Time::fromUnix(s, ns); }

}  // namespace

// Address() joins host and port, and puts brackets round an IPv6 literal so that its own colons
// can't be taken for the port separator. If the address is empty or the port is 0, the result is
// the empty string and not half an address.
TEST(Device, Address) {
    struct Case {
        std::string addr;
        int64_t port;
        std::string want;
    } cases[] = {
        {"fe80::1", 8384, "[fe80::1]:8384"},
        {"10.0.0.5", 8384, "10.0.0.5:8384"},
        {"example.org", 443, "example.org:443"},
        {"10.0.0.5", 0, ""},
        {"", 8384, ""},
    };
    for (auto& c : cases) {
        Device d;
        d.APIAddress = c.addr;
        d.APIPort = c.port;
        EXPECT_EQ(d.Address(), c.want) << c.addr << " " << c.port;
    }
}

// The copy b differs from a in the reverse flag and both instants at once and must still be equal.
// The remaining fields are then changed one at a time, and a single change must be enough to make
// the records unequal.
TEST(Device, EqualIgnoresReverseFlagAndInstants) {
    // Filled by position, here and in later tests: ID, key, port, address, reverse flag, label,
    // tags, created, updated. A member inserted in the middle of Device shifts the values after
    // it.
    Device a{"ID", "key", 8384, "h", false, "l", {"a", "b"}, at(1), at(2)};
    Device b = a;
    b.APIReverseHTTP = true;
    b.CreatedAt = at(5);
    b.UpdatedAt = at(6);
    EXPECT_TRUE(a.Equal(b));
    // Starts from a fresh copy of a on each call, so a change can't carry over into the next
    // expectation and a failure points at one field.
    auto differs = [&](auto change) {
        Device c = a;
        change(c);
        return !a.Equal(c);
    };
    // The same two tags in another order count as a difference, so tag lists are compared as
    // sequences and not as sets.
    EXPECT_TRUE(differs([](Device& d) { d.Tags = {"b", "a"}; }));
    EXPECT_TRUE(differs([](Device& d) { d.Tags = {"a"}; }));
    EXPECT_TRUE(differs([](Device& d) { d.DeviceID = "X"; }));
    EXPECT_TRUE(differs([](Device& d) { d.APIKey = "X"; }));
    EXPECT_TRUE(differs([](Device& d) { d.APIPort = 1; }));
    EXPECT_TRUE(differs([](Device& d) { d.APIAddress = "X"; }));
    EXPECT_TRUE(differs([](Device& d) { d.Label = "X"; }));
}

// A folder without a label is shown by its ID, so String() has text even when Label is empty.
TEST(FolderLabel, String) {
    EXPECT_EQ((FolderLabel{"abcd-1234", ""}).String(), "abcd-1234");
    EXPECT_EQ((FolderLabel{"abcd-1234", "Photos"}).String(), "Photos");
}

// ---------------------------------------------------------------------------
// JSON form.

TEST(RecordJSON, Writing) {
    Device dev{"ID-1", "k<>&", 8384, "", true, "", {}, at(1700000000, 123000000), Time{}};
    User user;
    user.UserID = "jo";
    DeviceStatus st;
    st.Device = "X";
    st.CPUPercent = 1.5;
    // Larger than 2147483647, the highest signed 32-bit value, so a narrowing on the way to the
    // JSON text would change the number.
    st.Alloc = 3000000000LL;
    DeviceConnections conns;
    // A missing list and an empty list are different values: nullopt is written as null, an empty
    // vector as []. The two records here pin one case each.
    DeviceFolderErrors noErrors{"d", "f", std::nullopt};
    DeviceFolderErrors emptyErrors{"", "", std::vector<FolderError>{}};
    // The third value is the offset from UTC in seconds. 1700000000 is 22:13:20 UTC, so with 3600
    // the text reads 23:13:20 and ends in +01:00. The 5 ns need all nine fraction digits.
    Time offsetTime{1700000000, 5, 3600};

    // The JSON text is produced while the table is built; the loop after it just compares.
    // Expected texts are compared whole, so key order is part of what is pinned.
    struct Case {
        const char* name;
        std::string got;
        const char* want;
    } cases[] = {
        {"empty template: only instants", recordJSON(Template{}),
         R"({"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
        {"device: order, omitempty, HTML escapes, fractions", recordJSON(dev),
         R"({"deviceID":"ID-1","apiKey":"k\u003c\u003e\u0026","apiPort":8384,"apiReverseHTTP":true,"createdAt":"2023-11-14T22:13:20.123Z","updatedAt":"0001-01-01T00:00:00Z"})"},
        {"user without hash: permissions always written", recordJSON(user),
         R"({"userID":"jo","permissions":{"editUsers":false,"editDevices":false,"editTemplates":false},"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
        {"status: alloc beyond 32 bits", recordJSON(st),
         R"({"myID":"X","alloc":3000000000,"cpuPercent":1.5,"discoveryEnabled":false,"discoveryMethods":0,"goRoutines":0,"pathSeparator":"","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
        {"connections: missing map is null", recordJSON(conns),
         R"({"total":{"address":"","at":"0001-01-01T00:00:00Z","clientVersion":"","connected":false,"inBytesTotal":0,"outBytesTotal":0,"paused":false,"type":""},"connections":null})"},
        {"folder errors: missing list is null", recordJSON(noErrors), R"({"device":"d","folder":"f","errors":null})"},
        {"folder errors: empty list stays", recordJSON(emptyErrors), R"({"errors":[]})"},
        {"folder label: label always", recordJSON(FolderLabel{"f", ""}), R"({"folder":"f","label":""})"},
        {"error counts", recordJSON(std::map<std::string, std::map<std::string, int64_t>>{{"D", {{"b", 2}, {"a", 1}}}}),
         R"({"D":{"a":1,"b":2}})"},
        {"list of devices", recordJSON(std::vector<Device>{Device{.DeviceID = "x"}}),
         R"([{"deviceID":"x","apiKey":"","apiPort":0,"apiReverseHTTP":false,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"}])"},
        {"reset token", recordJSON(ResetToken{"", "u", offsetTime}),
         R"({"userID":"u","createdAt":"2023-11-14T23:13:20.000000005+01:00"})"},
        {"template with ID and tags",
         recordJSON(Template{7, "L", -2, "k", "set", "t", {"x"}, Time{}, Time{}}),
         R"({"id":7,"label":"L","priority":-2,"key":"k","op":"set","template":"t","tags":["x"],"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
    };
    for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    // Looks for fragments instead of the whole text, because a summary has many fields. The errors
    // map was left untouched and must appear as {}, unlike the missing connections map above,
    // which is null.
    FolderContainer fc;
    fc.Folder = "f";
    fc.Summaries["d2"].Device = "d2";
    auto js = recordJSON(fc);
    EXPECT_NE(js.find(R"("summaries":{"d2":{"device":"d2","folder":"","globalBytes":0,)"), std::string::npos) << js;
    EXPECT_NE(js.find(R"("errors":{})"), std::string::npos) << js;
}

// A key that has no exact match is matched without regard to case: "goroutines" fills goRoutines
// and "UPTIME" fills uptime. An unknown key is skipped together with its nested value, here an
// array holding an object.
TEST(RecordJSON, ReadingMatchesKeysExactlyThenByCase) {
    auto st = parseRecordJSON<DeviceStatus>(R"({"myID":"X","goroutines":12,"UPTIME":5,"unknown":[1,{"a":2}]})");
    // ASSERT leaves the test on failure, which keeps the lines below from reading the value of a
    // failed result.
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(st->Device, "X");
    EXPECT_EQ(st->GoRoutines, 12);
    EXPECT_EQ(st->Uptime, 5);

    // null leaves a field as it is; for lists and maps it means "none".
    auto d = parseRecordJSON<Device>(R"({"deviceID":null,"apiPort":8384,"tags":null,"createdAt":null})");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->APIPort, 8384);
    EXPECT_TRUE(d->CreatedAt.isZero());

    // Reading must keep apart what writing keeps apart: [] gives a list that is present and empty,
    // null gives no list.
    auto e = parseRecordJSON<DeviceFolderErrors>(R"({"errors":[]})");
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(e->Errors.has_value());
    EXPECT_TRUE(e->Errors->empty());
    auto n = parseRecordJSON<DeviceFolderErrors>(R"({"errors":null})");
    ASSERT_TRUE(n.has_value());
    EXPECT_FALSE(n->Errors.has_value());

    auto c = parseRecordJSON<DeviceConnections>(
        R"({"total":{"inBytesTotal":9000000000},"connections":{"P":{"address":"1.2.3.4:22000","at":"2024-01-02T03:04:05.5+02:00","connected":true}}})");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->Total.InBytesTotal, 9000000000LL);
    ASSERT_TRUE(c->Connections.has_value());
    auto& p = c->Connections->at("P");
    EXPECT_TRUE(p.Connected);
    // 03:04:05.5 at +02:00 is 01:04:05.5 UTC, which is 1704157445 s and 500000000 ns. Equality
    // compares the instant and disregards the offset, yet the offset is kept, since the next line
    // expects +02:00 to be written back.
    EXPECT_EQ(p.At, Time::fromUnix(1704157445, 500000000));
    EXPECT_EQ(recordJSON(p).find(R"("at":"2024-01-02T03:04:05.5+02:00")") != std::string::npos, true);
}

// The values are picked to expose losses: 1 ns and 20 ns need leading zeros in the fraction, -5
// needs its sign, and 1 << 40 doesn't fit into 32 bits.
TEST(RecordJSON, RoundTrip) {
    User u{"jo", "$2a$10$x", "Jo", "jo@example.org", false, Permissions{true, false, true}, at(1, 1), at(2, 20)};
    auto back = parseRecordJSON<User>(recordJSON(u));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, u);

    DeviceFolderSummary s;
    s.Device = "d";
    s.Folder = "f";
    s.GlobalBytes = -5;
    s.NeedFiles = 3;
    s.IgnorePatterns = true;
    s.Sequence = 1ll << 40;
    s.CreatedAt = at(100);
    auto sb = parseRecordJSON<DeviceFolderSummary>(recordJSON(s));
    ASSERT_TRUE(sb.has_value());
    EXPECT_EQ(*sb, s);
}

// Messages are compared word for word, so rewording one in the parser breaks this test. The inputs
// cover wrong types, numbers out of range, bad instants and text that ends early.
TEST(RecordJSON, DecodingErrors) {
    struct Case {
        // Holds the label of the case, which is printed on failure. The JSON text itself is
        // captured inside run.
        std::string in;
        std::string want;
        std::function<Status()> run;
    };
    // The first argument serves just to name the record type through decltype; its value is
    // unused. The text is captured by copy because the closure runs later, from the loop.
    // Returning Status gives closures for different record types one common signature.
    auto dec = [](auto tag, std::string text) {
        return [text]() -> Status {
            auto r = parseRecordJSON<decltype(tag)>(text);
            if (!r) return fail(r.error());
            return {};
        };
    };
    // A field error names the struct that holds the field and then the JSON path from the top. For
    // editUsers inside a User that gives "Permissions.permissions.editUsers". Map keys don't
    // appear in the path: the entry "d" yields "summaries.globalFiles". A number of the wrong
    // range or kind is quoted, but a number found where a string belongs is not.
    std::vector<Case> cases = {
        {"int32 out of range", "json: cannot unmarshal number 3000000000 into Go struct field DeviceStatus.goRoutines of type int32",
         dec(DeviceStatus{}, R"({"goRoutines":3000000000})")},
        {"fraction into int", "json: cannot unmarshal number 1.5 into Go struct field Device.apiPort of type int",
         dec(Device{}, R"({"apiPort":1.5})")},
        {"string into int", "json: cannot unmarshal string into Go struct field Template.priority of type int",
         dec(Template{}, R"({"priority":"1"})")},
        {"number into string", "json: cannot unmarshal number into Go struct field Device.deviceID of type string",
         dec(Device{}, R"({"deviceID":1})")},
        {"string into bool", "json: cannot unmarshal string into Go struct field Permissions.permissions.editUsers of type bool",
         dec(User{}, R"({"permissions":{"editUsers":"yes"}})")},
        {"string into struct", "json: cannot unmarshal string into Go struct field User.permissions of type main.Permissions",
         dec(User{}, R"({"permissions":"all"})")},
        {"object into list", "json: cannot unmarshal object into Go struct field Device.tags of type []string",
         dec(Device{}, R"({"tags":{}})")},
        {"nested map value", "json: cannot unmarshal number 2.5 into Go struct field DeviceFolderSummary.summaries.globalFiles of type int",
         dec(FolderContainer{}, R"({"summaries":{"d":{"globalFiles":2.5}}})")},
        {"top level", "json: cannot unmarshal array into Go value of type main.Device", dec(Device{}, "[]")},
        {"instant not text", "Time.UnmarshalJSON: input is not a JSON string", dec(Device{}, R"({"createdAt":5})")},
        {"bad instant", "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse",
         dec(Device{}, R"({"createdAt":"yesterday"})")},
        {"syntax", "unexpected end of JSON input", dec(Device{}, R"({"deviceID":)")},
    };
    for (auto& c : cases) {
        auto st = c.run();
        ASSERT_FALSE(st.has_value()) << c.in;
        EXPECT_EQ(st.error().message(), c.want) << c.in;
    }
}

// ---------------------------------------------------------------------------
// Schema form.

namespace {

// The loop variable is unsigned because a plain char may be negative, and d[c >> 4] would then
// index before the table. Byte 0x82 gives '8' and then '2'.
std::string hex(std::string_view s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Takes two digits per byte, so "4805" becomes the bytes 0x48 and 0x05. An odd digit at the end is
// ignored, and text that isn't hex makes std::stoi throw.
std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

}  // namespace

// A tag is the field number shifted left by three, plus the wire type, written as a varint. Field
// 32 with wire type 2 is 258, hence 82 02; field 33 is 266, hence 8a 02. The 0b after it is the
// length: one tag byte and ten varint bytes.
TEST(RecordProto, EncodingBytes) {
    // Zero instant: seconds -62135596800 as a ten-byte varint, nanos left out.
    EXPECT_EQ(hex(encodeProto(Device{})), "82020b" "088092b8c398feffffff01" "8a020b" "088092b8c398feffffff01")
        << "fields 32 and 33 are always present";
    // The two instants show what is left out inside a timestamp. at(1, 2) takes four bytes, 08 01
    // 10 02. at(0) has neither seconds nor nanos to write, but the field itself stays with length
    // 0, as 8a 02 00.
    Device d{"A", "k", 8384, "h", true, "L", {"t1", "t2"}, at(1, 2), at(0)};
    // 8384 is 65 * 128 + 64, so its varint is c0 (64 with the continuation bit) and then 41 (65).
    // Tags repeat field 6 once per entry, and the reverse flag comes last before the instants
    // because fields go out by number, not in struct order.
    EXPECT_EQ(hex(encodeProto(d)),
              "0a0141" "12016b" "18c041" "220168" "2a014c" "32027431" "32027432" "3801"
              "82020408011002" "8a0200");
    Template t;
    // A negative number is extended to 64 bits before it is written, which takes ten varint bytes.
    // With the tag that makes 11 bytes, or the 22 hex digits compared below.
    t.Priority = -1;
    EXPECT_EQ(hex(encodeProto(t)).substr(0, 22), "18ffffffffffffffffff01");
    DeviceStatus s;
    // 0.5 as a double is 3fe0000000000000, stored with the lowest byte first. The tag 19 is field
    // 3 with wire type 1, eight fixed bytes.
    s.CPUPercent = 0.5;
    EXPECT_EQ(hex(encodeProto(s)).substr(0, 18), "19000000000000e03f");
}

// Nested records, lists, maps and optional members must survive encoding and decoding. The second
// device is nearly empty, so that fields left out of the bytes are shown to come back as defaults.
TEST(RecordProto, RoundTrip) {
    Backup b;
    b.Version = "v1.1.9";
    b.Created = at(1700000000, 42);
    b.Devices.push_back(Device{"D1", "k", 8384, "::1", false, "one", {"a", "b"}, at(10, 1), at(20)});
    b.Devices.push_back(Device{"D2", "", 0, "", true, "", {}, Time{}, Time{}});
    b.Templates.push_back(Template{7, "T", 3, "options", "set", "{}", {"a"}, at(30), at(40)});
    b.Users.push_back(User{"admin", "$2a$10$abc", "Admin", "a@b", true, Permissions{false, true, false}, at(50), at(60)});
    Backup back;
    auto st = decodeProto(encodeProto(b), back);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(back, b);

    FolderContainer fc;
    fc.Folder = "f";
    fc.Label = "Photos";
    fc.Summaries["d1"] = DeviceFolderSummary{.Device = "d1", .Folder = "f", .GlobalBytes = 1ll << 40, .NeedFiles = 3, .IgnorePatterns = true};
    fc.Errors["d1"] = DeviceFolderErrors{"d1", "f", std::vector<FolderError>{{"boom", "/x"}}};
    fc.CreatedAt = at(5);
    fc.UpdatedAt = at(6);
    FolderContainer fb;
    ASSERT_TRUE(decodeProto(encodeProto(fc), fb).has_value());
    // Summary instants were zero and come back as zero.
    EXPECT_EQ(fb, fc);

    DeviceConnections dc;
    dc.Total.InBytesTotal = 5;
    // Connections is an optional map; it has to be created before the next line may dereference
    // it.
    dc.Connections.emplace();
    (*dc.Connections)["P"] = DeviceConnection{"addr", at(9), "v", true, 1, 2, false, "tcp"};
    DeviceConnections dcb;
    ASSERT_TRUE(decodeProto(encodeProto(dc), dcb).has_value());
    EXPECT_EQ(dcb, dc);
}

// By tag arithmetic 0x63 opens group 12 and 0x64 closes it, with the varint 08 01 between them.
// Skipping must consume each unknown field to its exact end: one byte too many or too few, and the
// closing 12 02 "L1" would not be read as the label.
TEST(RecordProto, UnknownFieldsAreSkipped) {
    // Field 9 (varint), 10 (fixed64), 11 (bytes), 12 (group with a varint inside), 13 (fixed32), then field 2.
    std::string in = unhex("4805" "510102030405060708" "5a03616263" "63080164" "6d01020304" "12024c31");
    Template t;
    auto st = decodeProto(in, t);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(t.Label, "L1");
}

// The inputs are small enough to work out by hand. 80 02 is 256, field 32 with wire type 0, so
// CreatedAt is reported. 10 is field 2 with wire type 0, so Label is. In the last case the varint
// 80 a8 d6 b9 07 is 2000000000, beyond the highest allowed nanos, 999999999.
TEST(RecordProto, DecoderErrors) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    } cases[] = {
        {"varint longer than 64 bits", unhex("08ffffffffffffffffffff01"), "proto: integer overflow"},
        {"negative length", unhex("12ffffffffffffffff7f"), "proto: negative length found during unmarshaling"},
        {"ends inside a field", unhex("120541"), "unexpected EOF"},
        {"ends inside a tag", unhex("8a"), "unexpected EOF"},
        {"ends inside a varint", unhex("08ff"), "unexpected EOF"},
        {"end group", unhex("0c"), "proto: Template: wiretype end group for non-group"},
        {"field number 0", unhex("02"), "proto: Template: illegal tag 0 (wire type 2)"},
        {"wrong wire type", unhex("8002"), "proto: wrong wireType = 0 for field CreatedAt"},
        {"wrong wire type on a string", unhex("1001"), "proto: wrong wireType = 0 for field Label"},
        {"unknown field cut short", unhex("4a0561"), "unexpected EOF"},
        {"unknown field with bad wire type", unhex("4e"), "proto: illegal wireType 6"},
        {"inner timestamp", unhex("82020208"), "unexpected EOF"},
        {"inner timestamp wire type", unhex("8202020a00"), "proto: wrong wireType = 2 for field Seconds"},
        {"timestamp nanos out of range", unhex("820206" "1080a8d6b907"),
         "timestamp: &types.Timestamp{Seconds: 0,\nNanos: 2000000000,\n}: nanos not in range [0, 1e9)"},
    };
    for (auto& c : cases) {
        // A new record per case, so fields decoded before an earlier error can't influence the
        // next input.
        Template t;
        auto st = decodeProto(c.in, t);
        ASSERT_FALSE(st.has_value()) << c.name;
        EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
    // Every record names itself and its own fields.
    Device d;
    auto st = decodeProto(unhex("0c"), d);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "proto: Device: wiretype end group for non-group");
    User u;
    // 0x30 is field 6 with wire type 0. In a User that field is Permissions, a nested message,
    // which needs wire type 2.
    st = decodeProto(unhex("3000"), u);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "proto: wrong wireType = 0 for field Permissions");
    Backup b;
    // 1a 02 opens field 3 of the Backup, a device of two bytes, and the 0c inside it is the
    // end-group tag. The message names Device, the record being decoded when the error occurs, and
    // not the enclosing Backup.
    st = decodeProto(unhex("1a020c00"), b);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "proto: Device: wiretype end group for non-group");
}

// protoc, an independent decoder, reads our encoding against db.proto.
namespace {

// Puts the bytes into a temporary file, has protoc decode them from standard input as the given
// message type, and returns the text it prints. A nonzero exit is reported as a test failure with
// that text, but the function still returns.
std::string runProtocDecode(const std::string& message, const std::string& data) {
    // mkstemp overwrites the six X's with the name it picks, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/tavro_proto_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    fwrite(data.data(), 1, data.size(), f);
    // Flushes the buffered bytes and closes fd too, which fdopen took over. It has to come before
    // popen, or protoc could read an incomplete file.
    fclose(f);
    // 2>&1 brings protoc's complaints into the returned text, so the failure message below can
    // show them.
    std::string cmd = "protoc -I" TAVRO_STORE_SRC " -I/usr/include --decode=" + message + " db.proto < " + name + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for protoc to finish, so the file is removed only once nothing reads it any
    // more.
    int rc = pclose(p);
    std::remove(name);
    EXPECT_EQ(rc, 0) << out;
    return out;
}

}  // namespace

// The whole printed text is compared, so a field too many fails as well as one missing. Empty
// strings and false flags don't appear, while a zero instant does, with seconds -62135596800.
TEST(RecordProto, ProtocDecodesOurBackupEncoding) {
    Backup b;
    b.Version = "1.1.9";
    b.Created = at(1700000000, 5);
    b.Devices.push_back(Device{"D1", "key", 8384, "fe80::1", true, "lab", {"a", "b"}, at(1), Time{}});
    b.Templates.push_back(Template{3, "T", -2, "options", "set", "x<y", {"a"}, at(2), at(3)});
    b.Users.push_back(User{"jo", "$2a$", "", "", true, Permissions{true, false, true}, Time{}, Time{}});
    std::string got = runProtocDecode("Backup", encodeProto(b));
    EXPECT_EQ(got,
              "version: \"1.1.9\"\n"
              "created {\n  seconds: 1700000000\n  nanos: 5\n}\n"
              "devices {\n  device_id: \"D1\"\n  api_key: \"key\"\n  api_port: 8384\n  api_address: \"fe80::1\"\n"
              "  label: \"lab\"\n  tags: \"a\"\n  tags: \"b\"\n  api_reverse_http: true\n"
              "  created_at {\n    seconds: 1\n  }\n  updated_at {\n    seconds: -62135596800\n  }\n}\n"
              "templates {\n  id: 3\n  label: \"T\"\n  priority: -2\n  key: \"options\"\n  op: \"set\"\n  template: \"x<y\"\n"
              "  tags: \"a\"\n  created_at {\n    seconds: 2\n  }\n  updated_at {\n    seconds: 3\n  }\n}\n"
              "users {\n  user_id: \"jo\"\n  hash: \"$2a$\"\n  deprecated_admin: true\n"
              "  permissions {\n    edit_users: true\n    edit_templates: true\n  }\n"
              "  created_at {\n    seconds: -62135596800\n  }\n  updated_at {\n    seconds: -62135596800\n  }\n}\n");

    // On the wire a map entry is a small message with a key and a value, which is how protoc
    // prints it. The expected fragment stops before the value's closing brace, leaving the fields
    // after ignorePatterns unchecked.
    FolderContainer fc;
    fc.Folder = "f";
    fc.Summaries["d"] = DeviceFolderSummary{.Device = "d", .GlobalFiles = 4, .IgnorePatterns = true};
    std::string fcOut = runProtocDecode("FolderContainer", encodeProto(fc));
    EXPECT_NE(fcOut.find("summaries {\n  key: \"d\"\n  value {\n    device: \"d\"\n    global_files: 4\n    ignorePatterns: true\n"),
              std::string::npos)
        << fcOut;
}

// protoc, as an independent encoder, writes messages that we decode.
TEST(RecordProto, DecodesProtocEncoding) {
    // Leaves fields out on purpose, such as the device's updated_at, to check what decoding gives
    // for them.
    std::string text =
        "version: \"v2\" created { seconds: 1700000000 nanos: 7 }\n"
        "devices { device_id: \"D1\" api_port: 8384 tags: \"a\" tags: \"b\" api_reverse_http: true "
        "  created_at { seconds: 10 } }\n"
        "templates { id: 9 priority: -3 op: \"set\" template: \"{}\" }\n"
        "users { user_id: \"jo\" permissions { edit_devices: true } deprecated_admin: true }\n";
    char in[] = "/tmp/tavro_proto_in_XXXXXX";
    int fd = mkstemp(in);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // Standard error is not merged here, unlike in runProtocDecode: the output is the binary
    // message, and any warning text mixed into it would be decoded as data.
    std::string cmd = "protoc -I" TAVRO_STORE_SRC " -I/usr/include --encode=Backup db.proto < " + std::string(in);
    FILE* p = popen(cmd.c_str(), "r");
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) bytes.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    std::remove(in);

    Backup b;
    auto st = decodeProto(bytes, b);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(b.Version, "v2");
    EXPECT_EQ(b.Created, at(1700000000, 7));
    // The size checks use ASSERT because the lines after them index into the lists.
    ASSERT_EQ(b.Devices.size(), 1u);
    EXPECT_EQ(b.Devices[0].APIPort, 8384);
    EXPECT_EQ(b.Devices[0].Tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(b.Devices[0].APIReverseHTTP);
    EXPECT_EQ(b.Devices[0].CreatedAt, at(10));
    EXPECT_TRUE(b.Devices[0].UpdatedAt.isZero()) << "an absent timestamp leaves the zero instant";
    ASSERT_EQ(b.Templates.size(), 1u);
    EXPECT_EQ(b.Templates[0].ID, 9);
    EXPECT_EQ(b.Templates[0].Priority, -3);
    ASSERT_EQ(b.Users.size(), 1u);
    // In the order users, devices, templates; the text above set edit_devices alone.
    EXPECT_EQ(b.Users[0].Permissions, (Permissions{false, true, false}));
    EXPECT_TRUE(b.Users[0].DeprecatedAdmin);
}
