/*
 * Runs a QEMU process with an NVMe controller and presents that controller to the simulated
 * machine as a PCI function. Register and configuration accesses become text commands on a qtest
 * socket, while queues and data stay in a RAM file that both processes map. start() prepares the
 * files, launches QEMU, finds and places the controller, and starts the poller thread last. The
 * socket, its input buffer and the reply bookkeeping are shared state under mu_, which methods
 * ending in _locked expect to be held. The poller turns mailbox writes or IRQ lines into callbacks
 * on the connected sink.
 */
#include "qemu_nvme.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "physmem.h"
#include "simkernel.h"

namespace sim::qtest {

namespace {

constexpr uint32_t kBiosBytes = 64 * 1024;
// An x86 processor starts 16 bytes below the top of the BIOS image: 0x10000 - 0x10 = 0xFFF0 for an
// image of 64 KiB.
constexpr uint32_t kResetVector = 0xFFF0;          // offset of the reset vector in the BIOS image
// The jump displacement of -3 counts from the end of the four bytes, so it lands on offset 1, the
// hlt: a processor that is woken halts again.
constexpr uint8_t kHaltLoop[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp $-3
constexpr uint8_t kHlt = 0xF4;
constexpr uint64_t kLowReserved = 1ull << 20;      // real-mode area: left to the machine
constexpr uint64_t kBarBase = 0xC0000000ull;       // in the PCI hole below 4 GiB, above q35's MMCONFIG
constexpr uint16_t kConfigAddress = 0xCF8, kConfigData = 0xCFC;
constexpr uint32_t kMaxDevices = 32;
// Class, subclass and programming interface as they stand in configuration dword 8 once the
// revision byte is shifted out.
constexpr uint32_t kNvmeClass = 0x010802;          // mass storage, non-volatile memory, NVMe
constexpr uint8_t kCapMsix = 0x11;
constexpr uint32_t kMsixEntryBytes = 16;
constexpr uint32_t kMsixEnable = 0x8000, kMsixFunctionMask = 0x4000;
// Each message has a 4-byte mailbox word, so 64 of them take 256 bytes of the single page that
// start() allocates.
constexpr uint32_t kMaxMessages = 64;              // the port grants at most this many
constexpr uint16_t kCmdMemory = 0x2, kCmdBusMaster = 0x4, kCmdIntxDisable = 0x400;
constexpr uint64_t kMaxPending = 512;              // pipelined writes before their replies are read
constexpr uint64_t kEuiBase = 0x5254000012340001ull;  // locally made up, one per namespace
constexpr auto kPollPeriod = std::chrono::microseconds(20);
constexpr uint64_t kDoorbellBase = 0x1000;         // NVMe doorbells start here in BAR0
// QEMU posts completions from a timer its main loop runs only when something wakes it; with the processor
// halted that is traffic on the socket. For this long after a doorbell the poller keeps it awake.
constexpr int64_t kWakeWindowNs = 20'000'000;
constexpr uint32_t kRegCsts = 0x1C;

int64_t steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string hex(uint64_t v)
{
    char b[24];
    std::snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

// A file that cannot be opened yields an empty string, so callers can use this in error texts
// before QEMU has written anything.
std::string tail_of(const std::string& path, size_t max_bytes = 4000)
{
    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return s.size() > max_bytes ? s.substr(s.size() - max_bytes) : s;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

}  // namespace

// A non-empty PELLMOR_QEMU decides alone: if it is not executable the result is empty and PATH is
// not searched.
std::string qemu_binary()
{
    if (const char* e = std::getenv("PELLMOR_QEMU"); e != nullptr && *e != 0)
        return access(e, X_OK) == 0 ? e : "";
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty PATH entry means the current directory: "/a::/b" tries /a, then ".", then /b.
        std::string cand = (dir.empty() ? "." : dir) + "/qemu-system-x86_64";
        if (access(cand.c_str(), X_OK) == 0)
            return cand;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return "";
}

// What a scheduled delivery needs, shared so that a callback still queued when the port disconnects (or
// the backend goes) finds the sink gone instead of a dangling one.
struct QemuNvme::Delivery {
    // Held while a signal runs, so disconnecting waits for a callback in progress and the sink is
    // not used afterwards.
    std::mutex mu;
    PciInterruptSink* sink = nullptr;
    // Raised at every connect and disconnect; a queued callback whose remembered number differs
    // does nothing, even if a new sink is connected by then.
    uint64_t generation = 0;
};

QemuNvme::QemuNvme(QemuConfig cfg) : cfg_(std::move(cfg)), delivery_(std::make_shared<Delivery>())
{
    // A failed start still leaves a complete object, so whatever start() had created by then is
    // released by the destructor, which checks each resource for itself.
    started_ = start();
    if (!started_)
        std::fprintf(stderr, "qemu backend: %s\n", start_error_.c_str());
}

QemuNvme::~QemuNvme()
{
    {
        std::lock_guard<std::mutex> g(delivery_->mu);
        delivery_->sink = nullptr;
        ++delivery_->generation;
    }
    // The poller uses the mailbox and the socket, so it has to be joined before either of them
    // goes.
    stop_ = true;
    if (poller_.joinable())
        poller_.join();
    // Where the RAM belongs to another controller, only this mailbox page is given back; the
    // attached file stays in use by its owner.
    if (!owns_ram_ && mailbox_ != nullptr)
        PhysMem::instance().release(mailbox_);
    if (attached_)
        PhysMem::instance().detach_file();
    if (pid_ > 0) {
        // SIGKILL needs no cooperation from QEMU, and the waitpid after it reaps the child so that
        // no zombie stays behind.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0)
        close(fd_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
    if (ram_ != nullptr && owns_ram_)
        munmap(ram_, cfg_.ram_bytes);
    if (ram_fd_ >= 0)
        close(ram_fd_);
    if (!dir_.empty() && std::getenv("PELLMOR_QEMU_KEEP") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool QemuNvme::start()
{
    // Checked before any file or process is made. A machine that has not booted yet passes, as it
    // has no mode to compare.
    if (sim::booted() && (sim::config().mode != sim::Mode::FreeRunning || !sim::config().real_time)) {
        start_error_ = "QEMU runs in real time: the machine must be free-running with the real-time clock "
                       "(MachineConfig::mode = FreeRunning, real_time = true); deterministic mode is refused";
        return false;
    }
    if (qemu_binary().empty()) {
        start_error_ = std::string("qemu-system-x86_64 not found: install the package ") + kQemuPackage;
        return false;
    }
    std::string base = std::filesystem::temp_directory_path().string() + "/pellmor-qemu-XXXXXX";
    std::vector<char> tmpl(base.begin(), base.end());
    tmpl.push_back(0);
    if (mkdtemp(tmpl.data()) == nullptr) {
        start_error_ = std::string("no temporary directory: ") + std::strerror(errno);
        return false;
    }
    dir_ = tmpl.data();
    // The BIOS halts the processor at the reset vector: nothing else runs in the guest.
    std::vector<uint8_t> bios(kBiosBytes, kHlt);
    std::memcpy(bios.data() + kResetVector, kHaltLoop, sizeof kHaltLoop);
    if (!write_file(dir_ + "/halt.bin", bios)) {
        start_error_ = "cannot write the BIOS in " + dir_;
        return false;
    }
    if (!map_ram())
        return false;
    images_ = cfg_.images;
    // Without given images, one sparse image is made in the temporary directory, so it disappears
    // with that directory.
    if (images_.empty()) {
        images_.push_back(dir_ + "/ns1.img");
        int f = open(images_[0].c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        bool ok = f >= 0 && ftruncate(f, off_t(cfg_.fresh_image_bytes)) == 0;
        if (f >= 0)
            close(f);
        if (!ok) {
            start_error_ = "cannot create the image " + images_[0];
            return false;
        }
    }
    if (!launch())
        return false;
    std::lock_guard<std::mutex> g(mu_);
    // The intercept makes QEMU report changes of the IOAPIC's input lines as "IRQ raise" and "IRQ
    // lower" lines, which on_line_locked() turns into INTx signals.
    if (transact_locked("irq_intercept_in ioapic").rfind("OK", 0) != 0 || !find_controller()) {
        if (start_error_.empty())
            start_error_ = "no NVMe controller on bus 0" + (errors_.empty() ? "" : ": " + errors_.back());
        return false;
    }
    set_up_bar();
    find_msix();
    if (dead_) {
        start_error_ = errors_.empty() ? "QEMU failed" : errors_.back();
        return false;
    }
    // Only the owner attaches the file; a controller that shares RAM allocates from the memory its
    // owner has already attached. The first 1 MiB is kept out of the allocator.
    if (owns_ram_) {
        PhysMem::instance().attach_file(ram_, cfg_.ram_bytes, kLowReserved);
        attached_ = true;
    }
    mailbox_ = static_cast<uint32_t*>(PhysMem::instance().allocate(PhysMem::kPageSize));
    // The RAM file starts at guest physical address 0, so the distance from the start of the
    // mapping is the address the device must write to.
    mailbox_pa_ = uint64_t(reinterpret_cast<uint8_t*>(mailbox_) - ram_);
    // Last, because the poller reads the mailbox pointer and the MSI-X fields without a lock; they
    // must be final before it runs.
    poller_ = std::thread([this] { poll_loop(); });
    return true;
}

// A fresh RAM file every run (stale queue entries and phase bits must not survive), or the one of the
// controller this one shares the machine with.
bool QemuNvme::map_ram()
{
    // The mapping and its path are borrowed, so the other controller must outlive this one. Its
    // RAM size replaces the configured one, so that QEMU is launched with the size the file really
    // has.
    if (const QemuNvme* other = cfg_.share_ram_with; other != nullptr) {
        if (!other->started_ || other->ram_ == nullptr) {
            start_error_ = "the controller whose RAM file is to be shared has not started";
            return false;
        }
        owns_ram_ = false;
        ram_ = other->ram_;
        ram_path_ = other->ram_path_;
        cfg_.ram_bytes = other->cfg_.ram_bytes;
        return true;
    }
    ram_path_ = dir_ + "/ram";
    ram_fd_ = open(ram_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (ram_fd_ < 0 || ftruncate(ram_fd_, off_t(cfg_.ram_bytes)) != 0) {
        start_error_ = "cannot make the RAM file in " + dir_;
        return false;
    }
    void* m = mmap(nullptr, cfg_.ram_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, ram_fd_, 0);
    if (m == MAP_FAILED) {
        start_error_ = std::string("cannot map the RAM file: ") + std::strerror(errno);
        ram_ = nullptr;
        return false;
    }
    ram_ = static_cast<uint8_t*>(m);
    return true;
}

bool QemuNvme::launch()
{
    socket_path_ = dir_ + "/qtest.sock";
    stderr_path_ = dir_ + "/qemu.stderr";
    // The socket listens before QEMU is forked, because QEMU is the side that connects, and it
    // does so as soon as it starts.
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof addr.sun_path) {
        start_error_ = "socket path too long: " + socket_path_;
        return false;
    }
    // The length check above leaves room for the terminating zero: a path as long as sun_path is
    // already refused.
    std::strcpy(addr.sun_path, socket_path_.c_str());
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 1) != 0) {
        start_error_ = std::string("cannot listen on ") + socket_path_ + ": " + std::strerror(errno);
        return false;
    }
    std::string mb = std::to_string(cfg_.ram_bytes >> 20) + "M";
    // QEMU gives a namespace no EUI-64 unless told (only a UUID in the descriptor list; 7.2 cannot set an NGUID).
    auto ids = [this](size_t i) -> std::string {
        if (!cfg_.namespace_ids)
            return "";
        char b[48];
        // The number counts up with the image index, so the second namespace gets
        // eui64=0x5254000012340002 and no two namespaces of one controller share an identifier.
        std::snprintf(b, sizeof b, ",eui64=0x%016" PRIx64, kEuiBase + i);
        return b;
    };
    std::vector<std::string> args = {
        qemu_binary(), "-machine", "q35,memory-backend=mem", "-qtest", "unix:" + socket_path_, "-qtest-log", "none",
        "-display", "none", "-nodefaults", "-no-reboot", "-m", mb, "-bios", dir_ + "/halt.bin",
        "-object", "memory-backend-file,id=mem,size=" + mb + ",mem-path=" + ram_path_ + ",share=on",
        "-device", "nvme,id=nvme0,serial=" + cfg_.serial};
    const std::string blocks = ",logical_block_size=" + std::to_string(cfg_.block_bytes) +
                               ",physical_block_size=" + std::to_string(cfg_.block_bytes);
    // Namespace ids follow the order of the images from 1: images_[0] becomes drive d0 with
    // nsid=1, which is also how image_path() counts.
    for (size_t i = 0; i < images_.size(); i++) {
        std::string id = "d" + std::to_string(i);
        args.insert(args.end(), {"-drive", "file=" + images_[i] + ",if=none,id=" + id + ",format=raw,discard=unmap", "-device",
                                 "nvme-ns,drive=" + id + ",bus=nvme0,nsid=" + std::to_string(i + 1) + ids(i) +
                                     blocks});
    }
    // Extra arguments for a look inside, e.g. PELLMOR_QEMU_ARGS="-trace pci_nvme_err*" (lines go to
    // QEMU's stderr, shown with any error).
    if (const char* extra = std::getenv("PELLMOR_QEMU_ARGS"); extra != nullptr) {
        std::string e = extra;
        // Splits at single spaces and skips empty pieces; there is no quoting, so an argument
        // cannot contain a space.
        for (size_t i = 0; i < e.size();) {
            size_t j = e.find(' ', i);
            if (j == std::string::npos) j = e.size();
            if (j > i) args.push_back(e.substr(i, j - i));
            i = j + 1;
        }
    }
    // Built before the fork, since the child may not allocate memory. The pointers refer into
    // args, which must not change until exec.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        start_error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between fork and prctl, in which case the death signal would
        // never come; the changed parent id reveals it.
        if (getppid() != parent)
            _exit(127);
        int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDWR);
        if (err >= 0)
            dup2(err, 2);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.start_timeout_ms);
    // Waits in steps of 20 ms and looks after each for a child that has exited, so a bad argument
    // is reported at once with QEMU's own message instead of after the whole timeout.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd_ >= 0)
                return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped and its number may be used again, so the destructor must
            // not signal it. The status printed is the raw wait status: exit code 1 shows as 256.
            pid_ = -1;
            start_error_ = "QEMU exited at start (status " + std::to_string(status) + "): " + tail_of(stderr_path_);
            return false;
        }
    }
    start_error_ = "QEMU did not connect within " + std::to_string(cfg_.start_timeout_ms) + " ms: " +
                   tail_of(stderr_path_);
    return false;
}

// ---- the protocol -------------------------------------------------------------------------------------

void QemuNvme::fail_locked(const std::string& what)
{
    std::string text = what;
    // A closed socket is QEMU going away: give it a moment to be reaped, so the report says so.
    for (int tries = 0; pid_ > 0 && tries < (dead_ ? 50 : 1); tries++) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            dead_ = true;
            text += " (QEMU exited, status " + std::to_string(status) + ")";
            break;
        }
        if (dead_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!stderr_path_.empty()) {
        std::string err = tail_of(stderr_path_);
        if (!err.empty())
            text += "; QEMU's stderr: " + err;
    }
    std::fprintf(stderr, "qemu backend: %s\n", text.c_str());
    // Keeps the first 64 errors, which are closest to the cause; later ones go only to stderr.
    if (errors_.size() < 64)
        errors_.push_back(text);
}

bool QemuNvme::send_locked(const std::string& line)
{
    if (dead_ || fd_ < 0)
        return false;
    std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
        // A stream socket may take only part of the line, so the loop goes on from off.
        // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end
        // the process.
        ssize_t n = send(fd_, l.data() + off, l.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            dead_ = true;
            fail_locked("the qtest socket closed while sending \"" + line + "\"");
            return false;
        }
        off += size_t(n);
    }
    return true;
}

// Reads what QEMU has sent (waiting up to timeout_ms for the first byte) and handles every whole line.
bool QemuNvme::read_some_locked(int timeout_ms)
{
    if (dead_ || fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r == 0)
        return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && errno == EINTR)
            return true;
        dead_ = true;
        fail_locked("the qtest socket closed");
        return false;
    }
    // A read may end in the middle of a line; the rest stays in inbuf_ until a later read
    // completes it.
    inbuf_.append(buf, size_t(n));
    size_t nl;
    while ((nl = inbuf_.find('\n')) != std::string::npos) {
        std::string line = inbuf_.substr(0, nl);
        inbuf_.erase(0, nl + 1);
        on_line_locked(line);
    }
    return true;
}

