// Excel 97-2003 workbooks (xls), read through freexl from a private copy of the file.

#include <fcntl.h>
#include <freexl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "documents/attachments_sheets.hpp"
#include "platform/deleter.hpp"
#include "platform/encoding.hpp"

namespace talvoria::attachments::sheets {

namespace {

std::string freexl_failure(int code) {
    switch (code) {
        case FREEXL_INSUFFICIENT_MEMORY:
            return "there is not enough memory";
        case FREEXL_CRAFTED_FILE:
            return "the workbook is damaged";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
            return "the file holds no workbook";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE:
            return "the file is not an Excel 97-2003 workbook";
        default:
            return fmt::format("the Excel 97-2003 reader failed (code {})", code);
    }
}

// freexl only opens paths: the bytes go to a temporary file that only this user can read and
// that is gone when the reading ends.
class PrivateCopy {
public:
    static Result<PrivateCopy> write(std::span<const std::uint8_t> bytes) {
        std::error_code error;
        auto folder = std::filesystem::temp_directory_path(error);
        if (error)
            folder = "/tmp";
        std::string path = (folder / "talvoria-sheet-XXXXXX").string();
        int descriptor = mkstemp(path.data());
        if (descriptor < 0)
            return fail("the workbook couldn't be copied: {}", platform::describe_errno(errno));
        PrivateCopy copy(path);
        std::size_t written = 0;
        while (written < bytes.size()) {
            auto count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                auto failure = platform::describe_errno(errno);
                ::close(descriptor);
                return fail("the workbook couldn't be copied: {}", failure);
            }
            written += static_cast<std::size_t>(count);
        }
        ::close(descriptor);
        return copy;
    }

    PrivateCopy(PrivateCopy&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    ~PrivateCopy() {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    const std::string& path() const { return m_path; }

private:
    explicit PrivateCopy(std::string path) : m_path(std::move(path)) {}
    std::string m_path;
};

std::string freexl_cell_text(const FreeXL_CellValue& cell) {
    switch (cell.type) {
        case FREEXL_CELL_INT:
            return std::to_string(cell.value.int_value);
        case FREEXL_CELL_DOUBLE:
            return number_text(cell.value.double_value);
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
            return cell.value.text_value ? platform::utf8_lossy(cell.value.text_value) : "";
        default:
            return "";
    }
}

}  // namespace

Status read_legacy_workbook(std::span<const std::uint8_t> bytes, WorkbookText& workbook) {
    auto copy = TRY(PrivateCopy::write(bytes));
    const void* opened = nullptr;
    int status = freexl_open(copy.path().c_str(), &opened);
    platform::Owned<const void, freexl_close> handle(opened);
    if (status != FREEXL_OK)
        return Error(freexl_failure(status));
    unsigned int sheet_count = 0;
    if (freexl_get_info(opened, FREEXL_BIFF_SHEET_COUNT, &sheet_count) != FREEXL_OK)
        return Error(freexl_failure(FREEXL_CRAFTED_FILE));
    for (unsigned int sheet = 0; sheet < sheet_count && !workbook.full(); ++sheet) {
        auto index = static_cast<unsigned short>(sheet);
        const char* name = nullptr;
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (freexl_get_worksheet_name(opened, index, &name) != FREEXL_OK ||
            freexl_select_active_worksheet(opened, index) != FREEXL_OK ||
            freexl_worksheet_dimensions(opened, &rows, &columns) != FREEXL_OK)
            continue;
        auto cells = workbook.new_sheet();
        for (unsigned int row = 0; row < rows; ++row) {
            for (unsigned short column = 0; column < columns; ++column) {
                FreeXL_CellValue cell;
                if (freexl_get_cell_value(opened, row, column, &cell) == FREEXL_OK)
                    cells.add(row, column, freexl_cell_text(cell));
            }
        }
        workbook.add(name ? platform::utf8_lossy(name) : std::string(), cells);
    }
    return ok();
}

}  // namespace talvoria::attachments::sheets
