// Traceback entries for native callables: a frame with the callable's traceback name,
// the module's source file name and the line of the failing statement, added to the
// exception that is pending.
#ifndef VIRO_MODULE_TRACEBACK_ENTRY_H_
#define VIRO_MODULE_TRACEBACK_ENTRY_H_

namespace viro::module {

// The file name the module reports in traceback entries and code objects.
inline constexpr const char kSourceFileName[] = "VIRO_Train.cpp";

// Adds an entry to the traceback of the pending exception. Requires an exception to
// be pending; leaves it pending (replaced by any error raised while adding the entry).
void add_traceback_entry(const char* function_name, int line);

}  // namespace viro::module

#endif  // VIRO_MODULE_TRACEBACK_ENTRY_H_
