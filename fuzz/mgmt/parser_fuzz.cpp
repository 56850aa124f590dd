// A command line as a command page: the header, then the input from byte 32 (cut to the page).
#include <cstring>
#include <vector>

#include "fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_root();
    size_t n = size < 480 ? size : 480;
    std::vector<uint8_t> page(32 + n);
    uint32_t magic = QX_LOG_MAGIC, command = QX_CMD_LINE;
    memcpy(page.data(), &magic, 4);
    memcpy(page.data() + 8, &command, 4);
    memcpy(page.data() + 32, data, n);
    qx_log_write_command(nullptr, QX_LOG_RETURN, 0, page.data(), (uint32_t)page.size());
    std::vector<uint8_t> reply(QX_RET_LOG_BYTES);
    qx_log_read_command(nullptr, QX_LOG_RETURN, 0, 1, reply.data(), (uint32_t)reply.size());
    return 0;
}
