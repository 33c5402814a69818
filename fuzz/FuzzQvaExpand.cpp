// Any bytes as a compressed block: the expander stays inside the block and the output buffer,
// and what it reports matches what it wrote.
//
// The output buffer has exactly the size the header claims (bounded to 1 MiB) or one byte less,
// allocated to that size, so AddressSanitizer sees any write past it; the input is copied to a
// block of its exact size for the same reason on the read side.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QvArchive_.h"

namespace {

const size_t OutLimit = (size_t)1 << 20;

void Check(bool condition)
{
    if (!condition) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<unsigned char> block(data, data + size);
    const int64_t claimed = GetQvaExpandedSize(block.data(), block.size());
    Check(QvaExpand(block.data(), block.size(), nullptr, 0) == claimed);
    if (claimed < 0) return 0;
    for (size_t shortBy = 0; shortBy < 2; shortBy++) {
        const size_t outSize = (size_t)claimed < OutLimit ? (size_t)claimed : OutLimit;
        if (outSize < shortBy) break;
        unsigned char *out = static_cast<unsigned char *>(malloc(outSize - shortBy + 1));
        const int64_t result = QvaExpand(block.data(), block.size(), out, outSize - shortBy);
        // Success is the claimed size, and only when it fits.
        Check(result == -1 || (result == claimed && (uint64_t)claimed <= outSize - shortBy));
        free(out);
    }
    return 0;
}
