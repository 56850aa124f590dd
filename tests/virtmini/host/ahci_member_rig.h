// A tiered drive whose fast tier lies on an NVMe namespace and whose slow tier lies on a disk behind the
// driver's own AHCI controller (a kind-1 member), both on one simulated machine: the member rig's NVMe
// controller, an AHCI HBA started beside it by the test-only creation step, the AHCI port made a member
// and probed, both bound into an engine root, and the drive's host LUN on the NVMe adapter.
#pragma once

#include <memory>
#include <string>

#include "ahci_create.h"
#include "ahci_model.h"
#include "member_rig.h"
#include "storage.h"
#include "virtstor_host.h"

struct AhciMemberRig {
    explicit AhciMemberRig(uint64_t blocks = 1u << 22, uint32_t pageBytes = 0x100000);
    ~AhciMemberRig();

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    VirtualDeviceExtension* ext() { return members.ext(); }
    hlun* lun() { return lun_; }
    FilterObject* ahciMember() { return ahciMember_; }
    PAhciAdapterExtension ahci() const;

    nvmetest::sp::Completion rw(bool write, uint64_t lba, uint32_t blocks, void* buffer, bool cdb16 = false);
    uint8_t* buffer(uint32_t bytes) { return members.buffer(bytes); }

    MemberRig members;
    sim::MemberStack disk;  // the AHCI disk's storage: volatile cache, fault rules, write checker
    std::unique_ptr<sim::ahci::Hba> hba;

private:
    bool startAhci(uint64_t blocks);
    bool buildDrive(uint32_t pageBytes);

    AhciCreateOptions create_;
    nvmetest::sp::Adapter* ahciAdapter_ = nullptr;
    FilterObject* ahciMember_ = nullptr;
    zid* root_ = nullptr;
    hlun* lun_ = nullptr;
    uint8_t path_ = 0;
    bool ready_ = false;
    std::string failure_;
};
