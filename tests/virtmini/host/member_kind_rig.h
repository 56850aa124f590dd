// A tiered drive whose fast tier lies on an NVMe namespace and whose slow tier lies on a member of another
// kind, both on one simulated machine: a disk behind the driver's own AHCI controller (kind 1; the HBA is
// started beside the NVMe controller by the test-only creation step) or a disk of another driver reached
// through IRPs (kind 0; the disk class driver's stand-in). The second member is made and probed, both are
// bound into an engine root, and the drive's host LUN sits on the NVMe adapter.
#pragma once

#include <memory>
#include <string>

#include "ahci_create.h"
#include "ahci_model.h"
#include "disk_class.h"
#include "member_rig.h"
#include "storage.h"
#include "virtstor_host.h"

// Ahci: an own AHCI port; OtherDriver: a disk of another driver made a member by the test;
// Discovered: the same found by the discovery walk among the disk class driver's disks.
enum class SlowMember { Ahci, OtherDriver, Discovered };

struct MemberKindRig {
    // `powerSteps`: the layer's power work runs as the layer's creation sets it up (the hibernation's member
    // flush, D3 requests held until it is done); without it power reaches the controllers alone.
    // `trim`: the AHCI disk says it has DATA SET MANAGEMENT's TRIM.
    explicit MemberKindRig(SlowMember kind = SlowMember::Ahci, uint64_t blocks = 1u << 22, uint32_t pageBytes = 0x100000,
                           bool powerSteps = false, bool trim = true);
    ~MemberKindRig();

    bool ready() const { return ready_; }
    const std::string& failure() const { return failure_; }
    VirtualDeviceExtension* ext() { return members.ext(); }
    hlun* lun() { return lun_; }
    FilterObject* slowMember() { return slowMember_; }
    uint8_t discovered() const { return discovered_; }
    PAhciAdapterExtension ahci() const;

    nvmetest::sp::Completion rw(bool write, uint64_t lba, uint32_t blocks, void* buffer, bool cdb16 = false);
    // The host LUN's READ or WRITE as rw sends it, for a caller that submits it itself.
    nvmetest::sp::Request request(bool write, uint64_t lba, uint32_t blocks, void* buffer, bool cdb16 = false);
    nvmetest::sp::Completion synchronizeCache();
    nvmetest::sp::Completion unmap(uint64_t lba, uint32_t blocks);
    // The controllers of the drive's members, as the power manager reaches them (the NVMe one first).
    std::vector<nvmetest::sp::Adapter*> controllers();
    uint8_t* buffer(uint32_t bytes) { return members.buffer(bytes); }

    MemberRig members;
    sim::MemberStack disk;  // the second member's storage: volatile cache, fault rules, write checker
    std::unique_ptr<sim::ahci::Hba> hba;
    std::unique_ptr<sim::DiskClass> diskClass;

private:
    bool startAhci();
    bool startOtherDriver(bool discover);
    bool buildDrive(uint32_t pageBytes);

    AhciCreateOptions create_;
    nvmetest::sp::Adapter* ahciAdapter_ = nullptr;
    FilterObject* slowMember_ = nullptr;
    uint8_t discovered_ = 0;
    zid* root_ = nullptr;
    hlun* lun_ = nullptr;
    uint8_t path_ = 0;
    bool powerSteps_ = false;
    bool trim_ = true;
    bool ready_ = false;
    std::string failure_;
};
