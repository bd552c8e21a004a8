#pragma once

// What the spreadsheet targets share: every sheet of an opened workbook read into a receiver that
// looks at each value it is handed (so that a value viewing freed text shows), then the same
// bytes read as the attachment text.

#include <cstddef>
#include <cstdint>
#include <span>

#include "documents/attachments.hpp"
#include "documents/attachments_sheets.hpp"

namespace talvoria::fuzz {

class LookingCells : public attachments::WorkbookCells {
public:
    void add_rows(std::uint64_t, std::uint64_t rows,
                  std::span<const attachments::StoredCell> cells) override {
        for (const auto& cell : cells) {
            for (char character : cell.value.text)
                m_sum += static_cast<unsigned char>(character);
            for (char character : cell.value.shown)
                m_sum += static_cast<unsigned char>(character);
            m_sum += cell.column + cell.columns + rows;
        }
        m_calls += 1;
    }
    // A reader that stops early, as the table reader does once it has what it needs.
    bool done() const override { return m_calls >= 2000; }

private:
    std::uint64_t m_sum = 0;
    std::size_t m_calls = 0;
};

inline void read_every_sheet(const attachments::sheets::SheetSource& source) {
    for (std::size_t index = 0; index < source.names().size(); ++index) {
        LookingCells cells;
        (void)source.read(index, cells);
    }
}

// The zip-based workbook opened as one format by `open`, whatever its parts say, then the bytes
// read as an attachment (which tells the format from the parts).
template <typename Open>
void read_zipped_workbook(std::span<const std::uint8_t> bytes, Open open) {
    if (auto archive = attachments::ZipArchive::open(bytes)) {
        if (auto source = open(*archive))
            read_every_sheet(**source);
    }
    (void)attachments::sheet_text(bytes);
}

}  // namespace talvoria::fuzz
