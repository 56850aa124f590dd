// Input: the bytes a local process sends to a machine's management socket. The machine's frame reader
// must refuse what is malformed or beyond its bounds before it allocates, and read what is well formed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "mgmt_wire.h"

using namespace pellmor::mgmt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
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
    }
    close(fds[1]);
    return 0;
}