void QemuNvme::on_line_locked(const std::string& line)
{
    // IRQ lines can arrive between replies, so they are taken out first and never counted as one.
    // Outside INTx mode they are dropped.
    if (line.rfind("IRQ ", 0) == 0) {
        bool raise = line.rfind("IRQ raise", 0) == 0;
        if (mode_.load() != int(IrqMode::Intx))
            return;
        if (deliver([raise](PciInterruptSink* sink) { sink->intx(raise); }))
            intx_edges_++;
        return;
    }
    // QEMU answers in the order of the commands, so while pipelined writes are outstanding the
    // next reply belongs to the oldest of them. With pending_ at 2, a following readl gets the
    // third reply.
    if (pending_ > 0) {
        --pending_;
        if (line.rfind("OK", 0) != 0)
            fail_locked("a pipelined command was refused: " + line);
        return;
    }
    if (have_reply_)
        fail_locked("a reply nobody asked for: " + line);
    reply_ = line;
    have_reply_ = true;
}

// Sends one command and reads until its own reply arrives, which also consumes the replies of all
// writes pipelined before it. A refused command is recorded as an error and its reply still
// returned; a lost connection gives a "FAIL" text.
std::string QemuNvme::transact_locked(const std::string& line)
{
    have_reply_ = false;
    if (!send_locked(line))
        return "FAIL qemu gone";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.reply_timeout_ms);
    while (!have_reply_ && !dead_) {
        if (std::chrono::steady_clock::now() > deadline) {
            fail_locked("no reply to \"" + line + "\"");
            // A reply that came after this would be taken for the answer to the next command, so
            // the connection is given up for good.
            dead_ = true;
            break;
        }
        read_some_locked(100);
    }
    if (!have_reply_)
        return "FAIL qemu gone";
    have_reply_ = false;
    if (reply_.rfind("OK", 0) != 0)
        fail_locked("\"" + line + "\" refused: " + reply_);
    return reply_;
}

