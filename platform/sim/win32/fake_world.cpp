// The fake user-mode world: the World's bookkeeping, then the Windows routines answered from it.
#include "fake_world.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>

namespace fakewin {

// Answers a set of Windows device, file and heap routines from an in-memory World, so code that
// calls them can run against a made-up device tree. A test builds one World, adds nodes,
// interfaces and miniports, and the C routines then reach it through World::current(). Apart from
// GetLastError, a routine first passes through Enter, which counts and logs the call and may make
// it fail on request, then checks its arguments, then reads or changes the World. Wrong arguments
// go through Misuse, which keeps a tally; expected failures such as the end of a list just set the
// last error. Sets and files share one handle counter, so their values don't collide.
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0xFEE0));

namespace {

// Set by the World constructor and cleared by its destructor. The C routines take no World
// argument, so this is how they find their state.
World* g_world = nullptr;
constexpr uint8_t kUnzeroedFill = 0xA5;  // what a block not asked to be zeroed holds

bool SameGuid(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Indexed by the numeric value of Api, so the order here must follow the enumerators.
const char* const kApiNames[] = {
    "GetVersionExA", "CM_Get_Parent", "CM_Get_Device_ID_Size", "CM_Get_Device_IDA", "SetupDiGetClassDevsA",
    "SetupDiEnumDeviceInfo", "SetupDiEnumDeviceInterfaces", "SetupDiGetDeviceInterfaceDetailA",
    "SetupDiGetDeviceRegistryPropertyA", "SetupDiSetDeviceRegistryPropertyA", "SetupDiDestroyDeviceInfoList",
    "CreateFileA", "DeviceIoControl", "CloseHandle", "GetProcessHeap", "HeapAlloc", "HeapFree",
    "OutputDebugStringA",
};
// Catches a name missing or added at a time, provided OutputDebugStringA stays the last
// enumerator. It can't notice two names swapped.
static_assert(std::size(kApiNames) == static_cast<size_t>(Api::OutputDebugStringA) + 1);

}  // namespace

const char* ApiName(Api api)
{
    return kApiNames[static_cast<size_t>(api)];
}

// Builds a double-terminated string list: {"ab", "c"} becomes the six bytes a b 0 c 0 0. An empty
// list gives a single 0 byte.
Bytes MultiSz(const std::vector<std::string>& names)
{
    Bytes out;
    for (const auto& n : names) {
        out.insert(out.end(), n.begin(), n.end());
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

// Adds no terminator, so the stored value is exactly the characters given; a caller who wants a
// trailing 0 must put it in the text.
Bytes RawBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

World::World()
{
    assert(g_world == nullptr && "one fake world at a time");
    g_world = this;
    // Parent 0 marks the top of the tree. CM_Get_Parent turns it into CR_NO_SUCH_DEVNODE, which is
    // what ends a walk upwards.
    nodes_[kRoot] = Node{0, "HTREE\\ROOT\\0", {}};
    allocate_ = [](SIZE_T bytes) { return std::malloc(bytes); };
    release_ = [](void* block) { std::free(block); };
    // The counter is raised before use, here and in OpenSet and OpenFile, so each handle is a
    // fresh value 0x10 above the last one.
    installer_set_ = reinterpret_cast<HDEVINFO>(next_handle_ += 0x10);
    sets_[installer_set_] = Set{true, GUID{}, {}};
}

World::~World()
{
    // Blocks the code under test never freed are handed to the current releaser here, so they
    // don't outlive the World.
    for (auto& [block, bytes] : blocks_) release_(block);
    g_world = nullptr;
}

World& World::current()
{
    assert(g_world != nullptr && "no fake world");
    return *g_world;
}

void World::SetVersion(DWORD major, DWORD minor)
{
    major_ = major;
    minor_ = minor;
}

// Node numbers are handed out in sequence. The parent must already exist, so a tree is built from
// the root down.
DEVINST World::AddDevice(DEVINST parent, const std::string& deviceId)
{
    assert(nodes_.count(parent));
    DEVINST node = next_node_++;
    nodes_[node] = Node{parent, deviceId, {}};
    return node;
}

void World::AddClassMember(const GUID& interfaceClass, DEVINST device)
{
    // A device with several interfaces of one class reaches this more than once. Without the check
    // OpenSet would list it once per interface.
    for (const auto& [cls, member] : class_members_) {
        if (member == device && SameGuid(cls, interfaceClass)) return;
    }
    class_members_.emplace_back(interfaceClass, device);
}

// Makes the device a class member too, since InterfacesOf reports only interfaces whose device is
// in the set. The position in interfaces_ is later handed out as a token in Reserved, so entries
// must not be reordered or removed.
void World::AddInterface(const GUID& interfaceClass, DEVINST device, const std::string& devicePath)
{
    AddClassMember(interfaceClass, device);
    interfaces_.push_back(Interface{interfaceClass, device, devicePath});
}

// A path seen before returns the existing miniport with its recorded blocks and replies; a new
// path gets a default one.
Miniport& World::AddMiniport(const std::string& devicePath)
{
    return miniports_[devicePath];
}

Miniport& World::miniport(const std::string& devicePath)
{
    assert(miniports_.count(devicePath));
    return miniports_.at(devicePath);
}

// Replaces both type and value if the property exists. The device must be a known node.
void World::SetProperty(DEVINST device, DWORD property, Bytes value, DWORD type)
{
    FindNode(device)->properties[property] = {type, std::move(value)};
}

void World::ClearProperty(DEVINST device, DWORD property)
{
    FindNode(device)->properties.erase(property);
}

// Distinguishes a property that is absent (nullopt) from one that is present with no bytes (an
// empty Bytes).
std::optional<Bytes> World::Property(DEVINST device, DWORD property) const
{
    const auto& props = nodes_.at(device).properties;
    auto it = props.find(property);
    if (it == props.end()) return std::nullopt;
    return it->second.second;
}

// Puts the device in the installer set on first request, so that the returned data passes
// DeviceInSet when used with that set. Repeated calls don't add it twice.
SP_DEVINFO_DATA World::InstallerData(DEVINST device) const
{
    auto& devices = const_cast<World*>(this)->sets_.at(installer_set_).devices;
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    data.DevInst = device;
    return data;
}

// nth is compared with the running call count, so calls made before Fail count as well: nth 2 hits
// the second call counted, and 0 hits them all. For the CM routines, error must be a CONFIGRET
// value, because EnterCm returns it directly.
void World::Fail(Api api, int nth, DWORD error)
{
    failures_.emplace(api, Failure{nth, error});
}

// Blocks aren't tagged with the allocator they came from. Blocks still live at the switch will go
// to the new releaser, so change the pair before the first allocation or keep the two compatible.
void World::SetAllocator(Allocator allocate, Releaser release)
{
    allocate_ = std::move(allocate);
    release_ = std::move(release);
}

int World::Calls(Api api) const
{
    auto it = calls_.find(api);
    return it == calls_.end() ? 0 : it->second;
}

// Leaves out the installer set, which the World owns and SetupDiDestroyDeviceInfoList refuses to
// destroy. What remains is the number of sets callers have yet to destroy.
int World::open_sets() const
{
    int n = 0;
    for (const auto& [handle, set] : sets_) n += set.installer ? 0 : 1;
    return n;
}

// Count and log come first, so calls that are made to fail are recorded too. A false result means
// the last error is already set and the routine must return its own failure value without touching
// anything else.
bool World::Enter(Api api, std::string detail)
{
    int nth = ++calls_[api];
    log_.push_back(CallRecord{api, std::move(detail)});
    // Runs before the failures are looked up, so a hook may call Fail and still affect the call in
    // progress.
    if (before_call) before_call(api);
    auto [first, last] = failures_.equal_range(api);
    // The first matching entry decides the error; later ones for the same call are not looked at.
    for (auto it = first; it != last; ++it) {
        if (it->second.nth == 0 || it->second.nth == nth) {
            last_error_ = it->second.error;
            return false;
        }
    }
    return true;
}

// Carries the injected error back as the CM result. An injected 0 equals CR_SUCCESS, so such a
// call goes on as if nothing had been injected.
CONFIGRET World::EnterCm(Api api, std::string detail)
{
    return Enter(api, std::move(detail)) ? CR_SUCCESS : last_error_;
}

// Returns false so that a BOOL routine can record the mistake and fail in one statement.
bool World::Misuse(DWORD error)
{
    misuse_++;
    last_error_ = error;
    return false;
}

World::Node* World::FindNode(DEVINST device)
{
    auto it = nodes_.find(device);
    return it == nodes_.end() ? nullptr : &it->second;
}

World::Set* World::FindSet(HDEVINFO set)
{
    auto it = sets_.find(set);
    return it == sets_.end() ? nullptr : &it->second;
}

// A cbSize that was not filled in counts as not being in the set, so callers report both mistakes
// with the same error.
bool World::DeviceInSet(const Set& set, const SP_DEVINFO_DATA* data) const
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) return false;
    return std::find(set.devices.begin(), set.devices.end(), data->DevInst) != set.devices.end();
}

// Yields positions in interfaces_, in the order they were added; a null device means every device
// in the set. If entries 0 and 2 match, the result is {0, 2}, and enumeration index 1 picks entry
// 2. It reads the live list, so an interface added after the set was opened shows up if its device
// is already a member.
std::vector<size_t> World::InterfacesOf(const Set& set, const SP_DEVINFO_DATA* device, const GUID& cls) const
{
    std::vector<size_t> found;
    for (size_t i = 0; i < interfaces_.size(); i++) {
        const Interface& itf = interfaces_[i];
        bool inSet = std::find(set.devices.begin(), set.devices.end(), itf.device) != set.devices.end();
        if (inSet && SameGuid(itf.interface_class, cls) && (device == nullptr || device->DevInst == itf.device))
            found.push_back(i);
    }
    return found;
}

// Reserved holds the position plus one, as written by SetupDiEnumDeviceInterfaces. Zero therefore
// means a structure that was cleared but not filled by an enumeration, and the first interface is
// 1.
const World::Interface* World::FindInterface(const SP_DEVICE_INTERFACE_DATA* data) const
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return nullptr;
    if (data->Reserved == 0 || data->Reserved > interfaces_.size()) return nullptr;
    return &interfaces_[data->Reserved - 1];
}

