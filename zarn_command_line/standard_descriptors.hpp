#pragma once

namespace zarn_command_line {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A
// program started with one of them closed would otherwise hand that number
// to the first file or socket it opens, and its messages or a child's
// output would go there. Call it first in main; it cannot fail in a way
// worth reporting (a failed open leaves the descriptor as it was).
void open_closed_standard_descriptors();

}  // namespace zarn_command_line