std::string QemuNvme::command(const std::string& line)
{
    std::lock_guard<std::mutex> g(mu_);
    return transact_locked(line);
}

namespace {

// Anything but "OK " with a value becomes all ones, which is what a read from an absent PCI device
// gives; callers then need no separate error path. Base 0 lets strtoull accept the 0x prefix.
uint64_t reply_value(const std::string& reply)
{
    if (reply.rfind("OK ", 0) != 0)
        return ~uint64_t(0);
    return std::strtoull(reply.c_str() + 3, nullptr, 0);
}

}  // namespace

uint32_t QemuNvme::readl(uint64_t address)
{
    std::lock_guard<std::mutex> g(mu_);
    return uint32_t(reply_value(transact_locked("readl " + hex(address))));
}

void QemuNvme::writel(uint64_t address, uint32_t value)
{
    std::lock_guard<std::mutex> g(mu_);
    // Returns without waiting for the reply, which makes doorbell writes cheap; a refusal shows up
    // in errors() only when a later read reaches it.
    if (send_locked("writel " + hex(address) + " " + hex(value)))
        ++pending_;
    // Bounds the unread replies: the 513th outstanding write waits until at least one reply has
    // been taken in.
    while (pending_ > kMaxPending && !dead_)
        read_some_locked(int(cfg_.reply_timeout_ms));
}

