// A fake Windows user-mode world for the co-installer: the routines of kernel32.dll, setupapi.dll and
// cfgmgr32.dll declared in platform/include, answered from a scripted machine held by one live World.
//
// Fault model: any routine can be made to fail at its n-th call (or at every call) with a chosen last
// error (for the CM routines, the chosen CONFIGRET); the allocator behind HeapAlloc can be replaced; a
// hook runs before every call so a test can change the machine between two calls (a property that grows
// between its size query and its read). Misuse that real Windows would punish or answer with garbage
// (unknown or closed handles, wrong structure sizes, interface data that no enumeration filled, a
// control buffer of the wrong size) fails the call and is counted in misuse(), so tests can insist on none.
// Blocks from HeapAlloc are exact-size and, unless zeroing is asked for, filled with a pattern, so
// sanitizers catch overruns and nothing can rely on memory being zero by chance.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cfgmgr32.h"
#include "ntddscsi.h"
#include "setupapi.h"
#include "winbase.h"

namespace fakewin {

enum class Api {
    GetVersionExA,
    CM_Get_Parent,
    CM_Get_Device_ID_Size,
    CM_Get_Device_IDA,
    SetupDiGetClassDevsA,
    SetupDiEnumDeviceInfo,
    SetupDiEnumDeviceInterfaces,
    SetupDiGetDeviceInterfaceDetailA,
    SetupDiGetDeviceRegistryPropertyA,
    SetupDiSetDeviceRegistryPropertyA,
    SetupDiDestroyDeviceInfoList,
    CreateFileA,
    DeviceIoControl,
    CloseHandle,
    GetProcessHeap,
    HeapAlloc,
    HeapFree,
    OutputDebugStringA,
};
const char* ApiName(Api api);
extern const HANDLE kProcessHeap;  // what GetProcessHeap answers

using Bytes = std::vector<uint8_t>;
Bytes MultiSz(const std::vector<std::string>& names);  // "a\0b\0\0"; no names gives "\0"
Bytes RawBytes(const std::string& text);               // the characters as they stand, no terminator added

// A miniport reached through a device path: sees each 64-byte control block and answers per control code.
struct Miniport {
    struct Reply {
        bool accept = true;
        DWORD error = ERROR_IO_DEVICE;  // last error of a refusal
    };
    std::map<DWORD, Reply> replies;  // codes missing here are refused with ERROR_INVALID_FUNCTION
    std::vector<std::array<uint8_t, 64>> blocks;  // every block received, in order
    std::vector<DWORD> codes;                     // the control code of each block
};

struct CallRecord {
    Api api;
    std::string detail;  // arguments worth checking, e.g. the path and access of CreateFileA
};

class World {
public:
    World();  // becomes the world the routines answer from; one at a time
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // ---- the machine ----
    void SetVersion(DWORD major, DWORD minor);
    DEVINST root() const { return kRoot; }
    DEVINST AddDevice(DEVINST parent, const std::string& deviceId);
    // Puts the device in the class's sets without any interface (an adapter whose interface is gone).
    void AddClassMember(const GUID& interfaceClass, DEVINST device);
    void AddInterface(const GUID& interfaceClass, DEVINST device, const std::string& devicePath);
    Miniport& AddMiniport(const std::string& devicePath);
    Miniport& miniport(const std::string& devicePath);
    void SetProperty(DEVINST device, DWORD property, Bytes value, DWORD type = REG_MULTI_SZ);
    void ClearProperty(DEVINST device, DWORD property);
    std::optional<Bytes> Property(DEVINST device, DWORD property) const;

    // The installer's own set holding the device being installed (not counted among the open sets).
    HDEVINFO installer_set() const { return installer_set_; }
    SP_DEVINFO_DATA InstallerData(DEVINST device) const;

    // ---- faults ----
    // The n-th call (1-based) of `api` fails with `error`; n = 0 fails every call.
    void Fail(Api api, int nth, DWORD error);
    using Allocator = std::function<void*(SIZE_T bytes)>;  // nullptr: out of memory
    using Releaser = std::function<void(void* block)>;
    void SetAllocator(Allocator allocate, Releaser release);
    std::function<void(Api)> before_call;

    // ---- what happened ----
    const std::vector<CallRecord>& log() const { return log_; }
    int Calls(Api api) const;
    int open_handles() const { return static_cast<int>(files_.size()); }
    int open_sets() const;
    int live_blocks() const { return static_cast<int>(blocks_.size()); }
    int misuse() const { return misuse_; }
    const std::vector<std::string>& debug_output() const { return debug_output_; }

    // ---- used by the routines ----
    static World& current();
    bool Enter(Api api, std::string detail);  // logs; false when the call is to fail (last error set)
    CONFIGRET EnterCm(Api api, std::string detail);  // the same for CM routines: the failure's CONFIGRET
    void set_last_error(DWORD error) { last_error_ = error; }
    DWORD last_error() const { return last_error_; }
    bool Misuse(DWORD error);  // counts it, sets the last error, returns false
    CONFIGRET MisuseCm(CONFIGRET result) { Misuse(result); return result; }

    struct Node {
        DEVINST parent;
        std::string id;
        std::map<DWORD, std::pair<DWORD, Bytes>> properties;  // property: type, value
    };
    struct Interface {
        GUID interface_class;
        DEVINST device;
        std::string path;
    };
    struct Set {
        bool installer;
        GUID interface_class;
        std::vector<DEVINST> devices;
    };
    Node* FindNode(DEVINST device);
    Set* FindSet(HDEVINFO set);
    bool DeviceInSet(const Set& set, const SP_DEVINFO_DATA* data) const;
    std::vector<size_t> InterfacesOf(const Set& set, const SP_DEVINFO_DATA* device, const GUID& cls) const;
    const Interface* FindInterface(const SP_DEVICE_INTERFACE_DATA* data) const;
    HDEVINFO OpenSet(const GUID& interfaceClass, DWORD flags);
    void DestroySet(HDEVINFO set);
    HANDLE OpenFile(const std::string& path);
    bool HasDevice(const std::string& path) const { return miniports_.count(path) != 0; }
    Miniport* FindFile(HANDLE file);
    bool CloseFile(HANDLE file);
    void* Allocate(DWORD flags, SIZE_T bytes);
    bool Release(void* block);
    DWORD major_version() const { return major_; }
    DWORD minor_version() const { return minor_; }
    void Output(const char* text) { debug_output_.emplace_back(text); }

private:
    static constexpr DEVINST kRoot = 1;
    struct Failure {
        int nth;
        DWORD error;
    };
    DWORD major_ = 6, minor_ = 1;
    std::map<DEVINST, Node> nodes_;
    DEVINST next_node_ = kRoot + 1;
    std::vector<Interface> interfaces_;
    std::vector<std::pair<GUID, DEVINST>> class_members_;  // in the order they appear in sets
    std::map<std::string, Miniport> miniports_;
    std::map<HDEVINFO, Set> sets_;
    HDEVINFO installer_set_ = nullptr;
    std::map<HANDLE, std::string> files_;
    std::map<void*, SIZE_T> blocks_;
    std::multimap<Api, Failure> failures_;
    std::map<Api, int> calls_;
    Allocator allocate_;
    Releaser release_;
    std::vector<CallRecord> log_;
    std::vector<std::string> debug_output_;
    DWORD last_error_ = 0;
    int misuse_ = 0;
    uintptr_t next_handle_ = 0x1000;
};

}  // namespace fakewin
