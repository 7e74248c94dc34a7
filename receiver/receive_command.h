#ifndef TARNWICK_RECEIVER_RECEIVE_COMMAND_H_
#define TARNWICK_RECEIVER_RECEIVE_COMMAND_H_

#include <string>

namespace tarnwick {

// The whole tool: "Tarnwick host port filename". Arguments after the third
// are ignored. Returns the exit code (0 success, 1 failure); on failure it has
// written exactly one "error: <message>" line ended by CR LF to stdout.
int ReceiveCommand(int argc, char** argv);

// Writes "error: <message>" and CR LF to stdout, flushed.
void WriteErrorLine(const std::string& message);

}  // namespace tarnwick

#endif  // TARNWICK_RECEIVER_RECEIVE_COMMAND_H_
