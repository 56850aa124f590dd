// Members reached through another driver (directCoupled 0): disks of the disk class driver, sent
// IRP_MJ_SCSI requests with an IRP and a memory descriptor list over the data.
#pragma once

#include "ntkrnl_op.h"

// The largest transfer of one piece: a PartialMdlContext's descriptor lists 33 pages.
#define NTKRNL_NONLOCAL_MAX_TRANSFER_BYTES (32u * 4096u)

// Discovery of disks of other drivers: off in the product, where every member is an own NVMe namespace;
// a test build reaches it by calling NtkrnlGetNonLocalDevices itself.
constexpr bool NonLocalDevicesEnabled = false;

// Members behind other drivers are numbered from here on, in discovery order.
#define VIRTSTOR_NONLOCAL_UINUMBER_BASE 8

// One synchronous command through the member's device, one at a time under NonLocalCommandMutex; the
// lower driver's answer (status, SCSI status, sense) in *answer when given.
NTSTATUS NtkrnlIssueNonLocalScsiCommand(OpContextHeader* ctx, const uint8_t* cdb, uint8_t cdbLength, void* buffer,
                                        uint32_t length, bool wait, bool dataOut, bool shortTimeout,
                                        NtkrnlAnswer* answer = nullptr);
// Prepares a piece for a member behind another driver: its IRP with the layer's own stack location and
// the member's below, the CDB addressed to the member, and a descriptor list over the parent's buffer.
bool NtkrnlInitializeNonLocalOp(OpContext* op, PSCSI_REQUEST_BLOCK parentSrb, PSCSI_REQUEST_BLOCK srb);
// Sends a prepared piece; its end is reported by the IRP's completion routine whatever the lower driver
// answers here, so the caller never releases a piece this returned true for.
bool NtkrnlSendNonLocalOp(OpContext* op);
// A record of kind 0 for `device`, a disk of another driver, in the next free record and aggregate slot,
// probed; NULL when there is no room.
FilterObject* NtkrnlAddNonLocalDevice(AggregateObject* aggregate, PVOID device, uint8_t ordinal, const char* rootName);

// ---- discovery ---------------------------------------------------------------------------------------
// The disk class driver ("\\Driver\\Disk"): above this adapter's driver's devices, else above the devices of
// the drivers topping the other stacks on the adapter's bus. Searched once; the answer, found or not, kept.
PDRIVER_OBJECT NtkrnlGetDiskClassDriver(PDEVICE_OBJECT fdo, PVOID reserved, PDEVICE_OBJECT lower);
// The lowest device of `device`'s stack, with its device name copied to `name` (64 bytes); NULL when the
// stack has no lower device or the name cannot be read.
PDEVICE_OBJECT NtkrnlGetRootDeviceObject(PDEVICE_OBJECT device, char* name);
// Makes every disk of the disk class driver that is not this system's own a member (kind 0) and probes it;
// the number of signed records.
uint8_t NtkrnlGetNonLocalDevices(AggregateObject* aggregate);

// ---- configuration change ------------------------------------------------------------------------------
// The pass itself, whatever the build switch: the first call notes the change; later ones, under
// DeferredOpMutex, walk the disk class driver's disks again, invalidate records whose disk has gone
// (bus device object NULL, stale) and run the engine update with resynthesis. A test build calls it.
void NtkrnlConfigChangePass(VirtualDeviceExtension* ext);
// The pass for the layer's record when NonLocalDevicesEnabled; nothing in the product.
void NtkrnlConfigChangeDevice(void);
// Runs NtkrnlConfigChangeDevice once a pass has saved its context; only the pass saves one.
void NtkrnlConfigChange(void);