std::vector<std::string> QemuNvme::errors() const
{
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
}

std::string QemuNvme::stderr_text() const { return stderr_path_.empty() ? "" : tail_of(stderr_path_); }

std::string QemuNvme::image_path(uint32_t nsid) const
{
    return nsid >= 1 && nsid <= images_.size() ? images_[nsid - 1] : "";
}

// ---- configuration space ------------------------------------------------------------------------------

uint32_t QemuNvme::cfg_read32_locked(uint32_t offset)
{
    uint32_t address = 0x80000000u | devfn_ << 8 | (offset & 0xFC);
    transact_locked("outl " + hex(kConfigAddress) + " " + hex(address));
    return uint32_t(reply_value(transact_locked("inl " + hex(kConfigData))));
}

// The address port selects the dword and the low two offset bits move the data port, so a 2-byte
// write at 0x06 goes to port 0xCFE and leaves bytes 4 and 5 alone. mu_ must cover both commands,
// as another access in between would change the selected dword.
void QemuNvme::cfg_write_locked(uint32_t offset, uint32_t value, uint32_t bytes)
{
    uint32_t address = 0x80000000u | devfn_ << 8 | (offset & 0xFC);
    transact_locked("outl " + hex(kConfigAddress) + " " + hex(address));
    const char* op = bytes == 4 ? "outl " : bytes == 2 ? "outw " : "outb ";
    transact_locked(op + hex(kConfigData + (offset & 3)) + " " + hex(value));
}

