// tavrosrv: the central management server for a fleet of Syncthing devices.
#include "server/startup.hpp"

int main(int argc, char** argv) { return tavro::runServer(argc, argv); }
