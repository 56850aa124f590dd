// The management socket's server with several clients on a real local socket and a driver that answers
// at once: no client holds up another, whatever it leaves half sent, and silent ones are dropped; each
// client's command gets its own reply, the server keeping a command's write and the read of its reply
// together; a socket another server answers on is not taken over. Its clocks are the test's (but where clients run in threads), so no wait here is longer than
// a socket needs to pass bytes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mgmt_server.h"
#include "mgmt_wire.h"
#include "socket_transport.h"

using namespace pellmor::mgmt;

namespace {

constexpr uint8_t kSrbSuccess = 0x01;

// Answers each control block by turning its first byte over, noting the blocks in the order it ran them.
class EchoDriver : public Transport {
public:
    std::vector<uint8_t> order;
    uint8_t send_cdb(uint8_t, const std::array<uint8_t, 16>&, uint8_t*, uint32_t, bool) override { return kSrbSuccess; }
    uint8_t send_control(std::vector<uint8_t>& block) override
    {
        order.push_back(block.at(0));
        block[0] ^= 0xFF;
        return kSrbSuccess;
    }
    void pause(uint32_t) override { ADD_FAILURE() << "a client's pause must not hold the server"; }
};

std::string expected_reply(const std::string& line)
{
    return "reply to " + line + "\n" + (line.find("long") != std::string::npos ? std::string(1500, '.') + "\n" : "");
}

// The driver's log channel as a sender sees it: one return log, replaced by every log write, whose header
// echoes the written page's tag; a command's reply names its line (and spans pages for a "long" one).
class LogChannel : public Transport {
public:
    std::vector<std::string> lines_run;

