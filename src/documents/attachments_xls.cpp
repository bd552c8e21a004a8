// Excel 97-2003 workbooks (xls), read through freexl from the file or from a private copy of the
// bytes.

#include <fcntl.h>
#include <freexl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "documents/attachments_sheets.hpp"
#include "platform/deleter.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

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

// Days since 1899-12-30, with the time of day as the fraction, of freexl's "YYYY-MM-DD",
// "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS". freexl has already applied the workbook's date system.
std::optional<double> serial_of(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    double days = 0;
    std::string copy(text);
    if (std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute,
                    &second) >= 3) {
        using namespace std::chrono;
        year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
        if (!date.ok())
            return std::nullopt;
        days = static_cast<double>(
            (sys_days(date) - sys_days(std::chrono::year(1899) / December / 30)).count());
    } else if (std::sscanf(copy.c_str(), "%d:%d:%d", &hour, &minute, &second) != 3) {
        return std::nullopt;
    }
    return days + (hour * 3600 + minute * 60 + second) / 86400.0;
}

class LegacyWorkbook : public SheetSource {
public:
    LegacyWorkbook(platform::Owned<const void, freexl_close> handle, std::vector<std::string> names)
        : m_handle(std::move(handle)), m_names(std::move(names)) {}

    const std::vector<std::string>& names() const override { return m_names; }
    bool date1904() const override { return false; }

    Status read(std::size_t index, WorkbookCells& cells) const override {
        auto sheet = static_cast<unsigned short>(index);
        unsigned int rows = 0;
        unsigned short columns = 0;
        if (freexl_select_active_worksheet(m_handle.get(), sheet) != FREEXL_OK ||
            freexl_worksheet_dimensions(m_handle.get(), &rows, &columns) != FREEXL_OK)
            return Error(freexl_failure(FREEXL_CRAFTED_FILE));
        std::string text;
        for (unsigned int row = 0; row < rows && !cells.done(); ++row) {
            for (unsigned short column = 0; column < columns; ++column) {
                FreeXL_CellValue cell;
                if (freexl_get_cell_value(m_handle.get(), row, column, &cell) != FREEXL_OK)
                    continue;
                StoredCell stored{column, 1, {}};
                if (!value_of(cell, text, stored.value))
                    continue;
                cells.add_rows(row, 1, std::span(&stored, 1));
            }
        }
        return ok();
    }

private:
    // The cell's value, its text kept in `text`; false for an empty cell.
    static bool value_of(const FreeXL_CellValue& cell, std::string& text, WorkbookValue& value) {
        switch (cell.type) {
            case FREEXL_CELL_INT:
                value.type = WorkbookValue::Type::Number;
                value.number = cell.value.int_value;
                return true;
            case FREEXL_CELL_DOUBLE:
                value.type = WorkbookValue::Type::Number;
                value.number = cell.value.double_value;
                return true;
            case FREEXL_CELL_TEXT:
            case FREEXL_CELL_SST_TEXT:
                text = cell.value.text_value ? platform::utf8_lossy(cell.value.text_value) : "";
                value.type = WorkbookValue::Type::Text;
                value.text = text;
                return !text.empty();
            case FREEXL_CELL_DATE:
            case FREEXL_CELL_DATETIME:
            case FREEXL_CELL_TIME: {
                text = cell.value.text_value ? platform::utf8_lossy(cell.value.text_value) : "";
                if (text.empty())
                    return false;
                auto serial = serial_of(text);
                if (!serial) {
                    value.type = WorkbookValue::Type::Text;
                    value.text = text;
                    return true;
                }
                value.type = WorkbookValue::Type::Serial;
                value.number = *serial;
                value.shape = cell.type == FREEXL_CELL_DATE       ? ValueShape::Date
                              : cell.type == FREEXL_CELL_DATETIME ? ValueShape::DateTime
                                                                  : ValueShape::Time;
                value.shown = text;
                return true;
            }
            default:
                return false;
        }
    }

    platform::Owned<const void, freexl_close> m_handle;
    std::vector<std::string> m_names;
};

}  // namespace

Result<PrivateCopy> PrivateCopy::write(std::span<const std::uint8_t> bytes) {
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    if (error)
        folder = "/tmp";
    std::string path = (folder / "talvoria-sheet-XXXXXX").string();
    int descriptor = mkstemp(path.data());
    if (descriptor < 0)
        return fail("the workbook couldn't be copied: {}", platform::describe_errno(errno));
    PrivateCopy copy(path);
    platform::FileDescriptor file(descriptor);
    std::size_t written = 0;
    while (written < bytes.size()) {
        auto count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return fail("the workbook couldn't be copied: {}", platform::describe_errno(errno));
        written += static_cast<std::size_t>(count);
    }
    return copy;
}

PrivateCopy::~PrivateCopy() {
    if (!m_path.empty())
        ::unlink(m_path.c_str());
}

Result<std::unique_ptr<SheetSource>> open_legacy_workbook(const std::string& path) {
    const void* opened = nullptr;
    int status = freexl_open(path.c_str(), &opened);
    platform::Owned<const void, freexl_close> handle(opened);
    if (status != FREEXL_OK)
        return Error(freexl_failure(status));
    unsigned int sheet_count = 0;
    if (freexl_get_info(opened, FREEXL_BIFF_SHEET_COUNT, &sheet_count) != FREEXL_OK)
        return Error(freexl_failure(FREEXL_CRAFTED_FILE));
    std::vector<std::string> names;
    for (unsigned int sheet = 0; sheet < sheet_count && sheet <= 0xFFFF; ++sheet) {
        const char* name = nullptr;
        if (freexl_get_worksheet_name(opened, static_cast<unsigned short>(sheet), &name) !=
            FREEXL_OK)
            name = nullptr;
        names.push_back(name ? platform::utf8_lossy(name) : std::string());
    }
    return std::unique_ptr<SheetSource>(
        std::make_unique<LegacyWorkbook>(std::move(handle), std::move(names)));
}

}  // namespace talvoria::attachments::sheets
