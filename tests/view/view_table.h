// The live view's tag table read back from the screen's lines, as a person reads it: the same
// rule for the model's layout and for a real terminal's capture.
#pragma once

#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

struct ViewTable {
    std::size_t head = 0;            // the heading's line; the number of lines when there is none
    std::vector<std::string> heads;  // empty when the screen has no table heading
    std::vector<std::vector<std::string>> rows;  // rows[k] is line head + 1 + k
};

// The column heads on the first line that starts with "EPC", and the cells of each line below
// it up to the first blank one; the last line (the keys) is never a row. The bar's '#' and the
// EPC head's note ("3 of 5") are no cells, so a row may come out with fewer cells than heads.
inline ViewTable readViewTable(const std::vector<std::string>& lines) {
    ViewTable table;
    std::size_t& head = table.head;
    while (head < lines.size() && lines[head].rfind("EPC", 0) != 0) ++head;
    if (head == lines.size()) return table;
    for (const auto& name : words(lines[head])) {
        if (table.heads.empty() || name == "READS" || table.heads.size() > 1) {
            table.heads.push_back(name);
        }
    }
    for (std::size_t i = head + 1; i + 1 < lines.size() && !words(lines[i]).empty(); ++i) {
        std::vector<std::string> cells;
        for (const auto& cell : words(lines[i])) {
            if (cell.find_first_not_of('#') != std::string::npos) cells.push_back(cell);
        }
        table.rows.push_back(cells);
    }
    return table;
}
