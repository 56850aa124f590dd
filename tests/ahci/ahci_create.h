// The creation of an AHCI adapter and its ports, which the product leaves open (its find-adapter never
// takes an AHCI controller): for tests and the bench only. AhciCreateAdapter runs as the find-adapter of a
// registration the tests make beside the frame's; everything else is the frame's dispatch.
#pragma once

#include <cstdint>
#include <vector>

#include "ahciStd.h"

struct AhciCreateOptions {
    uint8_t dumpMode = 0;
    bool startPortsInSequence = true;
    bool reportServiceTime = false;
    bool kestin = false;              // the FPGA adapter: readiness registers at the ABAR's vendor area
    uint8_t portQueueLimit = 32;
    uint32_t slumberDelayMs = 0;
    uint8_t lpmMode = 0;
    bool fullReinit = false;          // PortFlags bit 18 on every port
    std::vector<AHCI_TASK_FILE> initCommands;  // the init-command list of every port
    uint8_t instanceNumber = 0;
    // Paths and targets announced beyond the ports' own (0: the ports alone): a tiered-drive layer answers
    // its host LUN n on target 1 of path n of the adapter that owns it, which the host scans only if announced.
    uint8_t layerPaths = 0;
    uint8_t layerTargets = 0;
};

// Fills the adapter extension and every port record, programs the ports' command list and FIS areas,
// fills pPCI and starts the ports in sequence. SP_RETURN_FOUND or SP_RETURN_NOT_FOUND.
ULONG AhciCreateAdapter(PVOID deviceExtension, PPORT_CONFIGURATION_INFORMATION pPCI, const AhciCreateOptions& options);

// Registers, for the driver object the frame's DriverEntry registered, a find-adapter that calls
// AhciCreateAdapter with `options` (kept by reference until the next call).
void AhciRegisterTestFindAdapter(void* driverObject, const AhciCreateOptions* options);
