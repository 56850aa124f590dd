// QEMU's emulated NVMe controller as a PCI function of the simulated StorPort: a second, independent
// controller beside our model, for the driver's tests. The backend starts qemu-system-x86_64 with a BIOS
// that only halts the processor (no firmware touches the PCI devices), guest RAM in a file this process
// maps too, and the qtest protocol on a socket: register access becomes readl/writel, configuration space
// goes through ports 0xCF8/0xCFC, and DMA needs nothing from us because guest physical memory is the RAM
// file (sim::PhysMem is attached to it: physical address = offset in the file, the lowest 1 MiB unused).
//
// Interrupts: MSI-X table entries point at mailbox words in the RAM file; a host thread polls them and
// hands each message to the port's sink as a device callback. INTx comes from intercepting the IOAPIC's
// inputs ("IRQ raise"/"IRQ lower" lines among the replies). QEMU runs in real time, so the machine must
// be free-running with the real-time clock; the backend refuses anything else.
//
// Lifetime: QEMU is started by pid and killed by pid when the backend goes, and gets the parent-death
// signal, so it never outlives a crashed test (the thread that constructs the backend must live as long as
// it does). Every reply is read and checked; what goes wrong (QEMU gone, a refused command) is kept in
// errors() with QEMU's stderr, and register reads then return all ones, as from a removed device.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storport_pci.h"

namespace sim::qtest {

// The Debian package that provides the emulator.
constexpr const char* kQemuPackage = "qemu-system-x86";

struct QemuConfig {
    // Raw images, one namespace each (namespace id = index + 1); empty: one fresh sparse image of
    // `fresh_image_bytes` in the backend's temporary directory.
    std::vector<std::string> images;
    uint64_t fresh_image_bytes = 64ull << 20;
    uint64_t ram_bytes = 256ull << 20;
    std::string serial = "PMQEMU0001";
    bool namespace_ids = true;  // give each namespace an EUI-64 (QEMU's default: none)
    uint32_t block_bytes = 512;  // logical block size of every namespace (512 or 4096)
    // Another controller of the same machine: a QEMU of its own over the RAM file of `share_ram_with`
    // (already started, and outliving this one), as sim::PhysMem is one physical memory.
    const class QemuNvme* share_ram_with = nullptr;
    uint32_t start_timeout_ms = 10'000;
    uint32_t reply_timeout_ms = 10'000;
};

// The emulator binary ($PELLMOR_QEMU or qemu-system-x86_64 on the path), or "" when there is none.
std::string qemu_binary();

class QemuNvme final : public PciFunction {
public:
    explicit QemuNvme(QemuConfig cfg = {});
    ~QemuNvme() override;
    QemuNvme(const QemuNvme&) = delete;
    QemuNvme& operator=(const QemuNvme&) = delete;

    bool started() const { return started_; }
    std::string start_error() const { return start_error_; }  // why it did not start
    std::vector<std::string> errors() const;                   // since the start
    pid_t pid() const { return pid_; }
    std::string image_path(uint32_t nsid) const;
    std::string stderr_text() const;
    uint64_t bar0_address() const { return bar0_; }
    uint64_t messages_delivered() const { return messages_.load(); }
    uint64_t intx_edges() const { return intx_edges_.load(); }

    // The protocol itself: one command line (without newline) and its reply ("OK ...", "FAIL ...").
    std::string command(const std::string& line);
    uint32_t readl(uint64_t address);
    void writel(uint64_t address, uint32_t value);  // pipelined: the reply is checked later

    // PciFunction.
    void config_read(uint32_t offset, void* dst, uint32_t bytes) override;
    void config_write(uint32_t offset, const void* src, uint32_t bytes) override;
    uint64_t bar_size(uint32_t bar) const override;
    uint32_t mmio_read32(uint32_t bar, uint64_t offset) override;
    void mmio_write32(uint32_t bar, uint64_t offset, uint32_t value) override;
    uint32_t msix_vectors() const override { return msix_count_; }
    bool msi_capable() const override { return false; }
    void connect_interrupts(PciInterruptSink* sink, IrqMode mode) override;

    struct Delivery;  // interrupt delivery shared with scheduled callbacks

private:
    bool start();
    bool map_ram();
    bool launch();
    bool find_controller();
    void set_up_bar();
    void find_msix();
    void program_msix(bool on);
    void poll_loop();
    void wake_after_doorbells();
    bool deliver(std::function<void(PciInterruptSink*)> signal);

    // Protocol, with mu_ held.
    bool send_locked(const std::string& line);
    std::string transact_locked(const std::string& line);
    bool read_some_locked(int timeout_ms);
    void on_line_locked(const std::string& line);
    void fail_locked(const std::string& what);
    uint32_t cfg_read32_locked(uint32_t offset);
    void cfg_write_locked(uint32_t offset, uint32_t value, uint32_t bytes);

    QemuConfig cfg_;
    bool started_ = false;
    std::string start_error_;
    std::string dir_, socket_path_, stderr_path_;
    std::vector<std::string> images_;
    pid_t pid_ = -1;
    int listen_fd_ = -1, fd_ = -1, ram_fd_ = -1;
    uint8_t* ram_ = nullptr;
    std::string ram_path_;
    bool owns_ram_ = true;  // false: another controller's RAM file
    bool attached_ = false;

    mutable std::mutex mu_;
    std::string inbuf_;
    uint64_t pending_ = 0;  // pipelined commands whose reply has not come
    bool have_reply_ = false;
    std::string reply_;
    bool dead_ = false;
    std::vector<std::string> errors_;

    uint32_t devfn_ = 0;
    uint64_t bar0_ = 0, bar0_size_ = 0;
    uint32_t msix_cap_ = 0, msix_count_ = 0, msix_table_ = 0;
    uint32_t* mailbox_ = nullptr;  // one word per vector in the RAM file
    uint64_t mailbox_pa_ = 0;

    std::shared_ptr<Delivery> delivery_;
    std::atomic<int> mode_{0};  // IrqMode as int
    std::atomic<bool> stop_{false};
    std::thread poller_;
    std::atomic<uint64_t> messages_{0}, intx_edges_{0};
    std::atomic<int64_t> last_doorbell_ns_{0};  // steady clock of the last doorbell write
};

}  // namespace sim::qtest
