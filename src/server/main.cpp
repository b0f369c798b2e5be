/*
 * Hands the command line to runServer and exits with its return value.
 */
#include "server/startup.hpp"

int main(int argc, char** argv) { return tavro::runServer(argc, argv); }
