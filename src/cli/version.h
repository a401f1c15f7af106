#pragma once

namespace zv::cli {

// Build-time values, fixed when the program is built.
extern const char* const version;
extern const char* const commit;
extern const char* const date;

}  // namespace zv::cli
