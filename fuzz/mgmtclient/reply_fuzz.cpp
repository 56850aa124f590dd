// Input: byte 0 picks the carrier; the rest is what the driver answers, page after page, to every read
// of a command's round trip (a short input leaves the rest zero); 0xFF where a write or a control
// request is answered means busy. As a driver does, a read from the log's start echoes the tag of the
// page written last, so that the client takes the reply as its own. The parser sees the same bytes alone.
#include <algorithm>
#include <cstring>

#include "mgmt_client.h"

using namespace pellmor::mgmt;

namespace {

constexpr uint8_t kBusyByte = 0xFF;

class Replaying : public Transport {
public:
    Replaying(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t send_cdb(uint8_t, const std::array<uint8_t, 16>& cdb, uint8_t* data, uint32_t length, bool in) override
    {
        if (in) {
            serve(data, length, cdb[9] == 0 && cdb[10] == 0);
        } else {
            data[kCarrierWord] = static_cast<uint8_t>(busy_next() ? kCarrierBusy : kCarrierParked);
            remember(data, length);
        }
        return kSrbSuccess;
    }
    uint8_t send_control(std::vector<uint8_t>& b) override
    {
        const uint32_t rc = busy_next() ? kReturnBusy : kReturnSuccess;
        if (rc == kReturnSuccess && b.size() > kCtlData && b[kCtlAta] == kAtaReadLogDmaExt)
            serve(&b[kCtlData], uint32_t(b.size() - kCtlData), b[kCtlPageHigh] == 0 && b[kCtlPageLow] == 0);
        else if (rc == kReturnSuccess && b.size() > kCtlData)
            remember(&b[kCtlData], uint32_t(b.size() - kCtlData));
        memcpy(&b[kCtlReturnCode], &rc, 4);
        return kSrbSuccess;
    }
    void pause(uint32_t) override {}

private:
    // A 0xFF byte where an answer is due stands for a busy answer.
    bool busy_next()
    {
        if (at_ >= size_ || data_[at_] != kBusyByte) return false;
        ++at_;
        return true;
    }
    void serve(uint8_t* out, uint32_t length, bool from_start)
    {
        const size_t n = std::min<size_t>(length, size_ - at_);
        if (n) memcpy(out, data_ + at_, n);
        at_ += n;
        if (from_start && length >= kTagEnd) memcpy(out + kHdrTag, tag_, sizeof tag_);
    }
    void remember(const uint8_t* page, uint32_t length)
    {
        if (length >= kTagEnd) memcpy(tag_, page + kHdrTag, sizeof tag_);
    }
    static constexpr size_t kTagEnd = kHdrErrors;  // the tag: header bytes 13-19
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    uint8_t tag_[kTagEnd - kHdrTag] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    ReturnLog log;
    if (parse_return_log(data + 1, size - 1, &log) == ParseError::None) split_lines(log.text);
    read_was_busy(data + 1, size - 1, 0);
    Replaying driver(data + 1, size - 1);
    ClientOptions o;
    o.carrier = data[0] & 1 ? Carrier::PassThrough : Carrier::Control;
    o.lun = 0;
    o.busy_tries = 3;
    Client client(driver, o);
    Reply r = client.command("-h");
    if (r.outcome == Outcome::Ok && r.log.text.size() > r.log.text_length) __builtin_trap();
    return 0;
}
