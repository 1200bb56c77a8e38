#pragma once
// Result rows as JSON: column names (ASCII-lowered) become the keys.

#include <string>

#include "db/query.h"

namespace vardok {

/// The value of one column of the current row by its category; NULL is null.
std::string JsonFieldValue(const Query& query, int index);
/// The current row as an object.
std::string JsonRowObject(const Query& query);
/// The rows from the current one to the end as an array; leaves the query past its last row.
std::string JsonRowsArray(Query& query);

}  // namespace vardok
