// Excel 97-2003 workbooks (xls) as users attach them and the knowledge base imports them. The
// workbook library runs in the sheet reader program, outside the application; what runs in the
// application is the reading of that program's answer, which a crashed or confused program may
// leave cut short or garbled. Its seeds are the program's answers for small workbooks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/sheet_reading.hpp"

TALVORIA_FUZZ_TARGET(xls) {
    using namespace talvoria;
    std::string_view answer(reinterpret_cast<const char*>(data), size);
    if (auto source = attachments::sheets::legacy_workbook_of_answer(answer))
        fuzz::read_every_sheet(**source);
    return 0;
}
