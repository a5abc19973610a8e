// One table of the snapshot as "cvnhost show" prints it: its rows read into
// cells, chosen and ordered by the options, then as JSON or as columns that
// fit the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "cvnhost/HostShow.h"
#include "cvnhost/SnapshotDatabase.h"

namespace cvnclient {

struct Cell {
    enum Kind { kNull, kNumber, kText, kParts } kind = kNull;
    std::string text;                // kNumber, kText: UTF-8
    std::vector<std::string> parts;  // kParts
};

struct TableRows {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
};

// Every row of `table` in stored order, texts converted from `codePage`. The
// outbox's blobs are its texts (UTF-16LE, each ending in a NUL unit); other
// blobs are shown by their size. False with the reason in `error`.
bool ReadTable(SnapshotDatabase& db, const std::string& table, bool outbox, const std::string& codePage, TableRows& out,
               std::string& error);

// The column that `field` names: the stored name or the header people read,
// compared as FieldKey does; nullopt when none.
std::optional<size_t> FindColumn(const TableRows& table, const std::string& field);

// Keeps the rows that pass every filter, then sorts them (stably) by the
// sort field: numbers by value, other texts by their letters, case aside.
// False with the reason in `error` when a field is not one of the table's.
bool FilterAndSort(TableRows& table, const ShowOptions& options, std::string& error);

// The columns to show, in order: --columns as given, else the key `lead`
// first and the row id and the columns empty in every row left out. False
// with the reason in `error` when a field of --columns is not one of the table's.
bool ChooseColumns(const TableRows& table, const ShowOptions& options, const char* lead, std::vector<size_t>& shown,
                   std::string& error);

// The rows as a JSON array of objects with the stored values exactly, one
// row a line; `indent` goes before every line but the first.
std::string RowsAsJson(const TableRows& table, const std::vector<size_t>& columns, const std::string& indent);

// The rows for people: plain-English headers, fixed Chinese words with their
// gloss, controls escaped, numbers to the right. `width` 0: whole texts.
// `left` gets the columns that did not fit.
std::string RowsForPeople(const TableRows& table, const std::vector<size_t>& columns, size_t width, size_t& left);

// Aligned columns two spaces apart, without trailing blanks. When `width` is
// not 0 and the lines would be wider, the widest columns are cut (texts end
// in "…") and, when even narrow columns do not fit, the last columns are left
// out; `left` gets how many.
std::string LayOutColumns(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                          const std::vector<bool>& rightAligned, size_t width, size_t& left);

// The width to fit: 0 for --wide; the terminal's on a terminal; else
// $COLUMNS when set; else 0 (a pipe or a file gets whole texts).
size_t OutputWidth(bool wide);

}  // namespace cvnclient
