// A controller and its requests for the translation tests: the adapter of a controller brought up on the
// simulated StorPort and the model, with its Identify data and namespace slot 0 set to known values, and
// requests built by hand (as the frame builds its own) in either StorPort form, with a sense buffer, a
// data buffer in simulated physical memory and a scatter-gather list over it. The translation routines
// are called directly, from the machine's main thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvmeSnti.h"
#include "nvme_stack.h"
#include "physmem.h"

namespace nvmetest {

// Test memory in the simulated physical memory, given back (and unmapped) when the owner goes.
template <typename T>
struct FreeDeleter {
    size_t bytes = 0;
    void operator()(T* p) const
    {
        sim::PhysMem::instance().unmap(p, bytes);
        std::free(p);
    }
};

template <typename T>
std::unique_ptr<T, FreeDeleter<T>> allocZeroed(size_t bytes, size_t align = 4096, bool contiguous = false)
{
    size_t rounded = (bytes + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded);
    std::memset(p, 0, rounded);
    if (contiguous) {
        sim::PhysMem::instance().map_contiguous(p, rounded);
    } else {
        sim::PhysMem::instance().map(p, rounded);
    }
    return std::unique_ptr<T, FreeDeleter<T>>(static_cast<T*>(p), FreeDeleter<T>{rounded});
}

inline void putLe(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        p[i] = (uint8_t)(v >> (8 * i));
    }
}

inline void putBe(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        p[i] = (uint8_t)(v >> (8 * (bytes - 1 - i)));
    }
}

