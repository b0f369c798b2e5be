/*
 * Wraps device records as host objects that template code can index, slice, print and call methods
 * on. deviceListValue moves the records into one shared constant vector; the list object and the
 * element objects made from it hold a shared pointer to that vector with a range or an index. An
 * element therefore stays valid after the list it came from is gone. deviceJSON goes the other
 * way: it recognises the two wrappers by their dynamic type and writes the records behind them.
 */
#include "templating/device_value.hpp"

#include <algorithm>
#include <map>

#include "common/json.hpp"
#include "store/records_json.hpp"

namespace tavro {

namespace {

using tmpl::HostFunc;
using tmpl::HostObject;
using tmpl::PType;
using tmpl::Val;

// Shared by typeName(), the parameter type of Equal and the printed form, so that the three agree.
constexpr std::string_view kDeviceType = "main.Device";

using DeviceVec = std::vector<Device>;

// One device of a shared list (elements are read in place, never copied).
class DeviceObject final : public HostObject {
public:
    DeviceObject(std::shared_ptr<const DeviceVec> list, size_t index) : list_(std::move(list)), index_(index) {}
    // The index is not checked here, so whoever builds the object must pass one inside the list.
    const Device& device() const { return (*list_)[index_]; }

    std::string typeName() const override { return std::string(kDeviceType); }
    Shape shape() const override { return Shape::Struct; }
    const HostFunc* method(std::string_view name) const override {
        // Built on the first call and shared by all device objects, which is why the functions
        // take their receiver from a[0] instead of capturing this. The map does not change
        // afterwards, so the returned pointers stay valid.
        static const std::map<std::string, HostFunc, std::less<>> methods = [] {
            std::map<std::string, HostFunc, std::less<>> m;
            HostFunc address;
            address.fn = [](std::vector<Val>& a) -> Result<Val> { return Val::string(self(a[0]).Address()); };
            m["Address"] = std::move(address);
            HostFunc equal;
            // params describes what follows the receiver: a[0] is the device itself, a[1] the one
            // it is compared with.
            equal.params = {PType::of(kDeviceType)};
            equal.fn = [](std::vector<Val>& a) -> Result<Val> { return Val::boolean(self(a[0]).Equal(self(a[1]))); };
            m["Equal"] = std::move(equal);
            return m;
        }();
        auto it = methods.find(name);
        return it == methods.end() ? nullptr : &it->second;
    }
    // An unknown name returns false and leaves out untouched.
    bool field(std::string_view name, Val& out) const override {
        const Device& d = device();
        if (name == "DeviceID") out = Val::string(d.DeviceID);
        else if (name == "APIKey") out = Val::string(d.APIKey);
        else if (name == "APIPort") out = Val::integer(d.APIPort);
        else if (name == "APIAddress") out = Val::string(d.APIAddress);
        else if (name == "APIReverseHTTP") out = Val::boolean(d.APIReverseHTTP);
        else if (name == "Label") out = Val::string(d.Label);
        else if (name == "Tags") out = Val::strings(d.Tags, d.Tags.empty());
        else if (name == "CreatedAt") out = Val::time(d.CreatedAt);
        else if (name == "UpdatedAt") out = Val::time(d.UpdatedAt);
        else return false;
        return true;
    }
    FmtArg fmt() const override { return deviceFmt(device()); }

    // The cast is unchecked: v must hold a DeviceObject.
    static const Device& self(const Val& v) { return static_cast<const DeviceObject&>(*v.obj).device(); }

private:
    std::shared_ptr<const DeviceVec> list_;
    size_t index_;
};

// A []main.Device: a range of a shared list.
class DeviceList final : public HostObject {
public:
    DeviceList(std::shared_ptr<const DeviceVec> list, size_t lo, size_t hi, bool nil)
        : list_(std::move(list)), lo_(lo), hi_(hi), nil_(nil) {}

    std::string typeName() const override { return "[]" + std::string(kDeviceType); }
    Shape shape() const override { return Shape::Slice; }
    size_t size() const override { return hi_ - lo_; }
    bool isNil() const override { return nil_; }
    // The index counts from the start of this range: with lo_ at 2, at(1) reads record 3 of the
    // shared list.
    Val at(size_t i) const override { return Val::object(std::make_shared<DeviceObject>(list_, lo_ + i)); }
    // Bounds are relative to this range, so slicing records 2 to 6 with (1, 3) gives 3 to 5. The
    // result is not nil even when empty, so deviceJSON writes it as an empty array and not as
    // null.
    std::shared_ptr<const HostObject> slice(size_t lo, size_t hi) const override {
        return std::make_shared<DeviceList>(list_, lo_ + lo, lo_ + hi, false);
    }
    FmtArg fmt() const override {
        std::vector<FmtArg> el;
        for (size_t i = lo_; i < hi_; ++i) el.push_back(deviceFmt((*list_)[i]));
        FmtArg a = FmtArg::list(typeName(), std::move(el));
        // An empty range has no first record to point at, so its address is null.
        a.p = lo_ == hi_ ? nullptr : list_->data() + lo_;
        return a;
    }

    void writeJSON(JsonWriter& w) const {
        w.beginArray();
        for (size_t i = lo_; i < hi_; ++i) writeRecordJSON(w, (*list_)[i]);
        w.endArray();
    }

private:
    std::shared_ptr<const DeviceVec> list_;
    size_t lo_, hi_;
    bool nil_;
};

}  // namespace

tmpl::Val deviceListValue(std::vector<Device> devices) {
    // The emptiness and the length are read before the vector is moved from below.
    bool nil = devices.empty();
    size_t n = devices.size();
    return Val::object(std::make_shared<DeviceList>(std::make_shared<const DeviceVec>(std::move(devices)), 0, n, nil));
}

FmtArg deviceFmt(const Device& d) {
    std::vector<FmtArg> tags;
    for (auto& t : d.Tags) tags.emplace_back(t);
    // Names and values are paired by position, so a new field has to go into both lists at the
    // same place, and into field() to be readable from templates.
    return FmtArg::structure(std::string(kDeviceType),
                             {"DeviceID", "APIKey", "APIPort", "APIAddress", "APIReverseHTTP", "Label", "Tags", "CreatedAt", "UpdatedAt"},
                             {FmtArg(d.DeviceID), FmtArg(d.APIKey), FmtArg::withType(FmtArg(d.APIPort), "int"), FmtArg(d.APIAddress),
                              FmtArg(d.APIReverseHTTP), FmtArg(d.Label), FmtArg::list("[]string", std::move(tags)),
                              tmpl::fmtArg(Val::time(d.CreatedAt)), tmpl::fmtArg(Val::time(d.UpdatedAt))});
}

std::optional<std::string> deviceJSON(const tmpl::Val& v) {
    if (v.k != Val::K::Object) return std::nullopt;
    if (auto* list = dynamic_cast<const DeviceList*>(v.obj.get())) {
        // The nil case is settled here because writeJSON would write an empty array for it.
        if (list->isNil()) return std::string("null");
        JsonWriter w("  ");
        list->writeJSON(w);
        return w.take();
    }
    if (auto* one = dynamic_cast<const DeviceObject*>(v.obj.get())) {
        JsonWriter w("  ");
        writeRecordJSON(w, one->device());
        return w.take();
    }
    return std::nullopt;
}

}  // namespace tavro
