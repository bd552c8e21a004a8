// Binary Office workbooks (xlsb): the same package as xlsx, but the workbook, shared strings,
// styles and worksheets are streams of binary records instead of XML. Each record starts with its
// type and its length, both written 7 bits a byte with the high bit saying that another byte
// follows (at most two bytes of type and four of length); numbers are little-endian and texts are
// a count of UTF-16 code units followed by the units.

#include <cstring>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "documents/attachments_sheets.hpp"
#include "platform/encoding.hpp"

namespace talvoria::attachments::sheets {

namespace {

// The record types this reader looks at.
enum Record : std::uint32_t {
    k_row_header = 0,
    k_cell_blank = 1,
    k_cell_rk = 2,
    k_cell_error = 3,
    k_cell_bool = 4,
    k_cell_real = 5,
    k_cell_string = 6,
    k_cell_shared_string = 7,
    k_formula_string = 8,
    k_formula_number = 9,
    k_formula_bool = 10,
    k_formula_error = 11,
    k_shared_string_item = 19,
    k_number_format = 44,
    k_cell_format = 47,
    k_cell_rich_string = 62,
    k_workbook_properties = 153,
    k_sheet_entry = 156,
    k_begin_cell_formats = 617,
    k_end_cell_formats = 618,
};

// Reads the fields of one record's body in order; a read past its end marks the record damaged
// and gives zeros.
class Fields {
public:
    explicit Fields(std::span<const std::uint8_t> body) : m_body(body) {}

    bool damaged() const { return m_damaged; }

    std::uint32_t u8() { return take(1) ? m_body[m_offset - 1] : 0; }
    std::uint32_t u16() {
        if (!take(2))
            return 0;
        return static_cast<std::uint32_t>(m_body[m_offset - 2] | (m_body[m_offset - 1] << 8));
    }
    std::uint32_t u32() {
        auto low = u16();
        return low | (u16() << 16);
    }
    double f64() {
        if (!take(8))
            return 0;
        double value = 0;
        std::memcpy(&value, m_body.data() + m_offset - 8, 8);
        return value;
    }
    // A counted UTF-16 text as UTF-8, cut to what a cell can use; the count 0xFFFFFFFF is the
    // empty text of a nullable one.
    std::string text() {
        std::string text;
        auto count = u32();
        if (count == 0xFFFFFFFF || m_damaged)
            return text;
        if (!take(2 * std::uint64_t(count)))
            return text;
        platform::append_utf16le(
            text, m_body.subspan(m_offset - 2 * std::size_t(count), 2 * std::size_t(count)));
        if (text.size() <= k_cell_text_bytes)
            return text;
        platform::CappedText kept(k_cell_text_bytes);
        kept.append(text);
        return kept.text();
    }

private:
    bool take(std::uint64_t count) {
        if (m_damaged || count > m_body.size() - m_offset) {
            m_damaged = true;
            return false;
        }
        m_offset += static_cast<std::size_t>(count);
        return true;
    }

