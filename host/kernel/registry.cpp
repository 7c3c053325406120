// The in-memory registry: keys, values and kernel handles.
#include <cstring>
#include <sstream>

#include "host/kernel/internal.h"

namespace vx::host::detail {
namespace {

// The tree exists only in the full paths that index the keys: a key holds no link to its parent or
// children, so code that adds or removes one has to work on the path text.
struct Key {
    std::string path;  // as first created
    std::map<std::string, std::pair<std::string, RegistryValue>> values;  // lower-case name -> (name, value)
};

struct Registry {
    std::mutex lock;
    std::map<std::string, Key> keys;  // lower-case full path
    // Handle value -> path, not a pointer to the Key. A handle thus outlives the deletion of its
    // key and reaches the key again if the same path is created anew.
    std::map<uintptr_t, std::string> handles;
    uintptr_t nextHandle = 0x1000;
};

// Allocated once and not deleted, so no static destructor can take the registry away from a thread
// still using it while the process ends.
Registry& reg() {
    static Registry* r = new Registry;
    return *r;
}

// Folds ASCII letters only; the bytes of a multi-byte UTF-8 character stay as they are, so names
// that differ in the case of such a letter are different keys or values.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return s;
}

bool validPath(const std::string& p) {
    if (lower(p).rfind("\\registry\\", 0) != 0) return false;
    // The prefix test above must come first: it leaves at least ten characters, so back() is not
    // called on an empty string. "\Registry\" passes the prefix and is refused here.
    if (p.back() == '\\') return false;
    return p.find("\\\\") == std::string::npos;
}

// "\Registry\Machine" gives "\Registry", and "\Registry" gives "", which ends the walk in
// createAll.
std::string parentOf(const std::string& p) {
    size_t i = p.rfind('\\');
    return i == std::string::npos || i == 0 ? "" : p.substr(0, i);
}

// Under the lock: creates the key and every missing parent.
void createAll(Registry& r, const std::string& path) {
    std::string p = path;
    std::vector<std::string> chain;
    // Climbs until an ancestor exists. From an empty registry, "\Registry\Machine\Software"
    // collects itself and "\Registry\Machine", then stops: "\Registry" gets no entry of its own.
    // An existing key ends the loop at once and keeps its spelling and values.
    while (!p.empty() && !r.keys.count(lower(p))) {
        chain.push_back(p);
        p = parentOf(p);
        if (lower(p) == "\\registry") break;
    }
    for (auto& c : chain) r.keys[lower(c)].path = c;
}

void seed(Registry& r) {
    createAll(r, "\\Registry\\Machine\\System\\CurrentControlSet\\Services");
    createAll(r, "\\Registry\\Machine\\Software");
}

// Turns object attributes into a full path, under the registry's lock because it reads the
// handles. It does not look whether the key exists; *path is written only on success.
NTSTATUS resolve(Registry& r, POBJECT_ATTRIBUTES attrs, std::string* path) {
    if (!attrs || !attrs->ObjectName || (!attrs->ObjectName->Buffer && attrs->ObjectName->Length))
        return STATUS_INVALID_PARAMETER;
    std::string name = vx::host::toUtf8(attrs->ObjectName);
    if (attrs->RootDirectory) {
        auto it = r.handles.find(reinterpret_cast<uintptr_t>(attrs->RootDirectory));
        if (it == r.handles.end()) return STATUS_INVALID_HANDLE;
        // An empty name relative to a handle means the handle's own key.
        if (name.empty()) {
            *path = it->second;
            return STATUS_SUCCESS;
        }
        // A name under a root handle must be relative; a leading backslash would also produce a
        // double one in the join below.
        if (name[0] == '\\') return STATUS_OBJECT_NAME_INVALID;
        name = it->second + "\\" + name;
    }
    if (name.empty() || !validPath(name)) return STATUS_OBJECT_NAME_INVALID;
    *path = name;
    return STATUS_SUCCESS;
}

// Adds 4 before use, so the first handle after a reset is 0x1004. Values are not reused until the
// next reset, which lets ZwClose recognise a second close.
HANDLE newHandle(Registry& r, const std::string& path) {
    r.nextHandle += 4;
    r.handles[r.nextHandle] = path;
    return reinterpret_cast<HANDLE>(r.nextHandle);
}

}  // namespace

void resetRegistry() {
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    r.keys.clear();
    r.handles.clear();
    // Restarting the count gives each run the same handle values for the same sequence of opens.
    r.nextHandle = 0x1000;
    seed(r);
}

// Empty when no handle is open, which checkNow takes as no leak. It only reports; the handles stay
// open.
std::string registryReport() {
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    if (r.handles.empty()) return "";
    std::ostringstream s;
    s << "registry handles left open:\n";
    for (auto& h : r.handles) s << "  handle " << hex(h.first) << " on " << h.second << "\n";
    return s.str();
}

}  // namespace vx::host::detail

