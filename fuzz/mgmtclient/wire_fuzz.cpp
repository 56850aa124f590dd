// Input: the bytes a local process sends to a machine's management socket. The machine's frame readers
// must refuse what is malformed or beyond its bounds before they allocate, and read what is well formed:
// the blocking one on a socket and the one that takes bytes as they come agree frame for frame, and the
// latter never takes a frame before its last byte.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mgmt_wire.h"

using namespace pellmor::mgmt;

namespace {

bool same(const wire::Request& a, const wire::Request& b)
{
    return a.kind == b.kind && a.path == b.path && a.data_in == b.data_in && a.pause_ms == b.pause_ms &&
           a.cdb == b.cdb && a.data == b.data;
}

std::vector<wire::Request> read_by_socket(const uint8_t* data, size_t size)
{
    std::vector<wire::Request> frames;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) __builtin_trap();
    // The input is written whole and the writer closed, so the reader sees its end.
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    close(fds[0]);
    for (;;) {
        wire::Request r;
        std::string error;
        if (!wire::read_request(fds[1], &r, &error)) break;
        if (r.data.size() > wire::kMaxData || r.pause_ms > wire::kMaxPauseMs) __builtin_trap();
        frames.push_back(std::move(r));
    }
    close(fds[1]);
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<wire::Request> by_socket = read_by_socket(data, size);
    size_t at = 0, frames = 0;
    for (;;) {
        wire::Request r;
        size_t used = 0;
        std::string error;
        const wire::Decode d = wire::decode_request(data + at, size - at, &r, &used, &error);
        if (d != wire::Decode::Done) break;
        if (used < wire::kRequestHeadBytes || used > size - at || used > wire::kMaxRequestBytes) __builtin_trap();
        if (frames >= by_socket.size() || !same(r, by_socket[frames])) __builtin_trap();
        // One byte short of the frame is not yet a frame.
        wire::Request early;
        size_t early_used = 0;
        if (wire::decode_request(data + at, used - 1, &early, &early_used, &error) == wire::Decode::Done)
            __builtin_trap();
        at += used;
        ++frames;
    }
    if (frames != by_socket.size()) __builtin_trap();
    return 0;
}
