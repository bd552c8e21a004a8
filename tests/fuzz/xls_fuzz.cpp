// Excel 97-2003 workbooks (xls) as users attach them and the knowledge base imports them. The
// reader works on a private copy of the bytes in a file, as it does for every workbook in memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/sheet_reading.hpp"

#ifdef TALVORIA_LIBFUZZER
// freexl loses a few hundred bytes of its own when it refuses some damaged workbooks, even when
// the caller closes every handle it was given; those leaks are the library's, not the reader's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfreexl.so\n";
}
#endif

TALVORIA_FUZZ_TARGET(xls) {
    using namespace talvoria;
    std::span<const std::uint8_t> bytes(data, size);
    if (auto copy = attachments::sheets::PrivateCopy::write(bytes)) {
        if (auto source = attachments::sheets::open_legacy_workbook(copy->path()))
            fuzz::read_every_sheet(**source);
    }
    (void)attachments::sheet_text(bytes);
    return 0;
}
