// Control API of the simulated StorPort, for tests, tools and the simulated host. Product code never
// includes this header; the miniport sees only platform/include/storport.h.
//
// The port stands on the simulated kernel (simkernel.h): every routine here is called from a simulated
// thread. One miniport registers through StorPortInitialize (from its DriverEntry); the dump stack
// registers again without a driver object. start_adapter() then runs the adapter lifecycle for one PCI
// function: HwFindAdapter (argument string, PORT_CONFIGURATION_INFORMATION, access ranges) ->
// interrupts connected -> HwInitialize (at device IRQL under the interrupt lock) -> the passive
// initialisation routine -> adapter-control query -> ready for requests.
//
// Requests: submit() builds an SRB (STORAGE_REQUEST_BLOCK unless the miniport registered only for
// SCSI_REQUEST_BLOCK or the request asks for the classic form), hands out an SRB extension filled with a
// pattern, calls HwBuildIo (DISPATCH_LEVEL, no lock) and then HwStartIo under the StartIo lock; the
// miniport completes through StorPortNotification(RequestComplete) and the completion reaches the
// caller's callback from the port's completion DPC. Paused, busy and device-busy adapters hold new
// requests; a request completed with SRB_STATUS_BUSY is retried; a request outstanding longer than its
// time-out makes the port call HwResetBus.
//
// Rule checker (kernel Rule::StorPort): start-I/O that drops the StartIo lock, a request completed twice
// or unknown, completed through another adapter, completed with its SRB extension pointer not put back,
// a request or its extension written after completion (both are poisoned and checked when the quarantine
// releases them), a completed request handed back to the port (system address, scatter-gather list),
// register access outside a mapped BAR, contiguous memory, extended timers and requests left at stop.
// A DataBuffer of a read/write request is an alias mapped nowhere: dereferenced without
// StorPortGetSystemAddress it faults. Host pages are unmapped from physical memory at completion, so a
// device that moves data after completion fails loudly too.
//
// Timers: RequestTimerCall (one per adapter, a new request replaces the old, 0 cancels) and extended
// timers run their routine at DISPATCH_LEVEL in a DPC, without the StartIo lock, from HwInitialize on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "storport.h"
#include "storport_pci.h"