bool QemuNvme::find_controller()
{
    for (uint32_t dev = 0; dev < kMaxDevices; dev++) {
        // Function 0 of each slot: slot 3 gives devfn 0x18 and the configuration address
        // 0x80001800. devfn_ keeps the value of the match, and all later configuration accesses
        // use it.
        devfn_ = dev << 3;
        uint32_t id = cfg_read32_locked(0);
        if (dead_)
            return false;
        if ((id & 0xFFFF) == 0xFFFF)
            continue;
        if ((cfg_read32_locked(8) >> 8) == kNvmeClass)
            return true;
    }
    return false;
}

// Sizes BAR0 (64-bit memory) and places it in the PCI hole; memory space and bus mastering on.
void QemuNvme::set_up_bar()
{
    uint32_t raw = cfg_read32_locked(0x10);
    bool is64 = ((raw >> 1) & 3) == 2;
    // After all ones are written, the address bits the device does not decode read back as zero. A
    // BAR of 16 KiB gives a mask ending in 0xFFFFC000, and ~mask + 1 is 0x4000.
    cfg_write_locked(0x10, 0xFFFFFFFFu, 4);
    uint64_t mask = cfg_read32_locked(0x10) & ~0xFu;
    if (is64) {
        cfg_write_locked(0x14, 0xFFFFFFFFu, 4);
        mask |= uint64_t(cfg_read32_locked(0x14)) << 32;
    } else {
        // A 32-bit BAR has no upper half; filling it with ones keeps the 64-bit complement below
        // equal to the size.
        mask |= 0xFFFFFFFF00000000ull;
    }
    bar0_size_ = ~mask + 1;
    // Rounds the base up to a multiple of the size, as a BAR must be naturally aligned; this
    // relies on the size being a power of two.
    bar0_ = (kBarBase + bar0_size_ - 1) & ~(bar0_size_ - 1);
    cfg_write_locked(0x10, uint32_t(bar0_), 4);
    if (is64)
        cfg_write_locked(0x14, uint32_t(bar0_ >> 32), 4);
    uint32_t cmd = cfg_read32_locked(0x04) & 0xFFFF;
    // Two bytes only, so that the status register in the upper half, whose bits are cleared by
    // writing ones, is not touched.
    cfg_write_locked(0x04, cmd | kCmdMemory | kCmdBusMaster, 2);
}

