// The member-device records of the tiered-drive layer: one FilterObject per member device, the
// AggregateObject that slots them, and the OpContextHeader every synchronous command runs on. They live
// in the layer's VirtStorObject (virtstor.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cacheLoss.h"
#include "ntddk.h"
#include "srb.h"

struct pdisk;
struct _OpContext;
struct _FilterObject;
struct _AggregateObject;
struct _VirtStorOpRef;
struct _VirtualDeviceExtension;

#define VIRTSTOR_AGGREGATE_SLOTS 128      // FilterObject slots of the aggregate (objectId)
#define VIRTSTOR_MEMBER_RECORDS 32        // member records; record i belongs to loaded-controller slot i
#define VIRTSTOR_DEFERRED_SLOTS 2         // the records behind the member records serve deferred operations
#define VIRTSTOR_FILTER_RECORDS (VIRTSTOR_MEMBER_RECORDS + VIRTSTOR_DEFERRED_SLOTS)
#define VIRTSTOR_INQUIRY_BYTES 256
#define VIRTSTOR_CAPACITY_BYTES 256
#define VIRTSTOR_SECTOR_BYTES 512
#define VIRTSTOR_ROOT_NAME_BYTES 64
#define VIRTSTOR_NO_UINUMBER 255          // a record the engine does not number
#define VIRTSTOR_MAX_UINUMBER 254
#define VIRTSTOR_PORT_NVME 0xFF           // `port` of a record that is no AHCI port

// directCoupled: how a member is reached.
#define VIRTSTOR_COUPLED_NONLOCAL 0  // through another driver (IRP_MJ_SCSI)
#define VIRTSTOR_COUPLED_AHCI 1      // a port of this driver's own AHCI controller
#define VIRTSTOR_COUPLED_NVME 2      // a namespace of this driver's own NVMe controller

// Called when a command of a context ends; `srb` is the request that ended.
typedef void OpCompletionHandler(struct _OpContext* op, PVOID srb);
// A member's submit routine: the controller's start-I/O.
typedef BOOLEAN MemberSubmitRoutine(PVOID controller, PVOID srb);

// The leading fields of every OpContext; a synchronous command runs on one of these alone.
typedef struct _OpContextHeader {
    uint8_t objectIndex;     // the member's slot in the aggregate
    uint8_t partialMdl;      // a PartialMdlContext hangs on the IRP
    uint8_t pieceIndex;      // bits 0-6 the piece's number in its parent; bit 7 the issuer's flag
    uint8_t wholeRequest;    // the piece's block count equals the parent's
    uint8_t completed;       // set by the synchronous completion
    uint8_t completionPath;  // 2-5: which completion path ended it (own AHCI, other driver)
    uint8_t writeFlag;       // the parent moves data out
    uint8_t srbEmbedded;     // 1: the active SRB is the embedded one
    uint32_t memberLba32;    // member LBA, low 32 bits
    uint64_t memberLba;      // member LBA, blocks
    uint32_t blockCount;     // blocks
    uint32_t byteOffset;     // bytes into the parent's data buffer
    struct _AggregateObject* aggregate;
    OpCompletionHandler* CompletionHandler;
    void* completionContext;
    struct _VirtStorOpRef* outstanding;  // the parent's opRef
    PSCSI_REQUEST_BLOCK activeSrb;
    PSCSI_REQUEST_BLOCK parentSrb;
    PVOID irp;  // path through another driver only
    struct _FilterObject* filterObject;
    // Set while a synchronous command is out; changed only by atomic exchange.
    PSCSI_REQUEST_BLOCK inFlightSrb;
} OpContextHeader;

// The four synchronous users of a member record.
#define VIRTSTOR_CTX_READ 0
#define VIRTSTOR_CTX_WRITE 1
#define VIRTSTOR_CTX_FLUSH 2  // cache flush, unmap and the brand write
#define VIRTSTOR_CTX_PROBE 3
#define VIRTSTOR_CTX_COUNT 4

typedef void VirtStorDeferredCallback(void* argument);