namespace vx::host {
using namespace detail;

void setRegistryValue(const std::string& key, const std::string& name, ULONG type, const std::vector<uint8_t>& data) {
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    createAll(r, key);
    // createAll has made the entry, so this finds it. Setting a value again replaces its type,
    // data and the spelling of its name.
    Key& k = r.keys[lower(key)];
    k.values[lower(name)] = {name, RegistryValue{type, data}};
}

// Stores the four bytes in the host's own order. It takes no lock itself, since setRegistryValue
// locks the same non-recursive mutex.
void setRegistryDword(const std::string& key, const std::string& name, ULONG value) {
    std::vector<uint8_t> d(4);
    std::memcpy(d.data(), &value, 4);
    setRegistryValue(key, name, REG_DWORD, d);
}

// Returns a copy, usable after the lock is released. A missing key and a missing value both give
// nullopt.
std::optional<RegistryValue> registryValue(const std::string& key, const std::string& name) {
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    auto k = r.keys.find(lower(key));
    if (k == r.keys.end()) return std::nullopt;
    auto v = k->second.values.find(lower(name));
    if (v == k->second.values.end()) return std::nullopt;
    return v->second.second;
}

bool registryKeyExists(const std::string& key) {
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    return r.keys.count(lower(key)) != 0;
}

void deleteRegistryKey(const std::string& key) {
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    std::string k = lower(key);
    for (auto it = r.keys.begin(); it != r.keys.end();) {
        // The added backslash limits the match to real descendants: deleting "\a\foo" takes
        // "\a\foo\x" but leaves "\a\foobar". The whole map is scanned because "\a\foo-b" sorts
        // between the key and its subkeys.
        if (it->first == k || it->first.rfind(k + "\\", 0) == 0)
            it = r.keys.erase(it);
        else
            ++it;
    }
}

size_t openRegistryHandles() {
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    return r.handles.size();
}

}  // namespace vx::host

using namespace vx::host;
using namespace vx::host::detail;

NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK, POBJECT_ATTRIBUTES attributes, ULONG, PUNICODE_STRING, ULONG,
                     PULONG disposition) {
    st();
    if (!irqlAllowed(Routine::ZwCreateKey)) return STATUS_INVALID_DEVICE_STATE;
    if (!key) return STATUS_INVALID_PARAMETER;
    NTSTATUS fail;
    // Decided before the registry is touched, so an injected failure leaves no new key or handle.
    if (serviceShouldFail(Service::CreateKey, &fail)) return fail;
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    std::string path;
    NTSTATUS s = resolve(r, attributes, &path);
    if (!NT_SUCCESS(s)) return s;
    ULONG disp = REG_OPENED_EXISTING_KEY;
    if (!r.keys.count(lower(path))) {
        // Only the last component is created; its parent must exist.
        std::string parent = parentOf(path);
        // As "\Registry" has no entry after seeding, a new key directly below it is refused here
        // too.
        if (!r.keys.count(lower(parent))) return STATUS_OBJECT_NAME_NOT_FOUND;
        r.keys[lower(path)].path = path;
        disp = REG_CREATED_NEW_KEY;
    }
    *key = newHandle(r, r.keys[lower(path)].path);
    if (disposition) *disposition = disp;
    return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK, POBJECT_ATTRIBUTES attributes) {
    st();
    if (!irqlAllowed(Routine::ZwOpenKey)) return STATUS_INVALID_DEVICE_STATE;
    if (!key) return STATUS_INVALID_PARAMETER;
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    std::string path;
    NTSTATUS s = resolve(r, attributes, &path);
    if (!NT_SUCCESS(s)) return s;
    auto it = r.keys.find(lower(path));
    if (it == r.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    *key = newHandle(r, it->second.path);
    return STATUS_SUCCESS;
}

// Fills the caller's buffer as far as it reaches. For a 4-byte value need is 16: length 0 gives
// STATUS_BUFFER_TOO_SMALL, 12 gives the header and STATUS_BUFFER_OVERFLOW, 16 gives everything.
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID info,
                         ULONG length, PULONG resultLength) {
    st();
    if (!irqlAllowed(Routine::ZwQueryValueKey)) return STATUS_INVALID_DEVICE_STATE;
    if (!resultLength || !valueName) return STATUS_INVALID_PARAMETER;
    NTSTATUS fail;
    if (serviceShouldFail(Service::QueryValueKey, &fail)) return fail;
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    auto h = r.handles.find(reinterpret_cast<uintptr_t>(key));
    if (h == r.handles.end()) return STATUS_INVALID_HANDLE;
    // The handle keeps the path as first spelled, so it is folded again for the lookup.
    auto k = r.keys.find(lower(h->second));
    if (k == r.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;  // key deleted meanwhile
    if (infoClass != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
    auto v = k->second.values.find(lower(toUtf8(valueName)));
    if (v == k->second.values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    const RegistryValue& val = v->second.second;
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);  // 12
    ULONG need = header + (ULONG)val.data.size();
    *resultLength = need;
    // Comes after *resultLength is set and before info is checked, so a caller can ask for the
    // size with a null buffer and length 0.
    if (length < header) return STATUS_BUFFER_TOO_SMALL;
    if (!info) return STATUS_INVALID_PARAMETER;
    auto* p = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(info);
    p->TitleIndex = 0;
    p->Type = val.type;
    p->DataLength = (ULONG)val.data.size();
    // The header is already written here, so the caller learns type and data length; no data byte
    // is copied.
    if (length < need) return STATUS_BUFFER_OVERFLOW;
    if (!val.data.empty()) std::memcpy(p->Data, val.data.data(), val.data.size());
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
    st();
    // The result is not used: the handle is closed whatever the IRQL check returns.
    irqlAllowed(Routine::ZwClose);
    Registry& r = reg();
    std::lock_guard<std::mutex> l(r.lock);
    auto h = r.handles.find(reinterpret_cast<uintptr_t>(handle));
    // Catches a null handle and a second close alike. When violations are fatal, the report ends
    // the process and the status is not returned.
    if (h == r.handles.end()) {
        violation("handle misuse", "ZwClose of " + hex((uint64_t)(uintptr_t)handle) +
                                       ", which is not an open handle, in " + threadName());
        return STATUS_INVALID_HANDLE;
    }
    r.handles.erase(h);
    return STATUS_SUCCESS;
}