// Takes a snapshot of the class members: devices added later don't appear in this set. A class
// without members gives a valid, empty set rather than a failure.
HDEVINFO World::OpenSet(const GUID& interfaceClass, DWORD flags)
{
    (void)flags;  // every fake device is present
    Set set{false, interfaceClass, {}};
    for (const auto& [cls, device] : class_members_) {
        if (SameGuid(cls, interfaceClass)) set.devices.push_back(device);
    }
    HDEVINFO handle = reinterpret_cast<HDEVINFO>(next_handle_ += 0x10);
    sets_[handle] = std::move(set);
    return handle;
}

void World::DestroySet(HDEVINFO set)
{
    sets_.erase(set);
}

HANDLE World::OpenFile(const std::string& path)
{
    HANDLE handle = reinterpret_cast<HANDLE>(next_handle_ += 0x10);
    files_[handle] = path;
    return handle;
}

// Goes from handle to path to miniport. Null covers both a handle that is not open and a path
// without a miniport.
Miniport* World::FindFile(HANDLE file)
{
    auto it = files_.find(file);
    if (it == files_.end()) return nullptr;
    auto m = miniports_.find(it->second);
    return m == miniports_.end() ? nullptr : &m->second;
}

bool World::CloseFile(HANDLE file)
{
    return files_.erase(file) == 1;
}

