// The sheet reader program: an Excel 97-2003 workbook's bytes on standard input, its sheets and
// cells on standard output.
//
// The application never runs the workbook library itself. A damaged or hostile workbook can make
// the library read past its own buffers or crash, and a crash cannot be caught inside a process:
// in the application it would end every answer being written. Here it ends only this program,
// which the application then reports.
//
// Output: "xls\n", then records, each starting with its kind (one byte); numbers are in this
// machine's byte order:
//   'E' code (i32)                     the library refused the workbook: the only record
//   'S' length (u32), name             the next sheet, in workbook order
//   'F'                                the sheet named last couldn't be read
//   'T' length (u32), text             the next entry of the text table, counted from 0
//   'N' row (u32), column (u16), f64   a number in the sheet named last
//   'V' row (u32), column (u16), kind (u8), entry (u32)
//                                      a text (0), date (1), date and time (2) or time (3) of
//                                      the sheet named last, from the text table
// Texts are the library's, as it gives them. Each text goes into the table once, however many
// cells show it.

#include <freexl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "confine.hpp"

// The library tells a workbook it had no memory for as a damaged one. Its allocations go through
// these, which note a failure, so that a workbook asking for more than this program's bound is
// told as too big.
namespace {
bool memory_ran_out = false;
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* place, std::size_t size);

void* malloc(std::size_t size) {
    void* place = __libc_malloc(size);
    memory_ran_out = memory_ran_out || (!place && size > 0);
    return place;
}
void* calloc(std::size_t count, std::size_t size) {
    void* place = __libc_calloc(count, size);
    memory_ran_out = memory_ran_out || (!place && count > 0 && size > 0);
    return place;
}
void* realloc(void* place, std::size_t size) {
    void* moved = __libc_realloc(place, size);
    memory_ran_out = memory_ran_out || (!moved && size > 0);
    return moved;
}
}

namespace {

class Answer {
public:
    Answer() { m_buffer = "xls\n"; }
    ~Answer() { flush(); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    void kind(char kind) {
        m_buffer += kind;
        if (m_buffer.size() > (1u << 20))
            flush();
    }
    template <class Number>
    void number(Number value) {
        char bytes[sizeof(Number)];
        std::memcpy(bytes, &value, sizeof(Number));
        m_buffer.append(bytes, sizeof(Number));
    }
    void text(std::string_view text) {
        number(static_cast<std::uint32_t>(text.size()));
        m_buffer.append(text);
    }
    // The entry of `text` in the text table, adding it when it is new.
    std::uint32_t entry(const char* text) {
        std::string key(text ? text : "");
        auto [found, added] =
            m_entries.try_emplace(key, static_cast<std::uint32_t>(m_entries.size()));
        if (added) {
            kind('T');
            this->text(key);
        }
        return found->second;
    }
    bool flush() {
        bool written = std::fwrite(m_buffer.data(), 1, m_buffer.size(), stdout) == m_buffer.size();
        m_buffer.clear();
        return written && std::fflush(stdout) == 0;
    }

private:
    std::string m_buffer;
    std::unordered_map<std::string, std::uint32_t> m_entries;
};

void write_sheet(const void* workbook, unsigned short sheet, Answer& answer) {
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_select_active_worksheet(workbook, sheet) != FREEXL_OK ||
        freexl_worksheet_dimensions(workbook, &rows, &columns) != FREEXL_OK) {
        answer.kind('F');
        return;
    }
    for (unsigned int row = 0; row < rows; ++row) {
        for (unsigned short column = 0; column < columns; ++column) {
            FreeXL_CellValue cell;
            if (freexl_get_cell_value(workbook, row, column, &cell) != FREEXL_OK)
                continue;
            std::uint8_t kind = 0;
            switch (cell.type) {
                case FREEXL_CELL_INT:
                case FREEXL_CELL_DOUBLE: {
                    double value = cell.type == FREEXL_CELL_INT ? cell.value.int_value
                                                                : cell.value.double_value;
                    answer.kind('N');
                    answer.number(static_cast<std::uint32_t>(row));
                    answer.number(static_cast<std::uint16_t>(column));
                    answer.number(value);
                    continue;
                }
                case FREEXL_CELL_TEXT:
                case FREEXL_CELL_SST_TEXT:
                    kind = 0;
                    break;
                case FREEXL_CELL_DATE:
                    kind = 1;
                    break;
                case FREEXL_CELL_DATETIME:
                    kind = 2;
                    break;
                case FREEXL_CELL_TIME:
                    kind = 3;
                    break;
                default:
                    continue;
            }
            auto entry = answer.entry(cell.value.text_value);
            answer.kind('V');
            answer.number(static_cast<std::uint32_t>(row));
            answer.number(static_cast<std::uint16_t>(column));
            answer.number(kind);
            answer.number(entry);
        }
    }
}

}  // namespace

int main() {
    // The library keeps every cell of every sheet a workbook declares, however few it stores: a
    // file of a few kilobytes can ask for gigabytes, which the bound on memory refuses.
    auto bytes = talvoria::helpers::confined_reader_input();
    // The library opens only paths: the bytes go to a file in memory that ends with this program.
    int file = memfd_create("workbook", 0);
    if (file < 0)
        return 2;
    for (std::size_t written = 0; written < bytes.size();) {
        auto count = ::write(file, bytes.data() + written, bytes.size() - written);
        if (count <= 0)
            return 2;
        written += static_cast<std::size_t>(count);
    }
    std::string path = "/proc/self/fd/" + std::to_string(file);

    Answer answer;
    const void* workbook = nullptr;
    int status = freexl_open(path.c_str(), &workbook);
    // An allocation that failed while the library opened the workbook leaves it incomplete,
    // whatever the library answers.
    if (memory_ran_out) {
        if (status == FREEXL_OK)
            freexl_close(workbook);
        status = FREEXL_INSUFFICIENT_MEMORY;
    }
    if (status != FREEXL_OK) {
        answer.kind('E');
        answer.number(static_cast<std::int32_t>(status));
        return answer.flush() ? 0 : 1;
    }
    unsigned int sheets = 0;
    if (freexl_get_info(workbook, FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK) {
        answer.kind('E');
        answer.number(static_cast<std::int32_t>(FREEXL_CRAFTED_FILE));
        return answer.flush() ? 0 : 1;
    }
    for (unsigned int sheet = 0; sheet < sheets && sheet <= 0xFFFF; ++sheet) {
        const char* name = nullptr;
        if (freexl_get_worksheet_name(workbook, static_cast<unsigned short>(sheet), &name) !=
            FREEXL_OK)
            name = nullptr;
        answer.kind('S');
        answer.text(name ? name : "");
        write_sheet(workbook, static_cast<unsigned short>(sheet), answer);
    }
    freexl_close(workbook);
    return answer.flush() ? 0 : 1;
}