inline uint64_t getBe(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

// The adapter extension as a handle the tests dereference.
struct AdapterHandle {
    NVMeAdapterExtension* p = nullptr;
    NVMeAdapterExtension* get() const { return p; }
    NVMeAdapterExtension* operator->() const { return p; }
};

// One controller with namespace 1 visible in slot 0, its Identify data rewritten to 1000 blocks of 512
// bytes (the model's namespace behind it is larger, so commands that do reach it stay in range).
struct Controller {
    Stack stack;
    AdapterHandle ae;

    Controller()
    {
        EXPECT_TRUE(stack.started());
        ae.p = stack.ae();
        EXPECT_EQ(ae->controllerType, 2u);
        EXPECT_EQ(ae->DriverState, NVMeStateReady);
        ae->VsAtFind = 0x00010200;
        uint8_t* idc = ae->identifyController;
        putLe(idc + IDCTL_VID, 0x1B36, 2);
        std::memcpy(idc + IDCTL_SN, "SN0123456789ABCDEFGH", 20);
        std::memcpy(idc + IDCTL_MN, "Pellmor Simulated NVMe Controller       ", 40);
        std::memcpy(idc + IDCTL_FR, "1.2.3   ", 8);
        idc[IDCTL_IEEE] = 0x52;
        idc[IDCTL_IEEE + 1] = 0x54;
        idc[IDCTL_IEEE + 2] = 0x00;
        putLe(idc + IDCTL_NN, 1, 4);
        putLe(idc + IDCTL_ONCS, NVME_ONCS_DSM, 2);
        idc[IDCTL_VWC] = 1;
        std::memset(lun()->identifyNamespace, 0, sizeof(lun()->identifyNamespace));
        setNamespace(0, 1, 1000, 9);
    }

    NVMeLunExtension* lun(int slot = 0) { return ae->lunExtensions[slot]; }

    void setNamespace(int slot, uint32_t nsid, uint64_t nsze, uint8_t lbads)
    {
        NVMeLunExtension* l = lun(slot);
        putLe(l->identifyNamespace + IDNS_NSZE, nsze, 8);
        putLe(l->identifyNamespace + IDNS_NCAP, nsze, 8);
        l->identifyNamespace[IDNS_FLBAS] = 0;
        l->identifyNamespace[IDNS_LBAF + 2] = lbads;
        l->namespaceId = nsid;
        l->slotState = LUN_VISIBLE;
        l->howFound = LUN_ACTIVE;
    }
};

// One request addressed to path 0, target 0, LUN 0 unless changed.
struct Request {
    alignas(16) uint8_t srb[256] = {};
    std::unique_ptr<NVMeSrbExtension, FreeDeleter<NVMeSrbExtension>> ext;
    std::unique_ptr<uint8_t, FreeDeleter<uint8_t>> dataPages;
    uint8_t* data = nullptr;
    uint8_t sense[32] = {};
    std::vector<uint8_t> sgStorage;
    bool extended;

    static constexpr uint32_t kAddressOffset = 128;
    static constexpr uint32_t kExDataOffset = 144;

    Request(Controller& c, std::initializer_list<uint8_t> cdb, uint32_t transferLength = 0, bool extendedForm = true,
            uint32_t dataOffset = 0, uint8_t senseLength = 32)
        : Request(c.ae.get(), cdb, transferLength, extendedForm, dataOffset, senseLength)
    {
    }

    Request(NVMeAdapterExtension* ae, std::initializer_list<uint8_t> cdb, uint32_t transferLength = 0,
            bool extendedForm = true, uint32_t dataOffset = 0, uint8_t senseLength = 32)
        : extended(extendedForm)
    {
        ext = allocZeroed<NVMeSrbExtension>(NVME_SRB_EXTENSION_SIZE);
        ext->pNvmeDevExt = ae;
        ext->pSrb = srb;
        if (transferLength != 0 || dataOffset != 0) {
            dataPages = allocZeroed<uint8_t>(transferLength + dataOffset + 4096);
            data = dataPages.get() + dataOffset;
        }
        std::vector<uint8_t> cdbBytes(cdb);
        if (extended) {
            auto* s = reinterpret_cast<STORAGE_REQUEST_BLOCK*>(srb);
            s->Length = sizeof(STORAGE_REQUEST_BLOCK);
            s->Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
            s->Signature = SRB_SIGNATURE;
            s->Version = STORAGE_REQUEST_BLOCK_VERSION_1;
            s->SrbLength = kExDataOffset + sizeof(SRBEX_DATA_SCSI_CDB16);
            s->SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
            s->AddressOffset = kAddressOffset;
            s->NumSrbExData = 1;
            s->SrbExDataOffset[0] = kExDataOffset;
            s->DataTransferLength = transferLength;
            s->DataBuffer = data;
            s->MiniportContext = ext.get();
            auto* a = reinterpret_cast<STOR_ADDR_BTL8*>(srb + kAddressOffset);
            a->Type = STOR_ADDRESS_TYPE_BTL8;
            a->AddressLength = STOR_ADDR_BTL8_ADDRESS_LENGTH;
            auto* x = reinterpret_cast<SRBEX_DATA_SCSI_CDB16*>(srb + kExDataOffset);
            x->Type = SrbExDataTypeScsiCdb16;
            x->Length = SRBEX_DATA_SCSI_CDB16_LENGTH;
            x->CdbLength = (uint8_t)cdbBytes.size();
            x->SenseInfoBuffer = senseLength != 0 ? sense : nullptr;
            x->SenseInfoBufferLength = senseLength;
            if (!cdbBytes.empty()) std::memcpy(x->Cdb, cdbBytes.data(), cdbBytes.size());
        } else {
            auto* s = reinterpret_cast<SCSI_REQUEST_BLOCK*>(srb);
            s->Length = sizeof(SCSI_REQUEST_BLOCK);
            s->Function = SRB_FUNCTION_EXECUTE_SCSI;
            s->CdbLength = (uint8_t)cdbBytes.size();
            s->DataTransferLength = transferLength;
            s->DataBuffer = data;
            s->SrbExtension = ext.get();
            s->SenseInfoBuffer = senseLength != 0 ? sense : nullptr;
            s->SenseInfoBufferLength = senseLength;
            if (!cdbBytes.empty()) std::memcpy(s->Cdb, cdbBytes.data(), cdbBytes.size());
        }
    }

    void setAddress(uint8_t path, uint8_t target, uint8_t lun) { SrbSetPathTargetLun(srb, path, target, lun); }
    void setFunction(uint32_t function)
    {
        if (extended) {
            reinterpret_cast<STORAGE_REQUEST_BLOCK*>(srb)->SrbFunction = function;
        } else {
            reinterpret_cast<SCSI_REQUEST_BLOCK*>(srb)->Function = (uint8_t)function;
        }
    }

    // A scatter-gather list of the physical pages of the data buffer, one element per page, as the
    // operating-system layer supplies it for its own commands.
    void buildSgList(uint32_t length)
    {
        std::vector<std::pair<uint64_t, uint32_t>> elements;
        uint32_t done = 0;
        while (done < length) {
            uint8_t* va = data + done;
            uint32_t inPage = 4096 - (uint32_t)((uintptr_t)va & 4095);
            uint32_t chunk = std::min(inPage, length - done);
            elements.push_back({sim::PhysMem::instance().phys(va), chunk});
            done += chunk;
        }
        setSgList(elements);
    }

    void setSgList(const std::vector<std::pair<uint64_t, uint32_t>>& elements)
    {
        sgStorage.assign(sizeof(STOR_SCATTER_GATHER_LIST) + elements.size() * sizeof(STOR_SCATTER_GATHER_ELEMENT), 0);
        auto* list = reinterpret_cast<STOR_SCATTER_GATHER_LIST*>(sgStorage.data());
        list->NumberOfElements = (ULONG)elements.size();
        for (size_t i = 0; i < elements.size(); i++) {
            list->List[i].PhysicalAddress.QuadPart = (LONGLONG)elements[i].first;
            list->List[i].Length = elements[i].second;
        }
        ext->virtualSgList = list;
    }

    uint8_t srbStatus() { return SrbGetSrbStatus(srb); }
    uint8_t scsiStatus() { return SrbGetScsiStatus(srb); }
    uint32_t transferLength() { return SrbGetDataTransferLength(srb); }
    std::vector<uint8_t> returned() { return std::vector<uint8_t>(data, data + transferLength()); }
    uint8_t senseKey() { return sense[2] & 0xF; }
    uint8_t asc() { return sense[12]; }
    uint8_t ascq() { return sense[13]; }
};

}  // namespace nvmetest