void* World::Allocate(DWORD flags, SIZE_T bytes)
{
    // A request for zero bytes still takes one, so a null result can be read as out of memory. The
    // size recorded and filled stays 0.
    void* block = allocate_(bytes == 0 ? 1 : bytes);
    if (block == nullptr) {
        last_error_ = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    // The non-zero fill makes code that wrongly counts on zeroed memory behave visibly
    // differently.
    std::memset(block, (flags & HEAP_ZERO_MEMORY) ? 0 : kUnzeroedFill, bytes);
    blocks_[block] = bytes;
    return block;
}

// Erasing the record first means a null, unknown or already freed pointer is turned down before it
// reaches the releaser.
bool World::Release(void* block)
{
    if (blocks_.erase(block) != 1) return false;
    release_(block);
    return true;
}

}  // namespace fakewin

// ---- the routines --------------------------------------------------------------------------------
using fakewin::Api;
using fakewin::World;

namespace {

// Two lower-case digits per byte, without separators: the bytes 0A FF give "0aff".
std::string Hex(const void* bytes, size_t count)
{
    std::string out;
    char two[4];
    for (size_t i = 0; i < count; i++) {
        std::snprintf(two, sizeof(two), "%02x", static_cast<const uint8_t*>(bytes)[i]);
        out += two;
    }
    return out;
}

std::string Num(uint64_t v)
{
    return std::to_string(v);
}

}  // namespace

