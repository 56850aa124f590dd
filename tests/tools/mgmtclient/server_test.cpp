// The management socket's server with several clients on a real local socket and a driver that answers
// at once: no client holds up another, whatever it leaves half sent, and silent ones are dropped. Its
// clocks are the test's, so no wait here is longer than a socket needs to pass bytes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mgmt_server.h"
#include "mgmt_wire.h"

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

class ServerTest : public ::testing::Test {
public:
    EchoDriver driver;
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
};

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

}  // namespace
