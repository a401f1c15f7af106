/*
 * Passes a command's text to writeWhole for its standard stream.
 */
#include "cli/console/output_stream.h"

#include "cli/interrupts.h"

namespace zv::cli {

void StandardStream::write(std::string_view text) { writeWhole(which_, text); }

}  // namespace zv::cli
