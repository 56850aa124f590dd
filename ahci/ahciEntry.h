// The AHCI driver's StorPort routines, as the frame's controller-type dispatch calls them for an adapter
// whose type word is 1, and where the driver writes into the layer's head of a request extension.
#pragma once

#include "storport.h"

#define AHCI_LAYER_ADAPTER_OFFSET 24          // the layer header's adapter field
#define AHCI_LAYER_SAVED_EXTENSION_OFFSET 72  // the layer header's saved-extension field

extern "C" {
BOOLEAN AhciHwInitialize(PVOID adapter);
BOOLEAN AhciHwPassiveInitialize(PVOID adapter);
BOOLEAN AhciHwBuildIo(PVOID adapter, PSCSI_REQUEST_BLOCK srb);
BOOLEAN AhciHwStartIo(PVOID adapter, PSCSI_REQUEST_BLOCK srb);
BOOLEAN AhciHwInterrupt(PVOID adapter);
BOOLEAN AhciHwResetBus(PVOID adapter, ULONG pathId);
SCSI_ADAPTER_CONTROL_STATUS AhciAdapterControl(PVOID adapter, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters);
}
