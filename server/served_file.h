#ifndef TARNWICK_SERVER_SERVED_FILE_H_
#define TARNWICK_SERVER_SERVED_FILE_H_

#include <string>

#include "base/unique_fd.h"

namespace tarnwick {

// Opens the served file for reading and returns its descriptor. The open
// never blocks: a FIFO, or a device whose open would wait, is opened without
// waiting and then refused like every other file that is not a regular one.
// Raises Exception saying what is wrong with it.
UniqueFd OpenServedFile(const std::string& path);

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_SERVED_FILE_H_
