// The user-mode view of the SCSI port's miniport pass-through: IOCTL_SCSI_MINIPORT and the header that
// leads its buffer. Written for this project from documented layouts. (Kernel code gets the same header
// from srb.h; the two are never included together.)
#pragma once

#include "winioctl.h"

#define IOCTL_SCSI_BASE 0x00000004
// 0x4D008: buffered, read and write access.
#define IOCTL_SCSI_MINIPORT CTL_CODE(IOCTL_SCSI_BASE, 0x0402, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
static_assert(IOCTL_SCSI_MINIPORT == 0x4D008, "miniport pass-through control code");

typedef struct _SRB_IO_CONTROL {
    ULONG HeaderLength;  // bytes, sizeof(SRB_IO_CONTROL)
    UCHAR Signature[8];  // names the miniport's private interface, no terminator
    ULONG Timeout;       // seconds
    ULONG ControlCode;
    ULONG ReturnCode;  // set by the miniport
    ULONG Length;      // bytes that follow the header
} SRB_IO_CONTROL, *PSRB_IO_CONTROL;
static_assert(sizeof(SRB_IO_CONTROL) == 28, "SRB_IO_CONTROL is 28 bytes");
