#pragma once
// The fixed statements of one family of requests, listed by the name of their constants, so a
// test can prepare every one against the database and the bench can send the same texts.

#include <string_view>
#include <vector>

namespace vardok {

struct NamedStatement {
    std::string_view name;  // of the constant in its source file
    std::string_view sql;
};
using StatementList = std::vector<NamedStatement>;

}  // namespace vardok