extern "C" {

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info)
{
    World& w = World::current();
    if (!w.Enter(Api::GetVersionExA, info ? Num(info->dwOSVersionInfoSize) : "null")) return FALSE;
    // The size must match exactly, so the larger extended version structure is refused as well.
    if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA))
        return w.Misuse(ERROR_INSUFFICIENT_BUFFER);
    info->dwMajorVersion = w.major_version();
    info->dwMinorVersion = w.minor_version();
    info->dwBuildNumber = 7601;
    info->dwPlatformId = 2;  // NT
    std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
    return TRUE;
}

}  // extern "C"

namespace {

// The common part of the CM routines: the call is logged and may be failed, then the output pointer,
// the flags and the node are checked. The node, or nullptr with *result saying why.
World::Node* CmNode(Api api, DEVINST node, const void* out, ULONG flags, const std::string& detail,
                    CONFIGRET* result)
{
    World& w = World::current();
    *result = w.EnterCm(api, Num(node) + detail);
    if (*result != CR_SUCCESS) return nullptr;
    if (out == nullptr || flags != 0) *result = w.MisuseCm(CR_INVALID_POINTER);
    // Each step runs only while the result is still success, which keeps the rule the callers rely
    // on: the node is null exactly when the result is an error.
    World::Node* n = *result == CR_SUCCESS ? w.FindNode(node) : nullptr;
    if (*result == CR_SUCCESS && n == nullptr) *result = w.MisuseCm(CR_INVALID_DEVNODE);
    return n;
}

}  // namespace

