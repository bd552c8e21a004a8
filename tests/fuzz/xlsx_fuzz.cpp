// Office Open XML workbooks (xlsx, xlsm) as users attach them and the knowledge base imports them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/sheet_reading.hpp"

TALVORIA_FUZZ_TARGET(xlsx) {
    talvoria::fuzz::read_zipped_workbook(std::span<const std::uint8_t>(data, size),
                                         talvoria::attachments::sheets::open_office_workbook);
    return 0;
}