void QemuNvme::find_msix()
{
    if (((cfg_read32_locked(0x04) >> 16) & 0x10) == 0)
        return;  // no capability list
    uint32_t ptr = cfg_read32_locked(0x34) & 0xFC;
    // The capabilities lie in the 192 bytes after the standard header, which hold at most 48
    // dwords; the guard ends a list that loops.
    for (int guard = 0; ptr != 0 && guard < 48; guard++) {
        uint32_t head = cfg_read32_locked(ptr);
        if ((head & 0xFF) == kCapMsix) {
            msix_cap_ = ptr;
            // The table size field holds one less than the count: 0x40 means 65 vectors.
            msix_count_ = ((head >> 16) & 0x7FF) + 1;
            uint32_t table = cfg_read32_locked(ptr + 4);
            // The low three bits name the BAR that holds the table and the rest is the offset in
            // it. The code reaches the table through bar0_ only, so another BAR leaves no vectors.
            if ((table & 7) != 0) {
                fail_locked("the MSI-X table is not in BAR0");
                msix_count_ = 0;
            }
            msix_table_ = table & ~7u;
            return;
        }
        ptr = (head >> 8) & 0xFC;
    }
}

void QemuNvme::config_read(uint32_t offset, void* dst, uint32_t bytes)
{
    std::lock_guard<std::mutex> g(mu_);
    auto* out = static_cast<uint8_t*>(dst);
    // Configuration reads come in whole dwords, so an unaligned range is put together from
    // several: 4 bytes at 0x0E take the upper half of dword 0x0C and the lower half of dword 0x10.
    for (uint32_t i = 0; i < bytes;) {
        uint32_t at = offset + i;
        uint32_t word = cfg_read32_locked(at & ~3u);
        for (uint32_t b = at & 3; b < 4 && i < bytes; b++, i++)
            out[i] = uint8_t(word >> (8 * b));
    }
}