namespace sim::storport {

// Forget every registration and adapter (a test starts with this after booting a machine).
void reset();

// ---- registrations (StorPortInitialize) ------------------------------------------------------------
struct Registration {
    HW_INITIALIZATION_DATA hw;
    void* driver_object;  // nullptr: the dump stack's registration
    void* registry_path;
    void* hw_context;
};
// StorPortInitialize refuses (STATUS_REVISION_MISMATCH) data of the wrong size or without find-adapter,
// initialise, start-I/O or reset-bus routines; a second registration of one driver object replaces it.
std::vector<Registration> registrations();

// ---- adapters ------------------------------------------------------------------------------------------
struct Adapter;  // opaque

struct AdapterOptions {
    PciFunction* function = nullptr;
    uint32_t bus = 0;
    uint32_t slot = 0;
    std::string arguments;        // the argument string handed to HwFindAdapter; "" passes none (NULL)
    bool dump = false;            // crash-dump stack: the registration without driver object, dump region,
                                  // requests synchronous and polled, no interrupts, no passive init
    uint16_t node = 0;            // NUMA node of the function
    int32_t msi_messages = -1;    // messages granted; -1: MSI-X vectors (at most 64) or 1 for single MSI
    bool supports_64bit_dma = true;  // StorPort offers SCSI_DMA64_SYSTEM_SUPPORTED
    uint32_t perf_flags = STOR_PERF_DPC_REDIRECTION | STOR_PERF_INTERRUPT_MESSAGE_RANGES |
                          STOR_PERF_ADV_CONFIG_LOCALITY;  // what StorPortInitializePerfOpts offers
    uint32_t config_read_limit = 256;  // configuration bytes StorPortGetBusData returns at most
    uint32_t max_retries_busy = 1000;  // SRB_STATUS_BUSY retries before the busy status reaches the caller
    uint32_t max_outstanding = 0;      // requests the port hands the miniport at once; 0: MaxNumberOfIO
    std::vector<uint32_t> message_processors;  // processor that takes each message; beyond: message % processors
};

struct StartResult {
    ULONG find_status = SP_RETURN_NOT_FOUND;  // HwFindAdapter's answer
    bool initialized = false;                  // HwInitialize's answer
    bool passive_ran = false;
    bool passive_ok = false;
    bool started = false;                      // the adapter takes requests
};

// Runs the lifecycle. The adapter object exists afterwards even when a step failed (started false), so
// tests can look at it; stop_adapter() releases it either way.
Adapter* start_adapter(const AdapterOptions& options, StartResult* result = nullptr);
// The ways an adapter leaves, as the PnP manager sends them through StorPort. Each holds new requests
// from its start (they are answered no device once the adapter is gone) and waits, as StorPort's remove
// lock does, for those the miniport holds: a removal or a PnP stop before the adapter's PnP request
// (StorRemoveDevice, StorStopDevice), a surprise removal after it (StorSurpriseRemoval: the device is gone,
// and the miniport ends what it held). Then ScsiStopAdapter (when supported) and the port releases its
// resources. A request still held after kRemovalWaitLimit, leaks, and requests still held at the release
// are reported as violations. Requests the miniport keeps outside the port (a layer's own commands to a
// controller) are the miniport's to end.
enum class StopKind { kRemoval, kSurpriseRemoval, kPnpStop };
constexpr uint64_t kRemovalWaitLimit = 120 * 10'000'000ull;  // virtual time, 100-ns units
void stop_adapter(Adapter* adapter, StopKind kind);
inline void stop_adapter(Adapter* adapter, bool surprise = false)
{
    stop_adapter(adapter, surprise ? StopKind::kSurpriseRemoval : StopKind::kRemoval);
}
// ScsiRestartAdapter; returns the miniport's answer (true: ScsiAdapterControlSuccess).
bool restart_adapter(Adapter* adapter);
// A stop the adapter comes back from, as StorPort powers an adapter down and up through adapter control
// alone: new requests are held and those the miniport holds waited for, then ScsiStopAdapter and
// ScsiRestartAdapter; the adapter keeps its extension and serves again. False when either control is not
// supported or the miniport refused the restart.
bool stop_and_restart(Adapter* adapter);
// From now until reset(): each adapter's device extension is mapped for itself, and at the adapter's
// release its range is left reserved and unmapped (as pool that is not handed out again), so that a
// pointer kept past the release faults at its first use.
void unmap_freed_extensions(bool on);
// ScsiAdapterPower with the device power state and action.
bool adapter_power(Adapter* adapter, STOR_DEVICE_POWER_STATE state, STOR_POWER_ACTION action);
// How the port calls HwAdapterControl. Strict (the default; reset() puts it back) as StorPort documents:
// ScsiStopAdapter at device IRQL holding the interrupt lock, ScsiAdapterPower at DISPATCH_LEVEL. Lenient
// calls the stop at DISPATCH_LEVEL and the power control at the caller's IRQL, only to compare.
enum class ControlIrql { kStrict, kLenient };
void set_control_irql(ControlIrql mode);
ControlIrql control_irql();
// A system power transition of the adapters, as the host's power manager drives it (PASSIVE_LEVEL). D3:
// the adapter POWER request (SRB_POWER_FLAGS_ADAPTER_REQUEST, the state and action in its power data) to
// each adapter, waited for, then ScsiAdapterPower to each; D0: ScsiAdapterPower first, then the requests.
// False when any step failed; `failed` (may be null) gets a line for each step that did: the adapter, the
// step and what it answered.
bool power_transition(const std::vector<Adapter*>& adapters, STOR_DEVICE_POWER_STATE state,
                      STOR_POWER_ACTION action, std::vector<std::string>* failed = nullptr);
// The adapter-control types the miniport reported as supported.
std::vector<bool> supported_control_types(Adapter* adapter);
bool control_supported(Adapter* adapter, SCSI_ADAPTER_CONTROL_TYPE type);

void* device_extension(Adapter* adapter);
Adapter* adapter_of(const void* device_extension);  // nullptr when unknown
PORT_CONFIGURATION_INFORMATION* port_config(Adapter* adapter);
std::vector<Adapter*> adapters();

// ---- requests ------------------------------------------------------------------------------------------
enum class SrbForm { Auto, Storage, Classic };

struct Request {
    uint32_t function = SRB_FUNCTION_EXECUTE_SCSI;
    uint8_t path = 0, target = 0, lun = 0;
    std::vector<uint8_t> cdb;       // EXECUTE_SCSI
    uint32_t srb_flags = 0;         // SRB_FLAGS_DATA_IN / DATA_OUT / NO_DATA_TRANSFER ...
    void* buffer = nullptr;         // host memory; must stay valid until completion
    uint32_t length = 0;
    uint32_t timeout_s = 10;        // TimeOutValue; 0: no time-out
    uint8_t sense_length = 18;      // sense buffer the port provides (0: none)
    // The scatter-gather list as given (physical address, bytes) instead of one built from the buffer's
    // pages: lists of chosen shapes (long contiguous elements, odd lengths). The test keeps the memory
    // they name mapped until completion.
    std::vector<std::pair<uint64_t, uint32_t>> sg_elements;
    SrbForm form = SrbForm::Auto;
    // POWER
    STOR_DEVICE_POWER_STATE power_state = StorPowerDeviceD0;
    STOR_POWER_ACTION power_action = StorPowerActionNone;
    uint32_t power_flags = 0;       // SRB_POWER_FLAGS_ADAPTER_REQUEST
    // PNP
    STOR_PNP_ACTION pnp_action = StorStartDevice;
    uint32_t pnp_flags = 0;         // SRB_PNP_FLAGS_ADAPTER_REQUEST
    // WMI
    uint8_t wmi_subfunction = 0;
    uint8_t wmi_flags = 0;
    void* wmi_data_path = nullptr;
};

struct Completion {
    uint64_t id = 0;
    uint8_t srb_status = SRB_STATUS_PENDING;  // as the miniport left it (with AUTOSENSE_VALID etc.)
    uint8_t scsi_status = SCSISTAT_GOOD;
    uint32_t transfer_length = 0;             // DataTransferLength at completion
    std::vector<uint8_t> sense;               // the sense bytes the miniport reported (its length)
    uint32_t busy_retries = 0;
    bool reset_seen = false;                  // HwResetBus was called while it was outstanding
    uint64_t completed_at = 0;                // virtual time
};

using CompletionCallback = std::function<void(const Completion&)>;

// Queues a request (from any simulated thread at PASSIVE or DISPATCH level). The callback runs once,
// at DISPATCH_LEVEL in the port's completion DPC (synchronously in dump mode). Returns the request id.
uint64_t submit(Adapter* adapter, const Request& request, CompletionCallback callback);
// submit() and wait for the completion (PASSIVE_LEVEL, simulated thread). With a limit (100-ns units of
// virtual time) a request still outstanding then gives srb_status SRB_STATUS_TIMEOUT and `id` 0; its
// completion, when it comes, is dropped.
Completion execute(Adapter* adapter, const Request& request, uint64_t limit = 0);

size_t outstanding(Adapter* adapter);  // handed to the miniport and not completed
size_t queued(Adapter* adapter);       // held by the port (paused, busy, retry)

// NUMA node asked for when the contiguous block at `p` was allocated (MM_ANY_NODE_OK counts as 0);
// UINT32_MAX when `p` is no live contiguous block.
uint32_t contiguous_node(const void* p);

// ---- what the miniport told the port ---------------------------------------------------------------
struct Counters {
    uint64_t build_io = 0, start_io = 0, completed = 0;
    uint64_t bus_change = 0, reset_detected = 0, reset_bus_calls = 0;
    uint64_t timer_requests = 0, timer_calls = 0;
    uint64_t pauses = 0, resumes = 0, busy = 0, ready = 0;
    uint64_t interrupts = 0, dpcs_issued = 0, dpcs_refused = 0;
};
Counters counters(Adapter* adapter);
bool paused(Adapter* adapter);
bool busy(Adapter* adapter);
// The RequestTimerCall timer: armed, and its due time (virtual) when armed.
bool timer_armed(Adapter* adapter, uint64_t* due = nullptr);
// Queue depth last set for a unit (0: never set). The port hands a unit at most that many requests at
// once (InitialLunQueueDepth until set), and the adapter at most MaxNumberOfIO.
uint32_t device_queue_depth(Adapter* adapter, uint8_t path, uint8_t target, uint8_t lun);
// Called (at DISPATCH_LEVEL, in the port's DPC) after the miniport reported BusChangeDetected. Returns an
// id for remove_bus_change (a listener that goes away first must remove itself).
uint64_t on_bus_change(Adapter* adapter, std::function<void(uint8_t path)> callback);
void remove_bus_change(Adapter* adapter, uint64_t id);

struct LoggedError {
    Adapter* adapter;
    bool has_srb;
    uint8_t path, target, lun;
    uint32_t error_code, unique_id;
    uint64_t time;
};
std::vector<LoggedError> logged_errors();
void clear_logged_errors();

// ---- registry (StorPortRegistryRead / Write) -----------------------------------------------------------
// global: the values common to every adapter; otherwise the adapter's own (set before start or any time).
void set_registry_dword(const std::string& name, uint32_t value, bool global = true);
void set_registry_value(const std::string& name, uint32_t type, const std::vector<uint8_t>& data,
                        bool global = true);
bool registry_value(const std::string& name, uint32_t* type, std::vector<uint8_t>* data, bool global = true);
void clear_registry();

// ---- WMI -----------------------------------------------------------------------------------------------
// The data path of a WMI request as the simulated WMI library reads it (Request::wmi_data_path).
struct WmiPath {
    uint32_t guid_index = 0;
    uint32_t instance_index = 0;
    uint32_t method_id = 0;  // execute method; data item id for a single-item change
    uint32_t in_size = 0;    // execute method: input bytes at the start of the buffer
};

// ---- runtime power and ACPI methods (scripted) ----------------------------------------------------------
// What the port answers to the miniport's runtime-power and ACPI calls, for every adapter; reset() puts
// back the defaults (registration and activation succeed, no ACPI method is implemented).
struct PowerScript {
    ULONG register_status = STOR_STATUS_SUCCESS;   // InitializePoFxPower
    ULONG activate_status = STOR_STATUS_SUCCESS;   // PoFxActivateComponent
    // _DSM: answered by function index (the second argument); a missing function is not implemented.
    struct Dsm {
        ULONG status = STOR_STATUS_SUCCESS;
        std::vector<uint8_t> output;  // ACPI_EVAL_OUTPUT_BUFFER bytes copied into the caller's buffer
    };
    std::map<uint32_t, Dsm> dsm;
};
void set_power_script(const PowerScript& script);

struct PowerLog {
    uint32_t registrations = 0;       // InitializePoFxPower calls
    std::vector<uint8_t> last_device; // the STOR_POFX_DEVICE block of the last registration
    uint32_t activations = 0, idles = 0;
    std::vector<uint32_t> dsm_functions;       // function index of every _DSM call
    std::vector<std::vector<uint8_t>> dsm_inputs;
    std::vector<std::pair<uint8_t, uint32_t>> unit_attributes;  // (path, attribute bits)
    std::vector<uint8_t> state_changes;        // path of every StateChangeDetected
    std::vector<std::pair<uint8_t, uint32_t>> async_notifications;  // (path, flags)
};
PowerLog power_log();

// ---- checks --------------------------------------------------------------------------------------------
// Checks every quarantined (completed) request and extension for writes after completion and releases
// them; violations are reported. Runs by itself when the quarantine is full and at stop.
void check_quarantine();

}  // namespace sim::storport