    std::span<const std::uint8_t> m_body;
    std::size_t m_offset = 0;
    bool m_damaged = false;
};

// The longest record read: far longer than any that a spreadsheet program writes.
constexpr std::uint32_t k_record_limit = 16u * 1024 * 1024;

enum class Walk { More, Stop };
using RecordSink = std::function<Walk(std::uint32_t type, std::span<const std::uint8_t> body)>;

// Hands each record of the zip entry to `sink` as the entry inflates; a record may span the
// pieces the archive gives.
Status read_records(const ZipArchive& archive, std::string_view entry, const RecordSink& sink) {
    std::vector<std::uint8_t> pending;
    std::size_t start = 0;
    bool stopped = false;
    bool too_long = false;
    TRY(archive.read(entry, [&](std::span<const std::uint8_t> piece) {
        pending.insert(pending.end(), piece.begin(), piece.end());
        while (true) {
            std::size_t at = start;
            auto varint = [&](int most, std::uint32_t& value) {
                value = 0;
                for (int index = 0; index < most; ++index) {
                    if (at >= pending.size())
                        return false;
                    std::uint8_t byte = pending[at++];
                    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * index);
                    if (!(byte & 0x80))
                        return true;
                }
                return true;
            };
            std::uint32_t type = 0;
            std::uint32_t length = 0;
            if (!varint(2, type) || !varint(4, length))
                break;
            // Records are small: a cell's text is its longest part. One announced longer than
            // any record can use would be held whole until it ends.
            if (length > k_record_limit) {
                too_long = true;
                return ZipArchive::Next::Stop;
            }
            if (pending.size() - at < length)
                break;
            if (sink(type, std::span(pending.data() + at, length)) == Walk::Stop) {
                stopped = true;
                return ZipArchive::Next::Stop;
            }
            start = at + length;
        }
        // Keep the unread end at the front, so that the buffer stays the size of one piece.
        if (start > 0) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
            start = 0;
        }
        return ZipArchive::Next::More;
    }));
    if (too_long)
        return Error(std::string(k_sheet_too_big));
    if (!stopped && start < pending.size())
        return fail("the part {} ends inside a record", entry);
    return ok();
}

std::string_view error_text(std::uint32_t code) {
    switch (code) {
        case 0x00:
            return "#NULL!";
        case 0x07:
            return "#DIV/0!";
        case 0x0F:
            return "#VALUE!";
        case 0x17:
            return "#REF!";
        case 0x1D:
            return "#NAME?";
        case 0x24:
            return "#NUM!";
        case 0x2A:
            return "#N/A";
        case 0x2B:
            return "#GETTING_DATA";
        default:
            return "#ERROR!";
    }
}

// A compact number: an integer of 30 bits or the top 30 bits of a double, either of them possibly
// a hundred times the value.
double rk_number(std::uint32_t rk) {
    double value = 0;
    if (rk & 0x02) {
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
        std::memcpy(&value, &bits, sizeof value);
    }
    return rk & 0x01 ? value / 100 : value;
}

class BinaryWorkbook : public ZippedWorkbook {
public:
    using ZippedWorkbook::ZippedWorkbook;

private:
    Status read_part(const std::string& part, WorkbookCells& cells) const override {
        std::uint64_t row = 0;
        std::string text;
        return read_records(m_archive, part, [&](std::uint32_t type, auto body) {
            Fields fields(body);
            if (type == k_row_header) {
                row = std::min<std::uint64_t>(fields.u32(), k_sheet_rows - 1);
                return Walk::More;
            }
            if (type > k_formula_error && type != k_cell_rich_string)
                return Walk::More;
            StoredCell cell;
            cell.column = std::min<std::uint64_t>(fields.u32(), k_sheet_columns - 1);
            std::uint32_t style = fields.u32() & 0xFFFFFF;
            if (!value_of(type, fields, style, text, cell.value) || fields.damaged())
                return Walk::More;
            cells.add_rows(row, 1, std::span(&cell, 1));
            return cells.done() ? Walk::Stop : Walk::More;
        });
    }

    // The value of a cell record after its column and style; false for a blank cell.
    bool value_of(std::uint32_t type, Fields& fields, std::uint32_t style, std::string& text,
                  WorkbookValue& value) const {
        using Type = WorkbookValue::Type;
        switch (type) {
            case k_cell_rk:
                return number(rk_number(fields.u32()), style, value);
            case k_cell_real:
            case k_formula_number:
                return number(fields.f64(), style, value);
            case k_cell_bool:
            case k_formula_bool:
                value.type = Type::Bool;
                value.flag = fields.u8() != 0;
                return true;
            case k_cell_error:
            case k_formula_error:
                value.type = Type::Error;
                value.text = error_text(fields.u8());
                return true;
            case k_cell_rich_string:
                fields.u8();  // which runs and phonetic parts follow the text
                [[fallthrough]];
            case k_cell_string:
            case k_formula_string:
                text = fields.text();
                value.type = Type::Text;
                value.text = text;
                return !text.empty();
            case k_cell_shared_string: {
                auto index = fields.u32();
                if (index >= m_strings.size() || m_strings[index].empty())
                    return false;
                value.type = Type::Text;
                value.text = m_strings[index];
                return true;
            }
            default:
                return false;
        }
    }

