// The ULVO program.
#include "app.hpp"
#include "commands/bridge.hpp"

int main(int argc, char** argv) { ulvo::app_main(argc, argv, &ulvo::dispatch_command); }
