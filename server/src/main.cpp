// Entry point of halvard-server: everything happens in startup.cpp.
#include "host/startup.hpp"
#include "platform/os.hpp"

int main(int argc, char** argv) {
    const auto args = halvard::os::arguments(argc, argv);
    return halvard::startup::program(args);
}
