#pragma once

// Spreadsheet workbooks read as typed values: Office Open XML (xlsx, xlsm), the binary Office
// workbook (xlsb), OpenDocument (ods) and Excel 97-2003 (xls). A workbook is opened once; its
// sheets are listed in workbook order and each sheet hands over the values it stores, with their
// positions, to a receiver of the caller's. The attachment text and the knowledge base's table
// reader are two such receivers.
//
// Nothing here interprets a value beyond what the file says: a number styled as a date stays a
// serial with its shape, and the caller decides what it becomes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace talvoria::attachments {

enum class WorkbookFormat { OfficeXml, OfficeBinary, OpenDocument, Legacy };

// The format of a workbook's file name extension, given in lower case without its dot: "xlsx" and
// "xlsm", "xlsb", "ods" and "xls"; nothing for any other.
std::optional<WorkbookFormat> workbook_format(std::string_view extension);

// What a number's format shows: a plain number, a calendar date, a time of day, both, or an
// elapsed time ("[h]:mm") that is a length rather than a moment.
enum class ValueShape { Number, Date, Time, DateTime, Duration };

// One stored value. Texts view storage of the reader and last only during the call that hands
// them over.
struct WorkbookValue {
    enum class Type : std::uint8_t {
        Number,
        Text,
        Bool,
        Error,         // `text` is the error as the file writes it ("#DIV/0!")
        Serial,        // `number` is days since the workbook's epoch; `shape` says what it shows
        DateText,      // `text` is an ISO 8601 date or date and time
        DurationText,  // `text` is an ISO 8601 duration ("PT13H05M09S")
    };

    Type type = Type::Text;
    ValueShape shape = ValueShape::Number;
    bool flag = false;
    double number = 0;
    std::string_view text;
    // How the file's own reader shows the value, when that differs from the plain rendering of
    // the value (a legacy workbook's dates come as text only; a date text's time may be cut).
    std::string_view shown;
};

// A value stored in `columns` cells side by side from `column` (0-based).
struct StoredCell {
    std::uint64_t column = 0;
    std::uint64_t columns = 1;
    WorkbookValue value;
};

// The receiver of a sheet's values.
class WorkbookCells {
public:
    virtual ~WorkbookCells() = default;
    // `cells`, in column order, stored in each of `rows` rows from `row` (0-based). Rows arrive
    // in the order the file stores them, which is usually but not always top to bottom.
    virtual void add_rows(std::uint64_t row, std::uint64_t rows,
                          std::span<const StoredCell> cells) = 0;
    // Ends the sheet's reading early.
    virtual bool done() const { return false; }
};

// The largest sheet the spreadsheet programs make; positions and repeats past it are clamped.
inline constexpr std::uint64_t k_sheet_rows = 1'048'576;
inline constexpr std::uint64_t k_sheet_columns = 16'384;

class Workbook {
public:
    // Opens the workbook at `path` in the format of its extension. Fails with the reason when the
    // file does not open or is not a workbook of that format.
    static Result<Workbook> open(const std::filesystem::path& path);
    // Opens a workbook held in memory by the caller, which must outlive it, telling the format
    // apart by content: a compound file is xls, a zip archive is told by its parts.
    static Result<Workbook> open(std::span<const std::uint8_t> bytes);

    Workbook(Workbook&& other) noexcept;
    Workbook& operator=(Workbook&& other) noexcept;
    ~Workbook();

    // Every sheet's name, in workbook order.
    const std::vector<std::string>& sheet_names() const;
    // Whether the workbook counts its date serials from 1904-01-01 instead of 1899-12-30.
    bool date1904() const;

    // Hands the values of sheet `index` to `cells`. A sheet that cannot be read fails with the
    // reason; what it handed over before that may be incomplete. Reading the sheets in order
    // costs one reading of the file in all; a reader may keep its place between calls, so one
    // workbook is read by one thread at a time.
    Status read_sheet(std::size_t index, WorkbookCells& cells) const;

    struct Parts;

private:
    explicit Workbook(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> m_parts;
};

// The sentence for a workbook that does not open: "Couldn't open this spreadsheet: {}" with the
// reason, or the refusal of a workbook too big to read as it is.
Error opening_failure(Error error);

}  // namespace talvoria::attachments
