// The simulated kernel's side of other drivers' device objects: what a stand-in driver (the disk class
// driver's, a bus driver's) uses to build its device stacks, names and properties. Product code reaches
// them only through the kernel routines of ntddk_io.h.
#pragma once

#include <string>

#include "ntddk_io.h"

namespace sim {

// A driver object named `name` ("\\Driver\\Disk") whose every major function goes to `dispatch`
// (nullptr: a driver that takes no IRPs). Kept until shutdown.
PDRIVER_OBJECT create_driver(const std::string& name, PDRIVER_DISPATCH dispatch);
// A device object of `driver`, with a zeroed extension of `extensionBytes`, last in the driver's list.
PDEVICE_OBJECT create_device(PDRIVER_OBJECT driver, size_t extensionBytes);
// Puts `upper` on top of the stack that `lower` belongs to; `upper` gets one stack location more.
void attach_device(PDEVICE_OBJECT upper, PDEVICE_OBJECT lower);
void set_device_property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property, const std::string& value);
// The PCI bus driver ("\\Driver\\pci") of the running machine; each call of `pci_function` gives it one
// more device, the bus device of one PCI function.
PDRIVER_OBJECT pci_bus_driver();
PDEVICE_OBJECT pci_function();
// The device objects of the adapter known by `key`: its own device (of a driver named `driverName`,
// made on the first call) on the bus device of its PCI function.
void adapter_devices(const void* key, const std::string& driverName, PDEVICE_OBJECT* fdo, PDEVICE_OBJECT* pdo);
// IRPs allocated and not yet freed.
size_t live_irps();

}  // namespace sim
