// Entry point of halvard-server: everything happens in startup.cpp.
#include "host/startup.hpp"
#include "platform/os.hpp"

int main(int argc, char** argv) {
    // Held for the program's whole life, so that the main loop's 50 ms tick is kept to within
    // a millisecond rather than to the system's default timer granularity.
    const halvard::os::FineTimer fine_timer;
    const auto args = halvard::os::arguments(argc, argv);
    return halvard::startup::program(args);
}
