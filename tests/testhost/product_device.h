// The maker's own device on the test host: one NVMe namespace with the product's identity and a
// capacity of the split table, behind a controller with the maker's PCI vendor id.
//
// The member is bound as the host layer binds a device it found (device number = slot, the device
// description, status 0, a new ref) and left blank: start-up (or a test standing in for it) decides
// what it becomes. load_product_controller gives the root what the bind takes from a loaded controller
// of vendor 0x7E51: controller type 3, and with it the small metadata reserve of the defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testhost.h"

namespace th {

constexpr uint16_t kProductPciVendor = 0x7E51;
constexpr uint16_t kProductPciDevice = 0x0001;

struct ProductIdentity {
    std::string vendor = "NVMe    ";               // 8, as the namespace's SCSI inquiry gives it
    std::string product = "Quolbex R410KTZ ";      // 16
    std::string revision = "52P1    ";             // 8
    std::string serial = "QX0000000000000000A1";  // 20
};

// A member of `sectors` 512-byte sectors: sparse memory, or a sparse image file at `image_path`.
std::shared_ptr<Member> make_product_member(uint64_t sectors, const std::string& image_path = "");
// The description the host layer gives the engine for the member as device `number`.
qx_device_desc product_description(const Member& m, uint32_t number, const ProductIdentity& id = {});
// Plugs the member as a device the host layer found (bound at the engine's start-up) behind a loaded
// product controller.
void plug_product_device(std::shared_ptr<Member> m, const ProductIdentity& id = {});
// Binds the member into the first free slot with the identity; its pdisk (blank, status 0) or null.
pdisk* bind_product_member(std::shared_ptr<Member> m, const ProductIdentity& id = {});
// The root as the bind leaves it with a product controller loaded.
void load_product_controller(zid* z);

}  // namespace th
