// Members on ports of this driver's own AHCI controller (directCoupled 1): their request extensions, page
// lists, completions and the poll of the controller while a synchronous command waits.
#pragma once

#include "ntkrnl_op.h"

// The largest transfer one command to an AHCI member carries: the request's local list has 33 entries,
// so 32 whole pages whatever the buffer's offset in its first page.
#define NTKRNL_AHCI_MAX_TRANSFER_BYTES (32u * 4096u)

// The AHCI driver's start-I/O as a member's submit routine.
BOOLEAN NtkrnlAhciSubmit(PVOID controller, PVOID srb);

// Prepares a piece for an AHCI member: its own request extension inside the context, the CDB addressed
// to the member, and a page list over the parent's buffer. False when the piece cannot be described.
bool NtkrnlInitializeDirectSGL(OpContext* op, PSCSI_REQUEST_BLOCK parentSrb, PSCSI_REQUEST_BLOCK srb);
// The AHCI driver's completion of a piece.
void NtkrnlFireLocalComplete(PVOID context, PVOID srb);

// Prepares a synchronous command's extension (aligned, inside its command block) for the member's port:
// local page list over the SRB's buffer, completion to `routine` with `context`. False when the buffer
// needs more entries than the list holds.
bool NtkrnlInitializeLocalSGL(FilterObject* filter, PSCSI_REQUEST_BLOCK srb, bool minimal,
                              void (*routine)(PVOID context, PVOID srb), PVOID context);
// One round of a synchronous command's wait: runs the controller's interrupt routine when its interrupts
// are not delivered (not yet initialised, or polled operation).
void NtkrnlPollAhciMember(FilterObject* filter, bool minimal);

// Gives each present ATA port of `controller` a member record of the aggregate (kind 1) and probes it:
// the step that makes own AHCI ports members in a build that carries them. The number of records made.
int32_t NtkrnlAddAhciMembers(AggregateObject* aggregate, PVOID controller);
// The same once the layer runs: the ports become members and the engine takes in what they hold (a drive
// whose member they are comes whole), as the configuration-change pass takes in other drivers' disks. At
// passive level; the number of records made.
int32_t NtkrnlTakeAhciController(VirtualDeviceExtension* ext, PVOID controller);
// The ports of a restarted controller taken back, under DeferredOpMutex; the number of records made.
int32_t NtkrnlRetakeAhciController(VirtualDeviceExtension* ext, PVOID controller);
