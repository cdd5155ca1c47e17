#pragma once
// An answer already written as JSON text. A listing of a hundred thousand entries built as a
// JSON value first takes several times the memory of its text, and the time to write it out
// again; its writer makes the text straight from its records, and the text travels to the page
// as it is.
#include <cstddef>
#include <string>
#include <vector>

namespace nrv::core {

struct JsonText {
    std::string text;  // one whole JSON value
    // When the value is an array: offsets in `text` where one of its elements begins, in order,
    // each about a quarter of a megabyte after the one before (the first element's among them). The
    // page reads the array a piece at a time, from each to the next, so that reading a large one
    // never holds it for long.
    std::vector<std::size_t> pieces;
};

}  // namespace nrv::core