void QemuNvme::config_write(uint32_t offset, const void* src, uint32_t bytes)
{
    std::lock_guard<std::mutex> g(mu_);
    auto* in = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < bytes;) {
        uint32_t at = offset + i;
        // Whole aligned dwords go out in one write and everything else byte by byte, so no byte
        // outside the caller's range is written.
        if ((at & 3) == 0 && bytes - i >= 4) {
            uint32_t v;
            std::memcpy(&v, in + i, 4);
            cfg_write_locked(at, v, 4);
            i += 4;
        } else {
            cfg_write_locked(at, in[i], 1);
            i++;
        }
    }
}

uint64_t QemuNvme::bar_size(uint32_t bar) const { return bar == 0 ? bar0_size_ : 0; }

uint32_t QemuNvme::mmio_read32(uint32_t bar, uint64_t offset)
{
    if (bar != 0 || offset + 4 > bar0_size_)
        return 0xFFFFFFFFu;
    return readl(bar0_ + offset);
}

void QemuNvme::mmio_write32(uint32_t bar, uint64_t offset, uint32_t value)
{
    if (bar != 0 || offset + 4 > bar0_size_)
        return;
    writel(bar0_ + offset, value);
    // Only doorbells start the wake window, not MSI-X table writes above them. With the table at
    // 0x2000, offset 0x1004 counts and 0x2000 does not; a table at or below 0x1000 sets no upper
    // limit.
    if (offset >= kDoorbellBase && (msix_table_ <= kDoorbellBase || offset < msix_table_))
        last_doorbell_ns_.store(steady_ns(), std::memory_order_relaxed);
}

// ---- interrupts ---------------------------------------------------------------------------------------

// Each granted vector writes its message to a mailbox word of its own; the others stay masked.
void QemuNvme::program_msix(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    for (uint32_t v = 0; v < msix_count_; v++) {
        uint64_t entry = bar0_ + msix_table_ + uint64_t(v) * kMsixEntryBytes;
        bool use = on && v < kMaxMessages;
        if (use) {
            // Cleared before the vector is unmasked, so a word left from an earlier connection is
            // not delivered as a new message.
            __atomic_store_n(&mailbox_[v], 0u, __ATOMIC_SEQ_CST);
            uint64_t pa = mailbox_pa_ + 4ull * v;
            // Address low, address high, then data 1, the non-zero value the poller looks for.
            // Vector 3 has its entry 48 bytes into the table and its mailbox 12 bytes into the
            // page.
            for (auto [off, val] : {std::pair<uint32_t, uint32_t>{0, uint32_t(pa)}, {4, uint32_t(pa >> 32)}, {8, 1u}})
                if (send_locked("writel " + hex(entry + off) + " " + hex(val)))
                    ++pending_;
        }
        // The mask bit is written after address and data, so the entry is complete when the vector
        // becomes usable.
        if (send_locked("writel " + hex(entry + 12) + " " + hex(use ? 0u : 1u)))
            ++pending_;
    }
    uint32_t control = cfg_read32_locked(msix_cap_) >> 16;
    control = on ? (control | kMsixEnable) & ~kMsixFunctionMask : control & ~kMsixEnable;
    cfg_write_locked(msix_cap_ + 2, control, 2);
}

