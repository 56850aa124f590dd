// System event-log entries for the engine's events.
#include <cstring>

#include "ntddk.h"
#include "ntkrnl.h"
#include "qx_host.h"
#include "virtstor.h"

static constexpr UCHAR EventMajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
static constexpr uint32_t EventHeaderBytes = sizeof(IO_ERROR_LOG_PACKET);
static constexpr uint32_t EventStringOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);

static constexpr uint32_t FirstEventKind = 1;  // promotion enabled
static constexpr uint32_t LastEventKind = 4;   // automatic creation of a tiered drive

// Message ids of the driver's message table, by event kind 1 to 4.
static constexpr NTSTATUS EventMessages[] = {
    static_cast<NTSTATUS>(0x40000002),  // "Promote Enabled."
    static_cast<NTSTATUS>(0x40000003),  // "Promote is disabled."
    static_cast<NTSTATUS>(0x40000004),  // "There is an error in the DDF."
    static_cast<NTSTATUS>(0x40000005),  // "Auto Create Pellmor."
};
static_assert(sizeof(EventMessages) / sizeof(EventMessages[0]) == LastEventKind - FirstEventKind + 1);

void VirtStorLogEvent(uint32_t kind, uint32_t value)
{
    if (kind < FirstEventKind || kind > LastEventKind) {
        return;
    }
    VirtualDeviceExtension* ext = VirtStorDevExt;
    if (ext == nullptr || ext->minimalMode || ext->driverObject == nullptr) {
        return;
    }
    PDRIVER_OBJECT driver = ext->driverObject;
    const UNICODE_STRING& name = driver->DriverName;
    // The driver's name is the insertion string; one that would not fit an entry is cut.
    uint32_t nameBytes = name.Buffer != nullptr ? (name.Length & ~1u) : 0;
    const uint32_t room = ERROR_LOG_MAXIMUM_SIZE - EventHeaderBytes - sizeof(WCHAR);
    if (nameBytes > room) {
        nameBytes = room & ~1u;
    }
    const uint32_t entryBytes = nameBytes != 0 ? EventHeaderBytes + nameBytes + sizeof(WCHAR) : EventHeaderBytes;
    PIO_ERROR_LOG_PACKET packet =
        static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver->DeviceObject != nullptr ? static_cast<PVOID>(driver->DeviceObject) : static_cast<PVOID>(driver), static_cast<UCHAR>(entryBytes)));
    if (packet == nullptr) {
        NtkrnlDebugPrint("PellmorEVNT: ZERO allocation IoAllocateErrorLogEntry with driverobject 0x%llx\n",
                         static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(driver)));
        return;
    }
    memset(packet, 0, entryBytes);
    packet->MajorFunctionCode = EventMajorFunction;
    packet->ErrorCode = EventMessages[kind - FirstEventKind];
    packet->UniqueErrorValue = value;
    packet->FinalStatus = STATUS_SUCCESS;
    if (nameBytes != 0) {
        packet->NumberOfStrings = 1;
        packet->StringOffset = EventStringOffset;
        uint8_t* strings = reinterpret_cast<uint8_t*>(packet) + EventStringOffset;
        memcpy(strings, name.Buffer, nameBytes);
        memset(strings + nameBytes, 0, sizeof(WCHAR));
    }
    IoWriteErrorLogEntry(packet);
}

void qx_wrap_log_event(uint32_t kind, uint32_t value) { VirtStorLogEvent(kind, value); }