extern "C" {

CONFIGRET WINAPI CM_Get_Parent(PDEVINST parent, DEVINST node, ULONG flags)
{
    CONFIGRET r;
    World::Node* n = CmNode(Api::CM_Get_Parent, node, parent, flags, "", &r);
    if (n == nullptr) return r;
    if (n->parent == 0) return CR_NO_SUCH_DEVNODE;
    *parent = n->parent;
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG chars, DEVINST node, ULONG flags)
{
    CONFIGRET r;
    World::Node* n = CmNode(Api::CM_Get_Device_ID_Size, node, chars, flags, "", &r);
    if (n == nullptr) return r;
    *chars = static_cast<ULONG>(n->id.size());
    // The count excludes the terminator, so a caller needs one character more for a terminated
    // string: the root's ID gives 12 and takes a buffer of 13.
    return CR_SUCCESS;
}

CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST node, PSTR buffer, ULONG bufferChars, ULONG flags)
{
    CONFIGRET r;
    World::Node* n = CmNode(Api::CM_Get_Device_IDA, node, buffer, flags, " " + Num(bufferChars), &r);
    if (n == nullptr) return r;
    size_t copied = std::min<size_t>(bufferChars, n->id.size());
    std::memcpy(buffer, n->id.data(), copied);
    // Terminates only if there is room. For the 12-character root ID, a buffer of 13 gets a
    // terminator, one of 12 gets the text without it and still succeeds, and one of 11 gets cut
    // text and CR_BUFFER_SMALL.
    if (copied < bufferChars) buffer[copied] = '\0';
    return copied < n->id.size() ? CR_BUFFER_SMALL : CR_SUCCESS;
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* cls, PCSTR enumerator, HWND parent, DWORD flags)
{
    World& w = World::current();
    if (!w.Enter(Api::SetupDiGetClassDevsA, "flags " + Num(flags))) return INVALID_HANDLE_VALUE;
    // Only the interface-class form is modelled.
    if (cls == nullptr || enumerator != nullptr || parent != nullptr || !(flags & DIGCF_DEVICEINTERFACE)) {
        // Misuse returns false, which is not the failure value of this routine, so its result is
        // dropped and INVALID_HANDLE_VALUE returned separately.
        w.Misuse(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    return w.OpenSet(*cls, flags);
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data)
{
    World& w = World::current();
    if (!w.Enter(Api::SetupDiEnumDeviceInfo, Num(index))) return FALSE;
    World::Set* s = w.FindSet(set);
    if (s == nullptr) return w.Misuse(ERROR_INVALID_HANDLE);
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) return w.Misuse(ERROR_INVALID_USER_BUFFER);
    if (index >= s->devices.size()) {
        // Running off the end is how a caller's loop finishes, so it is not counted as misuse.
        w.set_last_error(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->ClassGuid = GUID{};
    data->DevInst = s->devices[index];
    data->Reserved = 0;
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* cls, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data)
{
    World& w = World::current();
    if (!w.Enter(Api::SetupDiEnumDeviceInterfaces, (device ? Num(device->DevInst) : "all") + " " + Num(index)))
        return FALSE;
    World::Set* s = w.FindSet(set);
    if (s == nullptr) return w.Misuse(ERROR_INVALID_HANDLE);
    if (cls == nullptr || data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return w.Misuse(ERROR_INVALID_USER_BUFFER);
    // A null device asks for the interfaces of the whole set; a given one must belong to it.
    if (device != nullptr && !w.DeviceInSet(*s, device)) return w.Misuse(ERROR_INVALID_PARAMETER);
    std::vector<size_t> found = w.InterfacesOf(*s, device, *cls);
    if (index >= found.size()) {
        w.set_last_error(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = *cls;
    data->Flags = SPINT_ACTIVE;
    // Stored plus one for FindInterface, which rejects 0.
    data->Reserved = found[index] + 1;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD bytes,
                                             PDWORD required, PSP_DEVINFO_DATA device)
{
    World& w = World::current();
    if (!w.Enter(Api::SetupDiGetDeviceInterfaceDetailA, Num(bytes))) return FALSE;
    if (w.FindSet(set) == nullptr) return w.Misuse(ERROR_INVALID_HANDLE);
    const World::Interface* itf = w.FindInterface(data);
    if (itf == nullptr) return w.Misuse(ERROR_INVALID_PARAMETER);
    // Header, path and terminator. With DevicePath at offset 4, a path of 10 characters needs 15
    // bytes.
    DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + itf->path.size() + 1);
    // Written before the buffer is examined, so a caller whose buffer is absent or too small still
    // learns the size.
    if (required != nullptr) *required = need;
    // The size query: no buffer and zero bytes. It fails by design with ERROR_INSUFFICIENT_BUFFER;
    // no buffer with a non-zero size is a caller's mistake.
    if (detail == nullptr) {
        if (bytes != 0) return w.Misuse(ERROR_INVALID_USER_BUFFER);
        w.set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The byte count is tested first, so cbSize is read only from a buffer said to be large enough
    // to hold it.
    if (bytes < sizeof(*detail) || detail->cbSize != sizeof(*detail)) return w.Misuse(ERROR_INVALID_USER_BUFFER);
    if (bytes < need) {
        w.set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, itf->path.c_str(), itf->path.size() + 1);
    if (device != nullptr) device->DevInst = itf->device;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property, PDWORD type,
                                              PBYTE buffer, DWORD bytes, PDWORD required)
{
    World& w = World::current();
    if (!w.Enter(Api::SetupDiGetDeviceRegistryPropertyA, Num(property) + " " + Num(bytes))) return FALSE;
    World::Set* s = w.FindSet(set);
    if (s == nullptr) return w.Misuse(ERROR_INVALID_HANDLE);
    // A null buffer is accepted with zero bytes, which is how a caller asks for the size.
    if (!w.DeviceInSet(*s, device) || (buffer == nullptr && bytes != 0)) return w.Misuse(ERROR_INVALID_PARAMETER);
    auto& props = w.FindNode(device->DevInst)->properties;
    auto it = props.find(property);
    if (it == props.end()) {
        w.set_last_error(ERROR_INVALID_DATA);
        return FALSE;
    }
    const auto& [valueType, value] = it->second;
    // Size and type are filled in before the length check, so the size query gets both although it
    // fails. An absent property has already returned above and leaves them untouched.
    if (required != nullptr) *required = static_cast<DWORD>(value.size());
    if (type != nullptr) *type = valueType;
    // An empty value passes even with a null buffer and zero bytes, hence the guard on the copy
    // below.
    if (bytes < value.size()) {
        w.set_last_error(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (!value.empty()) std::memcpy(buffer, value.data(), value.size());
    return TRUE;
}

BOOL WINAPI SetupDiSetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property,
                                              const BYTE* buffer, DWORD bytes)
{
    World& w = World::current();
    // The bytes go into the log in hex before any check, so a test can see what was being written
    // even when the call is refused.
    if (!w.Enter(Api::SetupDiSetDeviceRegistryPropertyA,
                 Num(property) + " " + (buffer ? Hex(buffer, bytes) : std::string("null"))))
        return FALSE;
    World::Set* s = w.FindSet(set);
    if (s == nullptr) return w.Misuse(ERROR_INVALID_HANDLE);
    if (!w.DeviceInSet(*s, device) || (buffer == nullptr && bytes != 0)) return w.Misuse(ERROR_INVALID_PARAMETER);
    // The filter lists are string lists; other properties keep the type they had.
    auto& props = w.FindNode(device->DevInst)->properties;
    // Must be worked out before the assignment below replaces the old entry. A property stored as
    // REG_SZ stays REG_SZ, while one not yet present becomes REG_BINARY.
    DWORD type = (property == SPDRP_UPPERFILTERS || property == SPDRP_LOWERFILTERS) ? REG_MULTI_SZ
                 : props.count(property)                                          ? props[property].first
                                                                                  : REG_BINARY;
    // Zero bytes store an empty value; the property stays present, unlike after ClearProperty.
    props[property] = {type, fakewin::Bytes(buffer, buffer + bytes)};
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set)
{
    World& w = World::current();
    if (!w.Enter(Api::SetupDiDestroyDeviceInfoList, "")) return FALSE;
    World::Set* s = w.FindSet(set);
    if (s == nullptr || s->installer) return w.Misuse(ERROR_INVALID_HANDLE);
    w.DestroySet(set);
    return TRUE;
}

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile)
{
    World& w = World::current();
    // The longest text, with all four numbers at full width, is 75 characters, so it fits. The
    // path has no such bound and is therefore added as a string.
    char detail[96];
    std::snprintf(detail, sizeof(detail), " access %#x share %#x disposition %u flags %#x", access, share,
                  disposition, flags);
    if (!w.Enter(Api::CreateFileA, std::string(path ? path : "null") + detail)) return INVALID_HANDLE_VALUE;
    if (path == nullptr || security != nullptr || templateFile != nullptr) {
        w.Misuse(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // A device that isn't there is a normal outcome for code probing paths, so it sets the error
    // without counting as misuse.
    if (disposition != OPEN_EXISTING || !w.HasDevice(path)) {
        w.set_last_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return w.OpenFile(path);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inBytes, LPVOID out, DWORD outBytes,
                            LPDWORD returned, LPOVERLAPPED overlapped)
{
    World& w = World::current();
    if (!w.Enter(Api::DeviceIoControl, Num(code) + " " + Num(inBytes) + " " + Num(outBytes))) return FALSE;
    fakewin::Miniport* m = w.FindFile(device);
    if (m == nullptr) return w.Misuse(ERROR_INVALID_HANDLE);
    if (code != IOCTL_SCSI_MINIPORT || overlapped != nullptr || returned == nullptr)
        return w.Misuse(ERROR_INVALID_FUNCTION);
    // The port hands the miniport a buffer that holds the header and the Length bytes behind it.
    SRB_IO_CONTROL header;
    // The size is checked before the header is copied out; working on a copy also avoids relying
    // on the alignment of the caller's buffer.
    if (in == nullptr || inBytes < sizeof(header)) return w.Misuse(ERROR_INVALID_PARAMETER);
    std::memcpy(&header, in, sizeof(header));
    // With the 28-byte header and a Length of 100, whole is 128: both buffers must hold at least
    // that much, and 128 is what the caller gets back in returned.
    size_t whole = sizeof(header) + static_cast<size_t>(header.Length);
    if (header.HeaderLength != sizeof(header) || whole > inBytes || out == nullptr || outBytes < whole)
        return w.Misuse(ERROR_INVALID_PARAMETER);
    // Keeps the first 64 bytes of the request, padded with zeros if it is shorter. The copy is
    // taken before out is written, so it shows the request even when both buffers are the same.
    std::array<uint8_t, 64> block{};
    std::memcpy(block.data(), in, std::min<size_t>(inBytes, block.size()));
    // Blocks and codes grow together, so equal positions belong to the same request. Requests
    // refused below are recorded; malformed ones returned earlier are not.
    m->blocks.push_back(block);
    m->codes.push_back(header.ControlCode);

    auto reply = m->replies.find(header.ControlCode);
    // A control code without a reply entry is refused with ERROR_INVALID_FUNCTION; an entry that
    // doesn't accept supplies its own error.
    if (reply == m->replies.end() || !reply->second.accept) {
        w.set_last_error(reply == m->replies.end() ? static_cast<DWORD>(ERROR_INVALID_FUNCTION) : reply->second.error);
        return FALSE;
    }
    // The buffers may overlap in part, which memmove allows and memcpy does not.
    if (out != in) std::memmove(out, in, whole);
    header.ReturnCode = 0;
    // Goes after the data copy, which would otherwise overwrite the cleared ReturnCode with the
    // caller's.
    std::memcpy(out, &header, sizeof(header));
    *returned = static_cast<DWORD>(whole);
    return TRUE;
}

// Knows only handles from CreateFileA. A device set, the process heap or a handle closed before
// counts as misuse.
BOOL WINAPI CloseHandle(HANDLE object)
{
    World& w = World::current();
    if (!w.Enter(Api::CloseHandle, "")) return FALSE;
    return w.CloseFile(object) ? TRUE : w.Misuse(ERROR_INVALID_HANDLE);
}

// Skips Enter, so reading the error is neither counted nor logged and cannot be made to fail or
// change the error being read. Successful calls don't reset the value.
DWORD WINAPI GetLastError(void)
{
    return World::current().last_error();
}

void WINAPI OutputDebugStringA(LPCSTR text)
{
    World& w = World::current();
    if (!w.Enter(Api::OutputDebugStringA, text ? text : "null")) return;
    if (text == nullptr) {
        w.Misuse(ERROR_INVALID_PARAMETER);
        return;
    }
    w.Output(text);
}

HANDLE WINAPI GetProcessHeap(void)
{
    World& w = World::current();
    return w.Enter(Api::GetProcessHeap, "") ? fakewin::kProcessHeap : nullptr;
}

LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    World& w = World::current();
    if (!w.Enter(Api::HeapAlloc, Num(bytes))) return nullptr;
    if (heap != fakewin::kProcessHeap) {
        w.Misuse(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Running out of memory sets the last error in Allocate and is not misuse, unlike a wrong heap
    // handle.
    return w.Allocate(flags, bytes);
}

BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block)
{
    World& w = World::current();
    (void)flags;
    if (!w.Enter(Api::HeapFree, "")) return FALSE;
    // Release runs only if the heap matches, so a wrong heap leaves the block allocated. Freeing
    // null ends here as misuse too, since null is never recorded as a block.
    if (heap != fakewin::kProcessHeap || !w.Release(block)) return w.Misuse(ERROR_INVALID_PARAMETER);
    return TRUE;
}

}  // extern "C"