void QemuNvme::connect_interrupts(PciInterruptSink* sink, IrqMode mode)
{
    if (!started_)
        return;
    // The poller stops picking up interrupts for the old connection before anything is
    // reprogrammed; the old mode tells whether MSI-X has to be turned off.
    int old = mode_.exchange(int(IrqMode::None));
    {
        std::lock_guard<std::mutex> g(delivery_->mu);
        delivery_->sink = sink;
        ++delivery_->generation;
    }
    if (old == int(IrqMode::Msix))
        program_msix(false);
    if (mode == IrqMode::Msi) {
        std::lock_guard<std::mutex> g(mu_);
        fail_locked("single MSI asked of a function that offers only MSI-X");
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        uint32_t cmd = cfg_read32_locked(0x04) & 0xFFFF;
        // Pin interrupts are enabled only for INTx; with MSI-X or no interrupts the function must
        // not drive its line.
        cmd = mode == IrqMode::Intx ? cmd & ~kCmdIntxDisable : cmd | kCmdIntxDisable;
        cfg_write_locked(0x04, cmd, 2);
    }
    if (mode == IrqMode::Msix)
        program_msix(true);
    // Published last, when the vectors and the command register are set up. Without a sink the
    // mode stays None and the poller delivers nothing.
    if (sink != nullptr)
        mode_.store(int(mode));
}

// Hands an interrupt to the port's sink as a device callback, unless the port has disconnected (or
// connected again) by the time it runs. false when no sink is connected.
bool QemuNvme::deliver(std::function<void(PciInterruptSink*)> signal)
{
    auto d = delivery_;
    uint64_t gen;
    {
        std::lock_guard<std::mutex> g(d->mu);
        if (d->sink == nullptr)
            return false;
        // Remembered now and compared when the callback runs, which ties the interrupt to the
        // connection it arose under.
        gen = d->generation;
    }
    sim::schedule_after(0, [d, gen, signal = std::move(signal)] {
        std::lock_guard<std::mutex> g(d->mu);
        if (d->sink != nullptr && d->generation == gen)
            signal(d->sink);
    });
    return true;
}

// Mailboxes that changed become message callbacks; when the port takes INTx, the replies QEMU sends while
// nobody talks to it (IRQ lines) are read here.
void QemuNvme::poll_loop()
{
    while (!stop_.load()) {
        int mode = mode_.load();
        if (mode == int(IrqMode::Msix)) {
            uint32_t n = msix_count_ < kMaxMessages ? msix_count_ : kMaxMessages;
            for (uint32_t v = 0; v < n; v++) {
                if (__atomic_load_n(&mailbox_[v], __ATOMIC_ACQUIRE) == 0)
                    continue;
                // Cleared before the delivery is queued: a message written after the clear gives
                // another callback, and one written just before it is covered by the callback
                // still to come.
                __atomic_store_n(&mailbox_[v], 0u, __ATOMIC_RELEASE);
                if (deliver([v](PciInterruptSink* sink) { sink->message(v); }))
                    messages_++;
            }
        } else if (mode == int(IrqMode::Intx)) {
            // Does not wait for the lock, since whoever holds it is reading the socket and handles
            // IRQ lines itself; the next round tries again.
            std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
            if (lk.owns_lock())
                while (read_some_locked(0)) {
                }
        }
        wake_after_doorbells();
        std::this_thread::sleep_for(kPollPeriod);
    }
}

// A register read nobody waits for, while commands may be in flight: it wakes QEMU's main loop, which then
// runs the completion timer. Skipped while a caller holds the protocol (its own traffic wakes QEMU).
void QemuNvme::wake_after_doorbells()
{
    if (steady_ns() - last_doorbell_ns_.load(std::memory_order_relaxed) > kWakeWindowNs)
        return;
    std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
    // Waiting for the reply keeps at most one such read outstanding per round, and the same read
    // takes in replies of earlier writes and any IRQ lines.
    if (lk.owns_lock() && !dead_)
        transact_locked("readl " + hex(bar0_ + kRegCsts));
}

}  // namespace sim::qtest
