#include "receiver/receive_command.h"

int main(int argc, char** argv) { return tarnwick::ReceiveCommand(argc, argv); }
