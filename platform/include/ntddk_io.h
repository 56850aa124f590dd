// IRPs, their stack locations and completion routines, the device-object walks and device properties:
// what the operating-system layer uses to reach disks that other drivers present.
#pragma once

#include "ntddk.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef STATUS_MORE_PROCESSING_REQUIRED
// A completion routine that returns this stops the completion walk, and the IRP stays with that
// routine's driver, which must later free it, reuse it or complete it again.
#define STATUS_MORE_PROCESSING_REQUIRED ((NTSTATUS)0xC0000016L)
#endif
#ifndef STATUS_OBJECT_TYPE_MISMATCH
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#endif

#define IO_TYPE_DEVICE 3
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IO_NO_INCREMENT 0

// These bits are combined in the Control byte of a stack location. The SL_INVOKE_ bits select
// which outcomes call the completion routine stored in that same location.
#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

struct _IRP;
struct _SCSI_REQUEST_BLOCK;
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, struct _IRP* Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            struct _SCSI_REQUEST_BLOCK* Srb;
        } Scsi;
        // Argument1 occupies the same storage as Scsi.Srb, so setting one replaces the other;
        // MajorFunction tells which view is in use.
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PVOID FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    IO_STATUS_BLOCK IoStatus;
    // The number of stack locations limits how many drivers can pass the IRP down, so it must
    // cover the whole device stack below the allocator.
    CCHAR StackCount;
    CCHAR CurrentLocation;
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    struct {
        struct {
            PIO_STACK_LOCATION CurrentStackLocation;
        } Overlay;
    } Tail;
    ULONG_PTR SimReserved[2];
    // followed by StackCount stack locations
} IRP, *PIRP;

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
void IoFreeIrp(PIRP Irp);
void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
// Locations are consumed from the highest address downward, so the next lower driver's slot is one
// element before the current one: from index 2 it is index 1.
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation - 1; }
// The index and the pointer describe the same position and must move together. No lower bound is
// checked, so the caller needs a location left.
FORCEINLINE void IoSetNextIrpStackLocation(PIRP Irp)
{
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
FORCEINLINE void IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
// The routine goes into the next lower location, not the caller's own, so set it before the IRP is
// passed down. Control is cleared first, which drops flags left from earlier use; with all three
// conditions chosen it becomes 0x40 | 0x80 | 0x20 = 0xE0.
FORCEINLINE void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE Routine, PVOID Context, BOOLEAN OnSuccess,
                                        BOOLEAN OnError, BOOLEAN OnCancel)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = Routine;
    next->Context = Context;
    next->Control = 0;
    if (OnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (OnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (OnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// Object references and the walks of device stacks.
void ObReferenceObject(PVOID Object);
void ObDereferenceObject(PVOID Object);
// The returned device carries a reference that the caller must drop with ObDereferenceObject, or
// the device object can't be deleted.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);
// Usually called twice: a list that is too small gives STATUS_BUFFER_TOO_SMALL and the count
// needed. Each device returned is referenced and must be dereferenced.
NTSTATUS IoEnumerateDeviceObjectList(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT* DeviceObjectList,
                                     ULONG DeviceObjectListSize, PULONG ActualNumberDeviceObjects);

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyFriendlyName = 9,
    DevicePropertyPhysicalDeviceObjectName = 11,
} DEVICE_REGISTRY_PROPERTY;
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);

#ifdef __cplusplus
}
#endif