// One member device as the host layer and the engine glue see it.
typedef struct _FilterObject {
    uint8_t inquiryData[VIRTSTOR_INQUIRY_BYTES];    // standard INQUIRY answer
    uint8_t capacityData[VIRTSTOR_CAPACITY_BYTES];  // READ CAPACITY(10) or (16) answer
    uint8_t sectorBuffer[VIRTSTOR_SECTOR_BYTES];    // last block, brand block, serial page, IDENTIFY
    char rootName[VIRTSTOR_ROOT_NAME_BYTES];        // the disk's device name (other drivers only)
    struct _AggregateObject* aggregate;
    struct pdisk* pHandle;  // the engine's member of this device; NULL when not bound
    PVOID pdo;              // bus device object; NULL for own controllers
    MemberSubmitRoutine* submit;
    PVOID adapterExtension;  // the controller extension
    union {
        OpContextHeader context[VIRTSTOR_CTX_COUNT];
        struct {  // the two deferred-operation slot records
            VirtStorDeferredCallback* callback;
            void* argument;
            PIO_WORKITEM workItem;
            uint8_t delaySeconds;
        } deferred;
    };
    struct _VirtualDeviceExtension* extension;          // set by discovery
    struct _VirtualDeviceExtension* geometryExtension;  // set by geometry
    uint8_t objectId;
    uint8_t valid;            // a direct-access block device with a capacity
    uint8_t localController;  // bit 7 of INQUIRY byte 5
    uint8_t signedDevice;     // the probe accepted the device as a member
    uint8_t ordinal;          // discovery order through another driver
    uint8_t seen;             // present in the last discovery
    uint8_t added;            // added to the engine's configuration
    uint8_t nonLocalCandidate;
    uint8_t bootDevice;
    uint8_t port;           // AHCI port, VIRTSTOR_PORT_NVME otherwise
    uint8_t directCoupled;  // VIRTSTOR_COUPLED_*
    uint8_t stale;          // the device went away
    uint32_t DiskSignature;  // MBR disk signature
    uint8_t UINumber;        // the engine's device number; VIRTSTOR_NO_UINUMBER none
    uint8_t marked;
    uint8_t deferredDelay;   // seconds, slot records only
    uint8_t LargeCDB;        // 16-byte READ/WRITE CDBs
    uint32_t maxLba;         // last LBA minus one, low 32 bits (the last block holds the brand block)
    uint64_t maxLbaEx;       // last LBA minus one
    uint32_t identifyMaxLbaLow;
    uint32_t identifyMaxLbaHigh;
    uint32_t pdiskWord;  // copied from the bound pdisk; 0xFFFFFFFF after a configuration change
    // The member's cache may have lost acknowledged writes that the host has not heard of: a flush before a
    // power transition failed on a disk of another driver (whose cache nobody else keeps an account of), or
    // a flush of the layer's own was refused with the loss. The host's flushes over it fail until told.
    CACHE_LOSS cacheLoss;
    // The layer's last own flush of the member was refused with that loss: the engine says so to whoever
    // its failed step answers.
    volatile LONG flushRefusedLost;
} FilterObject;

typedef struct _AggregateObject {
    FilterObject* objects[VIRTSTOR_AGGREGATE_SLOTS];  // slot = objectId
    struct _VirtualDeviceExtension* extension;
    PVOID FilterDeviceObject;  // the layer's completion adapter once the layer runs
    uint8_t ObjectCount;       // objects with geometry
    uint8_t AggregationRef;    // branded devices of the last pass
    uint8_t aggregated;
    uint8_t aggregateId;
    uint8_t AtLarge;
    uint8_t boundCount;  // FilterObjects bound to the engine
    uint32_t ObjectLbaMax[VIRTSTOR_AGGREGATE_SLOTS];
    uint32_t ObjectVirtLba[VIRTSTOR_AGGREGATE_SLOTS];
    uint64_t ObjectLbaMaxEx[VIRTSTOR_AGGREGATE_SLOTS];
    uint32_t ObjectBlockCount[VIRTSTOR_AGGREGATE_SLOTS];
    uint64_t ObjectBlockCountEx[VIRTSTOR_AGGREGATE_SLOTS];
    uint32_t ObjectBlockLength[VIRTSTOR_AGGREGATE_SLOTS];  // bytes; 0 counts as 512
    uint32_t AggregationLbaMax;
    // Per slot: 1 when the running configuration-change pass's discovery found the slot's disk; cleared
    // by the pass before it rediscovers, so a disk of another driver that has gone is told from one kept.
    uint8_t ObjectSeen[VIRTSTOR_AGGREGATE_SLOTS];
} AggregateObject;
