// Excel 97-2003 workbooks (xls), read through freexl in the sheet reader program beside the
// application, and that program's answer.

#include <freexl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "documents/attachments_sheets.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace talvoria::attachments::sheets {

namespace {

// Each reason is a lower-case clause without a full stop, so that it can end a sentence such as
// the one of `opening_failure`. The crafted-file code also serves as the reason wherever this code
// itself finds an answer or a sheet unusable.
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
    // A bare date fills three fields and leaves the time at zero, so three matches are enough. A
    // bare time stops at its first colon with one match, having put the hour into `year`, which is
    // then ignored as the second pattern reads the text afresh.
    if (std::sscanf(copy.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute,
                    &second) >= 3) {
        using namespace std::chrono;
        year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
        // A day the calendar lacks, such as 2023-02-30, gives no serial, and `value_of` then keeps
        // the cell as text.
        if (!date.ok())
            return std::nullopt;
        days = static_cast<double>(
            (sys_days(date) - sys_days(std::chrono::year(1899) / December / 30)).count());
    } else if (std::sscanf(copy.c_str(), "%d:%d:%d", &hour, &minute, &second) != 3) {
        return std::nullopt;
    }
    // "1900-01-01 12:00:00" is 2 days after the epoch plus 43200 / 86400, so 2.5; "06:00:00" alone
    // gives 0.25.
    return days + (hour * 3600 + minute * 60 + second) / 86400.0;
}

// A cell of the reader's answer: a number, or an entry of its text table with the kind of text.
struct LegacyCell {
    // `SheetAnswerReader::number` takes as many bytes as the field it fills is wide, so the types
    // of `row`, `column`, `number` and `entry` are part of the answer's layout: changing one here
    // shifts all that is read after it.
    std::uint32_t row = 0;
    std::uint16_t column = 0;
    // The order matters: the answer numbers the kinds of text from 0 to 3, and adding 1 turns that
    // into `Text`, `Date`, `DateTime` or `Time`.
    enum class Kind : std::uint8_t { Number, Text, Date, DateTime, Time } kind = Kind::Number;
    double number = 0;
    // Index into the workbook's text table, used by the kinds other than `Number`.
    std::uint32_t entry = 0;
};

struct LegacySheet {
    std::vector<LegacyCell> cells;
    // Set by an "F" record; `read` then refuses this sheet while the others stay readable.
    bool failed = false;
};

// Holds the whole parsed answer in memory, so reading a sheet needs neither the file nor the
// reader program again. `names` and `sheets` run in parallel, one entry each per "S" record.
class LegacyWorkbook : public SheetSource {
public:
    LegacyWorkbook(std::vector<std::string> names, std::vector<LegacySheet> sheets,
                   std::vector<std::string> texts)
        : m_names(std::move(names)), m_sheets(std::move(sheets)), m_texts(std::move(texts)) {}

    const std::vector<std::string>& names() const override { return m_names; }
    // The reader gives dates as text with the workbook's date system already applied.
    bool date1904() const override { return false; }

    Status read(std::size_t index, WorkbookCells& cells) const override {
        if (index >= m_sheets.size() || m_sheets[index].failed)
            return Error(freexl_failure(FREEXL_CRAFTED_FILE));
        const auto& stored_cells = m_sheets[index].cells;
        for (std::size_t at = 0; at < stored_cells.size(); ++at) {
            const auto& cell = stored_cells[at];
            // The receiver is asked whether it is done between rows, never inside one, so a row
            // that has been started is handed over to its last cell.
            if (at > 0 && cell.row != stored_cells[at - 1].row && cells.done())
                break;
            // Cells go out one per call, so a row of five cells arrives as five blocks of one row.
            StoredCell stored{cell.column, 1, {}};
            if (!value_of(cell, stored.value))
                continue;
            cells.add_rows(cell.row, 1, std::span(&stored, 1));
        }
        return ok();
    }

private:
    // The cell's value, its text viewing the text table; false for an empty cell.
    bool value_of(const LegacyCell& cell, WorkbookValue& value) const {
        if (cell.kind == LegacyCell::Kind::Number) {
            value.type = WorkbookValue::Type::Number;
            value.number = cell.number;
            return true;
        }
        // The index needs no check here because `legacy_workbook_of_answer` refuses an entry
        // outside the table. The views set below point into `m_texts` and not into a local copy.
        const std::string& text = m_texts[cell.entry];
        if (text.empty())
            return false;
        // Text is set first as the fallback: a date or time that `serial_of` cannot read leaves
        // the function as plain text.
        value.type = WorkbookValue::Type::Text;
        value.text = text;
        if (cell.kind == LegacyCell::Kind::Text)
            return true;
        auto serial = serial_of(text);
        if (!serial)
            return true;
        value.type = WorkbookValue::Type::Serial;
        value.text = {};
        value.number = *serial;
        value.shape = cell.kind == LegacyCell::Kind::Date       ? ValueShape::Date
                      : cell.kind == LegacyCell::Kind::DateTime ? ValueShape::DateTime
                                                                : ValueShape::Time;
        // The serial replaces the text as the value, while freexl's own wording stays available
        // for display.
        value.shown = text;
        return true;
    }