    bool number(double number, std::uint32_t style, WorkbookValue& value) const {
        auto shape = style < m_shapes.size() ? m_shapes[style] : ValueShape::Number;
        value.type =
            shape == ValueShape::Number ? WorkbookValue::Type::Number : WorkbookValue::Type::Serial;
        value.shape = shape;
        value.number = number;
        return true;
    }
};

}  // namespace

Result<std::unique_ptr<SheetSource>> open_binary_workbook(const ZipArchive& archive) {
    // The sheet names, shared strings and styles are charged to one budget as they are kept.
    platform::KeptBudget kept(k_workbook_kept_budget);
    std::vector<std::string> names;
    std::vector<std::string> relations_ids;
    bool date1904 = false;
    TRY(read_records(archive, "xl/workbook.bin", [&](std::uint32_t type, auto body) {
        Fields fields(body);
        if (type == k_workbook_properties) {
            date1904 = (fields.u32() & 0x01) != 0;
        } else if (type == k_sheet_entry) {
            fields.u32();  // visible, hidden or very hidden
            fields.u32();  // the sheet's tab id
            auto relation = fields.text();
            auto name = fields.text();
            if (!fields.damaged()) {
                kept.charge(2 * k_listed_bytes<std::string> + relation.size() + name.size());
                relations_ids.push_back(std::move(relation));
                names.push_back(std::move(name));
            }
        }
        return kept.spent() ? Walk::Stop : Walk::More;
    }));
    if (kept.spent())
        return Error(std::string(k_sheet_too_big));
    auto relations =
        TRY(read_relations(archive, "xl/_rels/workbook.bin.rels", relations_ids, kept));
    std::vector<std::string> parts;
    for (const auto& id : relations_ids) {
        auto target = relations.find(id);
        parts.push_back(target == relations.end() ? std::string() : part_path(target->second));
    }

    StringTable strings(kept);
    if (archive.contains("xl/sharedStrings.bin")) {
        TRY(read_records(archive, "xl/sharedStrings.bin", [&](std::uint32_t type, auto body) {
            if (type == k_shared_string_item) {
                Fields fields(body);
                fields.u8();  // which runs and phonetic parts follow the text
                strings.add(fields.text());
            }
            return kept.spent() ? Walk::Stop : Walk::More;
        }));
    }

    std::vector<ValueShape> shapes;
    if (archive.contains("xl/styles.bin")) {
        std::map<std::uint32_t, ValueShape> formats;
        bool in_cell_formats = false;
        auto read = read_records(archive, "xl/styles.bin", [&](std::uint32_t type, auto body) {
            Fields fields(body);
            if (type == k_number_format) {
                auto id = fields.u16();
                formats[id] = shape_of_format(fields.text());
                kept.charge(k_map_entry_bytes);
            } else if (type == k_begin_cell_formats) {
                in_cell_formats = true;
            } else if (type == k_end_cell_formats) {
                in_cell_formats = false;
            } else if (type == k_cell_format && in_cell_formats) {
                fields.u16();  // the parent style
                auto id = fields.u16();
                auto custom = formats.find(id);
                shapes.push_back(custom != formats.end() ? custom->second
                                                         : shape_of_builtin_format(id));
                kept.charge(k_listed_bytes<ValueShape>);
            }
            return kept.spent() ? Walk::Stop : Walk::More;
        });
        // Without readable styles every number reads as a number, which still says what it holds.
        if (!read)
            shapes.clear();
    }
    if (kept.spent())
        return Error(std::string(k_sheet_too_big));
    return std::unique_ptr<SheetSource>(
        std::make_unique<BinaryWorkbook>(archive, std::move(names), std::move(parts), date1904,
                                         std::move(strings), std::move(shapes)));
}

}  // namespace talvoria::attachments::sheets