    uint8_t send_cdb(uint8_t, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length, bool) override
    {
        const uint32_t word = kCarrierParked;
        if (length >= kCarrierWord + sizeof word) memcpy(data + kCarrierWord, &word, sizeof word);
        run(cdb[14], cdb[9] << 8 | cdb[10], data, std::min<uint32_t>(length, cdb[6] * kPageBytes));
        return kSrbSuccess;
    }
    uint8_t send_control(std::vector<uint8_t>& b) override
    {
        if (b.size() < kCtlData) return 0x06;
        const uint32_t rc = kReturnSuccess;
        memcpy(&b[kCtlReturnCode], &rc, sizeof rc);
        run(b[kCtlAta], b[kCtlPageHigh] << 8 | b[kCtlPageLow], &b[kCtlData],
            std::min<uint32_t>(uint32_t(b.size() - kCtlData), b[kCtlSectors] * kPageBytes));
        return kSrbSuccess;
    }
    void pause(uint32_t) override {}

private:
    std::vector<uint8_t> log_ = std::vector<uint8_t>(kRetLogBytes, 0);
    void run(uint8_t ata, uint32_t page, uint8_t* data, uint32_t size)
    {
        if (ata == kAtaWriteLogDmaExt && size >= kPageBytes) {
            std::fill(log_.begin(), log_.end(), 0);
            memcpy(&log_[kHdrCommand], data + kHdrCommand, kHdrErrors - kHdrCommand);
            const std::string line(reinterpret_cast<const char*>(data + kHeaderBytes));
            lines_run.push_back(line);
            const std::string text = expected_reply(line);
            const uint32_t n = uint32_t(text.size());
            memcpy(&log_[kHdrTextLength], &n, sizeof n);
            memcpy(&log_[kHeaderBytes], text.data(), text.size());
            memcpy(&log_[kHdrMagic], &kLogMagic, sizeof kLogMagic);
        } else if (ata == kAtaReadLogDmaExt && page * kPageBytes + size <= kRetLogBytes) {
            memcpy(data, &log_[page * kPageBytes], size);
        }
    }
};

std::vector<uint8_t> frame_bytes(const wire::Request& q)
{
    int sp[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    EXPECT_TRUE(wire::send_request(sp[0], q));
    ::close(sp[0]);
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (ssize_t n; (n = ::recv(sp[1], chunk, sizeof chunk, 0)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    ::close(sp[1]);
    return bytes;
}

std::vector<uint8_t> control(uint8_t first)
{
    wire::Request q;
    q.kind = wire::Kind::Control;
    q.data = {first, 1, 2, 3};
    return frame_bytes(q);
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

void send_bytes(int fd, const uint8_t* p, size_t n) { ASSERT_EQ(::send(fd, p, n, MSG_NOSIGNAL), ssize_t(n)); }

// The peer closed: poll reports it readable and a read finds the end.
bool closed_by_server(int fd)
{
    uint8_t b;
    return readable(fd) && ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

template <typename Driver>
class ServerWith : public ::testing::Test {
public:
    Driver driver;
    int64_t real_ms = 1000, machine_ms = 0;
    MgmtServer server{driver, {[this] { return real_ms; }, [this] { return machine_ms; }}};
    std::vector<int> fds;

    void SetUp() override
    {
        const std::string path =
            (std::filesystem::path(::testing::TempDir()) / ("mgmt-server-" + std::to_string(::getpid()))).string();
        std::string error;
        ASSERT_TRUE(server.listen(path, &error)) << error;
    }
    void TearDown() override
    {
        for (int fd : fds) ::close(fd);
    }
    int connect_client()
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, server.path().c_str(), server.path().size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        fds.push_back(fd);
        server.serve_ready(0);  // taken in
        return fd;
    }
    // Server rounds until `fd` has an answer to read; each round waits only while no socket is ready.
    bool serve_until_readable(int fd)
    {
        constexpr int kRounds = 100, kRoundMs = 20;
        for (int i = 0; i < kRounds; ++i) {
            server.serve_ready(i == 0 ? 0 : kRoundMs);
            if (readable(fd)) return true;
        }
        return false;
    }
    wire::Answer answer(int fd)
    {
        wire::Answer a;
        std::string error;
        EXPECT_TRUE(wire::read_answer(fd, &a, &error)) << error;
        return a;
    }
    void close_client(int fd)
    {
        ::close(fd);
        std::erase(fds, fd);
    }
};
using ServerTest = ServerWith<EchoDriver>;

TEST_F(ServerTest, AClientHoldingHalfAFrameHoldsNoOtherUp)
{
    const int held = connect_client(), prompt = connect_client(), garbled = connect_client();
    const std::vector<uint8_t> half = control(0xA1), whole = control(0xB1);
    send_bytes(held, half.data(), half.size() / 2);
    const std::vector<uint8_t> junk(wire::kRequestHeadBytes, 0x5A);
    send_bytes(garbled, junk.data(), junk.size());
    send_bytes(prompt, whole.data(), whole.size());

    ASSERT_TRUE(serve_until_readable(prompt));
    wire::Answer a = answer(prompt);
    EXPECT_EQ(a.srb_status, kSrbSuccess);
    ASSERT_FALSE(a.data.empty());
    EXPECT_EQ(a.data[0], 0xB1 ^ 0xFF);
    EXPECT_EQ(driver.order, (std::vector<uint8_t>{0xB1}));
    EXPECT_FALSE(readable(held)) << "the half frame waits for its rest";
    EXPECT_TRUE(closed_by_server(garbled)) << "a malformed frame drops its client alone";
    EXPECT_EQ(server.clients(), 2u);

    send_bytes(held, half.data() + half.size() / 2, half.size() - half.size() / 2);
    ASSERT_TRUE(serve_until_readable(held));
    a = answer(held);
    ASSERT_FALSE(a.data.empty());
    EXPECT_EQ(a.data[0], 0xA1 ^ 0xFF);
    EXPECT_EQ(driver.order, (std::vector<uint8_t>{0xB1, 0xA1}));
    EXPECT_EQ(server.requests(), 2u);
}

TEST_F(ServerTest, SilentClientsAreDroppedInsideAFrameSoonerThanBetweenFrames)
{
    const int held = connect_client(), idle = connect_client();
    const std::vector<uint8_t> half = control(0xA1);
    send_bytes(held, half.data(), 7);
    server.serve_ready(0);
    real_ms += MgmtServer::kFrameTimeoutMs;
    server.serve_ready(0);
    EXPECT_EQ(server.clients(), 2u) << "not yet";
    real_ms += 1;
    server.serve_ready(0);
    EXPECT_EQ(server.clients(), 1u);
    EXPECT_TRUE(closed_by_server(held));
    EXPECT_FALSE(closed_by_server(idle));
    real_ms += MgmtServer::kIdleTimeoutMs - MgmtServer::kFrameTimeoutMs;
    server.serve_ready(0);
    EXPECT_TRUE(closed_by_server(idle));
    EXPECT_EQ(server.clients(), 0u);
    EXPECT_TRUE(driver.order.empty());
}

TEST_F(ServerTest, APauseEndsOnTheMachineClockWhileOthersAreServed)
{
    const int pausing = connect_client(), other = connect_client();
    wire::Request q;
    q.kind = wire::Kind::Pause;
    q.pause_ms = 500;
    ASSERT_TRUE(wire::send_request(pausing, q));
    server.serve_ready(0);
    EXPECT_TRUE(server.pausing());
    EXPECT_EQ(server.pause_left_ms(), 500);
    const std::vector<uint8_t> whole = control(0xB1);
    send_bytes(other, whole.data(), whole.size());
    ASSERT_TRUE(serve_until_readable(other));
    EXPECT_EQ(answer(other).data.at(0), 0xB1 ^ 0xFF);
    real_ms += 2 * MgmtServer::kIdleTimeoutMs;  // a client waiting for its pause is not silent
    machine_ms += 499;
    server.serve_ready(0);
    EXPECT_FALSE(readable(pausing));
    machine_ms += 1;
    ASSERT_TRUE(serve_until_readable(pausing));
    const wire::Answer a = answer(pausing);
    EXPECT_EQ(a.srb_status, 0);
    EXPECT_TRUE(a.data.empty());
    EXPECT_FALSE(server.pausing());
}

// A socket another server answers on stays that server's; one nobody answers on any more is replaced.
TEST_F(ServerTest, ASocketAnotherServerAnswersOnIsNotTakenADeadOneIs)
{
    EchoDriver other;
    std::string error;
    bool in_use = false;
    {
        MgmtServer second(other);
        EXPECT_FALSE(second.listen(server.path(), &error, &in_use));
        EXPECT_TRUE(in_use);
        EXPECT_EQ(error, server.path() + " is in use: another machine serves on it");
    }
    EXPECT_EQ(probe_socket(server.path()), SocketProbe::Answers) << "the refused server left the socket alone";
    const int fd = connect_client();
    const std::vector<uint8_t> whole = control(0xB1);
    send_bytes(fd, whole.data(), whole.size());
    EXPECT_TRUE(serve_until_readable(fd)) << "the first server serves on";

    // A dead socket: bound, then its server gone without removing it.
    const std::string dead = server.path() + ".dead";
    const int gone = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, dead.c_str(), dead.size() + 1);
    ASSERT_EQ(::bind(gone, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(gone);
    EXPECT_EQ(probe_socket(dead), SocketProbe::Dead);
    {
        MgmtServer taker(other);
        EXPECT_TRUE(taker.listen(dead, &error, &in_use)) << error;
        EXPECT_FALSE(in_use);
        EXPECT_EQ(probe_socket(dead), SocketProbe::Answers);
    }
    EXPECT_EQ(probe_socket(dead), SocketProbe::Absent) << "its own socket goes with the server";
}

// A log command's two requests as a client sends them over either carrier.
wire::Request log_frame(Carrier carrier, const LogAddress& a, const std::vector<uint8_t>& page)
{
    wire::Request q;
    if (carrier == Carrier::Control) {
        q.kind = wire::Kind::Control;
        q.data = build_log_control(a, kNoLun, page, 60);
        return q;
    }
    q.kind = wire::Kind::Cdb;
    q.cdb = build_log_cdb(a);
    q.data_in = a.ata_command == kAtaReadLogDmaExt;
    q.data = page.empty() ? std::vector<uint8_t>(a.sectors * kPageBytes, 0) : page;
    return q;
}

wire::Request command_write(Carrier carrier, const std::string& line, const Tag& tag)
{
    return log_frame(carrier, {kAtaWriteLogDmaExt, kLogCommand, 0, 1}, build_command_page(line, tag));
}

wire::Request reply_read(Carrier carrier) { return log_frame(carrier, {kAtaReadLogDmaExt, kLogCommand, 0, 1}, {}); }

ReturnLog reply_in(Carrier carrier, const wire::Answer& a)
{
    ReturnLog log;
    const size_t at = carrier == Carrier::Control ? kCtlData : 0;
    EXPECT_GT(a.data.size(), at);
    if (a.data.size() > at) parse_return_log(a.data.data() + at, a.data.size() - at, &log);
    return log;
}

Tag tag_of(uint8_t n)
{
    Tag t;
    t.id[0] = n;
    return t;
}

using PairTest = ServerWith<LogChannel>;

// Clients in threads, over both carriers, each sending its own commands as fast as it can: every reply
// read is the client's own, whole (some span several pages), and none is another sender's.
TEST_F(PairTest, EachClientGetsItsOwnReplyWhateverTheOthersSend)
{
    constexpr int kClients = 8, kCommands = 25;
    std::atomic<int> done{0};
    std::vector<std::string> faults(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            SocketTransport transport;
            std::string error;
            if (!transport.connect(server.path(), &error)) {
                faults[i] = error;
            } else {
                ClientOptions o;
                o.carrier = i % 2 ? Carrier::Control : Carrier::PassThrough;
                o.lun = 0;
                Client client(transport, o);
                for (int k = 0; k < kCommands && faults[i].empty(); ++k) {
                    // Every third reply spans several pages.
                    const std::string line = "-g c=" + std::to_string(i * 100 + k) + (k % 3 ? "" : " long");
                    const Reply r = client.command(line);
                    if (r.outcome != Outcome::Ok)
                        faults[i] = line + ": " + to_string(r.outcome);
                    else if (r.log.text != expected_reply(line))
                        faults[i] = line + ": the reply of another command: " + r.log.text.substr(0, 40);
                }
            }
            ++done;
        });
    while (done.load() < kClients) server.serve_ready(5);
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(faults[i], "") << "client " << i;
    EXPECT_EQ(driver.lines_run.size(), size_t{kClients * kCommands});
    EXPECT_FALSE(server.holding());
}

// A client that goes away between its write and its read gives the machine up at once; one that falls
// silent, after the hold's time-out, and the reply it reads then is another sender's.
TEST_F(PairTest, AHoldEndsWhenItsClientGoesAwayOrFallsSilent)
{
    for (Carrier carrier : {Carrier::PassThrough, Carrier::Control}) {
        SCOPED_TRACE(carrier == Carrier::Control ? "control" : "pass-through");
        driver.lines_run.clear();
        const int gone = connect_client(), silent = connect_client(), late = connect_client();
        ASSERT_TRUE(wire::send_request(gone, command_write(carrier, "-s c=1", tag_of(1))));
        ASSERT_TRUE(serve_until_readable(gone));
        EXPECT_EQ(answer(gone).srb_status, kSrbSuccess);
        EXPECT_TRUE(server.holding());
        ASSERT_TRUE(wire::send_request(silent, command_write(carrier, "-s c=2", tag_of(2))));
        for (int i = 0; i < 5; ++i) server.serve_ready(1);
        EXPECT_FALSE(readable(silent)) << "a write waits while another client's reply is unread";
        close_client(gone);
        ASSERT_TRUE(serve_until_readable(silent));
        answer(silent);
        EXPECT_EQ(driver.lines_run, (std::vector<std::string>{"-s c=1", "-s c=2"}));

        ASSERT_TRUE(wire::send_request(late, command_write(carrier, "-s c=3", tag_of(3))));
        real_ms += MgmtServer::kHoldTimeoutMs;
        server.serve_ready(1);
        EXPECT_FALSE(readable(late)) << "not yet";
        real_ms += 1;
        ASSERT_TRUE(serve_until_readable(late));
        answer(late);
        ASSERT_TRUE(wire::send_request(silent, reply_read(carrier)));
        ASSERT_TRUE(serve_until_readable(silent));
        const ReturnLog log = reply_in(carrier, answer(silent));
        EXPECT_EQ(log.tag, tag_of(3)) << "the late write replaced the silent client's reply";
        EXPECT_EQ(log.text, "reply to -s c=3\n");
        close_client(silent);
        close_client(late);
        server.serve_ready(1);
        EXPECT_FALSE(server.holding());
    }
}

// Writes that wait go in the order they came, each once the reply before it is read; a stop waits as a
// write does, and a write behind it is answered as not delivered without running.
TEST_F(PairTest, WaitingWritesGoInTurnAndAStopLeavesTheRestUnrun)
{
    const Carrier carrier = Carrier::Control;
    const int a = connect_client(), b = connect_client(), c = connect_client(), stopper = connect_client();
    auto write = [&](int fd, const char* line, uint8_t tag) {
        ASSERT_TRUE(wire::send_request(fd, command_write(carrier, line, tag_of(tag))));
        server.serve_ready(1);
    };
    auto read_reply = [&](int fd) {
        EXPECT_TRUE(wire::send_request(fd, reply_read(carrier)));
        EXPECT_TRUE(serve_until_readable(fd));
        return reply_in(carrier, answer(fd));
    };
    write(a, "-s c=1", 1);
    ASSERT_TRUE(readable(a));
    answer(a);
    write(c, "-s c=3", 3);
    write(b, "-s c=2", 2);
    EXPECT_EQ(read_reply(a).tag, tag_of(1));
    ASSERT_TRUE(serve_until_readable(c));
    answer(c);
    EXPECT_EQ(driver.lines_run, (std::vector<std::string>{"-s c=1", "-s c=3"})) << "c came before b";
    EXPECT_FALSE(readable(b));
    EXPECT_EQ(read_reply(c).tag, tag_of(3));
    ASSERT_TRUE(serve_until_readable(b));
    answer(b);

    wire::Request stop;
    stop.kind = wire::Kind::Stop;
    ASSERT_TRUE(wire::send_request(stopper, stop));
    server.serve_ready(1);
    EXPECT_FALSE(server.stop_requested()) << "the stop waits for b's reply";
    write(a, "-s c=4", 4);
    EXPECT_EQ(read_reply(b).tag, tag_of(2));
    ASSERT_TRUE(serve_until_readable(stopper));
    EXPECT_TRUE(server.stop_requested());
    ASSERT_TRUE(serve_until_readable(a));
    EXPECT_EQ(answer(a).srb_status, kSrbNotDelivered);
    EXPECT_EQ(driver.lines_run, (std::vector<std::string>{"-s c=1", "-s c=3", "-s c=2"}));
}

}  // namespace