    std::vector<std::string> m_names;
    std::vector<LegacySheet> m_sheets;
    std::vector<std::string> m_texts;
};

// Takes the answer apart from its front; every take fails past its end.
class SheetAnswerReader {
public:
    explicit SheetAnswerReader(std::string_view answer) : m_rest(answer) {}

    bool at_end() const { return m_rest.empty(); }

    template <class Number>
    bool number(Number& value) {
        if (m_rest.size() < sizeof(Number))
            return false;
        // Copied rather than cast, since a number may start at any byte of the answer. The bytes
        // are taken in the machine's own order.
        std::memcpy(&value, m_rest.data(), sizeof(Number));
        m_rest.remove_prefix(sizeof(Number));
        return true;
    }
    // A 32-bit length, then that many bytes. A failure may leave the length already consumed, so
    // the caller has to give up on the answer.
    bool text(std::string& text) {
        std::uint32_t length = 0;
        if (!number(length) || m_rest.size() < length)
            return false;
        text = platform::utf8_lossy(m_rest.substr(0, length));
        m_rest.remove_prefix(length);
        return true;
    }

private:
    std::string_view m_rest;
};

Error damaged_workbook() {
    return Error(freexl_failure(FREEXL_CRAFTED_FILE));
}

}  // namespace

// Reads a four-byte mark, then records of one kind byte and its fields. A record refers back to
// what came before it: cells and "F" belong to the latest "S", and "V" names a text already
// listed. One broken record refuses the whole answer.
Result<std::unique_ptr<SheetSource>> legacy_workbook_of_answer(std::string_view answer) {
    if (!answer.starts_with("xls\n"))
        return damaged_workbook();
    SheetAnswerReader reader(answer.substr(4));
    std::vector<std::string> names;
    std::vector<LegacySheet> sheets;
    std::vector<std::string> texts;
    while (!reader.at_end()) {
        char kind = 0;
        // Cannot fail, as the loop has just seen that at least one byte is left.
        reader.number(kind);
        switch (kind) {
            case 'E': {
                std::int32_t code = 0;
                // A failure code has to be the last record and come before any sheet, and it may
                // not be the code for success.
                if (!reader.number(code) || !reader.at_end() || !names.empty() || code == FREEXL_OK)
                    return damaged_workbook();
                // The library's memory ran out at the reader program's bound: the workbook asks
                // for more than any reader may take.
                if (code == FREEXL_INSUFFICIENT_MEMORY)
                    return Error(std::string(k_sheet_too_big));
                return Error(freexl_failure(code));
            }
            case 'S':
                names.emplace_back();
                if (!reader.text(names.back()))
                    return damaged_workbook();
                sheets.emplace_back();
                break;
            case 'F':
                if (sheets.empty())
                    return damaged_workbook();
                sheets.back().failed = true;
                break;
            case 'T':
                texts.emplace_back();
                if (!reader.text(texts.back()))
                    return damaged_workbook();
                break;
            case 'N':
            case 'V': {
                LegacyCell cell;
                std::uint8_t text_kind = 0;
                // After the kind byte, "N" takes 4 + 2 + 8 bytes and "V" takes 4 + 2 + 1 + 4. For
                // "N", `text_kind` stays 0 and the cell keeps its default kind.
                bool whole = reader.number(cell.row) && reader.number(cell.column) &&
                             (kind == 'N' ? reader.number(cell.number)
                                          : reader.number(text_kind) && reader.number(cell.entry));
                // With two texts listed so far, entries 0 and 1 pass and 2 is refused, even if a
                // third text follows later.
                if (!whole || sheets.empty() || text_kind > 3 ||
                    (kind == 'V' && cell.entry >= texts.size()))
                    return damaged_workbook();
                if (kind == 'V')
                    cell.kind = static_cast<LegacyCell::Kind>(text_kind + 1);
                sheets.back().cells.push_back(cell);
                break;
            }
            default:
                return damaged_workbook();
        }
    }
    return std::unique_ptr<SheetSource>(
        std::make_unique<LegacyWorkbook>(std::move(names), std::move(sheets), std::move(texts)));
}

std::filesystem::path sheet_reader_program() {
    return platform::program_beside_this_one("talvoria-sheet-reader");
}

Result<std::unique_ptr<SheetSource>> open_legacy_workbook(std::span<const std::uint8_t> bytes,
                                                          const std::filesystem::path& reader,
                                                          std::chrono::milliseconds limit) {
    // Whatever kept the program from answering is reported as a damaged workbook; its own error is
    // dropped.
    auto answer = reader_program_answer(bytes, reader, limit, "sheet reader");
    if (!answer)
        return damaged_workbook();
    return legacy_workbook_of_answer(*answer);
}

Result<std::unique_ptr<SheetSource>> open_legacy_workbook(const std::filesystem::path& path) {
    auto bytes = TRY(platform::read_whole_file(path));
    // `bytes` has to live until this call returns, but not longer: the workbook owns copies of its
    // names, cells and texts.
    return open_legacy_workbook(platform::as_bytes(bytes), sheet_reader_program());
}

}  // namespace talvoria::attachments::sheets
