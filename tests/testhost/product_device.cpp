// The maker's own device on the test host (see product_device.h).
#include "product_device.h"

#include <cstdio>
#include <cstring>

#include "qx_hlun.h"
#include "qx_malloc.h"

namespace th {

namespace {
constexpr uint32_t kProductReserveBytes = 0x10000;  // the defaults' metadata reserve with controller type 3

// Space-padded, fixed-width text as in SCSI inquiry data: the field is filled with blanks first,
// then at most `size` bytes are copied over them. "NVMe" in an 8-byte field leaves four blanks;
// longer text is cut. No terminating zero is written, so readers must go by the field's size.
void put_text(char* field, size_t size, const std::string& text) {
    memset(field, ' ', size);
    memcpy(field, text.data(), text.size() < size ? text.size() : size);
}
}  // namespace

std::shared_ptr<Member> make_product_member(uint64_t sectors, const std::string& image_path) {
    sim::MemberOptions o;
    o.block_size = 512;
    o.blocks = sectors;
    o.image_path = image_path;
    return make_member(o);
}

qx_device_desc product_description(const Member& m, uint32_t number, const ProductIdentity& id) {
    qx_device_desc d = {};
    d.device_number = number;
    snprintf(d.name, sizeof d.name, "nvme%u", number);
    put_text(d.model, sizeof d.model, id.product);
    put_text(d.vendor, sizeof d.vendor, id.vendor);
    put_text(d.product, sizeof d.product, id.product);
    put_text(d.revision, sizeof d.revision, id.revision);
    put_text(d.serialnum, sizeof d.serialnum, id.serial);
    d.sector_size = d.phys_sector_size = d.logical_sector_size = (uint16_t)m.sector_size;
    d.sectors = m.sectors;
    d.bytes = m.sectors * m.sector_size;
    d.max_transfer = m.max_transfer;
    // A plain pointer that takes no share in the member's ownership: the member must outlive every
    // use of the description.
    d.handle = const_cast<Member*>(&m);
    d.solid_state = 1;
    return d;
}

void plug_product_device(std::shared_ptr<Member> m, const ProductIdentity& id) {
    // The number is taken before the member is plugged: with two devices present, the new one is
    // number 2, "nvme2".
    plug_device(m, product_description(*m, (uint32_t)devices().size(), id));
    set_adapters({{kProductPciVendor, kProductPciDevice}});
}

pdisk* bind_product_member(std::shared_ptr<Member> m, const ProductIdentity& id) {
    zid* z = qx_global_zid;
    if (!m || !z) return nullptr;
    // Both buffer sets are allocated only when the root lacks them, so later binds reuse them; a
    // failure further down leaves them with the root.
    if (!z->ddf_pd_entries && qx_malloc_ddf_buffers(z) != 0) return nullptr;
    if (!z->ddf_vslog && qx_malloc_vslog(z) != 0) return nullptr;
    int32_t slot = qx_find_free_pdisk_slot(z);
    if (slot < 0) return nullptr;
    // The slot doubles as the device number, and the same index finds the pdisk after the bind.
    qx_device_desc d = product_description(*m, (uint32_t)slot, id);
    if (qx_wrap_bind_pdisk(z, &d) != 0) return nullptr;
    // The three sector sizes of the description, as the start-up's fill from the device sets them.
    pdisk* pd = &z->pdisks[slot];
    pd->p_sectsize = d.phys_sector_size;
    pd->logical_sectsize = d.logical_sector_size;
    // Copied after the bind, so a change the bind makes to `nump_f` reaches `nump` too.
    z->nump = z->nump_f;
    return pd;
}

void load_product_controller(zid* z) {
    qx_set_controller_type(z, 3);
    qx_set_vendor_info(z);
    // Set last, so that the 64 KiB reserve stands whatever the two calls above put there.
    z->default_max_metadata_size = kProductReserveBytes;
}

}  // namespace th
